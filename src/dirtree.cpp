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
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "terminal_rule.hpp"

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
  const T& back() const noexcept { return data_[size_ - 1]; }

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

// Output sink: standard output through one buffer.  Every call that can
// write reports a failed write (or the buffer that could not be had) as
// "write", at once.
//
// A pipe or a file gets the buffer in blocks of 64 KiB, names as their raw
// bytes, and nothing else: no clock is read, no file system asked its type.
//
// A terminal is where a person watches the walk, and is shown every name
// safely (`shown_on_terminal`).  Whenever the walk may wait, what it has
// listed must be on the screen, so that the last line shown is where it
// waits; yet lines should go out together, since a write per line costs as
// much as the walk.  The whole flush policy for a terminal:
//  1. Before each open and each read of a directory (`before_call(true)`):
//     the calls that wait on a slow, remote or hung file system.
//  2. Before each status call of an entry where the walk cannot count on a
//     fast answer (`before_call(may_wait)`): in a directory on a file
//     system not known to answer from memory or a local disk (`fast_file_system`),
//     or in one where a call (its open, a read or a status call) has taken
//     a millisecond or more (`call_was_slow`).
//  3. When a line is added once the oldest line not yet written is a frame
//     old, so that a walk that examines its entries slowly shows them as it
//     goes.  Each write starts a new frame.
//  4. When the buffer is full, at the end, and before a failure's message.
// So a fast local walk is written about once per directory, and during a
// status call that hangs on a fast local file system up to a frame's worth
// of lines may still be unwritten.
class output {
 public:
  explicit output(int fd) noexcept : fd_(fd), terminal_(isatty(fd) == 1) {}

  // One line: `indent` spaces, `before`, the name, `after`, a newline.
  failure line(std::size_t indent, std::string_view before, const char* name, std::size_t size,
               std::string_view after) {
    if (failure f = fill(' ', indent)) return f;
    if (failure f = text(before.data(), before.size())) return f;
    if (failure f = terminal_ ? shown_on_terminal(name, size) : text(name, size)) return f;
    if (failure f = text(after.data(), after.size())) return f;
    if (failure f = text("\n", 1)) return f;
    return terminal_ ? line_on_terminal() : success;
  }

  // The line of an entry: `indent` spaces, its name, "/" for a directory.
  // It is the one line written per entry, so a line that fits in the buffer
  // goes in whole, without the piecewise checks of `line`.
  failure entry(std::size_t indent, const char* name, bool directory) {
    std::size_t size = std::strlen(name);
    std::size_t length = indent + size + std::size_t{directory} + 1;
    if (terminal_ || buffer_.data() == nullptr || capacity - used_ < length)
      return line(indent, ""sv, name, size, directory ? "/"sv : ""sv);
    char* end = buffer_.data() + used_;
    std::memset(end, ' ', indent);
    std::memcpy(end + indent, name, size);
    end += indent + size;
    if (directory) *end++ = '/';
    *end = '\n';
    used_ += length;
    return success;
  }

  bool terminal() const noexcept { return terminal_; }

  // Before a call of the file system: on a terminal, writes what is
  // buffered if the call `may_wait` (rules 1 and 2 above), and starts the
  // call's clock.
  failure before_call(bool may_wait) noexcept {
    if (!terminal_) return success;
    if (may_wait) {
      if (failure f = flush()) return f;
    }
    call_start_ns_ = now_ns_ = monotonic_ns();
    return success;
  }

  // After a call that returned: whether it took a millisecond or more.
  // Always false off a terminal, where no clock is read.
  bool call_was_slow() noexcept {
    if (!terminal_) return false;
    now_ns_ = monotonic_ns();
    return now_ns_ - call_start_ns_ >= slow_call_ns;
  }

