// The harness's runner (run.hpp).
#include "run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>

#include "trees.hpp"
#if DIRTREE_HAVE_SECCOMP
#include <seccomp.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

// Set by the build: the emulator of a suite of another architecture, and
// whether libseccomp is there.
#ifndef DIRTREE_EMULATOR
#define DIRTREE_EMULATOR ""
#endif
// Set by the build: a suite built for another architecture, with no
// emulator named, runs here only through one registered with binfmt_misc.
#ifndef DIRTREE_CROSS_BUILT
#define DIRTREE_CROSS_BUILT 0
#endif

namespace dirtree_test {

namespace {

constexpr uid_t nobody = 65534;

using clock = std::chrono::steady_clock;

// The program under test: the one this suite was built with, or, for the
// tests of an installed program, the one DIRTREE_BINARY names; or the one a
// test of the harness names.
std::string program_path(const options& opt) {
  if (!opt.program.empty()) return opt.program;
  const char* given = std::getenv("DIRTREE_BINARY");
  return given != nullptr && *given != '\0' ? given : DIRTREE_BINARY;
}

// The emulator that runs the program of another architecture, with its
// options, as words ("qemu-arm-static -L /usr/arm-linux-gnueabi"); none
// natively.  The emulator itself is found on the PATH, as the build names
// it, here rather than in the child, which may only call what is
// async-signal-safe.
const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> found;
    std::istringstream line(DIRTREE_EMULATOR);
    for (std::string word; line >> word;) found.push_back(word);
    if (found.empty() || found[0].find('/') != std::string::npos) return found;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + found[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        found[0] = candidate;
        return found;
      }
    }
    throw std::runtime_error("the emulator " + found[0] + " is not on the PATH");
  }();
  return words;
}

// A copy of `path` that any user may execute, by its path as an emulator
// needs, or through a descriptor: the build directory's path may not be
// searchable by the unprivileged user, and a build tree on a FUSE file
// system mounted by another user (disorderfs, say) cannot be read by it at
// all.  Made once, where the tests make their trees, removed at exit.
const std::string& executable_by_anyone(const std::string& path) {
  struct copy {
    std::string dir, file;
    explicit copy(const std::string& from) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dirtree-program.XXXXXX";
      check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
      dir = pattern;
      check(chmod(dir.c_str(), 0755) == 0, "chmod " + dir);
      file = dir + "/" + from.substr(from.rfind('/') + 1);
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(file, std::ios::binary);
      out << in.rdbuf();
      out.close();
      check(in.good() && out.good(), "copy " + from);
      check(chmod(file.c_str(), 0755) == 0, "chmod " + file);
    }
    copy(const copy&) = delete;
    copy& operator=(const copy&) = delete;
    ~copy() {
      unlink(file.c_str());
      rmdir(dir.c_str());
    }
  };
  static std::map<std::string, copy> made;
  return made.try_emplace(path, path).first->second.file;
}

// Milliseconds from now until `until`, for poll: 0 once it has passed.
int ms_until(clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1'000'000));
}

// Waits until `fd` is ready for `events` or `until` has passed; false then.
bool ready_by(int fd, short events, clock::time_point until) {
  for (;;) {
    pollfd wanted{fd, events, 0};
    const int n = poll(&wanted, 1, ms_until(until));
    if (n > 0) return true;
    if (n == 0) return false;
    check(errno == EINTR, "poll");
  }
}

// A wait of the parent's that the program overstayed.
struct overstayed {
  const char* wait;
};

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  return fd;
}

