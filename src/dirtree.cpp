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
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "contract.hpp"
#include "flush_policy.hpp"
#include "heap_array.hpp"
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

// The clock of the flush policy: the monotonic clock, read in the vDSO
// without a system call.  It cannot fail for a clock that every supported
// kernel has; a clock that did would read 0 and only leave lines for the
// next open or read.
struct monotonic_clock {
  std::int64_t operator()() const noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }
};

// The type of the file system on which `path` lies; false where it cannot
// be told.
bool type_at(const char* path, std::uint32_t& type) {
  struct statfs about;
  if (statfs(path, &about) != 0) return false;
  // f_type's width differs between architectures; the magic numbers are
  // 32-bit.
  type = static_cast<std::uint32_t>(about.f_type);
  return true;
}

// The whole of a small file of the kernel's, NUL-terminated, into `text`;
// false where it cannot be read or held.
bool read_whole(const char* path, heap_array<char>& text) {
  unique_fd file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return false;
  constexpr std::size_t step = 4096;
  std::size_t used = 0;
  for (;;) {
    if (!text.reserve(used + step + 1)) return false;
    const ssize_t n = read(file.get(), text.data() + used, step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.data()[used] = '\0';
  return true;
}

// Undoes, in place, the octal escapes (\ooo) of a field of mountinfo, which
// stand for the spaces, tabs, newlines, commas and backslashes of a path.
void unescape_octal(char* field) {
  char* out = field;
  for (const char* in = field; *in != '\0';) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
        in[3] >= '0' && in[3] <= '7') {
      *out++ = static_cast<char>((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// The options of the overlay on `device` in `mountinfo`, the text of
// /proc/self/mountinfo, cut off in place; null where it lists no overlay
// on that device.
char* overlay_options(char* mountinfo, dev_t device) {
  char wanted[32];
  const int length = std::snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof wanted) return nullptr;
  constexpr char overlay[] = " - overlay ";
  for (char* line = mountinfo; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    // "ID PARENT MAJOR:MINOR ...": the device is the third field.
    const char* third = std::strchr(line, ' ');
    if (third != nullptr) third = std::strchr(third + 1, ' ');
    char* fields = std::strstr(line, overlay);
    if (third != nullptr && std::strncmp(third, wanted, static_cast<std::size_t>(length)) == 0 &&
        fields != nullptr) {
      // " - overlay SOURCE OPTIONS": the options are the third field on.
      char* options = std::strchr(fields + sizeof overlay - 1, ' ');
      return options != nullptr ? options + 1 : nullptr;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return nullptr;
}

// The first layer of `rest`, a list of layers parted by ":" (a ":" of a
// path escaped as "\:"), cut off and unescaped in place; `rest` is left at
// the next layer, or null after the last.
char* next_layer(char*& rest) {
  char* const layer = rest;
  char* next = layer;
  while (*next != '\0' && !(*next == ':' && (next == layer || next[-1] != '\\'))) ++next;
  rest = *next == ':' ? next + 1 : nullptr;
  *next = '\0';
  char* out = layer;
  for (const char* in = layer; *in != '\0'; ++in)
    if (!(in[0] == '\\' && in[1] == ':')) *out++ = *in;
  *out = '\0';
  return layer;
}

// The type that decides for the layers of the overlay on `device`, as its
// line of /proc/self/mountinfo names them (lowerdir, upperdir, datadir):
// the first that is not known fast, else the upper's or the lowest's.
// False where the layers cannot be told: no such line, a layer whose path
// is not reachable from here (an overlay mounted in another mount namespace,
// as a container's root is), or an overlay among them.
bool overlay_layers_type(dev_t device, std::uint32_t& type) {
  heap_array<char> text;
  if (!read_whole("/proc/self/mountinfo", text)) return false;
  char* options = overlay_options(text.data(), device);
  if (options == nullptr) return false;
  bool any = false;
  std::uint32_t decided = 0;
  for (char* option = std::strtok(options, ","); option != nullptr;
       option = std::strtok(nullptr, ",")) {
    char* value = std::strchr(option, '=');
    if (value == nullptr) continue;
    *value++ = '\0';
    const bool layers = std::strncmp(option, "lowerdir", 8) == 0 ||
                        std::strncmp(option, "upperdir", 8) == 0 ||
                        std::strncmp(option, "datadir", 7) == 0;
    if (!layers) continue;
    unescape_octal(value);
    for (char* rest = value; rest != nullptr;) {
      const char* layer = next_layer(rest);
      std::uint32_t layer_type;
      if (!type_at(layer, layer_type) || layer_type == flush_policy::overlay_type) return false;
      if (!flush_policy::known_fast(layer_type)) {
        type = layer_type;
        return true;
      }
      decided = layer_type;
      any = true;
    }
  }
  if (!any) return false;
  type = decided;
  return true;
}

// The type of the file system that holds the backing file of the loop
// device `device`; false where it is no loop device.  A loop device whose
// backing file cannot be found (deleted, or in another mount namespace) is
// of no known type: 0.
bool loop_backing_type(dev_t device, std::uint32_t& type) {
  char path[64];
  const int length = std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file",
                                   major(device), minor(device));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  heap_array<char> backing;
  if (!read_whole(path, backing)) return false;
  if (char* newline = std::strchr(backing.data(), '\n')) *newline = '\0';
  if (!type_at(backing.data(), type)) type = 0;
  return true;
}

// The type of the file system that a directory's calls may wait on, for the
// flush policy: its own (statfs's f_type), or, for one stacked on others, a
// type of what is below.  An overlay passes each call on to its layers; a
// file system on a loop device reads its backing file.  An overlay whose
// layers cannot be told keeps its own type, which the policy counts fast
// but whose quick answers it does not take for its own.
struct file_system_type {
  bool operator()(int dir, std::uint32_t& type) const noexcept {
    struct statfs about;
    if (fstatfs(dir, &about) != 0) return false;
    type = static_cast<std::uint32_t>(about.f_type);
    if (!flush_policy::known_fast(type)) return true;
    struct stat own;
    if (fstat(dir, &own) != 0) return true;
    if (type == flush_policy::overlay_type) {
      (void)overlay_layers_type(own.st_dev, type);  // where it cannot tell, the overlay's stands
      return true;
    }
    (void)loop_backing_type(own.st_dev, type);  // false: no loop device, the type stands
    return true;
  }
};

using terminal_policy = flush_policy::policy<monotonic_clock, file_system_type>;

// Output sink: standard output through one buffer.  Every call that can
// write reports a failed write (or the buffer that it could not allocate) as
// "write", at once.
//
// A pipe or a file gets the buffer in blocks of 64 KiB, names as their raw
// bytes, and nothing else.  A terminal shows every name safely
// (`shown_on_terminal`), by the rule of its character set, UTF-8 or not, and
// gets its lines when flush_policy.hpp says.
class output {
 public:
  output(int fd, bool utf8_terminal) noexcept
      : fd_(fd),
        policy_(isatty(fd) == 1, monotonic_clock{}, file_system_type{}),
        utf8_terminal_(utf8_terminal) {}

  // One line: `indent` spaces, `before`, the name, `after`, a newline.
  failure line(std::size_t indent, std::string_view before, const char* name, std::size_t size,
               std::string_view after) {
    // A terminal gets whole lines: one that can fit in the buffer goes in
    // whole, after what is buffered goes out where it would not fit.  (A
    // pipe or a file gets its blocks full, lines cut where they fall.)
    if (terminal() && size <= capacity / 4) {
      const std::size_t most =
          indent + before.size() + terminal_rule::shown_bound(size) + after.size() + 1;
      if (most <= capacity) {
        if (failure f = make_room(most)) return f;
      }
    }
    if (failure f = fill(' ', indent)) return f;
    if (failure f = text(before.data(), before.size())) return f;
    if (failure f = terminal() ? shown_on_terminal(name, size) : text(name, size)) return f;
    if (failure f = text(after.data(), after.size())) return f;
    if (failure f = text("\n", 1)) return f;
    return policy_.write_after_line() ? flush() : success;
  }

  // The line of an entry: `indent` spaces, its name, "/" for a directory.
  // It is the one line written per entry, so a line that fits in the buffer
  // goes in whole, without the piecewise checks of `line`.
  failure entry(std::size_t indent, const char* name, bool directory) {
    std::size_t size = std::strlen(name);
    std::size_t length = indent + size + std::size_t{directory} + 1;
    if (terminal() || buffer_.data() == nullptr || capacity - used_ < length)
      return line(indent, ""sv, name, size, directory ? "/"sv : ""sv);
    char* end = buffer_.data() + used_;
    std::memset(end, ' ', indent);
    std::memcpy(end + indent, name, size);
    end += indent + size;
    if (directory) *end++ = '/';
    *end = '\n';
    used_ += length;
    DIRTREE_EXPECT(used_ <= capacity);
    return success;
  }

  bool terminal() const noexcept { return policy_.terminal(); }

  // Between two entries: a terminal's buffer is written out if it has room
  // for no more than a short line, so that the write is of a full buffer,
  // less a line, and ends at a line's end, where a read then costs no
  // second write.
  failure between_entries() noexcept {
    return terminal() && capacity - used_ < short_line ? flush() : success;
  }

  // Whether a terminal has every line so far: a read then costs no write.
  bool terminal_is_current() const noexcept { return terminal() && used_ == 0; }

  // Whether lines are listed that a terminal does not have yet: a call made
  // now must not wait.
  bool terminal_is_behind() const noexcept { return terminal() && used_ > 0; }

  // The innermost directory's device, and whether the kernel's quick answers
  // there are its file system's own (flush_policy.hpp); on a terminal.
  dev_t device() const noexcept { return policy_.device(); }
  bool holds_own_answers() const noexcept { return policy_.holds_own_answers(); }

  // Before a read of the innermost directory or a status call in it: writes
  // what is buffered where the policy says so, and starts the call's clock.
  failure before_call() noexcept { return policy_.write_before_call() ? flush() : success; }

  // The same before the opening of a directory on `device` (any, for the
  // start directory).
  failure before_open(dev_t device) noexcept {
    return policy_.write_before_open(device) ? flush() : success;
  }

  // The pair of `before_call` and `before_open`: the call they announced
  // has returned.
  void after_call() noexcept { policy_.returned(); }

  // A directory has been opened and entered (`device` from its status);
  // running out of memory for it fails as "opendir", the operation that
  // needed it.
  failure entered(int dir, dev_t device) noexcept {
    return policy_.entered(dir, device) ? success : failure{"opendir", ENOMEM};
  }

  void left() noexcept { policy_.left(); }

  // Writes out what is buffered.  What could not be written is dropped, so
  // that after a failure a second flush has nothing left to fail on.
  failure flush() noexcept {
    const char* p = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    policy_.written();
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
  // Little enough that a write of all but this is as good as a full one.
  static constexpr std::size_t short_line = 512;

  // Makes room in the buffer for `n` bytes in one piece (1 by default, `n`
  // at most a buffer's worth), allocating it at the first use and writing
  // out what it holds where they would not fit.
  failure make_room(std::size_t n = 1) noexcept {
    if (!buffer_.reserve(capacity)) return {"write", ENOMEM};
    return capacity - used_ < n ? flush() : success;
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

  // A name as a terminal shows it (terminal_rule.hpp): each character as
  // it is, or named by an escape; outside UTF-8, each byte.  The rule writes
  // straight into the buffer, which is first made to hold the most that the
  // name can take; a name that could take more than a whole buffer (a long
  // start path) is shown in a buffer of its own first.
  failure shown_on_terminal(const char* name, std::size_t size) noexcept {
    const std::string_view whole{name, size};
    auto show = [&](char* out) {
      return utf8_terminal_ ? terminal_rule::show(whole, out)
                            : terminal_rule::show_as_ascii(whole, out);
    };
    // No name in memory is a quarter of the address space long.
    const std::size_t most = terminal_rule::shown_bound(size);
    if (most <= capacity) {
      if (failure f = make_room(most)) return f;
      used_ = static_cast<std::size_t>(show(buffer_.data() + used_) - buffer_.data());
      DIRTREE_EXPECT(used_ <= capacity);
      return success;
    }
    heap_array<char> shown;
    if (!shown.reserve(most)) return {"write", ENOMEM};
    return text(shown.data(), static_cast<std::size_t>(show(shown.data()) - shown.data()));
  }

  int fd_;
  terminal_policy policy_;
  bool utf8_terminal_;
  heap_array<char> buffer_;
  std::size_t used_ = 0;
};

// Directory reader: the open directories from the start directory down to the
// one being listed, each with the records it has read and not yet listed.
// It owns their descriptors.  Each read goes through the output sink, which
// writes a terminal what it has first and times the read.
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
      const std::size_t unread = move_unread_to_base(outer);
      base = align(outer.base + unread);
    }
    if (!levels_.push_back({dir.get(), base, base, base, false, 0})) return {"opendir", ENOMEM};
    dir.release();  // the level owns it now
    return success;
  }

  void pop() noexcept {
    close(levels_.back().fd);  // not examined, as in unique_fd
    levels_.pop_back();
  }

  bool empty() const noexcept { return levels_.empty(); }

  // The failure of the outermost read made ahead whose records are not yet
  // listed, or none: the first failure of the walk in time, even where a
  // later one is met first.
  failure failure_read_ahead() const noexcept {
    for (std::size_t i = 0; i < levels_.size(); ++i)
      if (levels_.data()[i].read_error != 0) return {"readdir", levels_.data()[i].read_error};
    return success;
  }

  // Levels below the start directory: 0 while listing the start directory.
  std::size_t depth() const noexcept { return levels_.size() - 1; }
  int fd() noexcept { return levels_.back().fd; }

  // Sets `name` to the innermost directory's next entry, valid until the next
  // call or push, or to nullptr at the end of its stream; `directory` to
  // whether the directory lists it as one, or does not say (DT_UNKNOWN).
  failure next_name(output& out, const char*& name, bool& directory) {
    level& in = levels_.back();
    if (in.next == in.end) {
      if (failure f = read_more(out, in)) return f;
      if (in.next == in.end) {
        name = nullptr;
        return success;
      }
    }
    const char* record = records_.data() + in.next;
    unsigned short length;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    // A record lies whole within its level's unread records, which start
    // 8-aligned, and holds at least a name's first byte.
    DIRTREE_EXPECT(in.base % 8 == 0 && length > offsetof(dirent64, d_name) &&
                   length <= in.end - in.next);
    in.next += length;
    name = record + offsetof(dirent64, d_name);
    const unsigned char type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
    directory = type == DT_DIR || type == DT_UNKNOWN;
    return success;
  }

  // On a terminal that has every line so far: reads the innermost directory
  // while a read costs no write, until it holds `ahead_size` of unread
  // records, enough for a buffer of the shortest lines, or its end is
  // found; so no read of it comes between its lines while they fill the
  // output buffer, and none after its last.  Like the look-ahead, it stops
  // where the store cannot grow, and its failure comes when the records
  // before it have been listed.
  failure read_ahead(output& out) {
    level& in = levels_.back();
    while (!in.at_end && in.read_error == 0 && in.end - in.next < ahead_size) {
      const std::size_t unread = move_unread_to_base(in);
      if (!records_.reserve(in.base + unread + ahead_size)) return success;
      if (failure f = append_read(out, in, ahead_size)) return f;
    }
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
  // Records enough for a full output buffer of lines of the shortest names
  // (a record of 24 bytes for a line of 3), and the size of a read ahead.
  static constexpr std::size_t ahead_size = 512 * 1024;

  struct level {
    int fd;
    std::size_t base;  // where this level's part of the store begins
    std::size_t next;  // its next unread record
    std::size_t end;   // the end of its unread records
    bool at_end;       // a read has found the end of its stream
    int read_error;    // the error of a read ahead, reported once the records before it are listed
  };

  // Reads records into the level's part of the store, which holds none.  A
  // read that returns records is followed at once by a look-ahead read, so
  // that a directory that fits in one read is found at its end before any of
  // its entries is listed: no read of it then follows lines that a terminal
  // does not show yet.  Where the store cannot grow for the look-ahead, it
  // is skipped, and the next read, made when the records before are listed,
  // fails for want of memory if the store still cannot grow.
  failure read_more(output& out, level& in) {
    if (in.at_end) return success;
    if (in.read_error != 0) return {"readdir", in.read_error};
    if (!records_.reserve(std::max(in.base + read_size, first_store))) return {"readdir", ENOMEM};
    if (failure f = out.before_call()) return f;
    const ssize_t n = getdents64(in.fd, records_.data() + in.base, read_size);
    const int error = errno;
    out.after_call();
    if (n < 0) return {"readdir", error};
    in.next = in.base;
    in.end = in.base + static_cast<std::size_t>(n);
    if (n == 0) {
      in.at_end = true;
      return success;
    }
    if (!records_.reserve(in.end + read_size)) return success;
    return append_read(out, in, read_size);
  }

  // A read of up to `size` bytes just past the level's unread records, for
  // which the store has room; the read's failure is kept for later, and only
  // a write before it (after a slow call) fails at once.
  failure append_read(output& out, level& in, std::size_t size) {
    if (failure f = out.before_call()) return f;
    const ssize_t more = getdents64(in.fd, records_.data() + in.end, size);
    const int error = errno;
    out.after_call();
    if (more < 0)
      in.read_error = error;
    else if (more == 0)
      in.at_end = true;
    else
      in.end += static_cast<std::size_t>(more);
    return success;
  }

  // Moves the level's unread records to the start of its part; returns how
  // many bytes they take.
  std::size_t move_unread_to_base(level& in) noexcept {
    const std::size_t unread = in.end - in.next;
    // Before the first read the store may not exist yet: no null to memmove.
    if (unread > 0) std::memmove(records_.data() + in.base, records_.data() + in.next, unread);
    in.next = in.base;
    in.end = in.base + unread;
    return unread;
  }

  // Records hold 64-bit fields, so each level's part starts 8-aligned.
  static std::size_t align(std::size_t offset) { return (offset + 7) & ~std::size_t{7}; }

  heap_array<level> levels_;
  heap_array<char> records_;
};

// Opens a directory, enters it and makes it the innermost level; a terminal
// is first shown every line so far, the directory's own included, where the
// open may wait.  Entering comes after opening, so a directory that can be read
// but not searched fails as "chdir"; the walk itself resolves every name
// relative to the descriptor.  `status` is the directory's status as its
// parent's entry, or null for the start directory.
failure enter_dir(output& out, open_dirs& dirs, int parent, const char* name, int flags,
                  const struct stat* status) {
  if (failure f = out.before_open(status != nullptr ? status->st_dev : 0)) return f;
  unique_fd dir{openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)};
  const int error = errno;
  out.after_call();
  if (dir.get() < 0) return {"opendir", error};
  if (fchdir(dir.get()) != 0) return failed("chdir");
  // The start directory's device, for the terminal's flush policy alone.
  // Where fstat fails it is 0, so that each directory below it asks its own
  // file system's type.
  struct stat own {};
  if (status == nullptr && out.terminal() && fstat(dir.get(), &own) != 0) own.st_dev = 0;
  const dev_t device = status != nullptr ? status->st_dev : own.st_dev;
  const int fd = dir.get();
  if (failure f = dirs.push(std::move(dir))) return f;
  return out.entered(fd, device);
}

// The status of the entry `name` of the innermost directory, not following a
// link, into `status`, of which the walk reads the type and the device: what
// lstat gives at this moment, on every output, so that a terminal lists
// what a pipe lists.
//
// While a terminal has lines unwritten, the call must not wait where they
// would not be shown: on a file system mounted on the entry, whose root the
// call reaches.  So the kernel is first asked what it holds of the entry
// (statx with AT_STATX_DONT_SYNC, which asks no file system, and
// AT_NO_AUTOMOUNT, which mounts nothing).  That answer stands where it is
// the file system's own; where it shows the root of a mount, or fails for
// any reason, the lines are written and fstatat answers; on an overlay whose
// layers are not known, fstatat answers after it without a write.  Once the
// quick call has failed where fstatat did not (a kernel without statx, a
// sandbox that refuses it), `quick_works` is cleared, and the lines go out
// before the status call of each entry that its directory lists as a
// directory, which a mount point is.
failure examine(output& out, int dir, const char* name, bool listed_as_directory,
                struct stat& status, bool& quick_works) {
  if (failure f = out.before_call()) return f;
  bool quick_failed = false;
  if (out.terminal_is_behind()) {
    bool write_first = listed_as_directory;
    if (quick_works) {
      struct statx about {};
      quick_failed = statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                           STATX_TYPE, &about) != 0;
      // Without the kernel's word on mount roots (before Linux 5.8), a
      // mount point is told by its device.
      const bool mount_root =
          (about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
              ? (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
              : makedev(about.stx_dev_major, about.stx_dev_minor) != out.device();
      if (!quick_failed && !mount_root && out.holds_own_answers()) {
        status.st_mode = about.stx_mode;
        status.st_dev = makedev(about.stx_dev_major, about.stx_dev_minor);
        out.after_call();
        return success;
      }
      write_first = quick_failed || mount_root;
    }
    if (write_first) {
      out.after_call();
      if (failure f = out.flush()) return f;
      if (failure f = out.before_call()) return f;
    }
  }
  const int found = fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW);
  const int error = errno;
  out.after_call();
  if (found != 0) return {"lstat", error};
  if (quick_failed) quick_works = false;
  return success;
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
failure walk(output& out, open_dirs& dirs, const char* path) {
  // A start path that is a link is followed.
  if (failure f = enter_dir(out, dirs, AT_FDCWD, path, 0, nullptr)) return f;
  bool quick_works = true;
  while (!dirs.empty()) {
    if (failure f = out.between_entries()) return f;
    if (out.terminal_is_current()) {
      if (failure f = dirs.read_ahead(out)) return f;
    }
    const char* name = nullptr;
    bool listed_as_directory = false;
    if (failure f = dirs.next_name(out, name, listed_as_directory)) return f;
    if (name == nullptr) {
      dirs.pop();
      out.left();
      continue;
    }
    if (is_dot_or_dotdot(name)) continue;
    struct stat status;
    if (failure f = examine(out, dirs.fd(), name, listed_as_directory, status, quick_works))
      return f;
    bool directory = S_ISDIR(status.st_mode);
    // The line stands even if the directory cannot be opened.
    if (failure f = out.entry(indent(dirs.depth()), name, directory)) return f;
    if (directory) {
      if (failure f = enter_dir(out, dirs, dirs.fd(), name, O_NOFOLLOW, &status)) return f;
    }
  }
  return success;
}

// The walk, and its failure.  A write that fails on a terminal while a read
// made ahead has failed is not the first failure: the read's is, though it
// waits for the lines before it, which cannot be written now.
failure print_dir(output& out, const char* path) {
  open_dirs dirs;
  const failure f = walk(out, dirs, path);
  if (f && std::strcmp(f.op, "write") == 0) {
    if (failure read = dirs.failure_read_ahead()) return read;
  }
  return f;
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
  // The locale's character set tells what a terminal can be shown; only
  // the variables are read, and nothing of the locale is loaded, so the
  // messages stay the C library's untranslated ones.
  output out(STDOUT_FILENO,
             terminal_rule::utf8_locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                        std::getenv("LANG")));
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
