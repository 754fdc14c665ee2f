// Tests of the dirtree binary, run as a user runs it, on the listing: what is
// listed, in which order and shape, from which start path.  Each test builds a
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

class ListingTest : public DirtreeTest {};

struct start_case {
  const char* name;
  std::string cwd;  // relative to the test's root
  std::vector<std::string> args;
  std::string out;  // "@" stands for the test's root directory
  std::string err;
  int status;
};

class ListingStartPathTest : public DirtreeTest,
                             public ::testing::WithParamInterface<start_case> {};

TEST_P(ListingStartPathTest, HeaderAndListing) {
  // t/f, e/ empty, -x/g, w/d/ empty, link_t -> t
  make_dir(root / "t");
  make_file(root / "t/f");
  make_dir(root / "e");
  make_dir(root / "-x");
  make_file(root / "-x/g");
  make_dir(root / "w");
  make_dir(root / "w/d");
  make_link("t", root / "link_t");

  const start_case& c = GetParam();
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (a.starts_with("@")) a = root.path() + a.substr(1);
    args.push_back(a);
  }
  std::string expected = c.out;
  for (size_t at = 0; (at = expected.find('@', at)) != std::string::npos; at += root.path().size())
    expected.replace(at, 1, root.path());

  result r = run({.args = args, .cwd = c.cwd.empty() ? root.path() : root / c.cwd});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ListingStartPathTest,
    ::testing::Values(
        start_case{"no_argument_lists_current_directory", "t", {}, header(".") + " f\n", "", 0},
        start_case{"relative", "", {"t"}, header("t") + " f\n", "", 0},
        start_case{"absolute", "", {"@/t"}, header("@/t") + " f\n", "", 0},
        start_case{"trailing_slash_kept", "", {"t/"}, header("t/") + " f\n", "", 0},
        start_case{"dot_dot", "w/d", {".."}, header("..") + " d/\n", "", 0},
        start_case{
            "further_arguments_ignored", "", {"t", "missing", "-x"}, header("t") + " f\n", "", 0},
        start_case{"hyphen_is_a_path", "", {"-x"}, header("-x") + " g\n", "", 0},
        start_case{
            "link_to_directory_is_followed", "", {"link_t"}, header("link_t") + " f\n", "", 0},
        start_case{"empty_directory_header_only", "", {"e"}, header("e"), "", 0},
        start_case{
            "empty_argument", "", {""}, header(""), "opendir: No such file or directory\n", 1},
        start_case{"missing",
                   "",
                   {"missing"},
                   header("missing"),
                   "opendir: No such file or directory\n",
                   1},
        start_case{"regular_file", "", {"t/f"}, header("t/f"), "opendir: Not a directory\n", 1}),
    case_name);