std::string read_all(int fd) {
  std::string data;
  char chunk[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

// A call that the watch filter holds: its kind, for a file system's status
// which argument points to the record, and for an entry's status which
// argument holds the flags.
struct watched_call {
  held_call::kind what;
  unsigned record_arg = 0;
  unsigned flags_arg = 0;
};

#if DIRTREE_HAVE_SECCOMP
// A comparison of the call's argument `arg` with `a` (and `b`: for
// SCMP_CMP_MASKED_EQ, `a` is the mask and `b` the value), as libseccomp's
// SCMP_A*_32 and SCMP_A* macros make it, whose compound literals are C's
// and not C++'s.  arg32 compares the low 32 bits, as the kernel takes a
// descriptor or a flag.
scmp_arg_cmp arg32(unsigned arg, scmp_compare op, std::uint32_t a, std::uint32_t b = 0) {
  return {arg, op, a, b};
}
scmp_arg_cmp arg64(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return {arg, op, a, b};
}

// A status call that does not follow a link, its flags in argument `arg`.
scmp_arg_cmp not_following_links(unsigned arg) {
  return arg32(arg, SCMP_CMP_MASKED_EQ, AT_SYMLINK_NOFOLLOW, AT_SYMLINK_NOFOLLOW);
}

// A seccomp filter under construction; libseccomp knows each architecture's
// call numbers and checks the architecture itself.
class filter_builder {
 public:
  filter_builder() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) { check(ctx_ != nullptr, "seccomp_init"); }
  ~filter_builder() { seccomp_release(ctx_); }
  filter_builder(const filter_builder&) = delete;
  filter_builder& operator=(const filter_builder&) = delete;

  // Makes the call `name` fail with `error`, or kills the process, where
  // all of `conditions` hold.  A call that this architecture does not have
  // is passed over: the C library uses another one there.
  void fail(const char* name, int error, std::vector<scmp_arg_cmp> conditions) {
    add(name, SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), conditions);
  }
  void kill(const char* name, std::vector<scmp_arg_cmp> conditions) {
    add(name, SCMP_ACT_KILL_PROCESS, conditions);
  }
  // Holds the call for the process that has the filter's listener; returns
  // the call's number, or -1 where this architecture lacks it.
  int notify(const char* name, std::vector<scmp_arg_cmp> conditions) {
    return add(name, SCMP_ACT_NOTIFY, conditions);
  }

  // The filter as the kernel loads it.
  std::vector<sock_filter> bpf() const {
    int fd = memory_file("bpf");
    if (seccomp_export_bpf(ctx_, fd) != 0) throw std::runtime_error("seccomp_export_bpf failed");
    std::string code = read_all(fd);
    close(fd);
    std::vector<sock_filter> program(code.size() / sizeof(sock_filter));
    std::memcpy(program.data(), code.data(), program.size() * sizeof(sock_filter));
    return program;
  }

 private:
  int add(const char* name, uint32_t action, std::vector<scmp_arg_cmp>& conditions) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr < 0) return -1;  // not a call of this architecture
    int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(conditions.size()),
                                    conditions.data());
    if (rc != 0) throw std::runtime_error(std::string("seccomp rule for ") + name + " refused");
    return nr;
  }

  scmp_filter_ctx ctx_;
};

std::vector<sock_filter> fault_filter(fault which, std::size_t write_bound) {
  filter_builder filter;
  // Descriptors seen as 32 bits, as the kernel takes them.
  const scmp_arg_cmp below_top = arg32(0, SCMP_CMP_GE, 4);
  switch (which) {
    case fault::none:
      break;
    case fault::read_below_top:
      filter.fail("getdents64", EIO, {below_top});
      break;
    case fault::status_below_top: {
      // Whichever call the C library makes for fstatat here.
      filter.fail("newfstatat", ENOENT, {below_top, not_following_links(3)});
      filter.fail("fstatat64", ENOENT, {below_top, not_following_links(3)});
      filter.fail("statx", ENOENT, {below_top, not_following_links(2)});
      break;
    }
    case fault::set_limit:
      // Setting the descriptor limit fails; reading it, and other limits, work.
      filter.fail("prlimit64", EPERM,
                  {arg32(1, SCMP_CMP_EQ, RLIMIT_NOFILE), arg64(2, SCMP_CMP_NE, 0)});
      filter.fail("setrlimit", EPERM, {arg32(0, SCMP_CMP_EQ, RLIMIT_NOFILE)});
      break;
    case fault::close_stdout:
      filter.fail("close", EIO, {arg32(0, SCMP_CMP_EQ, 1)});
      break;
    case fault::write_takes_none:
      // An error number of 0 makes the call return 0.
      filter.fail("write", 0, {arg32(0, SCMP_CMP_EQ, 1)});
      break;
    case fault::write_over_bound:
      filter.fail("write", EIO, {arg32(0, SCMP_CMP_EQ, 1), arg64(2, SCMP_CMP_GT, write_bound)});
      break;
    case fault::write_within_bound:
      filter.fail("write", EIO, {arg32(0, SCMP_CMP_EQ, 1), arg64(2, SCMP_CMP_LE, write_bound)});
      break;
    case fault::killed_in_main:
      filter.kill("prlimit64", {arg32(1, SCMP_CMP_EQ, RLIMIT_NOFILE)});
      filter.kill("getrlimit", {arg32(0, SCMP_CMP_EQ, RLIMIT_NOFILE)});
      filter.kill("ugetrlimit", {arg32(0, SCMP_CMP_EQ, RLIMIT_NOFILE)});
      break;
    case fault::killed_at_subdirectory_open:
      // Only subdirectories are opened without following a link.
      filter.kill("openat", {arg32(2, SCMP_CMP_MASKED_EQ, O_DIRECTORY | O_NOFOLLOW,
                                   O_DIRECTORY | O_NOFOLLOW)});
      break;
    case fault::killed_at_subdirectory_read:
      filter.kill("getdents64", {below_top});
      break;
    case fault::mebibyte_maps_fail: {
      // A chunk of 1 MiB with its header, rounded up to a page: the size
      // of the mapping that malloc, realloc and the fallback for a failed
      // break ask for it.  Where the break cannot move, malloc maps 1 MiB
      // exactly for its small allocations, which succeeds.
      // Sizes seen as 32 bits, which every architecture's compare holds.
      constexpr std::uint32_t page_of = 0xfffff000, chunk = (1 << 20) + 4096;
      filter.fail("mmap", ENOMEM, {arg32(1, SCMP_CMP_MASKED_EQ, page_of, chunk)});
      filter.fail("mmap2", ENOMEM, {arg32(1, SCMP_CMP_MASKED_EQ, page_of, chunk)});
      filter.fail("mremap", ENOMEM, {arg32(2, SCMP_CMP_MASKED_EQ, page_of, chunk)});
      filter.fail("brk", ENOMEM, {});
      break;
    }
    case fault::statx_missing:
      filter.fail("statx", ENOSYS, {});
      break;
    case fault::statx_refused:
      filter.fail("statx", EPERM, {});
      break;
  }
  return filter.bpf();
}

