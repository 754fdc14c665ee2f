// Tests of the dirtree binary, run as a user runs it, on delivery to standard
// output: every byte arrives, or the failure is reported.  Each test builds a
// tree in a fresh temporary directory and runs the program on it through run()
// (harness.hpp).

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

class OutputTest : public DirtreeTest {};

struct buffer_edge_case {
  const char* name;
  int past;  // where the line that meets the buffer's end ends, against the end
};

class OutputBufferEdgeTest : public DirtreeTest,
                             public ::testing::WithParamInterface<buffer_edge_case> {};

// Lines meet the end of the 64 KiB output buffer exactly, a byte short of it
// and a byte past it, with more lines after.  Every entry's line is 256 bytes
// (one space, a name of 254, a newline), so whatever the order, the header's
// length decides where they meet it; the start path is lengthened with
// slashes to set it.
TEST_P(OutputBufferEdgeTest, LinesAtTheEndOfTheOutputBuffer) {
  make_dir(root / "edge");
  for (int i = 0; i < 300; ++i) {
    std::string name = std::to_string(i);
    make_file(root / "edge/" + name + std::string(254 - name.size(), '-'));
  }
  constexpr size_t buffer = 64 * 1024, line = 256;
  const int past = GetParam().past;
  size_t slashes = 1;
  while ((header(root / "edge").size() + slashes - 1 + buffer - past) % line != 0) ++slashes;
  const std::string start = root.path() + std::string(slashes, '/') + "edge";

  result r = run({.args = {start}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == reference_listing(start)) << "a listing of " << r.out.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Lines, OutputBufferEdgeTest,
                         ::testing::Values(buffer_edge_case{"a_byte_short_of_the_end", -1},
                                           buffer_edge_case{"exactly_at_the_end", 0},
                                           buffer_edge_case{"a_byte_past_the_end", 1}),
                         case_name);

// On a terminal the shown names meet the end of the output buffer at each
// byte of an escape.  A terminal's buffer starts empty after the header,
// which goes out before the first open, so the length of the lines decides:
// each name is `controls` controls, each shown as \x01, and five digits, a
// line of 4 x controls + 7 bytes, and `controls` is chosen so that the
// buffer's end falls that far into an escape, with more room left than a
// short line (below which the buffer goes out between entries).  What the
// terminal shows is each name's escapes whole.  A write that fails there
// ends the run as any failed write does.
TEST_F(OutputTest, EscapesAtTheEndOfTheOutputBufferOnATerminal) {
  constexpr size_t buffer = 64 * 1024;
  for (size_t into = 0; into < 4; ++into) {
    SCOPED_TRACE("the buffer's end " + std::to_string(into) + " bytes into an escape");
    size_t controls = 130;
    auto room = [&] { return buffer % (4 * controls + 7); };
    while (room() < 512 || (room() - 1) % 4 != into) ++controls;
    ASSERT_LE(controls, 250u);
    temp_dir here;
    for (int i = 0; i < 300; ++i) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%05d", i);
      make_file(here / (std::string(controls, '\x01') + digits));
    }
    result raw = run({.args = {here.path()}});
    result shown = run({.args = {here.path()}, .out = stdout_kind::terminal});
    std::string expected;
    for (char c : raw.out) expected += c == '\x01' ? std::string("\\x01") : std::string(1, c);
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.out == expected) << "a listing of " << shown.out.size() << " bytes";
    if (into == 3 && filter_unavailable(filter_kind::fault).empty()) {
      result failed = run({.args = {here.path()},
                           .out = stdout_kind::terminal,
                           .inject = fault::write_over_bound,
                           .write_bound = 4096});
      EXPECT_EQ(failed.err, "write: Input/output error\n");
      EXPECT_EQ(failed.status, 1);
    }
  }
}

// A line longer than the whole buffer: the header of a start path too long
// to open.
TEST_F(OutputTest, LineLongerThanTheOutputBuffer) {
  const std::string start = std::string(70000, '/') + root.path();
  result r = run({.args = {start}});
  EXPECT_TRUE(r.out == header(start)) << "a header of " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, "opendir: File name too long\n");
  EXPECT_EQ(r.status, 1);
}

