// Tests of the harness itself (harness.hpp): what it refuses, how it ends a
// program that overstays, and the environment it sets.  They run programs
// of this machine in place of dirtree.
#include "harness.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dirtree_test;

class HarnessTest : public DirtreeTest {};

// Set where the suite runs beneath a listener that a test holds.
constexpr char listener_held_above[] = "DIRTREE_TEST_LISTENER_HELD_ABOVE";

// The harness serves a watch only while it reads the output as it is
// written; with any other output it refuses at once rather than leave the
// program waiting for its listener.  Options that take effect only with
// another one are refused without it, rather than silently dropped.
TEST_F(HarnessTest, RefusesOptionsThatCannotTakeEffect) {
  const auto watch = [](const held_call&, screen&) { return 0; };
  for (stdout_kind out : {stdout_kind::captured, stdout_kind::dev_full, stdout_kind::stopped_pipe})
    EXPECT_THROW(run({.args = {root.path()}, .out = out, .watch = watch}), std::runtime_error);
  EXPECT_THROW(run({.args = {root.path()},
                    .out = stdout_kind::terminal,
                    .file_system_type = NFS_SUPER_MAGIC}),
               std::runtime_error);
  EXPECT_THROW(run({.args = {root.path()},
                    .out = stdout_kind::terminal,
                    .file_system_type_of = [](int) { return NFS_SUPER_MAGIC; }}),
               std::runtime_error);
  EXPECT_THROW(run({.args = {root.path()},
                    .out = stdout_kind::terminal,
                    .watched = {held_call::kind::write}}),
               std::runtime_error);
  EXPECT_THROW(run({.args = {root.path()}, .write_bound = 10}), std::runtime_error);
}

// The processes of process group `group` that are not zombies.
int living_in_group(pid_t group) {
  int living = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so after its ")".
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state;
    pid_t parent, process_group;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z')
      ++living;
  }
  return living;
}