// The filter that holds the calls a call_watcher sees, of the kinds asked
// for (all when none are), and which call number is which kind of call.
std::vector<sock_filter> watch_filter(const std::vector<held_call::kind>& wanted,
                                      std::map<int, watched_call>& kinds) {
  using kind = held_call::kind;
  filter_builder filter;
  const std::pair<const char*, std::pair<kind, std::vector<scmp_arg_cmp>>> calls[] = {
      {"openat", {kind::open_dir, {arg32(2, SCMP_CMP_MASKED_EQ, O_DIRECTORY, O_DIRECTORY)}}},
      {"getdents64", {kind::read_dir, {}}},
      {"newfstatat", {kind::status, {not_following_links(3)}}},
      {"fstatat64", {kind::status, {not_following_links(3)}}},
      {"statx", {kind::status, {not_following_links(2)}}},
      {"write", {kind::write, {arg32(0, SCMP_CMP_EQ, 1)}}},
      {"fstatfs", {kind::file_system, {}}},
      {"fstatfs64", {kind::file_system, {}}},
  };
  for (const auto& [name, call] : calls) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), call.first) == wanted.end())
      continue;
    int nr = filter.notify(name, call.second);
    // fstatfs64 takes the record's size before the record; statx takes its
    // flags before the mask, the others last.
    if (nr >= 0)
      kinds[nr] = {call.first, std::strcmp(name, "fstatfs64") == 0 ? 2u : 1u,
                   std::strcmp(name, "statx") == 0 ? 2u : 3u};
  }
  return filter.bpf();
}

#else
// Built without libseccomp (for an architecture that lacks it, whose suite
// runs under emulation anyway): no filter can be made, and run() refuses
// to run one (filter_unavailable()).
std::vector<sock_filter> fault_filter(fault, std::size_t) {
  throw std::runtime_error("built without libseccomp");
}
std::vector<sock_filter> watch_filter(const std::vector<held_call::kind>&,
                                      std::map<int, watched_call>&) {
  throw std::runtime_error("built without libseccomp");
}
#endif

// Whether a held fstatfs is answered by the test rather than by the kernel.
bool test_answers_file_system_type(const options& opt) {
  return opt.file_system_type || opt.file_system_type_of;
}

// Answers a held fstatfs as if the directory were on a file system of
// `type`: the record's type, its first field, is written into the program's
// memory, and the call returns 0.  The program reads no other field.
bool answer_file_system(pid_t pid, std::uint64_t record, std::uint32_t type) {
  decltype(statfs::f_type) value = type;
  iovec local{&value, sizeof value};
  iovec remote{reinterpret_cast<void*>(record), sizeof value};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof value);
}

