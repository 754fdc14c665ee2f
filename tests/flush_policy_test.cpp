// The terminal's flush policy on its own, driven by a clock and a file
// system that the test sets: each rule where it fires and where it does
// not, which a run of the program reaches only by chance of timing.
#include "flush_policy.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <cstdint>
#include <optional>

namespace {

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

enum class call { open, read, status };

class FlushPolicyTest : public ::testing::Test {
 protected:
  // A call of `what` that takes `took` ns, an open on `device`; whether a
  // write came before it.
  bool make_call(call what, std::int64_t took = 1000, dev_t device = 1) {
    const bool write = what == call::open ? p.write_before_open(device) : p.write_before_call();
    w.now += took;
    p.returned();
    return write;
  }

  world w;
  policy p{true, fake_clock{&w}, fake_file_system{&w}};
};

TEST_F(FlushPolicyTest, PipeOrFileReadsNoClockAndAsksNoFileSystem) {
  policy off{false, fake_clock{&w}, fake_file_system{&w}};
  w.type = NFS_SUPER_MAGIC;
  EXPECT_FALSE(off.write_before_open(1));
  ASSERT_TRUE(off.entered(3, 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(i == 0 ? off.write_before_open(2) : off.write_before_call());
    w.now += 5 * ms;
    off.returned();
  }
  EXPECT_FALSE(off.write_after_line());
  EXPECT_FALSE(off.write_after_line());
  off.left();
  EXPECT_EQ(w.clock_reads, 0);
  EXPECT_EQ(w.type_asked, 0);
}

// The header goes out before the start directory's opening, whose file
// system is not known yet.  Below it, on a file system known to be fast, no
// call waits for a write, but the opening of a directory on another device.
TEST_F(FlushPolicyTest, OnAFastFileSystemOnlyAnOpeningOnAnotherDeviceIsWrittenBefore) {
  EXPECT_TRUE(make_call(call::open, 1000, 7)) << "the start directory";
  ASSERT_TRUE(p.entered(3, 1));
  for (call what :
       {call::read, call::read, call::status, call::status, call::open, call::read, call::status})
    EXPECT_FALSE(make_call(what)) << static_cast<int>(what);
  EXPECT_TRUE(make_call(call::open, 1000, 2)) << "a mount below";
}

// Where the file system may wait, each call waits for a write; every type
// on the list of those known to be fast, and only those, goes without.
TEST_F(FlushPolicyTest, EveryCallOnAFileSystemNotKnownFastIsWrittenBefore) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> type;
    bool fast;
  } cases[] = {
      {"nfs", NFS_SUPER_MAGIC, false},
      {"fuse", FUSE_SUPER_MAGIC, false},
      {"cifs", CIFS_SUPER_MAGIC, false},
      {"smb2", SMB2_SUPER_MAGIC, false},
      {"ceph", CEPH_SUPER_MAGIC, false},
      {"9p", V9FS_MAGIC, false},
      {"afs", AFS_FS_MAGIC, false},
      {"ocfs2", OCFS2_SUPER_MAGIC, false},
      {"autofs", AUTOFS_SUPER_MAGIC, false},
      {"unknown", 0x12345678, false},
      {"type_not_known", std::nullopt, false},
      {"ext2_3_4", EXT4_SUPER_MAGIC, true},
      {"xfs", XFS_SUPER_MAGIC, true},
      {"btrfs", BTRFS_SUPER_MAGIC, true},
      {"f2fs", F2FS_SUPER_MAGIC, true},
      {"zfs", 0x2fc12fc1, true},
      {"bcachefs", 0xca451a4e, true},
      {"jfs", 0x3153464a, true},
      {"reiserfs", REISERFS_SUPER_MAGIC, true},
      {"nilfs2", NILFS_SUPER_MAGIC, true},
      {"udf", UDF_SUPER_MAGIC, true},
      {"hfsplus", 0x482b, true},
      {"hfs", 0x4244, true},
      {"iso9660", ISOFS_SUPER_MAGIC, true},
      {"vfat_msdos", MSDOS_SUPER_MAGIC, true},
      {"exfat", EXFAT_SUPER_MAGIC, true},
      {"ntfs3", 0x7366746e, true},
      {"ntfs", 0x5346544e, true},
      {"minix", MINIX_SUPER_MAGIC, true},
      {"minix_30", MINIX_SUPER_MAGIC2, true},
      {"minix2", MINIX2_SUPER_MAGIC, true},
      {"minix2_30", MINIX2_SUPER_MAGIC2, true},
      {"minix3", MINIX3_SUPER_MAGIC, true},
      {"ufs", 0x00011954, true},
      {"befs", 0x42465331, true},
      {"affs", AFFS_SUPER_MAGIC, true},
      {"hpfs", HPFS_SUPER_MAGIC, true},
      {"zonefs", ZONEFS_MAGIC, true},
      {"tmpfs", TMPFS_MAGIC, true},
      {"ramfs", RAMFS_MAGIC, true},
      {"overlay", OVERLAYFS_SUPER_MAGIC, true},
      {"squashfs", SQUASHFS_MAGIC, true},
      {"erofs", EROFS_SUPER_MAGIC_V1, true},
      {"cramfs", CRAMFS_MAGIC, true},
      {"romfs", 0x7275, true},
      {"proc", PROC_SUPER_MAGIC, true},
      {"sysfs", SYSFS_MAGIC, true},
      {"devpts", DEVPTS_SUPER_MAGIC, true},
      {"cgroup2", CGROUP2_SUPER_MAGIC, true},
      {"cgroup", CGROUP_SUPER_MAGIC, true},
      {"debugfs", DEBUGFS_MAGIC, true},
      {"tracefs", TRACEFS_MAGIC, true},
      {"securityfs", SECURITYFS_MAGIC, true},
      {"bpf", BPF_FS_MAGIC, true},
      {"pstore", PSTOREFS_MAGIC, true},
      {"configfs", 0x62656570, true},
      {"hugetlbfs", HUGETLBFS_MAGIC, true},
      {"mqueue", 0x19800202, true},
      {"efivarfs", EFIVARFS_MAGIC, true},
      {"binfmt_misc", BINFMTFS_MAGIC, true},
      {"nsfs", NSFS_MAGIC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world here;
    here.type = c.type;
    policy fresh{true, fake_clock{&here}, fake_file_system{&here}};
    ASSERT_TRUE(fresh.entered(3, 1));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(fresh.write_before_call(), !c.fast) << "read or status";
      fresh.returned();
      EXPECT_EQ(fresh.write_before_open(1), !c.fast) << "open";
      fresh.returned();
    }
  }
}

