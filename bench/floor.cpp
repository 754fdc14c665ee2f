// The floor: the least work that prints what dirtree prints, against which
// dirtree's speed and memory are measured.  Per directory one open, one
// getdents64 pass into one buffer and one close; per entry, "." and ".."
// included, one fstatat without following links; output in large blocks.
// Like dirtree it needs the C library alone (built without exceptions and
// RTTI, memory from malloc), so that both pay the same start-up.  Any failure
// just exits 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

char out[1 << 20];
std::size_t used;

void flush() {
  for (std::size_t done = 0; done < used;) {
    ssize_t n = write(1, out + done, used - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
  used = 0;
}

void put(const char* s, std::size_t n) {
  if (used + n > sizeof out) flush();
  std::memcpy(out + used, s, n);
  used += n;
}

void put_spaces(std::size_t n) {
  if (used + n > sizeof out) flush();
  std::memset(out + used, ' ', n);
  used += n;
}

void walk(int dir, int depth) {
  std::size_t size = 64 * 1024, length = 0;
  char* entries = static_cast<char*>(std::malloc(size));
  if (entries == nullptr) std::exit(1);
  for (;;) {
    if (size - length < 32 * 1024) {
      size *= 2;
      entries = static_cast<char*>(std::realloc(entries, size));
      if (entries == nullptr) std::exit(1);
    }
    ssize_t n = getdents64(dir, entries + length, size - length);
    if (n < 0) std::exit(1);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  for (std::size_t at = 0; at < length;) {
    auto* entry = reinterpret_cast<dirent64*>(entries + at);
    at += entry->d_reclen;
    struct stat status;
    if (fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) std::exit(1);
    const char* name = entry->d_name;
    bool is_dir = S_ISDIR(status.st_mode);
    if (is_dir && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) continue;
    put_spaces(depth > 0 ? 4 * static_cast<std::size_t>(depth) : 1);
    put(name, std::strlen(name));
    if (!is_dir) {
      put("\n", 1);
      continue;
    }
    put("/\n", 2);
    int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) std::exit(1);
    walk(sub, depth + 1);
  }
  std::free(entries);
  close(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : ".";
  put("Scansione della directory '", 27);
  put(path, std::strlen(path));
  put("' ...\n", 6);
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) std::exit(1);
  walk(dir, 0);
  flush();
}
