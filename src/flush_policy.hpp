// When a terminal is written: the flush policy of the output sink.
//
// A terminal is where a person watches the walk.  Whenever the walk may
// wait, what it has listed must be on the screen, so that the last line
// shown is where it waits; yet lines should go out together, since a write
// per line costs a terminal as much as the walk.  The whole policy:
//  1. Before each call of the file system (the opening of a directory, a
//     read of one, the status call of an entry) where the walk cannot count
//     on a fast answer: in a directory on a file system not known to answer
//     from memory or a local disk (`known_fast`), at the opening of a
//     directory on another device than its parent (its file system is not
//     known before it is open; so the header goes out before the start
//     directory's opening), and right after a call (each timed alone) that
//     took a millisecond or more.  A slow call speaks for the next one only:
//     once a call returns in less, calls go without a write again.
//  2. When a line is added once the oldest line not yet written is a frame
//     old, so that a walk that goes slowly shows its lines as it goes.  Each
//     write starts a new frame.
//  3. When the buffer is full, at the end, and before a failure's message:
//     the sink's own rule, whatever the output.  On a terminal the buffer
//     also goes out between two entries once it has no room for a short
//     line, so that the write ends at a line's end; a large directory is
//     then read ahead while the terminal has every line.
// The file system's type is asked of the start directory and of each
// directory whose device differs from its parent's, where it can change.
// A file system stacked on others (an overlay, one on a loop device) is
// handed in by the type of what it stands on, where that can be told.
// So a fast local walk is written in blocks of 64 KiB or once a frame,
// whichever comes first, and during a call that hangs on a fast local file
// system up to a frame's worth of lines may still be unwritten.  The one
// call in a fast local directory that reaches another file system, the
// status call of an entry on which one is mounted, is told by the walk from
// what the kernel holds, and made after a write; the opening that follows
// is on another device.
//
// A pipe or a file follows rule 3 alone: the policy then reads no clock and
// asks no file system its type.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "heap_array.hpp"

namespace flush_policy {

// How long a line may wait in the buffer on a terminal: one frame.
inline constexpr std::int64_t frame_ns = 16'000'000;
// A call that takes this long tells of a file system that may keep the walk
// waiting; a call answered from memory takes microseconds.
inline constexpr std::int64_t slow_call_ns = 1'000'000;

// Whether a file system of this type (statfs's f_type) is known to answer
// from memory or a local disk: the disk file systems people run on their
// own machines, memory and overlay file systems, and the kernel's pseudo
// file systems.  Network, cluster and FUSE file systems, and any other
// type, are not.
inline bool known_fast(std::uint32_t type) {
  // Magic numbers of linux/magic.h and of the file systems' own sources,
  // spelled out so that no kernel's headers can lack one.
  constexpr std::uint32_t fast[] = {
      0xef53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683e,  // btrfs
      0xf2f52010,  // f2fs
      0x2fc12fc1,  // zfs
      0xca451a4e,  // bcachefs
      0x3153464a,  // jfs
      0x52654973,  // reiserfs
      0x3434,      // nilfs2
      0x15013346,  // udf
      0x482b,      // hfsplus
      0x4244,      // hfs
      0x00009660,  // iso9660
      0x00004d44,  // vfat, msdos
      0x2011bab0,  // exfat
      0x7366746e,  // ntfs3
      0x5346544e,  // ntfs
      0x137f,      // minix
      0x138f,      // minix, 30-character names
      0x2468,      // minix 2
      0x2478,      // minix 2, 30-character names
      0x4d5a,      // minix 3
      0x00011954,  // ufs
      0x42465331,  // befs
      0xadff,      // affs
      0xf995e849,  // hpfs
      0x5a4f4653,  // zonefs
      0x01021994,  // tmpfs, devtmpfs
      0x858458f6,  // ramfs
      0x794c7630,  // overlay
      0x73717368,  // squashfs
      0xe0f5e1e2,  // erofs
      0x28cd3d45,  // cramfs
      0x7275,      // romfs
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
      0x6e736673,  // nsfs
  };
  return std::find(std::begin(fast), std::end(fast), type) != std::end(fast);
}

// The type of an overlay, which answers from its layers: the file system
// type that the walk hands in for an overlay is that of its layers where
// they can be told, and this one where they cannot.
inline constexpr std::uint32_t overlay_type = 0x794c7630;

// The policy of one run.  `Clock` is called as `std::int64_t()`, the
// monotonic time in nanoseconds; `FileSystemType` as `bool(int fd,
// std::uint32_t& type)`, which sets the type of the file system of the
// directory `fd` and returns false where it cannot tell.  Both are handed
// in so that a test can drive the policy.
template <typename Clock, typename FileSystemType>
class policy {
 public:
  policy(bool terminal, Clock clock, FileSystemType file_system_type)
      : terminal_(terminal), clock_(clock), file_system_type_(file_system_type) {}

