// Tests of the dirtree binary, run as a user runs it, on failures: what ends a
// run, and the one message it leaves.  Each test builds a tree in a fresh
// temporary directory and runs the program on it through run() (harness.hpp).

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

class FailuresTest : public DirtreeTest {};

TEST_F(FailuresTest, DescriptorLimitEndsTheRunAtOpen) {
  make_chain(root.path(), 40);
  const std::string full = chain_listing(root.path(), 40);
  result r = run({.args = {root.path()}, .max_files = rlimit{12, 12}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, "opendir: Too many open files\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GT(r.out.size(), header(root.path()).size());
  EXPECT_LT(r.out.size(), full.size());
  EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0) << "the lines before the failure, whole";
  EXPECT_TRUE(r.out.ends_with("d/\n")) << "the failing directory's own line stands";
}

// The soft limit is raised to the hard one, so only the hard limit bounds the
// depth; where raising is refused, the soft limit does, and the run still works.
TEST_F(FailuresTest, DepthIsBoundByTheHardDescriptorLimit) {
  constexpr int depth = 300;
  make_chain(root.path(), depth);
  const std::string full = chain_listing(root.path(), depth);

  result raised = run({.args = {root.path()}, .max_files = rlimit{64, depth + 64}});
  ASSERT_EQ(raised.setup_error, "");
  EXPECT_EQ(raised.err, "");
  EXPECT_EQ(raised.status, 0);
  EXPECT_TRUE(raised.out == full) << "listing of " << raised.out.size() << " bytes differs";

  SKIP_WITHOUT_FAULTS();
  result refused =
      run({.args = {root.path()}, .max_files = rlimit{64, depth + 64}, .inject = fault::set_limit});
  ASSERT_EQ(refused.setup_error, "");
  EXPECT_EQ(refused.err, "opendir: Too many open files\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1 + 64 - 3)
      << "the levels that fit in the soft limit, beside standard input, output and error";
  EXPECT_TRUE(full.starts_with(refused.out));
}

// A directory's descriptor is released when it is done: far more sibling
// directories than the descriptor limit allows open at once list completely.
TEST_F(FailuresTest, DescriptorsAreReleasedWhenADirectoryIsDone) {
  make_dir(root / "top");
  for (int i = 0; i < 200; ++i) {
    const std::string sub = root / "top/sub" + std::to_string(i);
    make_dir(sub);
    make_dir(sub + "/inner");
    make_file(sub + "/inner/f");
  }
  result r = run({.args = {root / "top"}, .max_files = rlimit{16, 16}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == reference_listing(root / "top"))
      << "a listing of " << r.out.size() << " bytes differs";
}

// A read that follows a slow one writes the terminal first, and that
// write's failure ends the run: sub's first read, held past a millisecond,
// is followed by the read of what comes after, before which the lines so
// far, sub's own among them, are written, and that write fails.
TEST_F(FailuresTest, WriteFailingBeforeTheReadAfterASlowReadEndsTheRun) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/sub");
  // More records than one read of 32 KiB takes.
  for (int i = 0; i < 400; ++i)
    make_file(top + "/sub/" + std::to_string(i) + std::string(150, 'n'));
  bool slow_read = false, failed = false;
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .watch =
                      [&](const held_call& call, screen&) {
                        if (call.what == held_call::kind::read_dir && call.fd > 3 && !slow_read) {
                          slow_read = true;
                          std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        } else if (call.what == held_call::kind::write && slow_read && !failed) {
                          failed = true;
                          return EIO;
                        }
                        return 0;
                      },
                  .watched = {held_call::kind::read_dir, held_call::kind::write},
                  .file_system_type = EXT4_SUPER_MAGIC});
  ASSERT_EQ(r.setup_error, "");
  ASSERT_TRUE(failed) << "no write after sub's first read";
  EXPECT_EQ(r.err, "write: Input/output error\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(reference_listing(top).starts_with(r.out)) << r.out;
}

struct two_failures_case {
  const char* name;
  std::string start;  // in the test's root
  int chain;          // directories in a chain below the start
  rlim_t max_files;
  stdout_kind out;
  std::string err;
};

class FailuresFirstOfTwoTest : public DirtreeTest,
                               public ::testing::WithParamInterface<two_failures_case> {};

// The first failure ends the run and is the one reported, whatever fails
// after it; with standard output and error one file, the listed lines stand
// before the message.
TEST_P(FailuresFirstOfTwoTest, TheFirstIsReported) {
  const two_failures_case& c = GetParam();
  make_dir(root / "top");
  make_chain(root / "top", c.chain);
  const options opt{
      .args = {root / c.start}, .max_files = rlimit{c.max_files, c.max_files}, .out = c.out};
  result r = run(opt);
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.status, 1);
  if (c.out == stdout_kind::shared_with_stderr) {
    options alone = opt;
    alone.out = stdout_kind::captured;
    result apart = run(alone);
    EXPECT_EQ(apart.err, c.err);
    EXPECT_TRUE(r.out == apart.out + apart.err) << r.out;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailuresFirstOfTwoTest,
    ::testing::Values(
        two_failures_case{"missing_start_on_full_device", "missing", 0, 64, stdout_kind::dev_full,
                          "opendir: No such file or directory\n"},
        two_failures_case{"descriptor_limit_on_full_device", "top", 40, 12, stdout_kind::dev_full,
                          "opendir: Too many open files\n"},
        // The listing fills the 64 KiB buffer before the walk reaches the limit.
        two_failures_case{"descriptor_limit_later", "top", 200, 190, stdout_kind::captured,
                          "opendir: Too many open files\n"},
        two_failures_case{"full_device_before_descriptor_limit", "top", 200, 190,
                          stdout_kind::dev_full, "write: No space left on device\n"},
        two_failures_case{"descriptor_limit_output_and_error_one_file", "top", 40, 12,
                          stdout_kind::shared_with_stderr, "opendir: Too many open files\n"},
        two_failures_case{"missing_start_output_and_error_one_file", "missing", 0, 64,
                          stdout_kind::shared_with_stderr, "opendir: No such file or directory\n"}),
    case_name);

struct denial_case {
  const char* name;
  std::string dir;  // the directory whose permissions are taken away
  mode_t mode;
  std::string last;  // the last line before the failure, "" for the header
  std::string err;
};

class FailuresPermissionTest : public DirtreeTest,
                               public ::testing::WithParamInterface<denial_case> {};

TEST_P(FailuresPermissionTest, DenialEndsTheRun) {
  // top: a, p/ (q/ (hidden), r), z
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/p");
  make_dir(top + "/p/q");
  make_file(top + "/p/q/hidden");
  make_file(top + "/p/r");
  make_file(top + "/z");
  const denial_case& c = GetParam();
  std::string full = reference_listing(top);
  std::string expected = c.last.empty() ? header(top) : through_line(full, c.last);
  set_mode(c.dir.empty() ? top : top + "/" + c.dir, c.mode);

  result r = run({.args = {top}, .unprivileged = true});
  SKIP_WITHOUT_OTHER_USER(r);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Unprivileged, FailuresPermissionTest,
                         ::testing::Values(denial_case{"unreadable_subdirectory", "p/q", 0311,
                                                       "    q/", "opendir: Permission denied\n"},
                                           denial_case{"unsearchable_subdirectory", "p/q", 0644,
                                                       "    q/", "chdir: Permission denied\n"},
                                           denial_case{"unreadable_top_level_entry", "p", 0000,
                                                       " p/", "opendir: Permission denied\n"},
                                           denial_case{"unreadable_start", "", 0311, "",
                                                       "opendir: Permission denied\n"},
                                           denial_case{"unsearchable_start", "", 0644, "",
                                                       "chdir: Permission denied\n"}),
                         case_name);

struct fault_case {
  const char* name;
  fault inject;
  std::string err;
};

class FailuresFaultTest : public DirtreeTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FailuresFaultTest, FailureBelowTheTopEndsTheRun) {
  SKIP_WITHOUT_FAULTS();
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/sub");
  make_file(top + "/sub/x");
  make_file(top + "/z");
  const fault_case& c = GetParam();

