// Tests of the dirtree binary, run as a user runs it, on when a terminal is
// written: every line is on the screen wherever the walk may wait, and lines
// go out together where it cannot, mount points included; and a terminal lists
// what a pipe lists.  Each test builds a tree in a fresh temporary directory
// and runs the program on it through run() (harness.hpp).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "harness.hpp"
#include "names.hpp"
#include "unicode_table.hpp"

namespace {

using namespace dirtree_test;

class TerminalPaceTest : public DirtreeTest {};

// The first `count` lines of `listing`.
std::string first_lines(const std::string& listing, size_t count) {
  size_t end = 0;
  for (; count > 0 && end < listing.size(); --count) end = listing.find('\n', end) + 1;
  return listing.substr(0, end);
}

struct stop_case {
  const char* name;
  fault inject;
};

class TerminalPaceStoppedWalkTest : public DirtreeTest,
                                    public ::testing::WithParamInterface<stop_case> {};

// A walk that hangs at the opening or the first read of a directory on a
// file system that may wait (here it is killed there) has shown on the
// terminal every line listed before, the directory's own included.
TEST_P(TerminalPaceStoppedWalkTest, TerminalShowsHowFarTheWalkGot) {
  SKIP_WITHOUT_FAULTS();
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"a", "b", "z"}) make_file(top + "/" + name);
  make_dir(top + "/sub");
  make_file(top + "/sub/x");

  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .inject = GetParam().inject,
                  .watch = [](const held_call&, screen&) { return 0; },
                  .watched = {held_call::kind::file_system},
                  .file_system_type = NFS_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.signal, SIGSYS);
  EXPECT_EQ(r.out, through_line(reference_listing(top), " sub/"));
}

INSTANTIATE_TEST_SUITE_P(Killed, TerminalPaceStoppedWalkTest,
                         ::testing::Values(stop_case{"at_open", fault::killed_at_subdirectory_open},
                                           stop_case{"at_read",
                                                     fault::killed_at_subdirectory_read}),
                         case_name);

// While the walk opens or reads a directory on a file system that may wait
// (NFS, here), the terminal shows every line listed so far: the lines of
// all the entries examined until then.  Each call is held while the
// screen is looked at.  The entries of sub/many take several reads, so some
// of its reads come after lines of its own.
TEST_F(TerminalPaceTest, TerminalShowsEveryLineBeforeEachOpenAndRead) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"a", "b", "z"}) make_file(top + "/" + name);
  make_dir(top + "/sub");
  make_file(top + "/sub/c");
  make_file(top + "/sub/d");
  make_dir(top + "/sub/deeper");
  make_file(top + "/sub/deeper/e");
  make_dir(top + "/sub/many");
  for (int i = 0; i < 600; ++i)
    make_file(top + "/sub/many/" + std::to_string(i) + std::string(200, 'n'));
  const std::string full = reference_listing(top);

  size_t examined = 0, waits = 0;
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        if (call.what == held_call::kind::status) ++examined;
                        if (call.what != held_call::kind::open_dir &&
                            call.what != held_call::kind::read_dir)
                          return 0;
                        ++waits;
                        const std::string expected = first_lines(full, 1 + examined);
                        if (missing.empty() && !shown.wait_for(expected))
                          missing = "at a wait, the screen shows:\n" + shown.shown() +
                                    "instead of:\n" + expected;
                        return 0;
                      },
                  .file_system_type = NFS_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.out, full);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(waits, 4u * 2 + 3) << "four directories opened and read to their end, one in 4 reads";
}

