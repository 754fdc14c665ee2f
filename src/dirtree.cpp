// dirtree: print the tree of a directory.
//
// One header line, then every entry below the directory, depth first in the
// order the directory stream yields them, indented by depth; directories get
// a trailing "/", symbolic links are listed and never followed.  The first
// failure ends the run with "op: text" on standard error and status 1.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The one way a run fails: the operation that failed and the errno it got.
struct failure {
  const char* op;
  int error;
};

[[noreturn]] void fail(const char* op) { throw failure{op, errno}; }

class unique_fd {
 public:
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The close result is not examined: only directories opened for reading
  // are closed, and nothing written can be lost with them.
  ~unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Output sink: standard output through one buffer, written out in large
// blocks, or after every line when it is a terminal so that a reader sees the
// walk as it goes.  A write that fails throws failure{"write", ...}.
class output {
 public:
  explicit output(int fd)
      : fd_(fd),
        line_mode_(isatty(fd) == 1),
        buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

  void text(std::string_view s) {
    while (!s.empty()) {
      std::size_t n = std::min(s.size(), room());
      std::memcpy(buffer_.get() + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }

  // The indent of a line at `depth`: 4 spaces a level, but never none, so
  // that the entries of the start directory stand one space in.
  void indent(int depth) {
    std::size_t n = depth > 0 ? 4 * static_cast<std::size_t>(depth) : 1;
    while (n > 0) {
      std::size_t k = std::min(n, room());
      std::memset(buffer_.get() + used_, ' ', k);
      used_ += k;
      n -= k;
    }
  }

  void end_line() {
    text("\n");
    if (line_mode_) drain();
  }

  // Writes out what is buffered and returns 0, or the errno of the write
  // that failed; what could not be written is dropped either way.
  int flush() noexcept {
    const char* p = buffer_.get();
    std::size_t left = used_;
    used_ = 0;
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return 0;
  }

 private:
  static constexpr std::size_t capacity = 64 * 1024;

  void drain() {
    if (int error = flush(); error != 0) throw failure{"write", error};
  }

  // Room left in the buffer, after making some when it is full.
  std::size_t room() {
    if (used_ == capacity) drain();
    return capacity - used_;
  }

  int fd_;
  bool line_mode_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Directory reader: the open directories from the start directory down to the
// one being listed, each with the records it has read and not yet listed.
//
// All levels share one record store.  The innermost level reads its records
// (getdents64) into the store just past the unread records of the levels
// above it; when it descends, its own unread records are first moved to the
// start of its part.  So a level costs its descriptor and its unread records,
// not a buffer of its own, and no directory is read twice.
class open_dirs {
 public:
  // Makes `dir` the innermost level.
  void push(unique_fd dir) {
    std::size_t base = 0;
    if (!levels_.empty()) {
      level& outer = levels_.back();
      std::size_t unread = outer.end - outer.next;
      std::memmove(records_.data() + outer.base, records_.data() + outer.next, unread);
      outer.next = outer.base;
      outer.end = outer.base + unread;
      base = align(outer.end);
    }
    levels_.push_back({std::move(dir), base, base, base});
  }

  void pop() { levels_.pop_back(); }
  bool empty() const noexcept { return levels_.empty(); }

  // Levels below the start directory: 0 while listing the start directory.
  int depth() const noexcept { return static_cast<int>(levels_.size()) - 1; }
  int fd() const noexcept { return levels_.back().dir.get(); }

  // The name of the innermost directory's next entry, valid until the next
  // call or push; nullptr at the end of its stream.
  const char* next_name() {
    level& in = levels_.back();
    if (in.next == in.end) {
      if (records_.size() < in.base + read_size) records_.resize(in.base + read_size);
      ssize_t n = getdents64(in.dir.get(), records_.data() + in.base, read_size);
      if (n < 0) fail("readdir");
      if (n == 0) return nullptr;
      in.next = in.base;
      in.end = in.base + static_cast<std::size_t>(n);
    }
    const char* record = records_.data() + in.next;
    unsigned short length;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    in.next += length;
    return record + offsetof(dirent64, d_name);
  }

 private:
  // One getdents64 call's worth: a small directory in one read, a large one
  // in few.
  static constexpr std::size_t read_size = 32 * 1024;

  struct level {
    unique_fd dir;
    std::size_t base;  // where this level's part of the store begins
    std::size_t next;  // its next unread record
    std::size_t end;   // the end of its unread records
  };

  // Records hold 64-bit fields, so each level's part starts 8-aligned.
  static std::size_t align(std::size_t offset) { return (offset + 7) & ~std::size_t{7}; }

  std::vector<level> levels_;
  std::vector<char> records_;
};

// Opens a directory and enters it.  Entering comes second, so a directory
// that can be read but not searched fails as "chdir", after the open; the
// walk itself resolves every name relative to the descriptor.
unique_fd open_dir(int parent, const char* name, int flags) {
  unique_fd dir{openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)};
  if (dir.get() < 0) fail("opendir");
  if (fchdir(dir.get()) != 0) fail("chdir");
  return dir;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Lists every entry below `path`, the entries of `path` itself at `depth`.
//
// The walk keeps its levels in `open_dirs`, not on the call stack, so any
// depth that the descriptor limit allows is listed.  A subdirectory is opened
// relative to the directory in which it was examined and without following a
// symbolic link: if it has been replaced since, the open fails instead of
// leaving the tree.  "." and ".." are passed over by name, unexamined: they
// are never listed, and once their directory is open and entered their
// status cannot fail where the next entry's would not.
void print_dir(output& out, const char* path, int depth) {
  open_dirs dirs;
  dirs.push(open_dir(AT_FDCWD, path, 0));  // a start path that is a link is followed
  while (!dirs.empty()) {
    const char* name = dirs.next_name();
    if (name == nullptr) {
      dirs.pop();
      continue;
    }
    if (is_dot_or_dotdot(name)) continue;
    struct stat status;
    if (fstatat(dirs.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat");
    out.indent(depth + dirs.depth());
    out.text(name);
    if (!S_ISDIR(status.st_mode)) {
      out.end_line();
      continue;
    }
    out.text("/");
    out.end_line();  // the line stands even if the directory cannot be opened
    dirs.push(open_dir(dirs.fd(), name, O_NOFOLLOW));
  }
}

// "op: text" and a newline on standard error, in one write.  Its result is
// not examined: the status already tells of the failure, and there is no
// other place left to tell of this one.
void report(const failure& f) {
  char* text = std::strerror(f.error);
  char separator[] = ": ";
  char newline[] = "\n";
  iovec parts[] = {{const_cast<char*>(f.op), std::strlen(f.op)},
                   {separator, 2},
                   {text, std::strlen(text)},
                   {newline, 1}};
  (void)!writev(STDERR_FILENO, parts, 4);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : ".";
  output out(STDOUT_FILENO);
  try {
    out.text("Scansione della directory '");
    out.text(path);
    out.text("' ...");
    out.end_line();
    print_dir(out, path, 0);
    if (int error = out.flush(); error != 0) throw failure{"write", error};
  } catch (const failure& f) {
    // What was listed before the failure goes out first; should that fail
    // too, the failure that ended the walk is still the one reported.
    (void)out.flush();
    report(f);
    return 1;
  }
  return 0;
}