  result r = run({.args = {top}, .inject = c.inject});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, through_line(reference_listing(top), " sub/"));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Injected, FailuresFaultTest,
                         ::testing::Values(fault_case{"directory_read_error", fault::read_below_top,
                                                      "readdir: Input/output error\n"},
                                           fault_case{"entry_vanishes", fault::status_below_top,
                                                      "lstat: No such file or directory\n"}),
                         case_name);

// A read of a directory that fails after an earlier read of it returned
// entries: those entries and their subtrees are listed, then the failure.
// The second read is the look-ahead, made before any entry is listed; its
// failure is still the one reported when every write after it fails too,
// through a pipe, where the lines wait in the buffer, and on a terminal,
// where they go out before the next open.
TEST_F(FailuresTest, ReadFailingAfterEntriesEndsTheRunOnceTheyAreListed) {
  SKIP_WITHOUT_WATCH();
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/sub");
  make_file(top + "/sub/x");
  make_file(top + "/z");
  // A terminal on a fast local file system, and one on a file system that
  // may wait, where every call is written before.
  const struct {
    const char* name;
    stdout_kind out;
    std::optional<std::uint32_t> file_system;
  } outputs[] = {{"pipe", stdout_kind::pipe, std::nullopt},
                 {"terminal", stdout_kind::terminal, std::nullopt},
                 {"terminal on NFS", stdout_kind::terminal, NFS_SUPER_MAGIC}};
  for (const auto& output : outputs) {
    for (bool writes_fail : {false, true}) {
      SCOPED_TRACE(std::string(output.name) +
                   (writes_fail ? ", every write after the read fails" : ", the writes work"));
      int reads_of_top = 0;
      result r = run({.args = {top},
                      .out = output.out,
                      .watch =
                          [&](const held_call& call, screen&) {
                            if (call.what == held_call::kind::write)
                              return writes_fail && reads_of_top >= 2 ? EIO : 0;
                            bool of_top = call.what == held_call::kind::read_dir && call.fd == 3;
                            return of_top && ++reads_of_top == 2 ? EIO : 0;
                          },
                      .file_system_type = output.file_system});
      ASSERT_EQ(r.setup_error, "");
      // A terminal has its header before the first read.
      const std::string before = output.out == stdout_kind::terminal ? header(top) : "";
      EXPECT_EQ(r.out, writes_fail ? before : reference_listing(top));
      EXPECT_EQ(r.err, "readdir: Input/output error\n");
      EXPECT_EQ(r.status, 1);
    }
  }
}

}  // namespace