struct output_case {
  const char* name;
  stdout_kind out = stdout_kind::captured;
  fault inject = fault::none;
  bool ignore_sigpipe = false;
  bool large = false;  // output far beyond the program's buffer, so writes happen mid-walk
  std::string err = "";
  int status = 0;
  int signal = 0;
};

class OutputDeliveryTest : public DirtreeTest, public ::testing::WithParamInterface<output_case> {};

// Whatever standard output does, the listing arrives whole with status 0, or
// the run says why not: a failure is never a success, and what was delivered
// is the start of the listing, whole.
TEST_P(OutputDeliveryTest, EveryByteDeliveredOrTheFailureReported) {
  const output_case& c = GetParam();
  if (c.inject != fault::none) SKIP_WITHOUT_FAULTS();
  if (c.large) {
    make_large_tree(root / "top");
  } else {
    make_dir(root / "top");
    make_file(root / "top/a");
  }
  const std::string full = reference_listing(root / "top");
  // A program that retries a write forever ends by the CPU limit.
  result r = run({.args = {root / "top"},
                  .cpu_seconds = 2,
                  .out = c.out,
                  .ignore_sigpipe = c.ignore_sigpipe,
                  .inject = c.inject});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, c.signal);
  if (c.status == 0) {
    EXPECT_TRUE(r.out == full) << "a listing of " << r.out.size() << " bytes, not " << full.size();
  } else if (c.inject == fault::close_stdout) {
    EXPECT_TRUE(r.out == full) << "every line is written before the close";
  } else {
    EXPECT_TRUE(full.starts_with(r.out)) << "the lines before the failure, whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Stdout, OutputDeliveryTest,
                         ::testing::Values(output_case{.name = "full_device",
                                                       .out = stdout_kind::dev_full,
                                                       .err = "write: No space left on device\n",
                                                       .status = 1},
                                           output_case{.name = "full_device_mid_walk",
                                                       .out = stdout_kind::dev_full,
                                                       .large = true,
                                                       .err = "write: No space left on device\n",
                                                       .status = 1},
                                           output_case{.name = "closed_descriptor",
                                                       .out = stdout_kind::closed,
                                                       .err = "write: Bad file descriptor\n",
                                                       .status = 1},
                                           output_case{.name = "closed_descriptor_mid_walk",
                                                       .out = stdout_kind::closed,
                                                       .large = true,
                                                       .err = "write: Bad file descriptor\n",
                                                       .status = 1},
                                           output_case{.name = "gone_reader_sigpipe_ignored",
                                                       .out = stdout_kind::pipe_without_reader,
                                                       .ignore_sigpipe = true,
                                                       .err = "write: Broken pipe\n",
                                                       .status = 1},
                                           output_case{.name = "gone_reader_sigpipe_default",
                                                       .out = stdout_kind::pipe_without_reader,
                                                       .status = -1,
                                                       .signal = SIGPIPE},
                                           // A file system that reports a lost write only at close.
                                           output_case{.name = "close_fails",
                                                       .out = stdout_kind::captured,
                                                       .inject = fault::close_stdout,
                                                       .err = "write: Input/output error\n",
                                                       .status = 1},
                                           output_case{.name = "close_fails_after_blocks",
                                                       .out = stdout_kind::captured,
                                                       .inject = fault::close_stdout,
                                                       .large = true,
                                                       .err = "write: Input/output error\n",
                                                       .status = 1},
                                           output_case{.name = "write_takes_nothing",
                                                       .out = stdout_kind::captured,
                                                       .inject = fault::write_takes_none,
                                                       .err = "write: Input/output error\n",
                                                       .status = 1},
                                           output_case{.name = "nonblocking_pipe_slow_reader",
                                                       .out = stdout_kind::nonblocking_pipe,
                                                       .large = true},
                                           output_case{.name = "short_writes_stopped_and_continued",
                                                       .out = stdout_kind::stopped_pipe,
                                                       .large = true}),
                         case_name);

}  // namespace