// The opening of a directory on another device than its parent's is
// written before, whatever file systems they are: its file system is not
// known until it is open.  Here top/inner is a tmpfs, a fast file system,
// inside a tree on another; at its opening the terminal shows its line.
TEST_F(TerminalPaceTest, TerminalShowsEveryLineBeforeOpeningAMountPoint) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"a", "b", "z"}) make_file(top + "/" + name);
  make_dir(top + "/inner");
  tmpfs_mount mount(top + "/inner");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a mount: " << mount.unavailable();
  make_file(top + "/inner/x");
  const std::string full = reference_listing(top);
  bool opened = false;
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        if (call.what != held_call::kind::open_dir || call.fd < 0) return 0;
                        opened = true;
                        if (!shown.wait_for(through_line(full, " inner/")))
                          missing = "at the opening of inner, the screen shows:\n" + shown.shown();
                        return 0;
                      },
                  .watched = {held_call::kind::open_dir}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_TRUE(opened);
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.out, full);
  EXPECT_EQ(r.status, 0);
}

struct mounted_case {
  const char* name;
  bool slow_top;  // else the mounts are on the file system that may wait
};

class TerminalPaceMountedTest : public DirtreeTest,
                                public ::testing::WithParamInterface<mounted_case> {};

// Each directory is on its own file system's pace, told by its own
// descriptor: in a tree of thirty files and three tmpfs mounts of five,
// one side answered as a file system that may wait (NFS) and the other as
// a fast one (ext4), every status call made on the side that may wait,
// before a mount or after one, comes after every line so far is on the
// terminal.  Leaving a fast mount brings back its parent's file system.
TEST_P(TerminalPaceMountedTest, TerminalShowsEveryLineBeforeEachCallOnTheSlowSide) {
  SKIP_WITHOUT_WATCH();
  const bool slow_top = GetParam().slow_top;
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 30; ++i) make_file(top + "/f" + std::to_string(i));
  std::vector<std::unique_ptr<tmpfs_mount>> mounts;
  for (const char* name : {"m1", "m2", "m3"}) {
    make_dir(top + "/" + name);
    mounts.push_back(std::make_unique<tmpfs_mount>(top + "/" + name));
    if (!mounts.back()->unavailable().empty())
      GTEST_SKIP() << "needs a mount: " << mounts.back()->unavailable();
    for (int i = 0; i < 5; ++i) make_file(top + "/" + name + "/g" + std::to_string(i));
  }
  const std::string full = reference_listing(top);
  // The start directory is descriptor 3, and each mount, opened once the
  // one before is closed, 4.
  auto slow = [slow_top](int fd) { return (fd == 3) == slow_top; };
  // An entry is examined by one call, or on a fast file system by a quick
  // call and, where that finds a mount point, a full one after it.
  size_t entries = 0, on_slow_side = 0;
  int quick_in = -1;  // the directory of a quick call just made
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        if (call.what != held_call::kind::status) return 0;
                        if (call.without_sync || call.fd != quick_in) ++entries;
                        quick_in = call.without_sync ? call.fd : -1;
                        if (slow(call.fd) && missing.empty()) {
                          ++on_slow_side;
                          if (!shown.wait_for(first_lines(full, entries)))
                            missing = "at the status call of entry " + std::to_string(entries) +
                                      " the screen shows:\n" + shown.shown();
                        }
                        return 0;
                      },
                  .watched = {held_call::kind::status},
                  .file_system_type_of =
                      [&](int fd) { return slow(fd) ? NFS_SUPER_MAGIC : EXT4_SUPER_MAGIC; }});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(on_slow_side, slow_top ? 33u : 15u);
  EXPECT_EQ(r.out, full);
}

INSTANTIATE_TEST_SUITE_P(Sides, TerminalPaceMountedTest,
                         ::testing::Values(mounted_case{"FastMountsInASlowTree", true},
                                           mounted_case{"SlowMountsInAFastTree", false}),
                         case_name);

// On a fast local file system a slow call speaks for the next one: the
// opening of sub, held past a millisecond, makes its first read come after
// every line listed so far, sub's own included, is on the terminal.
TEST_F(TerminalPaceTest, TerminalShowsEveryLineBeforeTheReadAfterASlowOpen) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"a", "b", "z"}) make_file(top + "/" + name);
  make_dir(top + "/sub");
  make_file(top + "/sub/c");
  const std::string expected = through_line(reference_listing(top), " sub/");
  bool opened = false, read = false;
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        // The start directory is opened by path, sub relative
                        // to the start directory's descriptor.
                        if (call.what == held_call::kind::open_dir && call.fd >= 0) {
                          opened = true;
                          std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        } else if (call.what == held_call::kind::read_dir && opened && !read) {
                          read = true;
                          if (!shown.wait_for(expected))
                            missing = "at sub's first read, the screen shows:\n" + shown.shown();
                        }
                        return 0;
                      },
                  .watched = {held_call::kind::open_dir, held_call::kind::read_dir},
                  .file_system_type = EXT4_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_TRUE(read) << "sub was never read";
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.status, 0);
}

