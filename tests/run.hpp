// The harness's runner: running the dirtree binary as a user runs it, with
// the child set up in ways no tree can provoke (run.cpp).
//
// A run (run(), run.cpp), in order:
//  1. The parent makes everything the child will need: the arguments and
//     environment, the seccomp filters (compiled by libseccomp, which knows
//     every architecture's calls), the program's descriptor (under
//     emulation, the emulator's command and a copy of the program that any
//     user can execute by its path), memory files for standard output and
//     error, and the output that `out` names (a pipe, a pseudo-terminal).
//     Between fork and exec the child may call only async-signal-safe
//     functions, so it cannot allocate any of this.
//  2. The child sets its working directory, its standard output and error,
//     closes every other descriptor, restores default signals, sets its
//     limits, drops to an unprivileged user, loads the fault filter, loads
//     the watch filter and hands its listener to the parent over a socket,
//     and executes the program (under emulation, the emulator).  A step
//     that fails is reported through a pipe as `setup_error`.
//  3. The parent reads what the child could not set up, reads the output as
//     its kind requires (as it is written, or only when a small pipe is
//     full), holds each watched call while the test looks at the screen,
//     and waits for the program's exit; then it reads the memory files.
//     Every one of these waits ends at the run's deadline: a program that
//     has not exited by then is killed with its whole process group, and
//     run() throws, naming the wait.
//
// Two seccomp mechanisms, for two needs.  A BPF filter (`fault`) decides in
// the kernel, from a call's number and arguments alone: it makes a call fail
// or kills the program, every time it matches.  It cannot count calls, wait,
// or look at what the program has shown, so calls that a test must see one
// by one go through user notification (`watch`): the kernel holds each such
// call until the parent, which has the filter's listener, lets it go on or
// fail.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dirtree_test {

// Whether the suite, and with it the program under test, is built with
// AddressSanitizer: gcc defines __SANITIZE_ADDRESS__, clang answers
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

enum class stdout_kind {
  captured,             // to a memory file that the result returns
  pipe,                 // a pipe, read as the program writes
  shared_with_stderr,   // standard output and error one memory file (out holds both)
  terminal,             // a pseudo-terminal in raw mode, read as the program writes
  dev_full,             // every write fails with ENOSPC
  closed,               // descriptor 1 not open at all
  pipe_without_reader,  // a pipe whose read end is already closed
  // A pipe of one page, read only when it is full, so that the program has
  // to wait for its reader again and again; left non-blocking, so that a
  // write that would wait fails with EAGAIN, and the first time it is full
  // its reader pauses longer than the CPU limit:
  nonblocking_pipe,
  stopped_pipe,  // the program stopped and continued each time it waits, which
                 // ends its write early, with part of the buffer written
};

// System calls that the child makes fail, for what a real tree cannot
// provoke on demand.  The first two hit only descriptors from 4 up: the start
// directory is the child's descriptor 3, so these are the directories below
// it, and the dynamic loader, which works on descriptor 3, is left alone.
enum class fault {
  none,
  read_below_top,    // getdents64 fails with EIO
  status_below_top,  // an entry's status (fstatat or statx, not following links) fails with ENOENT
  set_limit,         // setting RLIMIT_NOFILE fails with EPERM
  close_stdout,      // closing descriptor 1 fails with EIO
  write_takes_none,  // a write to descriptor 1 returns 0
  // A write to descriptor 1 of more than, or of at most, `write_bound`
  // bytes fails with EIO.
  write_over_bound,
  write_within_bound,
  // The program is killed (SIGSYS) at its first system call of its own,
  // reading the descriptor limit: a run that ends so has reached main.
  killed_in_main,
  // The program is killed at its first opening of a subdirectory, or at its
  // first read of one: what it has shown then is what a person watching a
  // walk that hangs there sees.
  killed_at_subdirectory_open,
  killed_at_subdirectory_read,
  // A mapping of 1 MiB and a page (mmap, or mremap to that size), and
  // every move of the heap's break, fail with ENOMEM: with glibc's heap
  // mapped for every allocation of a page or more
  // (glibc.malloc.mmap_threshold=4096), an allocation of 1 MiB fails, and
  // any other succeeds.
  mebibyte_maps_fail,
  // Every statx call fails: with ENOSYS, as on a kernel without it or in a
  // sandbox that answers so for the calls it does not know (the C library
  // then stands in for it); with EPERM, as under a container's profile
  // older than the call.
  statx_missing,
  statx_refused,
};

// A system call of the program's, held while a test looks at the terminal.
struct held_call {
  enum class kind { open_dir, read_dir, status, write, file_system } what;
  int fd;            // the descriptor the call is given
  std::size_t size;  // write: how many bytes; read_dir: how many at most
  // status: answered from what the kernel holds (AT_STATX_DONT_SYNC)
  bool without_sync = false;
  // status: an automount point is not mounted (AT_NO_AUTOMOUNT)
  bool no_automount = false;
};

// What the program has written to its terminal so far.
class screen {
 public:
  explicit screen(int master) : master_(master) {}
  const std::string& shown() const { return shown_; }
  // Reads what the program writes until the screen begins with `prefix`;
  // false if it does not within `patience`.  The program has written a line
  // before any later call of its own, but the terminal delivers it a moment
  // after.
  bool wait_for(const std::string& prefix,
                std::chrono::milliseconds patience = std::chrono::seconds(5));
  // Reads until the program has closed its side of the terminal; false if
  // it has not by `until`.
  bool read_to_end(std::chrono::steady_clock::time_point until);
  // Reads once what is there, waiting at most `timeout_ms`; false at the
  // end.
  bool read_some(int timeout_ms);

 private:
  int master_;
  std::string shown_;
};

