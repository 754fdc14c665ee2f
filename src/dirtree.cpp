// dirtree: print the tree of a directory.
//
// One header line, then every entry below the directory, depth first in the
// order the directory stream yields them, indented by depth; directories get
// a trailing "/", symbolic links are listed and never followed.  The first
// failure ends the run with "op: text" on standard error and status 1.
//
// The program needs the C library alone: it is built without exceptions and
// RTTI, allocates with malloc and realloc only, and every failure, running out
// of memory included, travels back to main as a value.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

using namespace std::literals;

// What ended a step: the operation that failed and the errno it got, or
// nothing (a null `op`), so that `if (failure f = step()) return f;` passes a
// failure up and goes on otherwise.
struct [[nodiscard]] failure {
  const char* op;
  int error;
  constexpr explicit operator bool() const noexcept { return op != nullptr; }
};

constexpr failure success{nullptr, 0};

failure failed(const char* op) { return {op, errno}; }

class unique_fd {
 public:
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&&) = delete;
  // The close result is not examined: only directories opened for reading
  // are closed, and nothing written can be lost with them.
  ~unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A growable array of trivially copyable elements in malloc'd storage.
// Growing reports running out of memory as false and keeps the contents.
template <typename T>
class heap_array {
  static_assert(std::is_trivially_copyable_v<T>, "moved by realloc");

 public:
  heap_array() = default;
  heap_array(const heap_array&) = delete;
  heap_array& operator=(const heap_array&) = delete;
  ~heap_array() { std::free(data_); }

  T* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& back() noexcept { return data_[size_ - 1]; }