  bool terminal() const noexcept { return terminal_; }

  // The device of the innermost directory, as the walk handed it to `entered`.
  dev_t device() const noexcept { return levels_.back().device; }

  // Whether what the kernel holds of an entry of the innermost directory
  // (a status call that asks no file system) is what its file system would
  // answer: on a file system known fast that answers for itself, not on an
  // overlay whose layers are not known.
  bool holds_own_answers() const noexcept { return terminal_ && levels_.back().own_answers; }

  // Before a read or a status call in the innermost directory: whether what
  // is buffered must be written first (rule 1).  Starts the call's clock.
  bool write_before_call() noexcept {
    if (!terminal_) return false;
    return start_call(last_call_slow_ || levels_.back().may_wait);
  }

  // Before the opening of a directory on `device`, as its status in its
  // parent gave it; for the start directory, whose device is not known,
  // any.  Starts the call's clock.
  bool write_before_open(dev_t device) noexcept {
    if (!terminal_) return false;
    return start_call(levels_.empty() || last_call_slow_ || levels_.back().may_wait ||
                      levels_.back().device != device);
  }

  // After the call, whether it succeeded or not.
  void returned() noexcept {
    if (!terminal_) return;
    now_ns_ = clock_();
    last_call_slow_ = now_ns_ - call_start_ns_ >= slow_call_ns;
  }

  // A directory has been opened and entered: `fd` is its descriptor and
  // `device` the device that its status gave.  False where there is no
  // memory for its state.
  [[nodiscard]] bool entered(int fd, dev_t device) noexcept {
    if (!terminal_) return true;
    if (!levels_.empty() && levels_.back().device == device) {
      const level same = levels_.back();  // a copy: growing the array moves it
      return levels_.push_back(same);
    }
    std::uint32_t type = 0;
    const bool told = file_system_type_(fd, type);
    const bool may_wait = !told || !known_fast(type);
    return levels_.push_back({device, may_wait, !may_wait && type != overlay_type});
  }

  // The innermost directory is done.
  void left() noexcept {
    if (terminal_) levels_.pop_back();
  }

  // A line has gone into the buffer: whether the buffer must be written now
  // (rule 2).  The time is that of the last clock reading, when the call
  // before this line returned: an entry's line follows its status call at
  // once, and the header's waits for the first open anyway.
  bool write_after_line() noexcept {
    if (!terminal_) return false;
    if (!waiting_) {
      waiting_ = true;
      oldest_ns_ = now_ns_;
      return false;
    }
    return now_ns_ - oldest_ns_ >= frame_ns;
  }

  // The buffer has been written out: no line waits, and a new frame starts.
  void written() noexcept { waiting_ = false; }

 private:
  bool start_call(bool write) noexcept {
    call_start_ns_ = now_ns_ = clock_();
    return write;
  }

  struct level {
    dev_t device;
    bool may_wait;     // on a file system not known to be fast
    bool own_answers;  // see holds_own_answers()
  };

  bool terminal_;
  Clock clock_;
  FileSystemType file_system_type_;
  heap_array<level> levels_;
  std::int64_t call_start_ns_ = 0;  // when the last call began
  std::int64_t now_ns_ = 0;         // the last reading
  bool last_call_slow_ = false;
  bool waiting_ = false;        // a line is in the buffer,
  std::int64_t oldest_ns_ = 0;  // since then
};

}  // namespace flush_policy