// A program that never exits fails its test at the run's deadline, whatever
// the harness waits for, with a message that says which wait it was; its
// whole process group is killed, so nothing of it is left behind.
TEST_F(HarnessTest, EndsAProgramThatOverstays) {
  const struct {
    stdout_kind out;
    bool watched;
    const char* wait;
  } cases[] = {{stdout_kind::captured, false, "its exit"},
               {stdout_kind::terminal, false, "the end of its output"},
               {stdout_kind::terminal, true, "its exit, while its watched calls were served"},
               {stdout_kind::stopped_pipe, false, "its output to fill a small pipe"}};
  // A watch filter knows the calls of the harness's own architecture and
  // kills a program of another (the i386 suite runs on amd64); under
  // emulation there is none.
  auto machine = [](const char* path) {
    std::ifstream elf(path, std::ios::binary);
    char header[20] = {};
    elf.read(header, sizeof header);
    return std::string(header + 18, 2);  // e_machine
  };
  const bool shell_watchable = machine("/bin/sh") == machine("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    if (c.watched && (!shell_watchable || !filter_unavailable(filter_kind::watch).empty()))
      continue;
    call_watcher watch;
    if (c.watched) watch = [](const held_call&, screen&) { return 0; };
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    try {
      run({.args = {"-c", "sleep 600 & exec sleep 600"},
           .program = "/bin/sh",
           .deadline = std::chrono::seconds(1),
           .out = c.out,
           .watch = watch});
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(message.find("did not exit within 1 s: the harness was waiting for " +
                           std::string(c.wait) + ";"),
              std::string::npos)
        << message;
    const size_t at = message.find("(pid ");
    ASSERT_NE(at, std::string::npos) << message;
    const pid_t group = std::stoi(message.substr(at + 5));
    // Killed processes of the group may stay zombies until whoever adopted
    // them reaps them; none may still run.  SIGKILL takes effect when each
    // is next scheduled.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (living_in_group(group) > 0 && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(living_in_group(group), 0);
  }
}

// The program runs in the test's environment: what the test sets, over
// anything inherited, the test's locale, and of what the suite inherited
// from whoever runs it only PATH; a preload of the caller's (faketime's,
// say) never reaches it, nor the caller's locale.  The preload names no
// library, so a loader that met it would say so.
TEST_F(HarnessTest, RunsTheProgramInTheTestsEnvironmentAlone) {
  const char* inherited[] = {"DIRTREE_TEST_SETTING", "DIRTREE_TEST_INHERITED", "LC_ALL", "LC_CTYPE",
                             "LANG"};
  for (const char* name : inherited) ASSERT_EQ(setenv(name, "inherited", 1), 0);
  ASSERT_EQ(setenv("LD_PRELOAD", "/nonexistent/libdirtree-test-preload.so", 1), 0);
  result r = run({.program = "/usr/bin/env", .env = {"DIRTREE_TEST_SETTING=set_by_the_test"}});
  result c = run({.program = "/usr/bin/env", .lang = ""});
  unsetenv("LD_PRELOAD");
  for (const char* name : inherited) unsetenv(name);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto names_of = [](const std::string& listing) {
    std::istringstream lines(listing);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
      names.push_back(line.substr(0, line.find('=')));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(names_of(r.out), (std::vector<std::string>{"DIRTREE_TEST_SETTING", "LANG", "PATH"}))
      << r.out;
  EXPECT_NE(r.out.find("DIRTREE_TEST_SETTING=set_by_the_test\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LANG=C.UTF-8\n"), std::string::npos) << r.out;
  EXPECT_EQ(names_of(c.out), (std::vector<std::string>{"PATH"})) << c.out;
}

// A user without privileges runs a program that it may not execute where
// it lies (of mode 0700 here; on a FUSE file system mounted by another
// user, such as disorderfs, elsewhere): the harness runs a copy that the
// user can execute.
TEST_F(HarnessTest, RunsTheProgramAsAnotherUserFromATreeItCannotRead) {
  const std::string hidden = root / "private";
  make_dir(hidden);
  const std::string program = hidden + "/dirtree";
  const char* given = std::getenv("DIRTREE_BINARY");
  std::filesystem::copy_file(given != nullptr && *given != '\0' ? given : DIRTREE_BINARY, program);
  set_mode(program, 0700);
  make_dir(root / "top");
  make_file(root / "top/a");
  const std::string before = given != nullptr ? given : "";
  ASSERT_EQ(setenv("DIRTREE_BINARY", program.c_str(), 1), 0);
  result r = run({.args = {root / "top"}, .unprivileged = true});
  if (before.empty())
    unsetenv("DIRTREE_BINARY");
  else
    setenv("DIRTREE_BINARY", before.c_str(), 1);
  if (r.setup_error.starts_with(no_other_user) ||
      r.setup_error.starts_with(no_program_for_other_user))
    GTEST_SKIP() << r.setup_error;
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, reference_listing(root / "top"));
  EXPECT_EQ(r.status, 0);
}

// Each kind of filter is probed on its own.  Natively, with libseccomp, a
// filter that injects faults always loads, and the run is not taken for an
// emulated one; a listener loads unless one is already held above.
TEST_F(HarnessTest, ProbesEachKindOfFilterAlone) {
  const bool built_for_emulation = std::string(DIRTREE_EMULATOR) != "" || DIRTREE_CROSS_BUILT;
  ASSERT_EQ(emulated(), built_for_emulation);
  if (built_for_emulation) GTEST_SKIP() << "under emulation, qemu-user refuses every filter";
  EXPECT_EQ(DIRTREE_HAVE_SECCOMP, 1);
  EXPECT_EQ(filter_unavailable(filter_kind::fault), "");
  if (std::getenv(listener_held_above) != nullptr) {
    EXPECT_NE(filter_unavailable(filter_kind::watch).find("already held above"), std::string::npos)
        << filter_unavailable(filter_kind::watch);
  }
  if (!filter_unavailable(filter_kind::watch).empty()) {
    EXPECT_TRUE(filter_refusal_expected(filter_kind::watch))
        << filter_unavailable(filter_kind::watch);
  }
}

// The same probes in a process of their own, beneath a listener: the one
// that run() holds for a watch.  Each kind still answers for itself, the
// fault's loading and the watch's refused as to be expected, so that the
// tests that need a listener skip there.
TEST_F(HarnessTest, ProbesEachKindOfFilterAloneBeneathAListener) {
  if (emulated()) GTEST_SKIP() << "under emulation, qemu-user refuses every filter";
  SKIP_WITHOUT_WATCH();
  result r = run({.args = {"--gtest_filter=HarnessTest.ProbesEachKindOfFilterAlone"},
                  .program = "/proc/self/exe",
                  .out = stdout_kind::pipe,
                  .env = {std::string(listener_held_above) + "=1"},
                  .watch = [](const held_call&, screen&) { return 0; },
                  .watched = {held_call::kind::file_system}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

// Whether `fd` becomes readable within `ms` milliseconds.
bool readable_within(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, ms) == 1;
}

// The FUSE file system of the suite's own holds what it is told to hold,
// and caches nothing: a status call of its root made while a request is held
// has not returned when the test sees it held (one that returned would have
// been answered at once), and returns once released; every status call of
// its root asks it, so that a second one is held again.
TEST_F(HarnessTest, HeldMountHoldsARequestAndCachesNothing) {
  make_dir(root / "m");
  held_mount mount(root / "m");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first status call" : "the second");
    mount.hold_next();
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      struct stat status;
      (void)stat((root / "m").c_str(), &status);
      returned = true;
    });
    const bool held = readable_within(mount.held(), 5000);
    EXPECT_TRUE(held) << "nothing reached the file system";
    if (held) {
      EXPECT_EQ(mount.held_request(), "FUSE_GETATTR");
      // Answered at once, the call would be back well within this.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned) << "the call returned while its request was held";
    }
    mount.release();
    caller.join();
    EXPECT_TRUE(returned);
  }
}

}  // namespace