// A slow call, of any kind, makes the next call, of any kind, wait for a
// write, and only that one: a fast call ends it.
TEST_F(FlushPolicyTest, ASlowCallSpeaksForTheNextCallOnly) {
  ASSERT_TRUE(p.entered(3, 1));
  for (call slow : {call::open, call::read, call::status}) {
    for (call next : {call::open, call::read, call::status}) {
      SCOPED_TRACE(static_cast<int>(slow) * 3 + static_cast<int>(next));
      (void)make_call(slow, ms);
      EXPECT_TRUE(make_call(next));
      EXPECT_FALSE(make_call(next));
      EXPECT_FALSE(make_call(call::status));
    }
  }
  (void)make_call(call::status, ms - 1);
  EXPECT_FALSE(make_call(call::status)) << "just under a millisecond is fast";
  // A file system that stays slow is written before each call.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(make_call(call::status, 2 * ms), i > 0) << i;
}

// Only the time of a call counts, not the work between calls.
TEST_F(FlushPolicyTest, EachCallIsTimedAlone) {
  ASSERT_TRUE(p.entered(3, 1));
  EXPECT_FALSE(p.write_before_call());
  p.returned();
  w.now += 10 * ms;  // the walk's own work, or the store's growth
  EXPECT_FALSE(make_call(call::status));
  EXPECT_FALSE(make_call(call::status));
}

// A line added once the oldest line not yet written is a frame old asks for
// a write; each write starts a new frame.
TEST_F(FlushPolicyTest, ALineWaitsAtMostAFrame) {
  constexpr std::int64_t frame = 16'000'000;  // what the man page promises

  ASSERT_TRUE(p.entered(3, 1));
  (void)make_call(call::status);
  EXPECT_FALSE(p.write_after_line());  // the oldest line, from now on
  w.now += frame - 1;
  (void)make_call(call::status, 0);
  EXPECT_FALSE(p.write_after_line()) << "a frame less a nanosecond";
  w.now += 1;
  (void)make_call(call::status, 0);
  EXPECT_TRUE(p.write_after_line()) << "a frame";
  p.written();
  (void)make_call(call::status, 0);
  EXPECT_FALSE(p.write_after_line()) << "a new frame after the write";
  w.now += frame / 2;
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
  EXPECT_FALSE(p.write_before_call());
  p.returned();
  w.type = NFS_SUPER_MAGIC;  // an NFS mount below
  ASSERT_TRUE(p.entered(6, 2));
  EXPECT_EQ(w.type_asked, 2);
  EXPECT_TRUE(p.write_before_call());
  p.returned();
  ASSERT_TRUE(p.entered(7, 2));
  EXPECT_EQ(w.type_asked, 2);
  EXPECT_TRUE(p.write_before_call());
  p.returned();
  p.left();
  p.left();
  EXPECT_FALSE(p.write_before_call()) << "back on ext4";
  p.returned();
  EXPECT_EQ(w.type_asked, 2);
}

// What the kernel holds of an entry is its file system's own answer on a
// file system known fast, but not on an overlay whose layers the walk could
// not tell (it hands in the overlay's own type then), nor on one that may
// wait; each level keeps its own word, and the device it was entered on.
TEST_F(FlushPolicyTest, QuickAnswersAreTheFileSystemsOwnWhereItAnswersForItself) {
  ASSERT_TRUE(p.entered(3, 1));
  EXPECT_TRUE(p.holds_own_answers());
  EXPECT_EQ(p.device(), 1u);
  w.type = OVERLAYFS_SUPER_MAGIC;
  ASSERT_TRUE(p.entered(4, 2));
  EXPECT_FALSE(p.holds_own_answers());
  EXPECT_FALSE(p.write_before_call()) << "an overlay is fast";
  p.returned();
  w.type = NFS_SUPER_MAGIC;
  ASSERT_TRUE(p.entered(5, 3));
  EXPECT_FALSE(p.holds_own_answers());
  p.left();
  EXPECT_EQ(p.device(), 2u);
  EXPECT_FALSE(p.holds_own_answers());
  p.left();
  EXPECT_TRUE(p.holds_own_answers());
  policy pipe{false, fake_clock{&w}, fake_file_system{&w}};
  EXPECT_FALSE(pipe.holds_own_answers());
}

}  // namespace