// Holds each call that the listener (if any: -1 for none) reports while
// `watch` looks at the screen, calls `on_event` whenever the test's `event`
// is readable, and reads the screen, until the program has exited.
// Closing its terminal is not the end: what runs at its exit
// (LeakSanitizer's check, for one, which lists /proc/self/task) still makes
// watched calls, and with the listener gone they would fail with ENOSYS.
std::optional<overstayed> supervise(int listener, const std::map<int, watched_call>& kinds,
                                    const options& opt, screen& shown, int master, int exited,
                                    pid_t pid, clock::time_point until) {
  bool terminal_open = true;
  for (;;) {
    pollfd ready[4] = {{listener, POLLIN, 0},
                       {exited, POLLIN, 0},
                       {terminal_open ? master : -1, POLLIN, 0},
                       {opt.on_event ? opt.event : -1, POLLIN, 0}};
    const int n = poll(ready, 4, ms_until(until));
    if (n == 0) return overstayed{"its exit, while its watched calls were served"};
    if (n < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    if ((ready[3].revents & POLLIN) != 0) {
      opt.on_event(shown);
      continue;
    }
    if ((ready[0].revents & POLLIN) != 0) {
      seccomp_notif call;
      std::memset(&call, 0, sizeof call);
      // Fails when the program has died since it made the call.
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
      int error = 0;
      bool answered = false;
      auto found = kinds.find(call.data.nr);
      if (found != kinds.end()) {
        const watched_call& what = found->second;
        held_call held{what.what, static_cast<int>(call.data.args[0]), 0};
        if (held.what == held_call::kind::write || held.what == held_call::kind::read_dir)
          held.size = call.data.args[2];
        if (held.what == held_call::kind::status) {
          held.without_sync = (call.data.args[what.flags_arg] & AT_STATX_DONT_SYNC) != 0;
          held.no_automount = (call.data.args[what.flags_arg] & AT_NO_AUTOMOUNT) != 0;
        }
        error = opt.watch(held, shown);
        if (error == 0 && held.what == held_call::kind::file_system &&
            test_answers_file_system_type(opt))
          answered = answer_file_system(
              pid, call.data.args[what.record_arg],
              opt.file_system_type_of ? opt.file_system_type_of(held.fd) : *opt.file_system_type);
      }
      seccomp_notif_resp go_on;
      std::memset(&go_on, 0, sizeof go_on);
      go_on.id = call.id;
      go_on.error = -error;
      go_on.flags = error == 0 && !answered ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
      (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on);
      continue;
    }
    if (terminal_open && (ready[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      terminal_open = shown.read_some(0);
    if ((ready[1].revents & POLLIN) != 0) break;
  }
  // What the program wrote before it exited and is not yet read.
  if (terminal_open && !shown.read_to_end(until))
    return overstayed{"the end of its output, after its exit"};
  return std::nullopt;
}

// A byte with room beside it for one descriptor, as SCM_RIGHTS passes it.
struct descriptor_message {
  descriptor_message() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  descriptor_message(const descriptor_message&) = delete;
  descriptor_message& operator=(const descriptor_message&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
};

// The child's side: loads the watch filter and hands its listener to the
// parent through `channel`.  Only async-signal-safe calls.
bool send_listener(int channel, const sock_fprog& program) {
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  descriptor_message message;
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &listener, sizeof(int));
  bool sent = sendmsg(channel, &message.header, 0) == 1;
  close(listener);
  return sent;
}

// The parent's side: the listener, or -1 if the child sent none.
int receive_listener(int channel, clock::time_point until) {
  descriptor_message message;
  if (!ready_by(channel, POLLIN, until)) return -1;
  if (recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
  if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return -1;
  int listener;
  std::memcpy(&listener, CMSG_DATA(rights), sizeof(int));
  return listener;
}

// Reads a pipe of the program's standard output, but only once the program
// has filled it (or is gone), so that it waits for its reader every time;
// with `stop_child`, the program is stopped and continued at each of those
// waits.  The first time the pipe is full the reader also pauses for
// `first_pause`.  Sets `reaped` to the child's wait status if it was reaped
// on the way.
std::optional<overstayed> read_when_full(int fd, pid_t pid, bool stop_child,
                                         std::chrono::milliseconds first_pause, std::string& data,
                                         std::optional<int>& reaped, clock::time_point until) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  check(capacity > 0, "F_GETPIPE_SZ");
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    int queued = 0;
    for (;;) {
      if (clock::now() >= until) return overstayed{"its output to fill a small pipe"};
      check(poll(&readable, 1, ms_until(until)) >= 0 || errno == EINTR, "poll");
      check(ioctl(fd, FIONREAD, &queued) == 0, "FIONREAD");
      if (queued >= capacity || (readable.revents & POLLHUP) != 0) break;
      usleep(500);
    }
    if (queued >= capacity) {
      std::this_thread::sleep_for(first_pause);
      first_pause = {};
    }
    if (stop_child && queued >= capacity && !reaped) {
      int wstatus;
      check(kill(pid, SIGSTOP) == 0, "SIGSTOP");
      check(waitpid(pid, &wstatus, WUNTRACED) == pid, "waitpid");
      if (WIFSTOPPED(wstatus))
        check(kill(pid, SIGCONT) == 0, "SIGCONT");
      else
        reaped = wstatus;
    }
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<size_t>(n));
  }
}

// In the child between fork and exec: tells the parent what could not be set
// up, through the report pipe, and ends.  Only async-signal-safe calls.
[[noreturn]] void child_setup_failed(int report, const char* what) {
  const char* text = strerror(errno);
  (void)!write(report, what, strlen(what));
  (void)!write(report, ": ", 2);
  (void)!write(report, text, strlen(text));
  _exit(127);
}

void set_limit(int report, int resource, rlimit limit, const char* what) {
  if (setrlimit(resource, &limit) != 0) child_setup_failed(report, what);
}

// The descriptors of the program's standard output where it is not the
// memory file `out`: the child's end, and the end the parent reads.
struct output_ends {
  int child = -1;
  int parent = -1;
};

// Whether the parent reads the output as the program writes it, and can
// serve a watch meanwhile.
bool read_as_written(stdout_kind out) {
  switch (out) {
    case stdout_kind::terminal:
    case stdout_kind::pipe:
      return true;
    case stdout_kind::captured:
    case stdout_kind::shared_with_stderr:
    case stdout_kind::dev_full:
    case stdout_kind::closed:
    case stdout_kind::pipe_without_reader:
    case stdout_kind::nonblocking_pipe:
    case stdout_kind::stopped_pipe:
      return false;
  }
  return false;
}

output_ends open_pipe() {
  int ends[2];
  check(pipe2(ends, O_CLOEXEC) == 0, "pipe2");
  return {ends[1], ends[0]};
}

// A pipe of one page, so that the program fills it again and again.
output_ends open_small_pipe(bool nonblocking) {
  output_ends ends = open_pipe();
  check(fcntl(ends.child, F_SETPIPE_SZ, 4096) >= 0, "F_SETPIPE_SZ");
  if (nonblocking) check(fcntl(ends.child, F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
  return ends;
}

output_ends open_terminal() {
  output_ends ends;
  ends.parent = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(ends.parent >= 0 && grantpt(ends.parent) == 0 && unlockpt(ends.parent) == 0,
        "posix_openpt");
  ends.child = open(ptsname(ends.parent), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(ends.child >= 0, "open the terminal");
  // Raw: what the program writes is what arrives, without CR before LF.
  termios mode;
  check(tcgetattr(ends.child, &mode) == 0, "tcgetattr");
  cfmakeraw(&mode);
  check(tcsetattr(ends.child, TCSANOW, &mode) == 0, "tcsetattr");
  return ends;
}

output_ends prepare_output(stdout_kind out) {
  switch (out) {
    case stdout_kind::captured:
    case stdout_kind::shared_with_stderr:
    case stdout_kind::dev_full:
    case stdout_kind::closed:
      return {};
    case stdout_kind::pipe:
      return open_pipe();
    case stdout_kind::pipe_without_reader: {
      output_ends ends = open_pipe();
      close(ends.parent);
      ends.parent = -1;
      return ends;
    }
    case stdout_kind::nonblocking_pipe:
      return open_small_pipe(true);
    case stdout_kind::stopped_pipe:
      return open_small_pipe(false);
    case stdout_kind::terminal:
      return open_terminal();
  }
  throw std::runtime_error("unknown stdout_kind");
}

// Everything the child needs, made before the fork: between fork and exec
// the child calls only async-signal-safe functions, so it cannot allocate.
struct child_setup {
  std::vector<std::string> arg_storage, env_storage;
  std::vector<char*> argv, envp;
  std::vector<sock_filter> fault_code, watch_code;
  sock_fprog fault_program{}, watch_program{};
  std::map<int, watched_call> watched_calls;
  int channel[2] = {-1, -1};  // the child hands the watch filter's listener over this
  int binary = -1;            // the program, executed through its descriptor, natively
  std::string exec_path;      // or the program that runs it, executed by its path
  int out = -1, err = -1;     // memory files of its standard output and error
  int report[2] = {-1, -1};   // what the child could not set up
};

child_setup prepare_child(const options& opt) {
  child_setup setup;
  // Under emulation every program is executed by its path: neither
  // qemu-user nor an emulator that binfmt_misc starts can open a
  // descriptor that closes on exec, and qemu-user 7.2 has no execveat, the
  // only call of riscv64's fexecve.  The program under test runs under the
  // emulator named, or through binfmt_misc; one of the harness's own tests
  // is of this machine.
  const std::vector<std::string>& emulated_by = emulator();
  const std::string path = program_path(opt);
  if (!opt.program.empty() && emulated()) {
    setup.arg_storage = {path};
    setup.exec_path = path;
  } else if (!emulated_by.empty()) {
    setup.arg_storage = emulated_by;
    setup.arg_storage.push_back(executable_by_anyone(path));
    setup.exec_path = emulated_by[0];
  } else if (emulated()) {
    setup.arg_storage = {"dirtree"};
    setup.exec_path = executable_by_anyone(path);
  } else {
    setup.arg_storage = {"dirtree"};
  }
  setup.arg_storage.insert(setup.arg_storage.end(), opt.args.begin(), opt.args.end());
  for (std::string& a : setup.arg_storage) setup.argv.push_back(a.data());
  setup.argv.push_back(nullptr);
  setup.env_storage = opt.env;
  if (!opt.lang.empty()) setup.env_storage.push_back("LANG=" + opt.lang);
  for (std::string& e : setup.env_storage) setup.envp.push_back(e.data());
  // Of the caller's environment only what the program needs to run: PATH,
  // and the sanitizers' settings of a sanitized build.  Nothing else, so that
  // what the suite runs under (faketime's LD_PRELOAD, say) does not run in
  // the program; and none that the test sets itself.
  auto set_by_test = [&](std::string_view name) {
    return std::any_of(opt.env.begin(), opt.env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool needed = name == "PATH" || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" ||
                        name == "LSAN_OPTIONS";
    if (needed && !set_by_test(name)) setup.envp.push_back(*e);
  }
  setup.envp.push_back(nullptr);
  if (opt.inject != fault::none) setup.fault_code = fault_filter(opt.inject, opt.write_bound);
  setup.fault_program = {static_cast<unsigned short>(setup.fault_code.size()),
                         setup.fault_code.data()};
  if (opt.watch) {
    std::vector<held_call::kind> wanted = opt.watched;
    if (!wanted.empty() && test_answers_file_system_type(opt))
      wanted.push_back(held_call::kind::file_system);
    setup.watch_code = watch_filter(wanted, setup.watched_calls);
    check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, setup.channel) == 0, "socketpair");
  }
  setup.watch_program = {static_cast<unsigned short>(setup.watch_code.size()),
                         setup.watch_code.data()};
  // Through a descriptor, so that a dropped user needs no search permission
  // on the build directory's path; for that user, of a copy it can execute.
  if (setup.exec_path.empty()) {
    const std::string& program =
        opt.unprivileged && geteuid() == 0 ? executable_by_anyone(path) : path;
    setup.binary = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    check(setup.binary >= 0, "open " + program);
  }
  setup.out = memory_file("stdout");
  setup.err = memory_file("stderr");
  check(pipe2(setup.report, O_CLOEXEC) == 0, "pipe2");
  return setup;
}

// The child, between fork and exec, in this order: its working directory,
// its standard output and error, no other descriptor, default signals, its
// limits, its priority, its user, the fault filter, the watch filter (whose listener goes
// to the parent), and the program.  Any step that fails is reported through
// the report pipe.
[[noreturn]] void run_child(const options& opt, const child_setup& setup, output_ends ends) {
  const int r = setup.report[1];
  // A process group of its own, which the parent kills whole if the
  // program overstays.
  if (setpgid(0, 0) != 0) child_setup_failed(r, "setpgid");
  if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) child_setup_failed(r, "chdir");
  switch (opt.out) {
    case stdout_kind::captured:
    case stdout_kind::shared_with_stderr:
      if (dup2(setup.out, 1) < 0) child_setup_failed(r, "dup2");
      break;
    case stdout_kind::dev_full: {
      int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0) child_setup_failed(r, "/dev/full");
      close(full);
      break;
    }
    case stdout_kind::closed:
      close(1);
      break;
    case stdout_kind::pipe:
    case stdout_kind::pipe_without_reader:
    case stdout_kind::nonblocking_pipe:
    case stdout_kind::stopped_pipe:
    case stdout_kind::terminal:
      if (dup2(ends.child, 1) < 0) child_setup_failed(r, "dup2");
      break;
  }
  if (dup2(opt.out == stdout_kind::shared_with_stderr ? setup.out : setup.err, 2) < 0)
    child_setup_failed(r, "dup2");
  // Nothing else that this process holds reaches the program: its first
  // directory is descriptor 3, as for a user's run.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_setup_failed(r, "close_range");
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, opt.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  if (opt.max_files) set_limit(r, RLIMIT_NOFILE, *opt.max_files, "setrlimit(RLIMIT_NOFILE)");
  if (opt.stack_size)
    set_limit(r, RLIMIT_STACK, {*opt.stack_size, *opt.stack_size}, "setrlimit(RLIMIT_STACK)");
  if (opt.address_space)
    set_limit(r, RLIMIT_AS, {*opt.address_space, *opt.address_space}, "setrlimit(RLIMIT_AS)");
  set_limit(r, RLIMIT_CPU, {opt.cpu_seconds, opt.cpu_seconds}, "setrlimit(RLIMIT_CPU)");
  if (opt.real_time) {
    // Where it is refused, the run goes on at the usual priority.
    const sched_param first{1};
    (void)sched_setscheduler(0, SCHED_FIFO, &first);
  }
  if (opt.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
      child_setup_failed(r, no_other_user);
  }
  if (!setup.fault_code.empty()) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &setup.fault_program) != 0)
      child_setup_failed(r, "seccomp");
  }
  if (opt.watch) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        !send_listener(setup.channel[1], setup.watch_program))
      child_setup_failed(r, "seccomp listener");
  }
  if (!setup.exec_path.empty()) {
    execve(setup.exec_path.c_str(), setup.argv.data(), setup.envp.data());
    child_setup_failed(r, "execve");
  }
  fexecve(setup.binary, setup.argv.data(), setup.envp.data());
  child_setup_failed(r, "fexecve");
}

