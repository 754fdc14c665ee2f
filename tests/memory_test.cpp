// Tests of the dirtree binary, run as a user runs it, on memory: running out
// of it anywhere is a failure or a skipped read ahead, never a crash.  Each
// test builds a tree in a fresh temporary directory and runs the program on it
// through run() (harness.hpp).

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

class MemoryTest : public DirtreeTest {};

// glibc's tunables that make every allocation ask the kernel for address
// space when it is made: no padding of the heap, and anything of a page or
// more mapped on its own.
const std::vector<std::string> heap_asked_per_allocation = {
    "GLIBC_TUNABLES=glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"};

// Lists `top` on a terminal where every allocation of 1 MiB fails, and
// expects the whole listing: what a read ahead could not have is skipped.
void expect_whole_listing_without_a_mebibyte(const std::string& top) {
  const std::string full = reference_listing(top);
  result r = run({.args = {top},
                  .out = stdout_kind::terminal,
                  .inject = fault::mebibyte_maps_fail,
                  .env = heap_asked_per_allocation});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == full) << "a listing of " << r.out.size() << " bytes, not " << full.size();
}

// Running out of memory ends the run like any other failure: the operation
// that needed the memory, its text, status 1, and every line listed before;
// never a signal, another text, or a shorter listing with status 0.
//
// With every allocation asking the kernel for address space, a limit a
// little above what a run has used so far fails its next allocation.  The limits go up in small
// steps, from the least under which the program reaches main to one under which it completes, and
// so meet each place that allocates: the output buffer, the record store when it is first made and
// when it grows, and the array of open levels as it grows; on a terminal also the flush policy's
// state of each level, and the read ahead, which is skipped where the store cannot grow.
TEST_F(MemoryTest, RunningOutOfMemoryAnywhereIsAFailureNotACrash) {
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
  stdout_kind out = stdout_kind::captured;
  auto run_under = [&](rlim_t limit, fault inject) {
    result r = run({.args = {root / "top"},
                    .max_files = rlimit{4096, 4096},
                    .address_space = limit,
                    .out = out,
                    .inject = inject,
                    .env = heap_asked_per_allocation});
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
TEST_F(MemoryTest, ReadAheadWithoutMemoryIsSkippedNotFailed) {
  SKIP_WITHOUT_FAULTS();
  SKIP_WITHOUT_WATCH();
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  const std::string top = root / "top";
  make_dir(top);
  // Records of more than one read of 32 KiB, of less than the first store.
  for (int i = 0; i < 300; ++i) make_file(top + "/" + std::to_string(i) + std::string(150, 'n'));
  const std::string full = reference_listing(top);
  size_t reads = 0;
  auto run_under = [&](rlim_t limit, fault inject) {
    reads = 0;
    return run({.args = {top},
                .address_space = limit,
                .out = stdout_kind::terminal,
                .inject = inject,
                .env = heap_asked_per_allocation,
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
TEST_F(MemoryTest, ReadAheadDeepInATreeWithoutMemoryIsSkippedNotFailed) {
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
  expect_whole_listing_without_a_mebibyte(root / "top");
}

// A look-ahead read for which the record store cannot grow is skipped too:
// the directory's records are listed, and its end is found by the next read,
// which reuses their room.  On a terminal the start directory is read ahead
// whole into a store of 512 KiB, whose growth to 1 MiB fails.  It holds
// directories alone, each of eight files, every name 255 bytes long, so that
// whatever the order the levels below it begin at offsets of the store
// from just under 480 KiB down, a record (280 bytes) apart: a few of them
// lie where a level's first read (32 KiB) fits in the store and its
// look-ahead does not.
TEST_F(MemoryTest, LookAheadWithoutMemoryIsSkippedNotFailed) {
  SKIP_WITHOUT_FAULTS();
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer maps its own memory, some of it of the size that fails";
  const std::string top = root / "top";
  make_dir(top);
  // 1,753 records of 280 bytes and "." and ".." (24 each): the first level
  // below begins at 490,560 or 490,608 bytes, and those down to 489,232
  // (480 KiB less a level's records) meet the look-ahead's want of room.
  auto long_name = [](char kind, int i) {
    const std::string number = std::to_string(i);
    return number + std::string(255 - number.size(), kind);
  };
  for (int i = 0; i < 1753; ++i) {
    const std::string dir = top + "/" + long_name('d', i);
    make_dir(dir);
    for (int j = 0; j < 8; ++j) make_file(dir + "/" + long_name('f', j));
  }
  expect_whole_listing_without_a_mebibyte(top);
}

}  // namespace
