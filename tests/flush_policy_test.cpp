// The terminal's flush policy on its own, driven by a clock and a file
// system that the test sets: each rule where it fires and where it does
// not, which a run of the program reaches only by chance of timing.
#include "flush_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using flush_policy::call;

struct world {
  std::int64_t now = 0;
  int clock_reads = 0;
  std::optional<std::uint32_t> type = 0xef53;  // ext4; none: fstatfs fails
  int type_asked = 0;
};

struct fake_clock {
  world* w;
  std::int64_t operator()() const {
    ++w->clock_reads;
    return w->now;
  }
};

struct fake_file_system {
  world* w;
  bool operator()(int, std::uint32_t& type) const {
    ++w->type_asked;
    if (!w->type) return false;
    type = *w->type;
    return true;
  }
};

using policy = flush_policy::policy<fake_clock, fake_file_system>;

constexpr std::int64_t ms = 1'000'000;

class FlushPolicyTest : public ::testing::Test {
 protected:
  // A call of `what` that takes `took` ns; whether a write came before it.
  bool make_call(call what, std::int64_t took = 1000) {
    const bool write = p.write_before(what);
    w.now += took;
    p.returned();
    return write;
  }

  world w;
  policy p{true, fake_clock{&w}, fake_file_system{&w}};
};

TEST_F(FlushPolicyTest, PipeOrFileReadsNoClockAndAsksNoFileSystem) {
  policy off{false, fake_clock{&w}, fake_file_system{&w}};
  w.type = 0x6969;  // NFS
  ASSERT_TRUE(off.entered(3, 1));
  for (call what : {call::open, call::read, call::status}) {
    EXPECT_FALSE(off.write_before(what));
    w.now += 5 * ms;
    off.returned();
  }
  EXPECT_FALSE(off.write_after_line());
  EXPECT_FALSE(off.write_after_line());
  off.left();
  EXPECT_EQ(w.clock_reads, 0);
  EXPECT_EQ(w.type_asked, 0);
}

TEST_F(FlushPolicyTest, EveryOpenAndReadIsWrittenBeforeStatusCallsAreNot) {
  EXPECT_TRUE(make_call(call::open));
  ASSERT_TRUE(p.entered(3, 1));
  EXPECT_TRUE(make_call(call::read));
  EXPECT_TRUE(make_call(call::read));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(make_call(call::status)) << i;
  EXPECT_TRUE(make_call(call::open));
}

// Each status call waits for a write where the file system may wait.
TEST_F(FlushPolicyTest, StatusCallsOnAFileSystemThatMayWaitAreWrittenBefore) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> type;
    bool may_wait;
  } cases[] = {{"nfs", 0x6969, true},         {"fuse", 0x65735546, true},
               {"unknown", 0x12345678, true}, {"not_known", std::nullopt, true},
               {"ext4", 0xef53, false},       {"tmpfs", 0x01021994, false},
               {"zfs", 0x2fc12fc1, false},    {"bcachefs", 0xca451a4e, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world here;
    here.type = c.type;
    policy fresh{true, fake_clock{&here}, fake_file_system{&here}};
    ASSERT_TRUE(fresh.entered(3, 1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh.write_before(call::status), c.may_wait);
  }
}

// A slow call, of any kind, makes the next status call wait for a write,
// and only that one: a fast call ends it.
TEST_F(FlushPolicyTest, ASlowCallSpeaksForTheNextCallOnly) {
  ASSERT_TRUE(p.entered(3, 1));
  for (call slow : {call::open, call::read, call::status}) {
    SCOPED_TRACE(static_cast<int>(slow));
    (void)make_call(slow, ms);
    EXPECT_TRUE(make_call(call::status));
    EXPECT_FALSE(make_call(call::status));
    EXPECT_FALSE(make_call(call::status));
  }
  (void)make_call(call::status, ms - 1);
  EXPECT_FALSE(make_call(call::status)) << "just under a millisecond is fast";
  // A file system that stays slow is written before each call.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(make_call(call::status, 2 * ms), i > 0) << i;
}

// Only the time of a call counts, not the work between calls.
TEST_F(FlushPolicyTest, EachCallIsTimedAlone) {
  ASSERT_TRUE(p.entered(3, 1));
  EXPECT_FALSE(p.write_before(call::status));
  p.returned();
  w.now += 10 * ms;  // the walk's own work, or the store's growth
  EXPECT_FALSE(make_call(call::status));
  EXPECT_FALSE(make_call(call::status));
}

// A line added once the oldest line not yet written is a frame old asks for
// a write; each write starts a new frame.
TEST_F(FlushPolicyTest, ALineWaitsAtMostAFrame) {
  ASSERT_TRUE(p.entered(3, 1));
  (void)make_call(call::status);
  EXPECT_FALSE(p.write_after_line());  // the oldest line, from now on
  w.now += flush_policy::frame_ns - 1;
  (void)make_call(call::status, 0);
  EXPECT_FALSE(p.write_after_line()) << "a frame less a nanosecond";
  w.now += 1;
  (void)make_call(call::status, 0);
  EXPECT_TRUE(p.write_after_line()) << "a frame";
  p.written();
  (void)make_call(call::status, 0);
  EXPECT_FALSE(p.write_after_line()) << "a new frame after the write";
  w.now += flush_policy::frame_ns / 2;
  (void)make_call(call::status, 0);
  EXPECT_FALSE(p.write_after_line());
}

// The file system's type is asked at the start directory and wherever the
// device changes; a directory on its parent's device takes its parent's
// answer, and leaving it brings back its parent's.
TEST_F(FlushPolicyTest, FileSystemTypeIsAskedWhereTheDeviceChanges) {
  ASSERT_TRUE(p.entered(3, 1));
  EXPECT_EQ(w.type_asked, 1);
  ASSERT_TRUE(p.entered(4, 1));
  ASSERT_TRUE(p.entered(5, 1));
  EXPECT_EQ(w.type_asked, 1);
  EXPECT_FALSE(p.write_before(call::status));
  p.returned();
  w.type = 0x6969;  // an NFS mount below
  ASSERT_TRUE(p.entered(6, 2));
  EXPECT_EQ(w.type_asked, 2);
  EXPECT_TRUE(p.write_before(call::status));
  p.returned();
  ASSERT_TRUE(p.entered(7, 2));
  EXPECT_EQ(w.type_asked, 2);
  EXPECT_TRUE(p.write_before(call::status));
  p.returned();
  p.left();
  p.left();
  EXPECT_FALSE(p.write_before(call::status)) << "back on ext4";
  p.returned();
  EXPECT_EQ(w.type_asked, 2);
}

}  // namespace