// Called for each held call; when it returns, the call goes on, or fails with
// the error number it returns, if not 0.
using call_watcher = std::function<int(const held_call&, screen&)>;

struct options {
  std::vector<std::string> args{};  // after the program name
  // The program to run in place of dirtree, for the harness's own tests.
  std::string program{};
  std::string cwd{};                  // the child's working directory, if set
  bool unprivileged = false;          // run as a user without file-permission overrides
  std::optional<rlimit> max_files{};  // soft and hard limit on descriptors
  std::optional<rlim_t> stack_size{};
  std::optional<rlim_t> address_space{};
  rlim_t cpu_seconds = 30;  // a program that spins ends by SIGXCPU, not by the test timing out
  // A program that has not exited this long after it started, whether it
  // spins or waits, is killed and its test fails.
  std::chrono::seconds deadline{30};
  stdout_kind out = stdout_kind::captured;
  bool ignore_sigpipe = false;
  fault inject = fault::none;
  std::size_t write_bound = 0;
  // Set in the environment, as NAME=value, in place of any inherited value.
  std::vector<std::string> env{};
  // The program's LANG, none where empty.  The suite's runs are in a UTF-8
  // locale unless a test names another, whatever the caller's is; none of
  // the caller's locale variables reaches the program.
  std::string lang = "C.UTF-8";
  // With stdout_kind::terminal or stdout_kind::pipe (run() refuses any
  // other): each opening of a directory, read of one, entry status, file
  // system status and write to standard output is held (seccomp user
  // notification) until this returns.
  call_watcher watch{};
  // The kinds of call that `watch` holds (run() refuses them without
  // one); all of them when empty.  A held
  // call takes a round trip through the test, which a busy machine can
  // stretch past a millisecond: a test that counts writes holds no call of
  // a directory, lest the program take it for a slow file system.
  std::vector<held_call::kind> watched{};
  // With `watch` (run() refuses it without): each file system status
  // (fstatfs) of the program is answered as if the directory were on a file
  // system of this type (statfs's f_type), rather than by the kernel.
  std::optional<std::uint32_t> file_system_type{};
  // The same, the type given for each directory by its descriptor, where
  // directories are to be on file systems of different types.
  std::function<std::uint32_t(int fd)> file_system_type_of{};
  // With stdout_kind::terminal or stdout_kind::pipe (run() refuses any
  // other), the two together: whenever the test's descriptor `event` is
  // readable while the program runs, `on_event` is called with the screen,
  // and must make `event` unreadable again.  So a test looks at the screen
  // while the program waits on something of the test's (a held_mount).
  int event = -1;
  std::function<void(screen&)> on_event{};
  // Run at real-time priority (SCHED_FIFO) where the test may set it, as
  // root can, so that a busy machine does not stretch the program's calls
  // past a millisecond, which it would take for a slow file system.
  bool real_time = false;
};

struct result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended the process
  int signal = 0;
  std::string setup_error;  // set when the child could not be set up as asked
};

result run(const options& opt);

// Whether the program under test runs under an emulator: the suite of
// another architecture under qemu-user, by the emulator's path or through
// binfmt_misc (a cross build's suite).
bool emulated();

// The two kinds of seccomp filter the harness loads in a program: one that
// injects a fault, and one that holds calls for a watch (a listener).
enum class filter_kind { fault, watch };

// Why filters of `kind` cannot be loaded in the programs that the suite
// runs, or empty where they can.  A probe in a child of its own, made once
// for each kind.  run() refuses a filter where this is not empty.
const std::string& filter_unavailable(filter_kind kind);

// Whether that is to be expected here, so that a test that needs the filter
// skips rather than fails: under emulation (qemu-user refuses filters; a
// suite of another architecture may be built without libseccomp), and, for
// a watch, where the kernel refuses a listener because one is already held
// above the suite (as some container supervisors hold).  Natively any other
// refusal is a failure of the tests that need the filter.
bool filter_refusal_expected(filter_kind kind);

// A test that needs a filter of `kind` says why the suite cannot load it and
// skips, or fails where that is not to be expected.
#define SKIP_WITHOUT_FILTER(kind)                                                  \
  do {                                                                             \
    const std::string& why_not = ::dirtree_test::filter_unavailable(kind);         \
    if (!why_not.empty()) {                                                        \
      if (::dirtree_test::filter_refusal_expected(kind))                           \
        GTEST_SKIP() << "needs a seccomp filter that it cannot have: " << why_not; \
      FAIL() << "a seccomp filter is refused natively: " << why_not;               \
    }                                                                              \
  } while (0)
#define SKIP_WITHOUT_FAULTS() SKIP_WITHOUT_FILTER(::dirtree_test::filter_kind::fault)
#define SKIP_WITHOUT_WATCH() SKIP_WITHOUT_FILTER(::dirtree_test::filter_kind::watch)

// The setup errors of a child that could not drop to an unprivileged user,
// or whose copy of the program that user cannot execute where it lies.
inline constexpr char no_other_user[] = "dropping to an unprivileged user";
inline constexpr char no_program_for_other_user[] =
    "executing a copy of the program as an unprivileged user";

// A test that needs another user and cannot have one says so and skips;
// any other setup error fails it.
#define SKIP_WITHOUT_OTHER_USER(res)                                              \
  do {                                                                            \
    if ((res).setup_error.starts_with(::dirtree_test::no_other_user) ||           \
        (res).setup_error.starts_with(::dirtree_test::no_program_for_other_user)) \
      GTEST_SKIP() << "child setup failed: " << (res).setup_error;                \
    ASSERT_EQ((res).setup_error, "");                                             \
  } while (0)

}  // namespace dirtree_test