// Kills the program's whole process group and reaps the program, so that
// nothing of it is left behind.
void kill_and_reap(pid_t pid) {
  (void)kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends a program that overstayed its deadline.
[[noreturn]] void kill_overstayed(const options& opt, pid_t pid, overstayed at) {
  kill_and_reap(pid);
  throw std::runtime_error(program_path(opt) + " (pid " + std::to_string(pid) +
                           ") did not exit within " + std::to_string(opt.deadline.count()) +
                           " s: the harness was waiting for " + at.wait +
                           "; its process group is killed");
}

// The parent, once the child runs: what the child could not set up, the
// output as the kind of output is read, the exit status, and standard
// error.  Closes every descriptor that `setup` and `ends` hold, and the
// program's pidfd `exited`.  Each wait ends at `until`.
result collect(const options& opt, const child_setup& setup, output_ends ends, pid_t pid,
               int exited, clock::time_point until) {
  close(setup.report[1]);
  if (ends.child >= 0) close(ends.child);
  close(setup.binary);
  result res;
  std::optional<overstayed> late;
  char buffer[512];
  ssize_t n = 0;
  // The report pipe ends at the exec, before the program writes anything.
  while (!late) {
    if (!ready_by(setup.report[0], POLLIN, until)) late = overstayed{"its setup to end"};
    if (late || (n = read(setup.report[0], buffer, sizeof buffer)) <= 0) break;
    res.setup_error.append(buffer, static_cast<size_t>(n));
  }
  close(setup.report[0]);

  std::optional<int> reaped;  // the wait status, where reading had to reap the child
  if (late && opt.watch) {
    close(setup.channel[0]);
    close(setup.channel[1]);
  }
  // A program that did not get through its setup in time has written
  // nothing to read.
  switch (late ? stdout_kind::captured : opt.out) {
    case stdout_kind::captured:
    case stdout_kind::shared_with_stderr:
    case stdout_kind::dev_full:
    case stdout_kind::closed:
    case stdout_kind::pipe_without_reader:
      break;
    case stdout_kind::terminal:
    case stdout_kind::pipe: {
      screen shown(ends.parent);
      int listener = -1;
      if (opt.watch) {
        close(setup.channel[1]);
        listener = receive_listener(setup.channel[0], until);
        close(setup.channel[0]);
      }
      if (listener >= 0 || opt.on_event) {
        late =
            supervise(listener, setup.watched_calls, opt, shown, ends.parent, exited, pid, until);
        if (listener >= 0) close(listener);
      } else if (!shown.read_to_end(until)) {
        late = overstayed{"the end of its output"};
      }
      res.out = shown.shown();
      break;
    }
    case stdout_kind::nonblocking_pipe: {
      // Longer than the program may spend on the processor: one that spins
      // on EAGAIN instead of waiting for the reader ends by SIGXCPU.
      const auto pause = std::chrono::milliseconds(opt.cpu_seconds * 1000 + 500);
      late = read_when_full(ends.parent, pid, false, pause, res.out, reaped, until);
      break;
    }
    case stdout_kind::stopped_pipe:
      late = read_when_full(ends.parent, pid, true, std::chrono::milliseconds(0), res.out, reaped,
                            until);
      break;
  }
  // What the parent read is the output; otherwise it is in `out`.
  const bool read_here = ends.parent >= 0;
  if (read_here) close(ends.parent);
  if (!late && !reaped && !ready_by(exited, POLLIN, until)) late = overstayed{"its exit"};
  close(exited);
  if (late) {
    close(setup.out);
    close(setup.err);
    kill_overstayed(opt, pid, *late);
  }
  int wstatus = 0;
  if (reaped)
    wstatus = *reaped;
  else
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res.signal = WTERMSIG(wstatus);
  if (!read_here) res.out = read_all(setup.out);
  res.err = read_all(setup.err);
  close(setup.out);
  close(setup.err);
  return res;
}

}  // namespace