  // Writes out what is buffered.  What could not be written is dropped, so
  // that after a failure a second flush has nothing left to fail on.
  failure flush() noexcept {
    const char* p = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    waiting_ = false;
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
  // How long a line may wait in the buffer on a terminal: one frame.
  static constexpr std::int64_t frame_ns = 16'000'000;
  // A call that takes this long tells of a file system that may keep the
  // walk waiting; a call answered from memory takes microseconds.
  static constexpr std::int64_t slow_call_ns = 1'000'000;

  // The monotonic clock, read in the vDSO without a system call.  It cannot
  // fail for a clock that every supported kernel has; a clock that did
  // would read 0 and only leave lines for the next open or read.
  static std::int64_t monotonic_ns() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  // Makes room in the buffer, allocating it at the first use and writing it
  // out when it is full.
  failure make_room() noexcept {
    if (!buffer_.reserve(capacity)) return {"write", ENOMEM};
    return used_ == capacity ? flush() : success;
  }

  failure text(const char* s, std::size_t size) noexcept {
    while (size > 0) {
      if (failure f = make_room()) return f;
      std::size_t n = std::min(size, capacity - used_);
      std::memcpy(buffer_.data() + used_, s, n);
      used_ += n;
      s += n;
      size -= n;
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

  // A line has gone into the buffer for a terminal: write the buffer out if
  // the oldest line in it has waited a frame (rule 3).  The time is that of
  // the last clock reading, when the call before this line returned: an
  // entry's line follows its status call at once, and the header's waits
  // for the first open anyway.
  failure line_on_terminal() noexcept {
    if (!waiting_) {
      waiting_ = true;
      oldest_ns_ = now_ns_;
      return success;
    }
    return now_ns_ - oldest_ns_ >= frame_ns ? flush() : success;
  }

  // A name as a terminal is shown it (terminal_rule.hpp): each character as
  // it is, or a "?" for each of its bytes.
  failure shown_on_terminal(const char* name, std::size_t size) noexcept {
    std::size_t written = 0;  // bytes before this are in the buffer, shown or as "?"
    const failure hidden =
        terminal_rule::for_each_hidden({name, size}, [&](std::size_t at, std::size_t n) {
          if (failure f = text(name + written, at - written)) return f;
          written = at + n;
          return fill('?', n);
        });
    return hidden ? hidden : text(name + written, size - written);
  }

  int fd_;
  bool terminal_;
  heap_array<char> buffer_;
  std::size_t used_ = 0;
  // On a terminal, times on the monotonic clock:
  std::int64_t call_start_ns_ = 0;  // when the last call began
  std::int64_t now_ns_ = 0;         // the last reading
  bool waiting_ = false;            // a line is in the buffer,
  std::int64_t oldest_ns_ = 0;      // since then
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
  // "opendir", the operation that needed it, and closes `dir`.  `may_wait`:
  // a terminal must be shown every line before each status call in it.
  failure push(unique_fd dir, bool may_wait) {
    std::size_t base = 0;
    if (!empty()) {
      level& outer = levels_.back();
      std::size_t unread = outer.end - outer.next;
      std::memmove(records_.data() + outer.base, records_.data() + outer.next, unread);
      outer.next = outer.base;
      outer.end = outer.base + unread;
      base = align(outer.end);
    }
    if (!levels_.push_back({dir.get(), base, base, base, false, 0, may_wait}))
      return {"opendir", ENOMEM};
    dir.release();  // the level owns it now
    return success;
  }

  void pop() noexcept {
    close(levels_.back().fd);  // not examined, as in unique_fd
    levels_.pop_back();
  }

  bool empty() const noexcept { return levels_.empty(); }

  // Whether the innermost directory's next entry needs a read of it: a call
  // that may wait on the file system.
  bool will_read() const noexcept {
    const level& in = levels_.back();
    return in.next == in.end && !in.at_end && in.read_error == 0;
  }

  // Levels below the start directory: 0 while listing the start directory.
  std::size_t depth() const noexcept { return levels_.size() - 1; }
  int fd() noexcept { return levels_.back().fd; }
  bool may_wait() const noexcept { return levels_.back().may_wait; }
  void set_may_wait() noexcept { levels_.back().may_wait = true; }

  // Sets `name` to the innermost directory's next entry, valid until the next
  // call or push, or to nullptr at the end of its stream.
  failure next_name(const char*& name) {
    level& in = levels_.back();
    if (in.next == in.end) {
      if (failure f = read_more(in)) return f;
      if (in.next == in.end) {
        name = nullptr;
        return success;
      }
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
    bool at_end;       // a read has found the end of its stream
    int read_error;    // the error of a look-ahead read, reported once its records are listed
    bool may_wait;     // its status calls may wait (see output)
  };

  // Reads records into the level's part of the store, which holds none.  A
  // read that returns records is followed at once by a look-ahead read, so
  // that a directory that fits in one read is found at its end before any of
  // its entries is listed: no read of it then follows lines that a terminal
  // has not been shown.  The look-ahead's failure, and its want of memory,
  // come when the records before it have been listed, as a read's would.
  failure read_more(level& in) {
    if (in.at_end) return success;
    if (in.read_error != 0) return {"readdir", in.read_error};
    if (!records_.reserve(std::max(in.base + read_size, first_store))) return {"readdir", ENOMEM};
    ssize_t n = getdents64(in.fd, records_.data() + in.base, read_size);
    if (n < 0) return failed("readdir");
    in.next = in.base;
    in.end = in.base + static_cast<std::size_t>(n);
    if (n == 0) {
      in.at_end = true;
      return success;
    }
    if (!records_.reserve(in.end + read_size)) return success;
    ssize_t more = getdents64(in.fd, records_.data() + in.end, read_size);
    if (more < 0)
      in.read_error = errno;
    else if (more == 0)
      in.at_end = true;
    else
      in.end += static_cast<std::size_t>(more);
    return success;
  }

  // Records hold 64-bit fields, so each level's part starts 8-aligned.
  static std::size_t align(std::size_t offset) { return (offset + 7) & ~std::size_t{7}; }

  heap_array<level> levels_;
  heap_array<char> records_;
};

// Whether the file system of `dir` is known to answer from memory or a local
// disk: the disk file systems, memory and overlay file systems, and the
// kernel's pseudo file systems.  Network and FUSE file systems, any other
// type, and a type that cannot be had are not: a terminal is then shown
// every line before each status call, at the price of a write per line.
bool fast_file_system(int dir) {
  struct statfs about;
  if (fstatfs(dir, &about) != 0) return false;
  // Magic numbers of linux/magic.h, spelled out so that no kernel's headers
  // can lack one.
  constexpr std::uint32_t fast[] = {
      0xef53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683e,  // btrfs
      0xf2f52010,  // f2fs
      0x01021994,  // tmpfs, devtmpfs
      0x858458f6,  // ramfs
      0x794c7630,  // overlay
      0x73717368,  // squashfs
      0xe0f5e1e2,  // erofs
      0x00009660,  // iso9660
      0x00004d44,  // vfat, msdos
      0x2011bab0,  // exfat
      0x7366746e,  // ntfs3
      0x00009fa0,  // proc
      0x62656572,  // sysfs
      0x00001cd1,  // devpts
      0x63677270,  // cgroup2
      0x0027e0eb,  // cgroup
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0xcafe4a11,  // bpf
      0x6165676c,  // pstore
      0x62656570,  // configfs
      0x958458f6,  // hugetlbfs
      0x19800202,  // mqueue
      0xde5e81e4,  // efivarfs
      0x42494e4d,  // binfmt_misc
  };
  // f_type's width differs between architectures; the magic numbers are 32-bit.
  const auto type = static_cast<std::uint32_t>(about.f_type);
  return std::find(std::begin(fast), std::end(fast), type) != std::end(fast);
}

// Opens a directory, enters it and makes it the innermost level; a terminal
// is first shown every line so far, the directory's own included, in case the
// open waits.  Entering comes after opening, so a directory that can be read
// but not searched fails as "chdir"; the walk itself resolves every name
// relative to the descriptor.  Only a terminal asks for the file system's type.
failure enter_dir(output& out, open_dirs& dirs, int parent, const char* name, int flags) {
  if (failure f = out.before_call(true)) return f;
  unique_fd dir{openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)};
  if (dir.get() < 0) return failed("opendir");
  const bool slow = out.call_was_slow();
  if (fchdir(dir.get()) != 0) return failed("chdir");
  const bool may_wait = out.terminal() && (slow || !fast_file_system(dir.get()));
  return dirs.push(std::move(dir), may_wait);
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
  if (failure f = enter_dir(out, dirs, AT_FDCWD, path, 0)) return f;
  while (!dirs.empty()) {
    // A read, like an open, may wait on the file system.
    const bool reads = dirs.will_read();
    if (reads) {
      if (failure f = out.before_call(true)) return f;
    }
    const char* name;
    if (failure f = dirs.next_name(name)) return f;
    if (reads && out.call_was_slow()) dirs.set_may_wait();
    if (name == nullptr) {
      dirs.pop();
      continue;
    }
    if (is_dot_or_dotdot(name)) continue;
    if (failure f = out.before_call(dirs.may_wait())) return f;
    struct stat status;
    if (fstatat(dirs.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return failed("lstat");
    if (out.call_was_slow()) dirs.set_may_wait();
    bool directory = S_ISDIR(status.st_mode);
    // The line stands even if the directory cannot be opened.
    if (failure f = out.entry(indent(dirs.depth()), name, directory)) return f;
    if (directory) {
      if (failure f = enter_dir(out, dirs, dirs.fd(), name, O_NOFOLLOW)) return f;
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
  failure f = out.line(0, "Scansione della directory '"sv, path, std::strlen(path), "' ..."sv);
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