struct status_wait_case {
  const char* name;
  std::uint32_t file_system;  // the type that fstatfs answers
  size_t slow_call;           // the status call held past a millisecond, 0 for none
};

class TerminalPaceStatusWaitTest : public DirtreeTest,
                                   public ::testing::WithParamInterface<status_wait_case> {};

// Where the walk cannot count on a fast answer, a status call may wait as an
// open or a read may: on a file system not known to be fast, and, anywhere,
// right after a call that was slow.  There the terminal shows every line
// listed so far while a status call is held: from the first on NFS, at the
// one after the slow call on ext4.
TEST_P(TerminalPaceStatusWaitTest, TerminalShowsEveryLineBeforeEachStatusCall) {
  SKIP_WITHOUT_WATCH();
  const status_wait_case& c = GetParam();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 8; ++i) make_file(top + "/f" + std::to_string(i));
  const std::string full = reference_listing(top);

  size_t examined = 0;
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        if (call.what != held_call::kind::status) return 0;
                        ++examined;
                        const std::string expected = first_lines(full, examined);
                        const bool waits = c.slow_call == 0 ? true : examined == c.slow_call + 1;
                        if (waits && missing.empty() && !shown.wait_for(expected))
                          missing = "at status call " + std::to_string(examined) +
                                    ", the screen shows:\n" + shown.shown() + "instead of:\n" +
                                    expected;
                        if (examined == c.slow_call)
                          std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        return 0;
                      },
                  .file_system_type = c.file_system});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.out, full);
  EXPECT_EQ(examined, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalPaceStatusWaitTest,
    ::testing::Values(status_wait_case{"network_file_system", NFS_SUPER_MAGIC, 0},
                      status_wait_case{"fuse", FUSE_SUPER_MAGIC, 0},
                      status_wait_case{"unknown_type", 0x12345678, 0},
                      status_wait_case{"local_after_a_slow_call", EXT4_SUPER_MAGIC, 2}),
    case_name);

// A directory on a fast local file system with a FUSE file system mounted
// on one of its entries, "sub/m", among 200 others: the listing, and the
// part of it before the mount point's line.
struct tree_with_mount {
  std::string top, listing, before_mount;
};

tree_with_mount make_tree_with_mount(const temp_dir& root) {
  tree_with_mount tree{root / "top", "", ""};
  make_dir(tree.top);
  make_dir(tree.top + "/sub");
  for (int i = 0; i < 100; ++i) {
    make_file(tree.top + "/f" + std::to_string(i));
    make_file(tree.top + "/sub/g" + std::to_string(i));
  }
  make_dir(tree.top + "/sub/m");
  return tree;
}

void list_tree_with_mount(tree_with_mount& tree) {
  tree.listing = reference_listing(tree.top);
  const std::size_t at = tree.listing.find("\n    m/\n");
  ASSERT_NE(at, std::string::npos) << tree.listing;
  tree.before_mount = tree.listing.substr(0, at + 1);
}

