// Makes the benchmark's trees:
//   make_tree small DIR ENTRIES  directories of 20 entries (5 of them
//                                directories, breadth first, while the total
//                                allows), ENTRIES entries in all
//   make_tree flat DIR FILES     one directory of FILES files
//   make_tree chain DIR DEPTH    a chain of DEPTH directories
//   make_tree tiny DIR ENTRIES   a directory src holding two files, and
//                                files beside it, ENTRIES entries in all
// DIR must not exist yet.  Everything is made relative to descriptors, so a
// chain deeper than any path can name is fine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "make_tree: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void make_file(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create");
  close(fd);
}

int make_dir(int dir, const std::string& name) {
  if (mkdirat(dir, name.c_str(), 0755) != 0) die("mkdir");
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_tree small|flat|chain|tiny DIR COUNT\n");
    return 2;
  }
  const std::string kind = argv[1];
  const long count = std::atol(argv[3]);
  int top = make_dir(AT_FDCWD, argv[2]);
  if (kind == "flat") {
    for (long i = 0; i < count; ++i) make_file(top, "file-" + std::to_string(i) + ".dat");
  } else if (kind == "chain") {
    int dir = top;
    for (long i = 0; i < count; ++i) {
      int next = make_dir(dir, "d");
      close(dir);
      dir = next;
    }
    top = dir;
  } else if (kind == "tiny") {
    int src = make_dir(top, "src");
    make_file(src, "main.c");
    make_file(src, "util.c");
    close(src);
    for (long i = 3; i < count; ++i) make_file(top, "file-" + std::to_string(i) + ".txt");
  } else if (kind == "small") {
    // Each directory gets 20 entries; it has 5 subdirectories while the tree
    // still needs directories to reach `count` entries (20 per directory).
    const long directories = count / 20;
    long made = 1, files = 0;
    std::deque<std::string> pending{"."};  // relative to the top, breadth first
    while (!pending.empty()) {
      const std::string path = pending.front();
      pending.pop_front();
      int dir = openat(top, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) die("open");
      int subdirectories = 0;
      for (; subdirectories < 5 && made < directories; ++subdirectories, ++made) {
        const std::string name = "dir-" + std::to_string(made);
        close(make_dir(dir, name));
        pending.push_back(path + "/" + name);
      }
      for (int i = subdirectories; i < 20; ++i)
        make_file(dir, "file-" + std::to_string(files++) + ".txt");
      close(dir);
    }
    return 0;
  } else {
    std::fprintf(stderr, "make_tree: unknown kind %s\n", argv[1]);
    return 2;
  }
  close(top);
  return 0;
}