bool screen::read_some(int timeout_ms) {
  pollfd readable{master_, POLLIN, 0};
  int ready = poll(&readable, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char chunk[65536];
  ssize_t n = read(master_, chunk, sizeof chunk);
  if (n > 0) shown_.append(chunk, static_cast<size_t>(n));
  // A terminal whose other side is closed everywhere reads as EIO, a pipe
  // as 0.
  return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

bool screen::read_to_end(clock::time_point until) {
  while (read_some(ms_until(until))) {
    if (clock::now() >= until) return false;
  }
  return true;
}

bool screen::wait_for(const std::string& prefix, std::chrono::milliseconds patience) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + patience;
  while (!shown_.starts_with(prefix)) {
    if (shown_.size() >= prefix.size()) return false;  // it shows something else
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()) + 1)) return false;
  }
  return true;
}

namespace {

// The bytes of a binfmt_misc field written as hex pairs ("7f454c46...").
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Whether an emulator registered with binfmt_misc runs the program at
// `path`: an enabled entry of magic bytes matches its beginning, as the
// kernel matches it.  The machine's own programs have no such entry (Debian
// registers qemu-user only for other architectures).
bool run_through_binfmt(const std::string& path) {
  std::ifstream program(path, std::ios::binary);
  char start[128] = {};
  program.read(start, sizeof start);
  const std::string head(start, static_cast<std::size_t>(program.gcount()));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", error)) {
    const std::string name = entry.path().filename();
    if (name == "register" || name == "status") continue;
    std::ifstream about(entry.path());
    bool enabled = false;
    std::size_t offset = 0;
    std::string magic, mask;
    for (std::string line; std::getline(about, line);) {
      if (line == "enabled") enabled = true;
      if (line.starts_with("offset ")) offset = std::stoul(line.substr(7));
      if (line.starts_with("magic ")) magic = from_hex(line.substr(6));
      if (line.starts_with("mask ")) mask = from_hex(line.substr(5));
    }
    if (!enabled || magic.empty() || offset + magic.size() > head.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < magic.size() && matches; ++i) {
      const char bits = i < mask.size() ? mask[i] : '\xff';
      matches = (head[offset + i] & bits) == (magic[i] & bits);
    }
    if (matches) return true;
  }
  return false;
}

}  // namespace