// A mount point whose file system hangs, on a fast local file system: while
// the walk waits on it, at whatever call that is, every line before the
// mount point is on the terminal; once it answers, the listing and the
// status are whole.  So too without statx (as a kernel or a sandbox without
// it leaves the program), where each entry that its directory lists as a
// directory, as a mount point is, is examined after every line so far is
// on the terminal.
TEST_F(TerminalPaceTest, TerminalShowsEveryLineBeforeAMountThatHangs) {
  for (const fault statx : {fault::none, fault::statx_missing}) {
    SCOPED_TRACE(statx == fault::none ? "with statx" : "without statx");
    if (statx != fault::none && !filter_unavailable(filter_kind::fault).empty()) {
      if (!filter_refusal_expected(filter_kind::fault))
        ADD_FAILURE() << "a seccomp filter is refused natively";
      continue;
    }
    temp_dir here;
    tree_with_mount tree = make_tree_with_mount(here);
    held_mount mount(tree.top + "/sub/m");
    if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
    ASSERT_NO_FATAL_FAILURE(list_tree_with_mount(tree));
    mount.hold_next();
    std::string held_at, screen_then;
    bool shown = false;
    result r = run({.args = {tree.top},
                    .out = stdout_kind::terminal,
                    .inject = statx,
                    .event = mount.held(),
                    .on_event = [&](screen& screen) {
                      held_at = mount.held_request();
                      shown = screen.wait_for(tree.before_mount);
                      screen_then = screen.shown();
                      mount.release();
                    }});
    ASSERT_EQ(r.setup_error, "");
    ASSERT_NE(held_at, "") << "the walk never asked the mounted file system";
    EXPECT_TRUE(shown) << "while " << held_at << " waited, the screen showed:\n" << screen_then;
    EXPECT_EQ(r.out, tree.listing);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Through a pipe, nothing waits on a person: the same tree gives the same
// listing, each entry examined by a status call that asks its file system.
TEST_F(TerminalPaceTest, PipeExaminesAMountPointAsAnyEntry) {
  SKIP_WITHOUT_WATCH();
  tree_with_mount tree = make_tree_with_mount(root);
  held_mount mount(tree.top + "/sub/m");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
  ASSERT_NO_FATAL_FAILURE(list_tree_with_mount(tree));
  std::size_t examined = 0, without_sync = 0;
  result r = run({.args = {tree.top},
                  .out = stdout_kind::pipe,
                  .watch =
                      [&](const held_call& call, screen&) {
                        ++examined;
                        without_sync += call.without_sync;
                        return 0;
                      },
                  .watched = {held_call::kind::status}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, tree.listing);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(examined, 202u);
  EXPECT_EQ(without_sync, 0u);
}

// A terminal lists what a pipe lists, whatever the kernel allows: with
// statx refused (a kernel without it, a sandbox that answers ENOSYS for the
// calls it does not know, a container profile older than it), the lines,
// the message and the status are the pipe's, while lines wait unwritten on
// a fast local file system.
TEST_F(TerminalPaceTest, TerminalListsWhatAPipeListsWithoutStatx) {
  SKIP_WITHOUT_FAULTS();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 200; ++i) make_file(top + "/f" + std::to_string(i));
  for (const char* name : {"a", "b", "c"}) {
    make_dir(top + "/" + name);
    make_file(top + "/" + name + "/g");
  }
  for (fault refusal : {fault::statx_missing, fault::statx_refused}) {
    SCOPED_TRACE(refusal == fault::statx_missing ? "ENOSYS" : "EPERM");
    result shown = run({.args = {top}, .out = stdout_kind::terminal, .inject = refusal});
    result piped = run({.args = {top}, .out = stdout_kind::pipe, .inject = refusal});
    ASSERT_EQ(shown.setup_error, "");
    EXPECT_EQ(shown.out, piped.out);
    EXPECT_EQ(shown.err, piped.err);
    EXPECT_EQ(shown.status, piped.status);
    // Where the C library's fstatat is a statx of its own, EPERM fails it
    // on every output alike.
    if (refusal == fault::statx_missing) {
      EXPECT_EQ(piped.out, reference_listing(top));
      EXPECT_EQ(piped.status, 0);
    }
  }
}

// A terminal lists what a pipe lists, whatever the kernel holds: a FUSE
// file system mounted among 200 local files whose daemon stops answering
// (ENOTCONN) or whose root is a file now, once the kernel holds the root as
// a directory.  What the kernel holds is not what lstat gives at that
// moment; both outputs end at the mount point's status call, the line
// before it the last.
TEST_F(TerminalPaceTest, TerminalListsWhatAPipeListsOfAMountWhoseCacheIsOutOfDate) {
  const struct {
    const char* name;
    held_mount::answers how;
    const char* err;
  } cases[] = {
      {"daemon_stopped", held_mount::answers::not_connected,
       "lstat: Transport endpoint is not connected\n"},
      {"root_now_a_file", held_mount::answers::root_now_a_file, "lstat: Input/output error\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir here;
    tree_with_mount tree = make_tree_with_mount(here);
    held_mount mount(tree.top + "/sub/m", c.how);
    if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
    result piped = run({.args = {tree.top}, .out = stdout_kind::pipe});
    result shown = run({.args = {tree.top}, .out = stdout_kind::terminal});
    EXPECT_EQ(piped.err, c.err);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(shown.out, piped.out);
    EXPECT_EQ(shown.err, piped.err);
    EXPECT_EQ(shown.status, piped.status);
  }
}

// An overlay counts as fast only where its layers are: over a FUSE file
// system, a status call in the overlay reaches the lower layer (a lookup,
// whatever the call's flags), and while the lookup of the directory "x" is
// held, every line before x's is on the terminal.  The listing before x is
// made from the overlay's order alone, since a lookup of x beforehand would
// leave its answer cached.
TEST_F(TerminalPaceTest, TerminalShowsEveryLineBeforeAWaitBelowAnOverlay) {
  for (const char* name : {"lower", "upper", "work", "ov"}) make_dir(root / name);
  held_mount lower(root / "lower");
  if (!lower.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << lower.unavailable();
  for (int i = 0; i < 40; ++i) make_file(root / ("upper/f" + std::to_string(i)));
  make_dir(root / "upper/x");
  overlay_mount overlay(root / "ov", root / "lower", root / "upper", root / "work");
  if (!overlay.unavailable().empty())
    GTEST_SKIP() << "needs an overlay over FUSE: " << overlay.unavailable();
  std::string before_x = header(root / "ov");
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root / "ov").c_str()), closedir);
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "x") break;
      if (name != "." && name != "..") before_x += " " + name + "\n";
    }
  }
  lower.hold_lookup("x");
  std::string held_at, screen_then;
  bool shown = false;
  result r = run({.args = {root / "ov"},
                  .out = stdout_kind::terminal,
                  .event = lower.held(),
                  .on_event = [&](screen& screen) {
                    held_at = lower.held_request();
                    shown = screen.wait_for(before_x);
                    screen_then = screen.shown();
                    lower.release();
                  }});
  ASSERT_EQ(r.setup_error, "");
  ASSERT_EQ(held_at, "FUSE_LOOKUP") << "the walk never looked x up in the lower layer";
  EXPECT_TRUE(shown) << "while x's lookup waited, the screen showed:\n" << screen_then;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(before_x + " x/\n")) << r.out;
}