TEST_F(ListingTest, IndentIsOneSpaceAtTopThenFourPerLevel) {
  make_dir(root / "a");
  make_dir(root / "a/b");
  make_dir(root / "a/b/c");
  make_dir(root / "a/b/c/d");
  make_file(root / "a/b/c/d/file");
  result r = run({.args = {root / "a"}});
  EXPECT_EQ(r.out, header(root / "a") +
                       " b/\n"
                       "    c/\n"
                       "        d/\n"
                       "            file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListingTest, MixedTreeInStreamOrderDepthFirst) {
  const std::string demo = root / "demo";
  make_dir(demo);
  make_file(demo + "/notes.txt");
  make_dir(demo + "/src");
  make_dir(demo + "/src/deep");
  make_file(demo + "/src/deep/x");
  make_file(demo + "/src/a.txt");
  make_link("src", demo + "/link");
  make_file(demo + "/.hidden");

  result r = run({.args = {"demo"}, .cwd = root.path()});
  EXPECT_EQ(r.out, reference_listing(demo, "demo"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Pre-order: each directory's whole subtree right beneath its own line.
  EXPECT_NE(r.out.find("\n    deep/\n        x\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n link\n"), std::string::npos)
      << "a link to a directory: no slash, not entered";
  EXPECT_EQ(r.out.find("link/"), std::string::npos);
}

TEST_F(ListingTest, LinksAreListedNeverFollowed) {
  const std::string outside = root / "outside";
  make_dir(outside);
  make_file(outside + "/secret");
  const std::string top = root / "top";
  make_dir(top);
  make_dir(top + "/sub");
  make_link(outside, top + "/to_outside");
  make_link(".", top + "/sub/cycle_self");
  make_link("..", top + "/sub/cycle_parent");
  make_link("nowhere", top + "/dangling");
  make_link(outside + "/secret", top + "/to_file");

  result r = run({.args = {top}});
  EXPECT_EQ(r.out, reference_listing(top));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << "listed outside the tree";
  EXPECT_NE(r.out.find("\n to_outside\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n    cycle_self\n"), std::string::npos);
}

TEST_F(ListingTest, NamesAreWrittenAsRawBytes) {
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"with space", "two\nlines", "\xff\xfe not utf-8", "-n", "%s%n"})
    make_file(top + "/" + name);
  make_file(top + "/" + std::string(255, 'L'));
  make_dir(top + "/.x");
  make_file(top + "/.x/in_dot_x");
  make_dir(top + "/...");
  make_file(top + "/.../in_three_dots");
  make_dir(top + "/e");
  check(mkfifo((top + "/fifo").c_str(), 0644) == 0, "mkfifo");

  result r = run({.args = {top}});
  EXPECT_EQ(r.out, reference_listing(top));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n two\nlines\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n .x/\n    in_dot_x\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n .../\n    in_three_dots\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n e/\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n fifo\n"), std::string::npos);
}

// Sizes, inode numbers and times beyond 32 bits do not stop the walk, also
// where the C library's default interfaces are 32-bit.
TEST_F(ListingTest, FilesBeyondThirtyTwoBitSizesAndTimesAreListed) {
  make_dir(root / "top");
  make_file(root / "top/huge");
  check(truncate((root / "top/huge").c_str(), off_t{5} << 30) == 0, "truncate to 5 GiB");
  make_file(root / "top/future");
  const timespec in_2040[2] = {{2208988800, 0}, {2208988800, 0}};
  check(utimensat(AT_FDCWD, (root / "top/future").c_str(), in_2040, 0) == 0, "utimensat 2040");

  result r = run({.args = {root / "top"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, reference_listing(root / "top"));
}

TEST_F(ListingTest, LargeDirectoryWithScatteredSubtrees) {
  make_large_tree(root / "big");
  result r = run({.args = {root / "big"}});
  std::string expected = reference_listing(root / "big");
  ASSERT_GT(expected.size(), 256u * 1024);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListingTest, DeepChainNeedsNoStackPerLevel) {
  // Under emulation, within PATH_MAX: beyond it qemu-user slows down by
  // orders of magnitude (Debian 13's qemu 10 lists 2,000 levels in 0.5 s,
  // 4,000 in 90 s).  1,800 levels still take more stack than the limit
  // leaves, would each level take a frame of a few hundred bytes.
  const int depth = emulated() ? 1800 : 8000;
  make_chain(root.path(), depth);
  rlim_t max_files = std::max<rlim_t>(depth + 64, [] {
    rlimit current;
    getrlimit(RLIMIT_NOFILE, &current);
    return current.rlim_cur;
  }());
  result r = run(
      {.args = {root.path()}, .max_files = rlimit{max_files, max_files}, .stack_size = 256 * 1024});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == chain_listing(root.path(), depth))
      << "listing of " << r.out.size() << " bytes differs";
}

// The top-level entries of a listing, each with its subtree beneath it: the
// lines after the header, cut before every line one space in.
std::vector<std::string> top_level_blocks(const std::string& listing) {
  std::vector<std::string> blocks;
  size_t at = listing.find('\n') + 1;
  while (at < listing.size()) {
    size_t end = listing.find("\n ", at);
    while (end != std::string::npos && listing.compare(end + 1, 2, "  ") == 0)
      end = listing.find("\n ", end + 1);
    end = end == std::string::npos ? listing.size() : end + 1;
    blocks.push_back(listing.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// Another thread swaps an entry x between a real directory and a link to a
// directory outside the tree while the walk runs again and again.  No run may
// list what is outside.  Each run lists a and z once and x in either state,
// or stops at the swapped entry's open or change of directory, its line
// last.  Where x stands among its siblings is the file system's choice, and
// an exchange may move it (tmpfs does), even between two reads of the
// directory, so x may be listed twice: only the blocks count, not their order.
TEST_F(ListingTest, EntrySwappedForLinkDuringWalk) {
  const std::string outside = root / "outside";
  make_dir(outside);
  make_file(outside + "/outside_secret");
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/x");
  make_file(top + "/x/inside");
  make_file(top + "/z");
  make_dir(root / "aside");
  make_link(outside, root / "aside/x");
  auto swap_x = [&] {
    return renameat2(AT_FDCWD, (top + "/x").c_str(), AT_FDCWD, (root / "aside/x").c_str(),
                     RENAME_EXCHANGE) == 0;
  };
  if (!swap_x()) GTEST_SKIP() << "this file system cannot exchange names: " << strerror(errno);
  ASSERT_TRUE(swap_x());
  const std::string x_as_directory = " x/\n    inside\n", x_as_link = " x\n", x_stopped = " x/\n";

  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) swap_x();
  });
  int runs = 0, complete = 0, stopped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    result r = run({.args = {top}});
    ++runs;
    ASSERT_EQ(r.out.find("outside_secret"), std::string::npos) << "listed outside the tree:\n"
                                                               << r.out;
    ASSERT_TRUE(r.out.starts_with(header(top))) << r.out;
    std::vector<std::string> blocks = top_level_blocks(r.out);
    ASSERT_FALSE(blocks.empty()) << r.out;
    if (r.status == 0) {
      ASSERT_EQ(r.err, "");
      ++complete;
    } else {
      ASSERT_EQ(r.status, 1);
      ASSERT_TRUE(r.err.starts_with("opendir: ") || r.err.starts_with("chdir: ")) << r.err;
      ASSERT_EQ(blocks.back(), x_stopped) << r.out;
      blocks.pop_back();
      ++stopped;
    }
    int a = 0, z = 0, x = 0;
    for (const std::string& block : blocks) {
      a += block == " a\n";
      z += block == " z\n";
      x += block == x_as_directory || block == x_as_link;
    }
    ASSERT_EQ(a + z + x, static_cast<int>(blocks.size())) << "a block of neither state:\n" << r.out;
    ASSERT_LE(a, 1) << r.out;
    ASSERT_LE(z, 1) << r.out;
    if (r.status == 0) {
      ASSERT_TRUE(a == 1 && z == 1 && x >= 1) << r.out;
    }
  }
  swapper.request_stop();
  swapper.join();
  RecordProperty("runs", runs);
  RecordProperty("stopped", stopped);
  EXPECT_GT(complete, 0);
}

}  // namespace