// Told by the build (an emulator named, or a build for another processor),
// and by the machine: a program that binfmt_misc hands to an emulator.
bool emulated() {
  static const bool through_binfmt = run_through_binfmt(program_path({}));
  return !emulator().empty() || DIRTREE_CROSS_BUILT || through_binfmt;
}

namespace {

struct probe {
  std::string reason;  // empty where the filter loads
  bool expected = true;
};

probe probe_filter(filter_kind kind) {
#if !DIRTREE_HAVE_SECCOMP
  (void)kind;
  return {emulated() ? "qemu-user refuses them, and this suite of another architecture is built "
                       "without libseccomp"
                     : "the suite is built without libseccomp",
          true};
#else
  // The kind of filter, allowing every call, in a child that then exits
  // with 0, or with the error of the refusal.
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_fprog program{1, &allow};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(errno);
    const long loaded = kind == filter_kind::fault
                            ? prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program)
                            : syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    _exit(loaded < 0 ? (errno > 0 && errno < 256 ? errno : EINVAL) : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const int error = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  const std::string text = error != 0 ? std::strerror(error) : "the probe was killed";
  if (emulated()) return {"refused under emulation (qemu-user refuses them): " + text, true};
  if (kind == filter_kind::watch && error == EBUSY)
    return {
        "the kernel refuses a second listener (" + text + "): one is already held above the suite",
        true};
  return {"refused: " + text, false};
#endif
}

const probe& probed(filter_kind kind) {
  static const probe fault = probe_filter(filter_kind::fault);
  static const probe watch = probe_filter(filter_kind::watch);
  return kind == filter_kind::fault ? fault : watch;
}

}  // namespace

