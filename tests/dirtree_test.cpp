// Tests of the dirtree binary, run as a user runs it: each test builds a tree
// in a fresh temporary directory and runs the program on it through run()
// (harness.hpp), which can also set the child up in ways no tree can provoke.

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

#include "harness.hpp"
#include "names.hpp"
#include "unicode_table.hpp"

namespace {

using namespace dirtree_test;

// The cases of a parameterised test are structs whose `name` names them, in
// gtest's output and in the test's own name.
template <typename Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// --- the listing -------------------------------------------------------------

struct start_case {
  const char* name;
  std::string cwd;  // relative to the test's root
  std::vector<std::string> args;
  std::string out;  // "@" stands for the test's root directory
  std::string err;
  int status;
};

class StartPathTest : public DirtreeTest, public ::testing::WithParamInterface<start_case> {};

TEST_P(StartPathTest, HeaderAndListing) {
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
    Forms, StartPathTest,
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

TEST_F(DirtreeTest, IndentIsOneSpaceAtTopThenFourPerLevel) {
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

TEST_F(DirtreeTest, MixedTreeInStreamOrderDepthFirst) {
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

TEST_F(DirtreeTest, LinksAreListedNeverFollowed) {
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

TEST_F(DirtreeTest, NamesAreWrittenAsRawBytes) {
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
TEST_F(DirtreeTest, FilesBeyondThirtyTwoBitSizesAndTimesAreListed) {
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

TEST_F(DirtreeTest, LargeDirectoryWithScatteredSubtrees) {
  make_large_tree(root / "big");
  result r = run({.args = {root / "big"}});
  std::string expected = reference_listing(root / "big");
  ASSERT_GT(expected.size(), 256u * 1024);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DirtreeTest, DeepChainNeedsNoStackPerLevel) {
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

// --- failures ------------------------------------------------------------------

TEST_F(DirtreeTest, DescriptorLimitEndsTheRunAtOpen) {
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
TEST_F(DirtreeTest, DepthIsBoundByTheHardDescriptorLimit) {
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
TEST_F(DirtreeTest, DescriptorsAreReleasedWhenADirectoryIsDone) {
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

// Running out of memory ends the run like any other failure: the operation
// that needed the memory, its text, status 1, and every line listed before;
// never a signal, another text, or a shorter listing with status 0.
//
// glibc's tunables make every allocation ask the kernel for address space
// when it is made (no padding of the heap; anything of a page or more mapped
// on its own), so that a limit a little above what a run has used so far
// fails its next allocation.  The limits go up in small steps, from the
// least under which the program reaches main to one under which it
// completes, and so meet each place that allocates: the output buffer, the
// record store when it is first made and when it grows, and the array of
// open levels as it grows; on a terminal also the flush policy's state of
// each level, and the read ahead, which is skipped where it cannot be had.
TEST_F(DirtreeTest, RunningOutOfMemoryAnywhereIsAFailureNotACrash) {
  SKIP_WITHOUT_FAULTS();
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  // Thirty wide levels, whose records not yet listed outgrow the first
  // record store, then a chain deep enough for the array of levels to grow
  // several times beyond a page.  Each wide level holds many files with long
  // names and one subdirectory, all named anew at each level, so that
  // wherever the file system's order puts the subdirectory, by creation or
  // by a hash of its name, it is not the last at every level.
  constexpr int wide = 30, deep = 600, files = 150;
  std::string bottom = root / "top";
  make_dir(bottom);
  for (int level = 0; level < wide; ++level) {
    const std::string prefix = bottom + "/" + std::to_string(level) + "-";
    for (int i = 0; i < files; ++i) {
      if (i == files / 2) make_dir(prefix + "sub");
      make_file(prefix + std::to_string(i) + std::string(200, 'n'));
    }
    bottom = prefix + "sub";
  }
  make_chain(bottom, deep);
  const std::string full = reference_listing(root / "top");
  const std::vector<std::string> tunables = {
      "GLIBC_TUNABLES=glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"};
  stdout_kind out = stdout_kind::captured;
  auto run_under = [&](rlim_t limit, fault inject) {
    result r = run({.args = {root / "top"},
                    .max_files = rlimit{4096, 4096},
                    .address_space = limit,
                    .out = out,
                    .inject = inject,
                    .env = tunables});
    EXPECT_EQ(r.setup_error, "");
    return r;
  };

  for (stdout_kind kind : {stdout_kind::captured, stdout_kind::terminal}) {
    SCOPED_TRACE(kind == stdout_kind::terminal ? "terminal" : "file");
    out = kind;
    constexpr rlim_t page = 4096, step = 2 * page;
    rlim_t low = 0, high = rlim_t{256} << 20;
    ASSERT_EQ(run_under(high, fault::killed_in_main).signal, SIGSYS);
    while (high - low > page) {
      rlim_t middle = (low + high) / 2 / page * page;
      (run_under(middle, fault::killed_in_main).signal == SIGSYS ? high : low) = middle;
    }

    int buffer = 0, first_store = 0, grown_store = 0, levels = 0;
    for (rlim_t limit = high;; limit += step) {
      ASSERT_LT(limit, high + (rlim_t{64} << 20)) << "no limit lets the walk complete";
      SCOPED_TRACE("limit " + std::to_string((limit - high) / 1024) + " KiB above main's");
      result r = run_under(limit, fault::none);
      ASSERT_EQ(r.signal, 0);
      ASSERT_TRUE(full.starts_with(r.out)) << "the lines before the failure, whole";
      if (r.status == 0) {
        ASSERT_EQ(r.err, "");
        ASSERT_TRUE(r.out == full) << "a listing of " << r.out.size() << " bytes with status 0";
        break;
      }
      ASSERT_EQ(r.status, 1);
      if (r.err == "write: Cannot allocate memory\n") {
        ++buffer;
      } else if (r.err == "readdir: Cannot allocate memory\n") {
        ++(r.out == header(root / "top") ? first_store : grown_store);
      } else if (r.err == "opendir: Cannot allocate memory\n") {
        // The last line is the level that could not be added; its depth tells
        // whether that was in the chain.
        const size_t last = r.out.rfind('\n', r.out.size() - 2) + 1;
        levels += (r.out.find_first_not_of(' ', last) - last) / 4 > wide;
      } else {
        FAIL() << "status 1 with " << r.err;
      }
    }
    if (kind == stdout_kind::terminal) {
      EXPECT_GT(levels, 0) << "no limit made the state of the levels fail to grow in the chain";
      continue;
    }
    EXPECT_GT(buffer, 0) << "no limit made the output buffer fail";
    EXPECT_GT(first_store, 0) << "no limit made the first record store fail";
    EXPECT_GT(grown_store, 0) << "no limit made the record store fail to grow";
    EXPECT_GT(levels, 0) << "no limit made the array of levels fail to grow in the chain";
  }
}

// A read ahead for which the record store cannot grow is skipped, not
// failed: the directory is read where its records run out, a read at a
// time, and the listing is whole.  On a terminal a read ahead wants more
// room than the first store, so as the address-space limit rises past what
// the first store needs, a run lists the directory in three reads of 32 KiB
// where it takes two with room; below that limit a run fails for want of
// memory with every line before, as any run may.
TEST_F(DirtreeTest, ReadAheadWithoutMemoryIsSkippedNotFailed) {
  SKIP_WITHOUT_FAULTS();
  SKIP_WITHOUT_WATCH();
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  const std::string top = root / "top";
  make_dir(top);
  // Records of more than one read of 32 KiB, of less than the first store.
  for (int i = 0; i < 300; ++i) make_file(top + "/" + std::to_string(i) + std::string(150, 'n'));
  const std::string full = reference_listing(top);
  const std::vector<std::string> tunables = {
      "GLIBC_TUNABLES=glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"};
  size_t reads = 0;
  auto run_under = [&](rlim_t limit, fault inject) {
    reads = 0;
    return run({.args = {top},
                .address_space = limit,
                .out = stdout_kind::terminal,
                .inject = inject,
                .env = tunables,
                .watch =
                    [&](const held_call& call, screen&) {
                      reads += call.what == held_call::kind::read_dir;
                      return 0;
                    },
                .watched = {held_call::kind::read_dir}});
  };
  constexpr rlim_t page = 4096, step = 2 * page;
  rlim_t low = 0, high = rlim_t{256} << 20;
  ASSERT_EQ(run_under(high, fault::killed_in_main).signal, SIGSYS);
  while (high - low > page) {
    rlim_t middle = (low + high) / 2 / page * page;
    (run_under(middle, fault::killed_in_main).signal == SIGSYS ? high : low) = middle;
  }
  ASSERT_EQ(run_under(high + (rlim_t{16} << 20), fault::none).out, full);
  EXPECT_EQ(reads, 2u) << "with room, one read ahead and the one that finds the end";

  bool skipped = false;
  for (rlim_t limit = high; !skipped; limit += step) {
    ASSERT_LT(limit, high + (rlim_t{16} << 20)) << "no run skipped a read ahead";
    SCOPED_TRACE("limit " + std::to_string((limit - high) / 1024) + " KiB above main's");
    result r = run_under(limit, fault::none);
    ASSERT_EQ(r.signal, 0);
    ASSERT_TRUE(full.starts_with(r.out)) << "the lines before the failure, whole";
    if (r.status != 0) {
      ASSERT_EQ(r.status, 1);
      ASSERT_TRUE(r.err.ends_with(": Cannot allocate memory\n")) << r.err;
      continue;
    }
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.out, full);
    skipped = reads == 3;
    if (!skipped) {
      ASSERT_EQ(reads, 2u);
    }
  }
}

// At every level of a tree, a read ahead for which the record store cannot
// grow is skipped, and the walk goes on: six nested directories of 2500
// files, listed on a terminal, whose buffer goes out every 64 KiB and
// leaves a level to read ahead, the record store growing to 1 MiB failing
// every time, all else working.
TEST_F(DirtreeTest, ReadAheadDeepInATreeWithoutMemoryIsSkippedNotFailed) {
  SKIP_WITHOUT_FAULTS();
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer maps its own memory, some of it of the size that fails";
  std::string dir = root / "top";
  make_dir(dir);
  for (int level = 0; level < 6; ++level) {
    for (int i = 0; i < 2500; ++i) make_file(dir + "/f" + std::to_string(i));
    dir += "/sub";
    make_dir(dir);
  }
  const std::string full = reference_listing(root / "top");
  result r =
      run({.args = {root / "top"},
           .out = stdout_kind::terminal,
           .inject = fault::mebibyte_maps_fail,
           .env = {"GLIBC_TUNABLES=glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == full) << "a listing of " << r.out.size() << " bytes, not " << full.size();
}

// A read that follows a slow one writes the terminal first, and that
// write's failure ends the run: sub's first read, held past a millisecond,
// is followed by the read of what comes after, before which the lines so
// far, sub's own among them, are written, and that write fails.
TEST_F(DirtreeTest, WriteFailingBeforeTheReadAfterASlowReadEndsTheRun) {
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

class TwoFailuresTest : public DirtreeTest,
                        public ::testing::WithParamInterface<two_failures_case> {};

// The first failure ends the run and is the one reported, whatever fails
// after it; with standard output and error one file, the listed lines stand
// before the message.
TEST_P(TwoFailuresTest, TheFirstIsReported) {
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
    Runs, TwoFailuresTest,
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

struct buffer_edge_case {
  const char* name;
  int past;  // where the line that meets the buffer's end ends, against the end
};

class BufferEdgeTest : public DirtreeTest,
                       public ::testing::WithParamInterface<buffer_edge_case> {};

// Lines meet the end of the 64 KiB output buffer exactly, a byte short of it
// and a byte past it, with more lines after.  Every entry's line is 256 bytes
// (one space, a name of 254, a newline), so whatever the order, the header's
// length decides where they meet it; the start path is lengthened with
// slashes to set it.
TEST_P(BufferEdgeTest, LinesAtTheEndOfTheOutputBuffer) {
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

INSTANTIATE_TEST_SUITE_P(Lines, BufferEdgeTest,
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
TEST_F(DirtreeTest, EscapesAtTheEndOfTheOutputBufferOnATerminal) {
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
TEST_F(DirtreeTest, LineLongerThanTheOutputBuffer) {
  const std::string start = std::string(70000, '/') + root.path();
  result r = run({.args = {start}});
  EXPECT_TRUE(r.out == header(start)) << "a header of " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, "opendir: File name too long\n");
  EXPECT_EQ(r.status, 1);
}

struct denial_case {
  const char* name;
  std::string dir;  // the directory whose permissions are taken away
  mode_t mode;
  std::string last;  // the last line before the failure, "" for the header
  std::string err;
};

class PermissionTest : public DirtreeTest, public ::testing::WithParamInterface<denial_case> {};

TEST_P(PermissionTest, DenialEndsTheRun) {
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

INSTANTIATE_TEST_SUITE_P(Unprivileged, PermissionTest,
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

class FaultTest : public DirtreeTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FaultTest, FailureBelowTheTopEndsTheRun) {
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

INSTANTIATE_TEST_SUITE_P(Injected, FaultTest,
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
TEST_F(DirtreeTest, ReadFailingAfterEntriesEndsTheRunOnceTheyAreListed) {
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

class OutputTest : public DirtreeTest, public ::testing::WithParamInterface<output_case> {};

// Whatever standard output does, the listing arrives whole with status 0, or
// the run says why not: a failure is never a success, and what was delivered
// is the start of the listing, whole.
TEST_P(OutputTest, EveryByteDeliveredOrTheFailureReported) {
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

INSTANTIATE_TEST_SUITE_P(Stdout, OutputTest,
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

struct terminal_case {
  const char* name;
  std::string entry;  // a file's name, or a directory's with a trailing "/"
  std::string shown;  // its line on a terminal, without indent and newline
};

class TerminalTest : public DirtreeTest, public ::testing::WithParamInterface<terminal_case> {};

// On a terminal every unit of a name that is not shown as it is (a control,
// a byte that is not part of valid UTF-8, a character that shows nothing)
// is named by an escape, as bash's $'...' writes it, and a backslash is
// doubled, so that every entry is one line, nothing in a name reaches the
// terminal as a control, and no escape can be faked; to a pipe or a file
// the same name goes out as its raw bytes.
TEST_P(TerminalTest, NameIsShownSafelyOnATerminalAndRawElsewhere) {
  const terminal_case& c = GetParam();
  const bool directory = c.entry.ends_with("/");
  const std::string name = directory ? c.entry.substr(0, c.entry.size() - 1) : c.entry;
  make_dir(root / "top");
  (directory ? make_dir : make_file)(root / "top/" + name);

  result shown = run({.args = {root / "top"}, .out = stdout_kind::terminal});
  ASSERT_EQ(shown.setup_error, "");
  EXPECT_EQ(shown.out, header(root / "top") + " " + c.shown + "\n");
  EXPECT_EQ(shown.status, 0);

  result raw = run({.args = {root / "top"}});
  EXPECT_EQ(raw.out, header(root / "top") + " " + c.entry + "\n");
  EXPECT_EQ(raw.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TerminalTest,
    ::testing::Values(
        terminal_case{"plain", "notes.txt", "notes.txt"},
        terminal_case{"printable_utf8", "caf\u00e9 \u4e2d \U0001f600 \u00a0\u202f!",
                      "caf\u00e9 \u4e2d \U0001f600 \\u00A0\\u202F!"},
        // Erases the line above and its own: two entries would vanish.
        terminal_case{"erasing_lines", "evil\r\x1b[2K\x1b[1A\x1b[2K",
                      "evil\\r\\x1B[2K\\x1B[1A\\x1B[2K"},
        terminal_case{"forged_directory_line", "x\n    secret/", "x\\n    secret/"},
        terminal_case{"named_controls", "a\tb\x07\b\v\f", "a\\tb\\a\\b\\v\\f"},
        terminal_case{"window_title", "\x1b]0;owned\x07", "\\x1B]0;owned\\a"},
        terminal_case{"clipboard", "\x1b]52;c;cm0gLXJmIH4K\x07", "\\x1B]52;c;cm0gLXJmIH4K\\a"},
        terminal_case{"terminal_answers", "\x1b[6n", "\\x1B[6n"},
        terminal_case{"hidden_text_in_a_directory", "a\x1b[8mb/", "a\\x1B[8mb/"},
        terminal_case{"delete", "a\x7f", "a\\x7F"},
        terminal_case{"c1_control_as_utf8",
                      "a\xc2\x9b"
                      "2J\xc2\x85",
                      "a\\u009B2J\\u0085"},
        terminal_case{"c1_control_as_raw_byte",
                      "a\x9b"
                      "2J",
                      "a\\x9B2J"},
        terminal_case{"stray_continuation", "\x80\xbf", "\\x80\\xBF"},
        terminal_case{"truncated_sequence",
                      "a\xe4\xb8"
                      "b\xe4",
                      "a\\xE4\\xB8b\\xE4"},
        // "/", U+00A9 and U+20AC, each in more bytes than it takes.
        terminal_case{"overlong_forms", "\xc0\xaf\xe0\x82\xa9\xf0\x82\x82\xac",
                      "\\xC0\\xAF\\xE0\\x82\\xA9\\xF0\\x82\\x82\\xAC"},
        terminal_case{"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        terminal_case{"beyond_unicode", "\xf4\x90\x80\x80\xf8\x88\x80\x80\x80",
                      "\\xF4\\x90\\x80\\x80\\xF8\\x88\\x80\\x80\\x80"},
        terminal_case{"right_to_left_override", "photo\u202egpj.exe", "photo\\u202Egpj.exe"},
        terminal_case{"other_bidirectional_controls", "\u061c\u200e\u200f\u202a\u202d\u2066\u2069",
                      "\\u061C\\u200E\\u200F\\u202A\\u202D\\u2066\\u2069"},
        // A backslash is doubled, so that no name can pass for an escape.
        terminal_case{"backslash", "a\\b", "a\\\\b"},
        terminal_case{"faked_escape", "\\x0A\\u200B", "\\\\x0A\\\\u200B"},
        terminal_case{"backslash_before_an_escape", "\\\x01", "\\\\\\x01"}),
    case_name);

// Characters that show as nothing, so that a name would look like another.
INSTANTIATE_TEST_SUITE_P(
    Hidden, TerminalTest,
    ::testing::Values(
        terminal_case{"unit_separator",
                      "a\x1f"
                      "b",
                      "a\\x1Fb"},
        terminal_case{"overlong_slash",
                      "a\xc0\xaf"
                      "b",
                      "a\\xC0\\xAFb"},
        terminal_case{"lead_byte_f5",
                      "a\xf5\x80\x80\x80"
                      "b",
                      "a\\xF5\\x80\\x80\\x80b"},
        terminal_case{"zero_width_space", "zw\u200b", "zw\\u200B"},
        terminal_case{"word_joiner", "zw\u2060", "zw\\u2060"},
        terminal_case{"byte_order_mark", "zw\ufeff", "zw\\uFEFF"},
        terminal_case{"soft_hyphen", "zw\u00ad", "zw\\u00AD"},
        terminal_case{"tag_characters", "zw\U000e0041\U000e007f", "zw\\U000E0041\\U000E007F"},
        // tmux drops U+2028: "ls" + U+2028 + "sep" would show as "lssep".
        terminal_case{"line_and_paragraph_separators", "ls\u2028sep\u2029", "ls\\u2028sep\\u2029"},
        terminal_case{"noncharacters",
                      "a\ufffe\uffff"
                      "b\U0010ffff",
                      "a\\uFFFE\\uFFFFb\\U0010FFFF"},
        terminal_case{"unassigned", "\u0378x", "\\u0378x"},
        // Letters and marks by category, but default ignorable.
        terminal_case{"hangul_filler",
                      "a\u3164"
                      "b",
                      "a\\u3164b"},
        terminal_case{"grapheme_joiner",
                      "a\u034f"
                      "b",
                      "a\\u034Fb"},
        terminal_case{"khmer_inherent_vowel",
                      "a\u17b4"
                      "b",
                      "a\\u17B4b"}),
    case_name);

// Spaces and private use characters at the start of a name would make it
// look deeper in the tree, at its end they would go unseen: there they are
// escaped, with the marks on them.  Other spaces look like U+0020 but are
// not, and some characters are drawn blank: they are escaped anywhere.
INSTANTIATE_TEST_SUITE_P(
    Spaces, TerminalTest,
    ::testing::Values(
        terminal_case{"ascii_spaces_before", "    id_rsa", "\\x20\\x20\\x20\\x20id_rsa"},
        terminal_case{"ideographic_space_before", "\u3000id_rsa", "\\u3000id_rsa"},
        terminal_case{"mixed_run_before", "\u3000 x", "\\u3000\\x20x"},
        terminal_case{"private_use_before", "\ue000\U00100000x", "\\uE000\\U00100000x"},
        terminal_case{"spaces_alone", "   ", "\\x20\\x20\\x20"},
        terminal_case{"space_after", "foo ", "foo\\x20"},
        terminal_case{"private_use_after_a_directory", "foo\U000f0000/", "foo\\U000F0000/"},
        terminal_case{"inside", "a  b\u3000c\ue000d", "a  b\u3000c\ue000d"},
        // Would look like "d/".
        terminal_case{"space_and_mark_at_the_end", "d \u0338", "d\\x20\\u0338"},
        terminal_case{"space_and_mark_at_the_start", " \u0301x", "\\x20\\u0301x"},
        terminal_case{"marks_on_a_run_at_the_end", "a\ue000\u0301 \u0302",
                      "a\\uE000\\u0301\\x20\\u0302"},
        terminal_case{"space_and_mark_inside", "a \u0338b", "a \u0338b"},
        terminal_case{"no_break_space", "my\u00a0file", "my\\u00A0file"},
        terminal_case{"no_break_space_before", "\u00a0id_rsa", "\\u00A0id_rsa"},
        terminal_case{"en_space", "my\u2002file", "my\\u2002file"},
        terminal_case{"braille_blank", "my\u2800file", "my\\u2800file"},
        terminal_case{"object_replacement_before", "\ufffc\ufffc\ufffcx", "\\uFFFC\\uFFFC\\uFFFCx"},
        terminal_case{"blank_notehead_before", "\U0001d159x", "\\U0001D159x"},
        terminal_case{"blank_khitan_mark", "x\U00016fe4", "x\\U00016FE4"},
        terminal_case{"blank_modifier_capital_ou", "a\u1d3db", "a\\u1D3Db"}),
    case_name);

// Marks draw over the character before them: first in a name they would draw
// over the indent, after an escape on its last digit.  Characters newer than
// the table's cut-off are escaped.  The signs that stand before Arabic and
// Syriac numbers and abbreviations span the characters after them, which no
// terminal draws: they are escaped as other format characters are.
INSTANTIATE_TEST_SUITE_P(
    Marks, TerminalTest,
    ::testing::Values(
        terminal_case{"mark_first", "\u0301x", "\\u0301x"},
        terminal_case{"enclosing_mark_first", "\u20ddx", "\\u20DDx"},
        terminal_case{"mark_after_a_control", "\x01\u0301", "\\x01\\u0301"},
        terminal_case{"mark_after_an_escaped_newline", "a\n\u0301", "a\\n\\u0301"},
        terminal_case{"marks_after_an_invalid_byte", "a\xff\u0301\u0302", "a\\xFF\\u0301\\u0302"},
        terminal_case{"mark_after_a_space_inside", "a \u0301b", "a \u0301b"},
        terminal_case{"unicode_15_mark", "read\U00010efd", "read\\U00010EFD"},
        terminal_case{"unicode_15_mark_cyrillic", "read\U0001e08f", "read\\U0001E08F"},
        terminal_case{"unicode_15_emoji", "\U0001fae8x", "\\U0001FAE8x"},
        terminal_case{"syriac_abbreviation", "\u070f\u0710\u0712", "\\u070F\u0710\u0712"},
        terminal_case{"arabic_number_signs", "\u0600\u0661\u0662 \u06dd\u0663",
                      "\\u0600\u0661\u0662 \\u06DD\u0663"},
        terminal_case{"prepended_concatenation_marks",
                      "\u0601\u0602\u0603\u0604\u0605\u0890\u0891\u08e2\U000110bd\U000110cd",
                      "\\u0601\\u0602\\u0603\\u0604\\u0605\\u0890\\u0891\\u08E2\\U000110BD"
                      "\\U000110CD"}),
    case_name);

// Joiners, selectors and tags shape the characters around them only where
// the rule finds them in place; elsewhere they only hide.
INSTANTIATE_TEST_SUITE_P(
    Context, TerminalTest,
    ::testing::Values(
        terminal_case{"joiner_at_start", "\u200dab", "\\u200Dab"},
        terminal_case{"joiner_at_end", "ab\u200d", "ab\\u200D"},
        terminal_case{"non_joiner_at_end", "ab\u200c", "ab\\u200C"},
        terminal_case{"joiner_between_latin",
                      "re\u200d"
                      "ad",
                      "re\\u200Dad"},
        terminal_case{"non_joiner_between_latin",
                      "re\u200c"
                      "ad",
                      "re\\u200Cad"},
        terminal_case{"joiner_after_space",
                      "a \u200d"
                      "b",
                      "a \\u200Db"},
        terminal_case{"joiner_before_space", "a\u200d b", "a\\u200D b"},
        terminal_case{"two_joiners", "\U0001f468\u200d\u200d\U0001f469",
                      "\U0001f468\\u200D\\u200D\U0001f469"},
        terminal_case{"joiner_after_a_letter_before_a_pictograph", "a\u200d\U0001f525",
                      "a\\u200D\U0001f525"},
        terminal_case{"joiner_after_a_pictograph_before_a_letter",
                      "\U0001f525\u200d"
                      "a",
                      "\U0001f525\\u200Da"},
        // Only the sequences Unicode lists draw as one picture.
        terminal_case{"joiner_between_pictographs_of_no_listed_sequence",
                      "\u00a9\u200d\u00a9\U0001f600\u200d\U0001f600",
                      "\u00a9\\u200D\u00a9\U0001f600\\u200D\U0001f600"},
        terminal_case{"joiner_after_a_pictograph_and_a_mark", "\u2764\u0301\u200d\u2764",
                      "\u2764\u0301\\u200D\u2764"},
        terminal_case{"joiner_after_a_listed_sequence",
                      "\U0001f468\u200d\U0001f469\u200d\U0001f467\u200d"
                      "x",
                      "\U0001f468\u200d\U0001f469\u200d\U0001f467\\u200Dx"},
        terminal_case{"joiner_after_a_virama_not_shown", "\u094d\u200d", "\\u094D\\u200D"},
        terminal_case{"joiner_after_ascii_after_a_virama",
                      "\u0915\u094d"
                      "a\u200d",
                      "\u0915\u094d"
                      "a\\u200D"},
        terminal_case{"non_joiner_before_a_latin_letter",
                      "\u0628\u200c"
                      "a",
                      "\u0628\\u200Ca"},
        terminal_case{"non_joiner_after_ascii_after_a_joining_letter",
                      "\u0628"
                      "a\u200c\u0628",
                      "\u0628"
                      "a\\u200C\u0628"},
        terminal_case{"non_joiner_after_a_right_joining_letter", "\u0627\u200c\u0628",
                      "\u0627\\u200C\u0628"},
        terminal_case{"non_joiner_with_a_hidden_character_between", "\u0628\u00ad\u200c\u0628",
                      "\u0628\\u00AD\\u200C\u0628"},
        terminal_case{"non_joiner_between_a_dual_and_a_right_joining_letter", "\u0628\u200c\u0627",
                      "\u0628\u200c\u0627"},
        terminal_case{"non_joiner_after_a_mark_on_a_space_after_an_escape",
                      "\u0628\u00ad \u0301\u200c\u0628", "\u0628\\u00AD \u0301\\u200C\u0628"},
        terminal_case{"selector_is_no_base_of_the_mark_after_it", "\u1000\ufe00\u102c",
                      "\u1000\ufe00\u102c"},
        terminal_case{"selector_at_start",
                      "\ufe0f"
                      "a",
                      "\\uFE0Fa"},
        terminal_case{"selector_after_space",
                      "a \ufe0f"
                      "b",
                      "a \\uFE0Fb"},
        terminal_case{"selector_after_joiner",
                      "a\u200d\ufe0f"
                      "b",
                      "a\\u200D\\uFE0Fb"},
        terminal_case{"selector_of_no_listed_pair", "read\ufe00", "read\\uFE00"},
        terminal_case{"emoji_selector_after_a_letter", "x\ufe0f", "x\\uFE0F"},
        // U+00A9 is the base of a listed pair; the byte A9 is no character.
        terminal_case{"selector_after_an_invalid_byte_of_a_listed_base", "\xa9\ufe0f",
                      "\\xA9\\uFE0F"},
        terminal_case{"second_selector", "\u2764\ufe0f\ufe0f", "\u2764\ufe0f\\uFE0F"},
        terminal_case{"ideographic_selector_at_start", "\U000e0100x", "\\U000E0100x"},
        terminal_case{"ideographic_selector_after_a_letter", "x\U000e0100", "x\\U000E0100"},
        terminal_case{"ideographic_selector_after_an_ideograph", "\u845b\U000e0100",
                      "\u845b\\U000E0100"},
        terminal_case{"last_ideographic_selector_after_an_ideograph", "\u4e00\U000e01ef",
                      "\u4e00\\U000E01EF"},
        terminal_case{"second_ideographic_selector", "\u845b\U000e0100\U000e0101",
                      "\u845b\\U000E0100\\U000E0101"},
        terminal_case{"tags_after_a_letter", "a\U000e0067\U000e007f", "a\\U000E0067\\U000E007F"},
        terminal_case{"tags_of_no_listed_flag",
                      "\U0001f3f4\U000e0067\U000e0062\U000e0078\U000e0078\U000e0078\U000e007f",
                      "\U0001f3f4\\U000E0067\\U000E0062\\U000E0078\\U000E0078\\U000E0078"
                      "\\U000E007F"},
        terminal_case{"flag_without_its_end",
                      "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067",
                      "\U0001f3f4\\U000E0067\\U000E0062\\U000E0065\\U000E006E\\U000E0067"},
        terminal_case{"tags_after_a_flag",
                      "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"
                      "\U000e0061",
                      "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"
                      "\\U000E0061"}),
    case_name);

// A mark of a script shows only on a letter that shares it: a stacker, a
// virama or a vowel sign on a letter of another script, a space, a digit or
// an emoji is drawn as nothing or as a stray dot, and what would be shown
// only because of it, a joiner after it, is escaped with it.  A mark of no
// script (Inherited) shows on anything shown.
INSTANTIATE_TEST_SUITE_P(
    Scripts, TerminalTest,
    ::testing::Values(
        terminal_case{"stacker_after_its_own_letter", "\u1000\u1039\u1000", "\u1000\u1039\u1000"},
        terminal_case{"vowel_sign_after_a_danda_of_its_script", "\u0964\u093f", "\u0964\u093f"},
        terminal_case{"arabic_mark_after_latin", "a\u064e", "a\\u064E"},
        terminal_case{
            "stackers_and_viramas_after_latin",
            "a\u1039b a\u17d2b a\u1a60b a\u1babb a\uaaf6b a\U00010a3fb a\U00011133b "
            "a\U00011a47b a\U00011a99b a\U00011d45b a\U00011d97b a\u2d7fb",
            "a\\u1039b a\\u17D2b a\\u1A60b a\\u1BABb a\\uAAF6b a\\U00010A3Fb a\\U00011133b "
            "a\\U00011A47b a\\U00011A99b a\\U00011D45b a\\U00011D97b a\\u2D7Fb"},
        terminal_case{"virama_and_joiner_after_latin", "a\u094d\u200db", "a\\u094D\\u200Db"},
        terminal_case{"virama_and_non_joiner_after_latin", "a\u094d\u200cb", "a\\u094D\\u200Cb"},
        terminal_case{"vowel_sign_on_a_space", "a \u093fb", "a \\u093Fb"},
        terminal_case{"vowel_sign_on_a_space_and_a_mark", "\u0915 \u0301\u093f",
                      "\u0915 \u0301\\u093F"},
        terminal_case{"vowel_sign_on_a_space_at_the_end", "a \u093f", "a \\u093F"},
        terminal_case{"vowel_sign_on_a_digit", "1\u093f", "1\\u093F"},
        terminal_case{"vowel_sign_on_an_emoji", "\U0001f600\u093f", "\U0001f600\\u093F"},
        terminal_case{"vowel_sign_after_a_joiner_in_place", "\u0915\u094d\u200d\u093f",
                      "\u0915\u094d\u200d\u093f"},
        terminal_case{"vowel_sign_after_a_joiner_out_of_place", "a\u200d\u093f", "a\\u200D\\u093F"},
        terminal_case{"vowel_sign_after_an_inherited_mark", "\u0915\u0301\u093f",
                      "\u0915\u0301\u093f"},
        terminal_case{"vowel_sign_after_an_inherited_mark_on_latin", "a\u0301\u093f",
                      "a\u0301\\u093F"},
        terminal_case{"mark_of_several_scripts_on_one_of_them", "a\u0951 \u0915\u0951",
                      "a\u0951 \u0915\u0951"},
        terminal_case{"mark_on_a_common_letter_of_its_script", "\u0964\u0951", "\u0964\u0951"},
        terminal_case{"inherited_mark_on_anything_shown",
                      "\u0915\u0301 1\u0301 \U0001f600\u0301 \u4e00\u0301 \u0628\u0301",
                      "\u0915\u0301 1\u0301 \U0001f600\u0301 \u4e00\u0301 \u0628\u0301"},
        terminal_case{"mark_repeated", "x\u0301\u0301", "x\u0301\\u0301"},
        terminal_case{"vowel_sign_repeated", "\u0915\u0947\u0947", "\u0915\u0947\\u0947"},
        terminal_case{"mark_repeated_on_a_space", "a \u0301\u0301b", "a \u0301\\u0301b"},
        terminal_case{"mark_repeated_after_another", "x\u0301\u0300\u0301", "x\u0301\u0300\u0301"},
        terminal_case{"two_marks_of_one_class", "x\u0301\u0300", "x\u0301\u0300"},
        terminal_case{"spacing_mark_repeated", "\u0915\u093e\u093e", "\u0915\u093e\u093e"},
        // The non-joiner between two joining letters, with marks around it.
        terminal_case{"non_joiner_after_a_mark", "\u0628\u064e\u200c\u0628",
                      "\u0628\u064e\u200c\u0628"},
        terminal_case{"non_joiner_before_a_mark", "\u0628\u200c\u064e\u0628",
                      "\u0628\u200c\u064e\u0628"},
        terminal_case{"non_joiner_before_a_mark_of_another_script", "\u0628\u200c\u093f\u0628",
                      "\u0628\\u200C\\u093F\u0628"},
        terminal_case{"non_joiner_before_a_mark_repeated", "\u0628\u200c\u064e\u064e\u0628",
                      "\u0628\\u200C\\u064E\\u064E\u0628"},
        terminal_case{"non_joiner_before_a_letter_that_does_not_join", "\u0628\u200c\u0621",
                      "\u0628\\u200C\u0621"}),
    case_name);

// A Hangul vowel (jamo V) shows only right after a leading consonant (L), a
// final (T) only right after a vowel or a syllable of no final (LV): out of
// a syllable a terminal gives them no cell.  A syllable in jamo, as a file
// system that decomposes names stores it, shows as it is.
INSTANTIATE_TEST_SUITE_P(
    Jamo, TerminalTest,
    ::testing::Values(
        terminal_case{"syllables_in_jamo", "\u1100\u1161 \u1100\u1161\u11a8 \ua960\ud7b0\ud7cb",
                      "\u1100\u1161 \u1100\u1161\u11a8 \ua960\ud7b0\ud7cb"},
        terminal_case{"final_after_a_syllable_of_no_final", "\uac00\u11a8", "\uac00\u11a8"},
        terminal_case{"vowel_first", "\u1161x", "\\u1161x"},
        terminal_case{"final_first", "\u11a8x", "\\u11A8x"},
        terminal_case{"vowel_after_latin", "a\u1161", "a\\u1161"},
        terminal_case{"vowel_after_a_syllable", "\uac00\u1161", "\uac00\\u1161"},
        terminal_case{"vowel_repeated", "\u1100\u1161\u1161", "\u1100\u1161\\u1161"},
        terminal_case{"final_repeated", "\u1100\u1161\u11a8\u11a8", "\u1100\u1161\u11a8\\u11A8"},
        terminal_case{"final_after_a_syllable_with_one", "\uac01\u11a8", "\uac01\\u11A8"},
        terminal_case{"final_after_a_consonant", "\u1100\u11a8", "\u1100\\u11A8"},
        terminal_case{"vowel_after_an_escaped_filler", "\u115f\u1161", "\\u115F\\u1161"},
        terminal_case{"final_after_an_escaped_vowel", "a\u1161\u11a8", "a\\u1161\\u11A8"},
        terminal_case{"tone_mark_after_a_syllable_in_jamo", "\u1100\u1161\u302e",
                      "\u1100\u1161\u302e"}),
    case_name);

// Listed emoji ZWJ sequences of every qualification show whole, and a text
// selector at the end of one pairs with its last character; the noncharacter
// at the top of the code space is escaped.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TerminalTest,
    ::testing::Values(terminal_case{"fully_qualified", "x\u26f9\ufe0f\u200d\u2640\ufe0fx",
                                    "x\u26f9\ufe0f\u200d\u2640\ufe0fx"},
                      terminal_case{"minimally_qualified", "x\u26f9\ufe0f\u200d\u2640x",
                                    "x\u26f9\ufe0f\u200d\u2640x"},
                      terminal_case{"unqualified",
                                    "x\u26f9\u200d\u2640 \U0001f3f3\u200d\U0001f308x",
                                    "x\u26f9\u200d\u2640 \U0001f3f3\u200d\U0001f308x"},
                      terminal_case{"text_selector_at_the_end", "x\U0001f3c3\u200d\u2640\ufe0ex",
                                    "x\U0001f3c3\u200d\u2640\ufe0ex"},
                      terminal_case{"noncharacter_at_the_top", "x\U0010fffe", "x\\U0010FFFE"},
                      terminal_case{"emoji_after_a_listed_sequence", "\u26f9\u200d\u2640\U0001f600",
                                    "\u26f9\u200d\u2640\U0001f600"}),
    case_name);

// An emoji modifier (a skin tone) shows only right after a shown modifier
// base, which it colours, or inside a listed sequence; anywhere else some
// terminals give it no cell and draw it into the cell before, the indent
// included, so that two names would look alike.
INSTANTIATE_TEST_SUITE_P(
    Modifiers, TerminalTest,
    ::testing::Values(
        terminal_case{"first_in_a_name", "\U0001f3fbab", "\\U0001F3FBab"},
        terminal_case{"after_a_letter", "a\U0001f3fbb", "a\\U0001F3FBb"},
        terminal_case{"after_a_digit", "1\U0001f3fb", "1\\U0001F3FB"},
        terminal_case{"after_an_ideograph", "\u4e2d\U0001f3ff", "\u4e2d\\U0001F3FF"},
        terminal_case{"after_an_escape", "\u200b\U0001f3fb", "\\u200B\\U0001F3FB"},
        terminal_case{"after_another_modifier", "\U0001f44d\U0001f3fb\U0001f3fc",
                      "\U0001f44d\U0001f3fb\\U0001F3FC"},
        terminal_case{"after_a_selector", "\u261d\ufe0f\U0001f3fb", "\u261d\ufe0f\\U0001F3FB"},
        terminal_case{"after_an_emoji_that_is_no_base", "\U0001f600\U0001f3fd",
                      "\U0001f600\\U0001F3FD"},
        terminal_case{"after_a_base", "\U0001f44d\U0001f3fd \u270b\U0001f3ff",
                      "\U0001f44d\U0001f3fd \u270b\U0001f3ff"},
        terminal_case{"inside_a_listed_sequence", "x\U0001f469\U0001f3fd\u200d\U0001f4bbx",
                      "x\U0001f469\U0001f3fd\u200d\U0001f4bbx"}),
    case_name);

// Ordinary names in any script, with the joiners, selectors, marks and spaces
// that they are written with, look on a terminal as they are.  Among them,
// characters whose UTF-8 meets every bound of the decoder: each lead byte's
// range (E0, ED, EE, F0, F4) and second bytes at their ends.
TEST_F(DirtreeTest, OrdinaryNamesAreShownAsTheyAre) {
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name :
       {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",  // Persian, with a non-joiner
        "\u0dc1\u0dca\u200d\u0dbb\u0dd3",                    // Sinhala, a joiner after the virama
        "\u0915\u094d\u200d\u0937",                          // Devanagari, half forms
        "\u0915\u094d\u200c\u0937",                          // and no conjunct
        "\u0d05\u0d35\u0d28\u0d4d\u200d",                    // Malayalam, a chillu at the end
        "\u1820\u180b",                                      // a Mongolian variant
        "\u349e\ufe00",                                      // a standardized variant
        "\U0001f468\u200d\U0001f469\u200d\U0001f467",        // a family, by joiners
        "\U0001f469\U0001f3fd\u200d\U0001f4bb",              // a skin tone, then a joiner
        "\u2764\ufe0f\u200d\U0001f525",                      // heart on fire
        "\U0001f44d\U0001f3fd",                              // a skin tone
        "1\ufe0f\u20e3",
        "#\ufe0f\u20e3",                                                           // keycaps
        "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f",  // England
        "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd",                              // Hebrew
        "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22",                              // Thai
        "\u1797\u17b6\u179f\u17b6\u1781\u17d2\u1798\u17c2\u179a",                  // Khmer
        "Ti\u1ebfng Vi\u1ec7t",
        "Tie\u0302\u0301ng",  // Vietnamese, both ways
        "caf\u00e9",
        "cafe\u0301",                            // precomposed, decomposed
        "\u4e2d\u6587\u3000\u65e5\u672c",        // CJK, an ideographic space inside
        "\ud55c\uae00",                          // Hangul
        "\u1112\u1161\u11ab\u1100\u1173\u11af",  // the same in jamo, as a file system may store it
        "\u1000\u1039\u1000\u1019\u103a",        // Myanmar, a stacked consonant
        "\u0939\u093f\u0928\u094d\u0926\u0940",  // Devanagari, vowel signs and a virama
        "\u0dc1\u0dca\u200d\u0dbb\u0dd3\u0dbd\u0d82\u0d9a\u0dcf",            // Sinhala
        "\U00011107\U00011127\U00011133\U00011120",                          // Chakma, a virama
        "\u09ac\u09be\u0982\u09b2\u09be",                                    // Bengali
        "a\u00bf\u00ff\ufffd\u1100\u1161\ud7fb\ue000\U00010000\U00100000b",  // the decoder's bounds
        "a?b",
        "with space",
        "notes.txt"})
    make_file(top + "/" + name);

  result shown = run({.args = {top}, .out = stdout_kind::terminal});
  result raw = run({.args = {top}});
  EXPECT_EQ(raw.out, reference_listing(top));
  EXPECT_EQ(shown.out, raw.out);
  EXPECT_EQ(shown.status, 0);
}

// Random names of every kind of unit, as files: each line that the
// terminal shows, read as bash reads $'...', is one of the names, and each
// name is one line.
TEST_F(DirtreeTest, RandomNamesOnATerminalReadBackToTheirBytes) {
  const std::string top = root / "top";
  make_dir(top);
  const std::vector<std::string> names = random_names(25122026, 600, 200, true);
  for (const std::string& name : names) make_file(top + "/" + name);

  result shown = run({.args = {top}, .out = stdout_kind::terminal});
  ASSERT_EQ(shown.status, 0);
  ASSERT_TRUE(shown.out.starts_with(header(top)));
  std::multiset<std::string> read;
  std::istringstream lines(shown.out.substr(header(top).size()));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with(" ")) << line;
    const std::optional<std::string> name = read_as_bash(line.substr(1));
    ASSERT_TRUE(name.has_value()) << line;
    read.insert(*name);
  }
  EXPECT_TRUE(read == std::multiset<std::string>(names.begin(), names.end()));
}

// The code point sequences of a file of Unicode's data: the field
// `codes` of each line, of the lines whose second field is `kind` if one is
// given.
std::vector<std::u32string> unicode_sequences(const std::string& file, size_t codes,
                                              const std::string& kind) {
  std::ifstream data("/usr/share/unicode/" + file);
  check(data.is_open(), "open /usr/share/unicode/" + file);
  std::vector<std::u32string> found;
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> fields;
    std::istringstream body(line.substr(0, line.find('#')));
    for (std::string field; std::getline(body, field, ';');) {
      field.erase(0, field.find_first_not_of(' '));
      field.erase(field.find_last_not_of(' ') + 1);
      fields.push_back(field);
    }
    if (fields.size() <= std::max<size_t>(codes, 1) || (!kind.empty() && fields[1] != kind))
      continue;
    std::istringstream points(fields[codes]);
    std::u32string sequence;
    for (std::string code; points >> code;)
      sequence += static_cast<char32_t>(std::stoul(code, nullptr, 16));
    found.push_back(sequence);
  }
  return found;
}

// A letter of the script of `first`, for the scripts whose sequences in
// Unicode's lists may begin with a mark; 0 for any other.
char32_t base_of_its_script(char32_t first) {
  const struct {
    char32_t low, high, base;
  } scripts[] = {{0x1780, 0x17ff, 0x1780},   // Khmer, KA
                 {0x0d80, 0x0dff, 0x0d9a},   // Sinhala, KA
                 {0x1000, 0x109f, 0x1000}};  // Myanmar, KA
  for (const auto& script : scripts)
    if (first >= script.low && first <= script.high) return script.base;
  return 0;
}

// Every sequence that Unicode lists as one to be shown together (emoji,
// emoji ZWJ and variation sequences, standardized variants, named
// sequences), placed inside a name, shows on a terminal as it is, but for
// those that hold a character first assigned after the table's cut-off, which the
// rule hides.  A sequence that begins with a mark (a Khmer subscript, a
// Sinhala or Myanmar vowel sign) stands on a letter of the mark's script.  The data is Debian's
// unicode-data, and must be of the version the program's tables were made from.
TEST_F(DirtreeTest, UnicodeSequencesInsideNamesAreShownAsTheyAre) {
  std::ifstream age_data("/usr/share/unicode/DerivedAge.txt");
  std::string first_line;
  std::getline(age_data, first_line);
  if (first_line != std::string("# DerivedAge-") + unicode::version + ".txt")
    GTEST_SKIP() << "the installed Unicode data is not of version " << unicode::version;
  std::vector<std::pair<char32_t, char32_t>> too_new;
  for (std::string line; std::getline(age_data, line);) {
    line = line.substr(0, line.find('#'));
    const size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    unsigned major = 0, minor = 0;
    std::sscanf(line.c_str() + semicolon + 1, "%u.%u", &major, &minor);
    if (major < unicode::last_age_shown[0] ||
        (major == unicode::last_age_shown[0] && minor <= unicode::last_age_shown[1]))
      continue;
    const char32_t low = std::stoul(line, nullptr, 16);
    const size_t dots = line.find("..");
    const char32_t high = dots < semicolon ? std::stoul(line.substr(dots + 2), nullptr, 16) : low;
    too_new.emplace_back(low, high);
  }
  auto hidden = [&](const std::u32string& sequence) {
    return std::any_of(sequence.begin(), sequence.end(), [&](char32_t c) {
      return std::any_of(too_new.begin(), too_new.end(),
                         [&](const auto& range) { return c >= range.first && c <= range.second; });
    });
  };

  std::set<std::string> names;
  const struct {
    const char* file;
    size_t codes;
    const char* kind;
  } lists[] = {{"emoji/emoji-test.txt", 0, "fully-qualified"},
               {"emoji/emoji-zwj-sequences.txt", 0, ""},
               {"emoji/emoji-variation-sequences.txt", 0, ""},
               {"StandardizedVariants.txt", 0, ""},
               {"NamedSequences.txt", 1, ""}};
  for (const auto& list : lists) {
    for (const std::u32string& sequence : unicode_sequences(list.file, list.codes, list.kind)) {
      if (hidden(sequence)) continue;
      std::string name = "x";
      if (const char32_t base = base_of_its_script(sequence[0]); base != 0) name += utf8({base});
      name += utf8(sequence);
      name += 'x';
      names.insert(name);
    }
  }
  ASSERT_GT(names.size(), 5000u);
  const std::string top = root / "top";
  make_dir(top);
  for (const std::string& name : names) make_file(top + "/" + name);

  result shown = run({.args = {top}, .out = stdout_kind::terminal});
  result raw = run({.args = {top}});
  ASSERT_EQ(raw.out, reference_listing(top));
  EXPECT_EQ(shown.status, 0);
  std::istringstream shown_lines(shown.out), raw_lines(raw.out);
  std::string differing;
  int count = 0;
  for (std::string on_screen, as_is; std::getline(raw_lines, as_is);) {
    std::getline(shown_lines, on_screen);
    if (on_screen != as_is && ++count <= 10) differing += as_is + " shows as " + on_screen + "\n";
  }
  EXPECT_EQ(count, 0) << differing;
}

// The header's start path is shown the same way, as one name, and the walk
// still opens the path as given.
TEST_F(DirtreeTest, StartPathIsShownSafelyOnATerminal) {
  const struct {
    std::string dir;
    std::string shown;
  } cases[] = {{"clear\x1b[2J\xff", "clear\\x1B[2J\\xFF"},
               {"a b/c\u2029d  ", "a b/c\\u2029d\\x20\\x20"},
               {"back\\slash", "back\\\\slash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    for (size_t slash = 0; slash != std::string::npos; slash = c.dir.find('/', slash + 1))
      if (slash > 0) make_dir(root / c.dir.substr(0, slash));
    make_dir(root / c.dir);
    make_file(root / (c.dir + "/f"));
    result shown = run({.args = {c.dir}, .cwd = root.path(), .out = stdout_kind::terminal});
    EXPECT_EQ(shown.out, header(c.shown) + " f\n");
    EXPECT_EQ(shown.status, 0);
    result raw = run({.args = {c.dir}, .cwd = root.path()});
    EXPECT_EQ(raw.out, header(c.dir) + " f\n");
  }
}

// The locale decides a terminal's character set: LC_ALL, else LC_CTYPE,
// else LANG, the first set and not empty.  Where it is UTF-8 a terminal is
// shown what the rule shows it; elsewhere every byte that is not printable
// ASCII is escaped, since a terminal in an 8-bit mode takes the bytes
// 0x80-0x9F for controls (CSI, OSC, NEL), and bash reads the escapes back in
// that locale.  A pipe gets the raw bytes in every locale.
struct locale_case {
  const char* name;
  std::string lang;  // empty: not set
  std::vector<std::string> env;
  bool utf8;
};

class LocaleTest : public DirtreeTest, public ::testing::WithParamInterface<locale_case> {};

TEST_P(LocaleTest, TerminalIsShownWhatItsCharacterSetCanShow) {
  const locale_case& c = GetParam();
  // Every byte 0x80-0x9F as a continuation byte (U+0140-U+015F), as a
  // C1 control in UTF-8, and raw; C0 controls, DEL, invalid UTF-8, a
  // backslash, spaces at the ends and inside, and characters of scripts.
  std::string continuation_bytes;
  for (char32_t code = 0x140; code <= 0x15f; ++code) continuation_bytes += utf8({code});
  const std::vector<std::string> names = {"x\u011b2J\u011b31mRED",
                                          continuation_bytes,
                                          "osc\u009d0;title\u009c nel\u0085",
                                          "raw\x9b"
                                          "2J\x85\x90\xff",
                                          "tab\tbell\a\x1b[2J\x7f\x01\x1f",
                                          " ends ",
                                          "back\\slash\\x41",
                                          "caf\u00e9 \u4e2d\u6587 \U0001f600\u200b",
                                          "plain.txt"};
  const std::string start = "start \u011b\x1b";
  make_dir(root / start);
  for (const std::string& name : names) make_file(root / (start + "/" + name));

  result shown = run({.args = {start},
                      .cwd = root.path(),
                      .out = stdout_kind::terminal,
                      .env = c.env,
                      .lang = c.lang});
  ASSERT_EQ(shown.setup_error, "");
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  result in_utf8 = run({.args = {start}, .cwd = root.path(), .out = stdout_kind::terminal});
  if (c.utf8) {
    EXPECT_EQ(shown.out, in_utf8.out);
    EXPECT_NE(shown.out.find(" caf\u00e9 \u4e2d\u6587 \U0001f600\\u200B\n"), std::string::npos)
        << shown.out;
  } else {
    for (unsigned char byte : shown.out)
      ASSERT_TRUE((byte >= 0x20 && byte < 0x7f) || byte == '\n')
          << "byte " << unsigned{byte} << " in " << shown.out;
    std::istringstream lines(shown.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const std::string before = "Scansione della directory '", after = "' ...";
    ASSERT_TRUE(line.starts_with(before) && line.ends_with(after)) << line;
    EXPECT_EQ(read_as_bash(line.substr(before.size(), line.size() - before.size() - after.size())),
              start);
    std::multiset<std::string> read;
    while (std::getline(lines, line)) {
      ASSERT_TRUE(line.starts_with(" ")) << line;
      const std::optional<std::string> name = read_as_bash(line.substr(1));
      ASSERT_TRUE(name.has_value()) << line;
      read.insert(*name);
    }
    EXPECT_TRUE(read == std::multiset<std::string>(names.begin(), names.end())) << shown.out;
  }

  result raw = run({.args = {start}, .cwd = root.path(), .env = c.env, .lang = c.lang});
  EXPECT_EQ(raw.out, reference_listing(root / start, start));
  EXPECT_EQ(raw.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LocaleTest,
    ::testing::Values(
        locale_case{"nothing_set", "", {}, false}, locale_case{"lc_all_c", "", {"LC_ALL=C"}, false},
        locale_case{"lc_all_posix", "", {"LC_ALL=POSIX"}, false},
        locale_case{"lang_c", "C", {}, false}, locale_case{"latin1", "de_DE.ISO-8859-1", {}, false},
        locale_case{"no_character_set", "de_DE", {}, false},
        locale_case{"character_set_with_modifier", "de_DE.ISO-8859-15@euro", {}, false},
        locale_case{"lc_ctype_c_under_utf8_lang", "C.UTF-8", {"LC_CTYPE=C"}, false},
        locale_case{"lc_all_c_over_both", "C.UTF-8", {"LC_ALL=C", "LC_CTYPE=C.UTF-8"}, false},
        locale_case{"only_messages_in_utf8", "C", {"LC_MESSAGES=C.UTF-8"}, false},
        locale_case{"lang_utf8", "C.UTF-8", {}, true},
        locale_case{"empty_lc_all_and_lc_ctype", "en_US.UTF-8", {"LC_ALL=", "LC_CTYPE="}, true},
        locale_case{"lc_ctype_utf8_under_c_lang", "C", {"LC_CTYPE=C.UTF-8"}, true},
        locale_case{"lc_all_utf8_over_c", "C", {"LC_ALL=en_US.UTF-8", "LC_CTYPE=C"}, true},
        locale_case{"spelled_utf8", "de_DE.utf8", {}, true},
        locale_case{"spelled_UTF8", "", {"LC_ALL=C.UTF8"}, true},
        locale_case{"with_modifier", "sr_RS.UTF-8@latin", {}, true}),
    case_name);

// Each byte outside printable ASCII by its escape, in a locale that is not
// UTF-8: what ls and tree show there, as bash reads it back.
TEST_F(DirtreeTest, TerminalOutsideUtf8IsShownEachByte) {
  const struct {
    std::string name, shown;
  } cases[] = {{"x\u011b2J", "x\\xC4\\x9B2J"},
               {"\u4e2d", "\\xE4\\xB8\\xAD"},
               {"a\tb\n\a\b\v\f\r", "a\\tb\\n\\a\\b\\v\\f\\r"},
               {"\x1b\x7f\x80\xff", "\\x1B\\x7F\\x80\\xFF"},
               {" a b ", "\\x20a b\\x20"},
               {" ", "\\x20"},
               {"\\", "\\\\"},
               {"a\\x41", "a\\\\x41"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    temp_dir top;
    make_file(top / c.name);
    result shown = run({.args = {top.path()}, .out = stdout_kind::terminal, .lang = "C"});
    EXPECT_EQ(shown.out, header(top.path()) + " " + c.shown + "\n");
    EXPECT_EQ(shown.status, 0);
  }
}

// The messages are the C library's untranslated ones in every locale:
// nothing of the locale is loaded.  Checked in German, made into a
// directory of the test's own (localedef), with the C library's German
// translations; without either the check could not fail, and skips.
TEST_F(DirtreeTest, MessagesAreUntranslatedInATranslatedLocale) {
  if (access("/usr/share/locale/de/LC_MESSAGES/libc.mo", R_OK) != 0 ||
      access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
    GTEST_SKIP() << "needs the C library's German translations and locale sources "
                    "(libc-l10n, locales)";
  const std::string locales = root / "locales";
  make_dir(locales);
  const std::string made = "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' 2>&1";
  FILE* localedef = popen(made.c_str(), "r");
  ASSERT_NE(localedef, nullptr);
  char said[512];
  std::string output;
  while (std::fgets(said, sizeof said, localedef) != nullptr) output += said;
  const int made_status = pclose(localedef);
  if (made_status != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8: " << output;

  for (stdout_kind out : {stdout_kind::captured, stdout_kind::terminal}) {
    result r = run({.args = {root / "missing"},
                    .out = out,
                    .env = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8", "LANGUAGE=de"},
                    .lang = "de_DE.UTF-8"});
    EXPECT_EQ(r.err, "opendir: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
  }
}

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

class StoppedWalkTest : public DirtreeTest, public ::testing::WithParamInterface<stop_case> {};

// A walk that hangs at the opening or the first read of a directory on a
// file system that may wait (here it is killed there) has shown on the
// terminal every line listed before, the directory's own included.
TEST_P(StoppedWalkTest, TerminalShowsHowFarTheWalkGot) {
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

INSTANTIATE_TEST_SUITE_P(Killed, StoppedWalkTest,
                         ::testing::Values(stop_case{"at_open", fault::killed_at_subdirectory_open},
                                           stop_case{"at_read",
                                                     fault::killed_at_subdirectory_read}),
                         case_name);

// While the walk opens or reads a directory on a file system that may wait
// (NFS, here), the terminal shows every line listed so far: the lines of
// all the entries examined until then.  Each call is held while the
// screen is looked at.  The entries of sub/many take several reads, so some
// of its reads come after lines of its own.
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeEachOpenAndRead) {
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
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeOpeningAMountPoint) {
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

// Leaving a directory brings back its parent's file system: in a tree on
// a file system that may wait (NFS), three fast ones mounted among thirty
// files (tmpfs, answered as ext4), every status call made in the tree's own
// directory, before a mount or after one, comes after every line so far is
// on the terminal.
TEST_F(DirtreeTest, TerminalShowsEveryLineAgainAfterLeavingAFastMount) {
  SKIP_WITHOUT_WATCH();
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
  size_t examined = 0, in_top = 0;
  std::string missing;
  result r = run(
      {.args = {top},
       .out = stdout_kind::terminal,
       .watch =
           [&](const held_call& call, screen& shown) {
             if (call.what != held_call::kind::status) return 0;
             // The start directory is descriptor 3.
             if (call.fd == 3 && missing.empty()) {
               ++in_top;
               if (!shown.wait_for(first_lines(full, 1 + examined)))
                 missing = "at status call " + std::to_string(examined + 1) +
                           " the screen shows:\n" + shown.shown();
             }
             ++examined;
             return 0;
           },
       .watched = {held_call::kind::status},
       .file_system_type_of = [](int fd) { return fd == 3 ? NFS_SUPER_MAGIC : EXT4_SUPER_MAGIC; }});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(in_top, 33u);
  EXPECT_EQ(r.out, full);
}

// On a fast local file system a slow call speaks for the next one: the
// opening of sub, held past a millisecond, makes its first read come after
// every line listed so far, sub's own included, is on the terminal.
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeTheReadAfterASlowOpen) {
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

class StatusWaitTest : public DirtreeTest,
                       public ::testing::WithParamInterface<status_wait_case> {};

// Where the walk cannot count on a fast answer, a status call may wait as an
// open or a read may: on a file system not known to be fast, and, anywhere,
// right after a call that was slow.  There the terminal shows every line
// listed so far while a status call is held: from the first on NFS, at the
// one after the slow call on ext4.
TEST_P(StatusWaitTest, TerminalShowsEveryLineBeforeEachStatusCall) {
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
    Terminal, StatusWaitTest,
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
// status are whole.
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeAMountThatHangs) {
  tree_with_mount tree = make_tree_with_mount(root);
  held_mount mount(tree.top + "/sub/m");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
  ASSERT_NO_FATAL_FAILURE(list_tree_with_mount(tree));
  mount.hold_next();
  std::string held_at, screen_then;
  bool shown = false;
  result r = run({.args = {tree.top},
                  .out = stdout_kind::terminal,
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

// Through a pipe, nothing waits on a person: the same tree gives the same
// listing, each entry examined by a status call that asks its file system.
TEST_F(DirtreeTest, PipeExaminesAMountPointAsAnyEntry) {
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
TEST_F(DirtreeTest, TerminalListsWhatAPipeListsWithoutStatx) {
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
TEST_F(DirtreeTest, TerminalListsWhatAPipeListsOfAMountWhoseCacheIsOutOfDate) {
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

// Without statx, a mount that hangs still shows every line before it: each
// entry that its directory lists as a directory, as a mount point is, is
// examined after every line so far is on the terminal.
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeAMountThatHangsWithoutStatx) {
  SKIP_WITHOUT_FAULTS();
  tree_with_mount tree = make_tree_with_mount(root);
  held_mount mount(tree.top + "/sub/m");
  if (!mount.unavailable().empty()) GTEST_SKIP() << "needs a FUSE mount: " << mount.unavailable();
  ASSERT_NO_FATAL_FAILURE(list_tree_with_mount(tree));
  mount.hold_next();
  std::string held_at, screen_then;
  bool shown = false;
  result r = run({.args = {tree.top},
                  .out = stdout_kind::terminal,
                  .inject = fault::statx_missing,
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
  EXPECT_EQ(r.status, 0);
}

// An overlay counts as fast only where its layers are: over a FUSE file
// system, a status call in the overlay reaches the lower layer (a lookup,
// whatever the call's flags), and while the lookup of the directory "x" is
// held, every line before x's is on the terminal.  The listing before x is
// made from the overlay's order alone, since a lookup of x beforehand would
// leave its answer cached.
TEST_F(DirtreeTest, TerminalShowsEveryLineBeforeAWaitBelowAnOverlay) {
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
TEST_F(DirtreeTest, TerminalShowsALineWithinAFrame) {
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
TEST_F(DirtreeTest, TerminalShowsALineWithinAFrameOfFastCalls) {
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
TEST_F(DirtreeTest, TerminalGetsLinesTogetherOthersGetBlocks) {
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
TEST_F(DirtreeTest, EntrySwappedForLinkDuringWalk) {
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
