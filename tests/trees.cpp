// The harness's trees (trees.hpp).
#include "trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dirtree_test {

namespace {

// Runs a helper command to the end, without a shell.
void run_command(std::vector<std::string> args) {
  // The pointers in argv point into the strings of args, which is taken by value and so can be
  // written to and outlives the exec. execvp needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  check(pid >= 0, "fork " + args[0]);
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit ends the child without flushing stdio buffers or
    // running exit handlers it shares with the parent.
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends entries in the order readdir gives them, unsorted, each directory directly followed by
// its contents. One stream stays open per level, so depth is bounded by descriptors as well as by
// path length.
void reference_walk(const std::string& dir, int depth, std::string& out) {
  DIR* stream = opendir(dir.c_str());
  check(stream != nullptr, "opendir " + dir);
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat status;
    // lstat does not follow links, so a symlink to a directory is listed as a plain name and never
    // entered, which also keeps link cycles from recursing.
    check(lstat(path.c_str(), &status) == 0, "lstat " + path);
    out += indent(depth) + name;
    if (S_ISDIR(status.st_mode)) {
      out += "/\n";
      reference_walk(path, depth + 1, out);
    } else {
      out += "\n";
    }
  }
  closedir(stream);
}

}  // namespace

// The message takes its reason from errno, so call this straight after the call being tested.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

temp_dir::temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dirtree-test.XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, and makes the directory with mode 0700, hence
  // the chmod below.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
  // Another user must be able to reach the trees made in here.
  check(chmod(path_.c_str(), 0755) == 0, "chmod");
}

temp_dir::~temp_dir() {
  // Permissions that a test took away first, so that removal can descend;
  // chmod and rm cope with trees deeper than any path can name.
  run_command({"chmod", "-R", "u+rwx", "--", path_});
  run_command({"rm", "-rf", "--", path_});
}

void make_dir(const std::string& path) { check(mkdir(path.c_str(), 0755) == 0, "mkdir " + path); }

void make_file(const std::string& path) {
  // O_EXCL makes a name that already exists an error instead of reusing the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(fd >= 0, "create " + path);
  close(fd);
}

void make_link(const std::string& target, const std::string& path) {
  check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void set_mode(const std::string& path, mode_t mode) {
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::string header(const std::string& start) {
  return "Scansione della directory '" + start + "' ...\n";
}

std::string indent(int depth) {
  // Depth 0 gives one space, depth 1 four, depth 2 eight.
  return std::string(depth > 0 ? 4 * static_cast<size_t>(depth) : 1, ' ');
}

std::string reference_listing(const std::string& start, const std::string& shown) {
  std::string out = header(shown.empty() ? start : shown);
  reference_walk(start, 0, out);
  return out;
}

std::string through_line(const std::string& listing, const std::string& line) {
  size_t at = listing.find("\n" + line + "\n");
  if (at == std::string::npos) throw std::runtime_error("no line '" + line + "' in listing");
  // The 2 counts the newlines around the line: in "H\n a\n b\n", " a" is found at 1, and 1 + 2 + 2
  // keeps "H\n a\n". The first line of a listing cannot match.
  return listing.substr(0, at + line.size() + 2);
}

// Works relative to a descriptor, so the chain can grow deeper than a path can name, with at most
// two descriptors open.
void make_chain(const std::string& top, int depth) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dir >= 0, "open " + top);
  for (int level = 0; level < depth; ++level) {
    check(mkdirat(dir, "d", 0755) == 0, "mkdirat");
    int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(next >= 0, "openat");
    close(dir);
    dir = next;
  }
  close(dir);
}

std::string chain_listing(const std::string& start, int depth) {
  std::string out = header(start);
  for (int i = 0; i < depth; ++i) out += indent(i) + "d/\n";
  return out;
}

void make_large_tree(const std::string& top) {
  make_dir(top);
  const std::string padding(150, 'n');
  for (int i = 0; i < 1500; ++i) {
    std::string name = top + "/" + std::to_string(i) + padding;
    // Multiples of 37 from 0 to 1480 become directories, 41 of them; the other 1459 entries are
    // files.
    if (i % 37 != 0) {
      make_file(name);
      continue;
    }
    make_dir(name);
    for (int j = 0; j < 5; ++j) make_file(name + "/f" + std::to_string(j) + padding);
    make_dir(name + "/inner");
    for (int j = 0; j < 3; ++j) make_file(name + "/inner/g" + std::to_string(j));
  }
}

}  // namespace dirtree_test