const std::string& filter_unavailable(filter_kind kind) { return probed(kind).reason; }

bool filter_refusal_expected(filter_kind kind) { return probed(kind).expected; }

result run(const options& opt) {
  // The copy made for another user lies where the tests make their trees;
  // that nothing can be executed there (a noexec /tmp) is a machine's choice.
  if (opt.unprivileged && geteuid() == 0) {
    const std::string program = program_path(opt);
    const std::string& copy = executable_by_anyone(program);
    struct statvfs about;
    check(statvfs(copy.c_str(), &about) == 0, "statvfs " + copy);
    if ((about.f_flag & ST_NOEXEC) != 0) {
      result refused;
      refused.setup_error = std::string(no_program_for_other_user) + ": " + copy +
                            " is on a file system mounted noexec";
      return refused;
    }
  }
  // `watch` is served by reading the program's output as it writes it, as a
  // terminal or a pipe is read; any other output would leave the program
  // waiting for its listener for ever.  Options that only take effect with
  // another one are refused without it, rather than silently dropped.
  if ((opt.watch || opt.on_event) && !read_as_written(opt.out))
    throw std::runtime_error("watch and on_event need stdout_kind::terminal or stdout_kind::pipe");
  if (static_cast<bool>(opt.on_event) != (opt.event >= 0))
    throw std::runtime_error("on_event and event go together");
  if (!opt.watch && (test_answers_file_system_type(opt) || !opt.watched.empty()))
    throw std::runtime_error("file_system_type, file_system_type_of and watched need a watch");
  if (opt.write_bound != 0 && opt.inject != fault::write_over_bound &&
      opt.inject != fault::write_within_bound)
    throw std::runtime_error("write_bound needs fault::write_over_bound or write_within_bound");
  if (opt.inject != fault::none && !filter_unavailable(filter_kind::fault).empty())
    throw std::runtime_error("a fault needs a seccomp filter, and it is " +
                             filter_unavailable(filter_kind::fault) + ": SKIP_WITHOUT_FAULTS()");
  if (opt.watch && !filter_unavailable(filter_kind::watch).empty())
    throw std::runtime_error("a watch needs a seccomp listener, and it is " +
                             filter_unavailable(filter_kind::watch) + ": SKIP_WITHOUT_WATCH()");
  const child_setup setup = prepare_child(opt);
  const output_ends ends = prepare_output(opt.out);
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) run_child(opt, setup, ends);
  const clock::time_point until = clock::now() + opt.deadline;
  // Also here, so that the group exists whichever process runs first.
  (void)setpgid(pid, pid);
  // Through syscall(): the i386 C library's header declares pidfd_open
  // without C linkage.
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exited < 0) {
    const int error = errno;
    kill_and_reap(pid);
    errno = error;
    check(false, "pidfd_open");
  }
  return collect(opt, setup, ends, pid, exited, until);
}

}  // namespace dirtree_test