// A walk that examines its entries slowly still shows each line within a
// frame: with every status call held for 30 ms, each entry's line is on the
// terminal before the status call two entries later goes on.
TEST_F(TerminalPaceTest, TerminalShowsALineWithinAFrame) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 6; ++i) make_file(top + "/f" + std::to_string(i));
  const std::string full = reference_listing(top);

  size_t examined = 0;
  std::string missing;
  result r =
      run({.args = {top},
           .out = stdout_kind::terminal,
           .watch = [&](const held_call& call, screen& shown) {
             if (call.what != held_call::kind::status) return 0;
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             // Before this call: `examined` entries, the last two may wait.
             const std::string expected = first_lines(full, 1 + (examined > 1 ? examined - 1 : 0));
             ++examined;
             if (missing.empty() && !shown.wait_for(expected))
               missing = "at status call " + std::to_string(examined) + ", the screen shows:\n" +
                         shown.shown() + "instead of:\n" + expected;
             return 0;
           }});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.out, full);
  EXPECT_EQ(examined, 6u);
}

// Where every call is fast, the frame alone bounds how long a line waits:
// with each status call on ext4 held half a millisecond, no more than a
// frame's worth of entries (32, and a few more for the pace of the screen)
// is examined after a line before the line is on the terminal.  A busy
// machine makes the calls slower and so the frames shorter in entries.
TEST_F(TerminalPaceTest, TerminalShowsALineWithinAFrameOfFastCalls) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 200; ++i) make_file(top + "/f" + std::to_string(i));
  const std::string full = reference_listing(top);
  constexpr size_t window = 40;

  size_t examined = 0;
  std::string missing;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen& shown) {
                        if (call.what != held_call::kind::status) return 0;
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                        const std::string expected =
                            first_lines(full, 1 + (examined > window ? examined - window : 0));
                        ++examined;
                        if (missing.empty() && !shown.wait_for(expected))
                          missing = "at status call " + std::to_string(examined) +
                                    ", the screen shows:\n" + shown.shown() + "instead of:\n" +
                                    expected;
                        return 0;
                      },
                  .watched = {held_call::kind::status},
                  .file_system_type = EXT4_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(r.out, full);
  EXPECT_EQ(examined, 200u);
}