  // Room for at least `n` elements; growth doubles, so filling the array
  // costs a constant number of copies per element.
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    std::size_t wanted = std::max(n, 2 * capacity_);
    if (wanted > SIZE_MAX / sizeof(T)) return false;
    void* grown = std::realloc(data_, wanted * sizeof(T));
    if (grown == nullptr) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = wanted;
    return true;
  }

  [[nodiscard]] bool push_back(const T& value) noexcept {
    if (!reserve(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }

  void pop_back() noexcept { --size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What a terminal is shown for the bytes at the start of a name: how many
// bytes make the next character, and whether they may be written as they
// are.  They may not when they are a control character (C0, DEL, C1), a
// bidirectional control that would reorder what follows, or not UTF-8 at
// all (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, beyond U+10FFFF); a byte that begins no valid character is a
// character of its own, so each of its bytes is shown as one "?".
struct terminal_char {
  std::size_t size;
  bool printable;
};

terminal_char next_terminal_char(std::string_view s) {
  auto byte = [s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead >= 0x20 && lead != 0x7f};
  const std::size_t size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || s.size() < size) return {1, false};
  // The second byte's range rules out overlong forms, surrogates and what
  // lies beyond U+10FFFF.
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (byte(1) < low || byte(1) > high) return {1, false};
  char32_t code = lead & (0x7f >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {1, false};
    code = code << 6 | (byte(i) & 0x3f);
  }
  const bool control = code < 0xa0 || code == 0x61c || code == 0x200e || code == 0x200f ||
                       (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
  return {size, !control};
}

// Output sink: standard output through one buffer, written out in large
// blocks.  On a terminal a reader sees the walk as it goes, a line at a time,
// and names are shown safely: every byte that is not part of a printable
// character is written as "?", so that no name can move the cursor, erase
// or forge lines, set the title or the clipboard, make the terminal answer,
// or reorder what is shown.  Every call that can write reports a failed
// write (or the buffer that could not be had) as "write", at once.
class output {
 public:
  explicit output(int fd) noexcept : fd_(fd), terminal_(isatty(fd) == 1) {}

  // One line: `indent` spaces, then the parts, then a newline.
  failure line(std::size_t indent, std::initializer_list<std::string_view> parts) {
    if (failure f = fill(' ', indent)) return f;
    for (std::string_view part : parts)
      if (failure f = terminal_ ? shown_on_terminal(part) : text(part)) return f;
    if (failure f = text("\n")) return f;
    return terminal_ ? flush() : success;
  }

  // The line of an entry: `indent` spaces, its name, "/" for a directory.
  // It is the one line written per entry, so a line that fits in the buffer
  // goes in whole, without the piecewise checks of `line`.
  failure entry(std::size_t indent, const char* name, bool directory) {
    std::size_t size = std::strlen(name);
    std::size_t length = indent + size + std::size_t{directory} + 1;
    if (terminal_ || buffer_.data() == nullptr || capacity - used_ < length)
      return line(indent, {{name, size}, directory ? "/"sv : ""sv});
    char* end = buffer_.data() + used_;
    std::memset(end, ' ', indent);
    std::memcpy(end + indent, name, size);
    end += indent + size;
    if (directory) *end++ = '/';
    *end = '\n';
    used_ += length;
    return success;
  }

  // Writes out what is buffered.  What could not be written is dropped, so
  // that after a failure a second flush has nothing left to fail on.
  failure flush() noexcept {
    const char* p = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A descriptor that another program left non-blocking: wait until
        // it takes more.
        if (errno == EAGAIN) {
          pollfd writable{fd_, POLLOUT, 0};
          if (poll(&writable, 1, -1) < 0 && errno != EINTR) return failed("write");
          continue;
        }
        return failed("write");
      }
      // Nothing taken and no error: trying again would never end.
      if (n == 0) return {"write", EIO};
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return success;
  }

  // The last write: some file systems (NFS, FUSE) report a failed write
  // only when the file is closed.
  failure close() noexcept {
    if (failure f = flush()) return f;
    return ::close(fd_) == 0 ? success : failed("write");
  }

 private:
  static constexpr std::size_t capacity = 64 * 1024;

  // Makes room in the buffer, allocating it at the first use and writing it
  // out when it is full.
  failure make_room() noexcept {
    if (!buffer_.reserve(capacity)) return {"write", ENOMEM};
    return used_ == capacity ? flush() : success;
  }

  failure text(std::string_view s) noexcept {
    while (!s.empty()) {
      if (failure f = make_room()) return f;
      std::size_t n = std::min(s.size(), capacity - used_);
      std::memcpy(buffer_.data() + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
    return success;
  }

  failure fill(char c, std::size_t n) noexcept {
    while (n > 0) {
      if (failure f = make_room()) return f;
      std::size_t k = std::min(n, capacity - used_);
      std::memset(buffer_.data() + used_, c, k);
      used_ += k;
      n -= k;
    }
    return success;
  }

  // `s` with a "?" for each byte that a terminal must not be given.
  failure shown_on_terminal(std::string_view s) noexcept {
    while (!s.empty()) {
      std::size_t printable = 0;
      terminal_char next{0, true};
      while (printable < s.size() && (next = next_terminal_char(s.substr(printable))).printable)
        printable += next.size;
      if (failure f = text(s.substr(0, printable))) return f;
      s.remove_prefix(printable);
      if (s.empty()) break;
      if (failure f = fill('?', next.size)) return f;
      s.remove_prefix(next.size);
    }
    return success;
  }

  int fd_;
  bool terminal_;
  heap_array<char> buffer_;
  std::size_t used_ = 0;
};

// Directory reader: the open directories from the start directory down to the
// one being listed, each with the records it has read and not yet listed.
// It owns their descriptors.
//
// All levels share one record store.  The innermost level reads its records
// (getdents64) into the store just past the unread records of the levels
// above it; when it descends, its own unread records are first moved to the
// start of its part.  So a level costs its descriptor and its unread records,
// not a buffer of its own, and no directory is read twice.
class open_dirs {
 public:
  open_dirs() = default;
  open_dirs(const open_dirs&) = delete;
  open_dirs& operator=(const open_dirs&) = delete;
  ~open_dirs() {
    while (!empty()) pop();
  }

  // Makes `dir` the innermost level; running out of memory for it fails as
  // "opendir", the operation that needed it, and closes `dir`.
  failure push(unique_fd dir) {
    std::size_t base = 0;
    if (!empty()) {
      level& outer = levels_.back();
      std::size_t unread = outer.end - outer.next;
      std::memmove(records_.data() + outer.base, records_.data() + outer.next, unread);
      outer.next = outer.base;
      outer.end = outer.base + unread;
      base = align(outer.end);
    }
    if (!levels_.push_back({dir.get(), base, base, base})) return {"opendir", ENOMEM};
    dir.release();  // the level owns it now
    return success;
  }

  void pop() noexcept {
    close(levels_.back().fd);  // not examined, as in unique_fd
    levels_.pop_back();
  }

  bool empty() const noexcept { return levels_.empty(); }

  // Levels below the start directory: 0 while listing the start directory.
  std::size_t depth() const noexcept { return levels_.size() - 1; }
  int fd() noexcept { return levels_.back().fd; }

  // Sets `name` to the innermost directory's next entry, valid until the next
  // call or push, or to nullptr at the end of its stream.
  failure next_name(const char*& name) {
    level& in = levels_.back();
    if (in.next == in.end) {
      if (!records_.reserve(std::max(in.base + read_size, first_store))) return {"readdir", ENOMEM};
      ssize_t n = getdents64(in.fd, records_.data() + in.base, read_size);
      if (n < 0) return failed("readdir");
      if (n == 0) {
        name = nullptr;
        return success;
      }
      in.next = in.base;
      in.end = in.base + static_cast<std::size_t>(n);
    }
    const char* record = records_.data() + in.next;
    unsigned short length;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    in.next += length;
    name = record + offsetof(dirent64, d_name);
    return success;
  }

 private:
  // One getdents64 call's worth: a small directory in one read, a large one
  // in few.
  static constexpr std::size_t read_size = 32 * 1024;
  // The store is first made room for several levels' reads: pages that are
  // never touched cost no memory, while growing a store copies it, which
  // costs a small tree more than all of its records.
  static constexpr std::size_t first_store = 8 * read_size;

  struct level {
    int fd;
    std::size_t base;  // where this level's part of the store begins
    std::size_t next;  // its next unread record
    std::size_t end;   // the end of its unread records
  };

  // Records hold 64-bit fields, so each level's part starts 8-aligned.
  static std::size_t align(std::size_t offset) { return (offset + 7) & ~std::size_t{7}; }

  heap_array<level> levels_;
  heap_array<char> records_;
};

// Opens a directory, enters it and makes it the innermost level.  Entering
// comes after opening, so a directory that can be read but not searched fails
// as "chdir"; the walk itself resolves every name relative to the descriptor.
failure enter_dir(open_dirs& dirs, int parent, const char* name, int flags) {
  unique_fd dir{openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)};
  if (dir.get() < 0) return failed("opendir");
  if (fchdir(dir.get()) != 0) return failed("chdir");
  return dirs.push(std::move(dir));
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The indent of a line at `depth`: 4 spaces a level, but never none, so that
// the entries of the start directory stand one space in.
std::size_t indent(std::size_t depth) { return depth > 0 ? 4 * depth : 1; }

// Lists every entry below `path`, the entries of `path` itself at depth 0.
//
// The walk keeps its levels in `open_dirs`, not on the call stack, so any
// depth that the descriptor limit allows is listed.  A subdirectory is opened
// relative to the directory in which it was examined and without following a
// symbolic link: if it has been replaced since, the open fails instead of
// leaving the tree.  "." and ".." are passed over by name, unexamined: they
// are never listed, and once their directory is open and entered their
// status cannot fail where the next entry's would not.
failure print_dir(output& out, const char* path) {
  open_dirs dirs;
  // A start path that is a link is followed.
  if (failure f = enter_dir(dirs, AT_FDCWD, path, 0)) return f;
  while (!dirs.empty()) {
    const char* name;
    if (failure f = dirs.next_name(name)) return f;
    if (name == nullptr) {
      dirs.pop();
      continue;
    }
    if (is_dot_or_dotdot(name)) continue;
    struct stat status;
    if (fstatat(dirs.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return failed("lstat");
    bool directory = S_ISDIR(status.st_mode);
    // The line stands even if the directory cannot be opened.
    if (failure f = out.entry(indent(dirs.depth()), name, directory)) return f;
    if (directory) {
      if (failure f = enter_dir(dirs, dirs.fd(), name, O_NOFOLLOW)) return f;
    }
  }
  return success;
}

// Every open level holds a descriptor, so the descriptor limit bounds the
// depth.  The soft limit is raised to the hard one, as the Go runtime does;
// if that fails the soft limit stands and is the bound.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// "op: text" and a newline on standard error, in one write.  Its result is
// not examined: the status already tells of the failure, and there is no
// other place left to tell of this one.
void report(failure f) {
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
  raise_descriptor_limit();
  const char* path = argc > 1 ? argv[1] : ".";
  output out(STDOUT_FILENO);
  failure f = out.line(0, {"Scansione della directory '", path, "' ..."});
  if (!f) f = print_dir(out, path);
  if (!f) f = out.close();
  if (f) {
    // What was listed before the failure goes out first; should that fail
    // too, the failure that ended the walk is still the one reported.
    (void)out.flush();
    report(f);
    return 1;
  }
  return 0;
}