// On a fast local file system a terminal gets lines together: a write per
// 64 KiB block or per frame, whichever comes first, and the header's before
// the first open; not a write per directory, nor one per line.  The frames
// are counted from the time the run took, an upper bound that no machine's
// pace can break.  A call that a busy machine delays past a millisecond
// makes the next call write: the program runs at real-time priority, and the
// bound leaves room for a few such calls still.  No directory is read more
// often than it needs, once for its entries and once to find its end.  A
// pipe or a file gets the listing in blocks: none of its writes is as short
// as a line.
TEST_F(TerminalPaceTest, TerminalGetsLinesTogetherOthersGetBlocks) {
  SKIP_WITHOUT_FAULTS();
  SKIP_WITHOUT_WATCH();
  constexpr size_t directories = 300;
  const std::string tree = root / "tree";
  make_dir(tree);
  for (size_t i = 0; i < directories; ++i) {
    const std::string sub = tree + "/d" + std::to_string(i);
    make_dir(sub);
    for (int j = 0; j < 4; ++j) make_file(sub + "/f" + std::to_string(j));
  }
  size_t writes = 0;
  const auto start = std::chrono::steady_clock::now();
  result terminal = run({.args = {tree},
                         .out = stdout_kind::terminal,
                         .watch =
                             [&](const held_call& call, screen&) {
                               writes += call.what == held_call::kind::write;
                               return 0;
                             },
                         .watched = {held_call::kind::write},
                         .file_system_type = EXT4_SUPER_MAGIC,
                         .real_time = true});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(terminal.setup_error, "");
  EXPECT_EQ(terminal.out, reference_listing(tree));
  const size_t blocks = (terminal.out.size() + 65535) / 65536;
  const size_t frames = static_cast<size_t>(took / std::chrono::milliseconds(16));
  EXPECT_LE(writes, 1 + blocks + frames + 10)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // A directory of many entries is read ahead while the terminal has every
  // line, 512 KiB at a time, and where its records run out with lines
  // unwritten, 32 KiB at a time; which of them a run makes depends on the
  // pace of its calls, and what that saves is the benchmark's (the writes).
  // At any pace the terminal gets the whole listing: whatever its names'
  // length, the shortest that so many names allow, a common one and the
  // longest, each in three read-aheads' worth of records.
  for (size_t length : {5, 60, 255}) {
    SCOPED_TRACE(length);
    const std::string wide = root / ("wide" + std::to_string(length));
    make_dir(wide);
    const size_t record = (19 + length + 1 + 7) / 8 * 8;
    for (size_t i = 0; i < 3 * 512 * 1024 / record; ++i) {
      const std::string number = std::to_string(i);
      make_file(wide + "/" + number + std::string(length - number.size(), 'n'));
    }
    result large = run({.args = {wide}, .out = stdout_kind::terminal});
    EXPECT_EQ(large.out, reference_listing(wide));
    EXPECT_EQ(large.status, 0);
  }

  size_t reads = 0;
  // LeakSanitizer's check at exit reads /proc/self/task: reads that are not
  // the walk's.
  result counted = run({.args = {tree},
                        .out = stdout_kind::terminal,
                        .env = {"ASAN_OPTIONS=detect_leaks=0"},
                        .watch =
                            [&](const held_call&, screen&) {
                              ++reads;
                              return 0;
                            },
                        .watched = {held_call::kind::read_dir}});
  EXPECT_EQ(counted.out, terminal.out);
  EXPECT_EQ(reads, 2 * (directories + 1));

  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 50; ++i) make_file(top + "/" + std::to_string(i));
  make_dir(top + "/sub");
  make_file(top + "/sub/f");
  const std::string full = reference_listing(top);
  const size_t longest = header(top).size();
  for (stdout_kind out : {stdout_kind::captured, stdout_kind::pipe}) {
    result r = run(
        {.args = {top}, .out = out, .inject = fault::write_within_bound, .write_bound = longest});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, full);
  }
}

// The kernel is asked what it holds of an entry without mounting an
// automount point there (AT_NO_AUTOMOUNT), as lstat leaves one: a walk past
// an automount point would otherwise mount it.  Every status call made
// without asking the file system, on a fast local directory whose lines
// wait, says so; and some are made.
TEST_F(TerminalPaceTest, QuickStatusCallsMountNothing) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 50; ++i) make_file(top + "/f" + std::to_string(i));
  make_dir(top + "/sub");
  std::size_t quick = 0, mounting = 0;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen&) {
                        if (call.without_sync) {
                          ++quick;
                          mounting += !call.no_automount;
                        }
                        return 0;
                      },
                  .watched = {held_call::kind::status},
                  .file_system_type = EXT4_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(quick, 0u);
  EXPECT_EQ(mounting, 0u);
}

// A dangling symbolic link is examined on a terminal as through a pipe: its
// own name, no "/", whatever the kernel holds of where it points.
TEST_F(TerminalPaceTest, DanglingLinkIsListedOnATerminalAsThroughAPipe) {
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 20; ++i) make_file(top + "/f" + std::to_string(i));
  make_link(root / "nowhere", top + "/dangling");
  make_link("dangling", top + "/to_a_link");
  result shown = run({.args = {top}, .out = stdout_kind::terminal});
  result piped = run({.args = {top}, .out = stdout_kind::pipe});
  EXPECT_EQ(piped.out, reference_listing(top));
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("\n dangling\n"), std::string::npos) << shown.out;
}

// A large directory is read while the terminal has every line: at each of
// its reads, however fast the machine, the screen ends at a line's end,
// which it would not if the buffer had gone out full in the middle of a line
// with a read to follow, or a read came while lines waited.  10,000 names
// of 200 bytes, whose records take several reads ahead.
TEST_F(TerminalPaceTest, LargeDirectoryIsReadWhileTheTerminalHasEveryLine) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  for (int i = 0; i < 10000; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", i);
    make_file(top + "/" + digits + std::string(195, 'x'));
  }
  std::size_t reads = 0;
  std::string mid_line;
  result r =
      run({.args = {top},
           .out = stdout_kind::terminal,
           .watch =
               [&](const held_call& call, screen& shown) {
                 if (call.what != held_call::kind::read_dir) return 0;
                 ++reads;
                 // What the program wrote before this read, delivered.
                 for (std::size_t before = ~std::size_t{0}; before != shown.shown().size();) {
                   before = shown.shown().size();
                   if (!shown.read_some(20)) break;
                 }
                 if (mid_line.empty() && !shown.shown().ends_with("\n"))
                   mid_line = "at read " + std::to_string(reads) + " the screen ends with: " +
                              shown.shown().substr(shown.shown().size() - 40);
                 return 0;
               },
           .watched = {held_call::kind::read_dir},
           .file_system_type = EXT4_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mid_line, "");
  EXPECT_GT(reads, 3u);
  EXPECT_TRUE(r.out == reference_listing(top)) << "a listing of " << r.out.size() << " bytes";
}

}  // namespace
