// The stated contracts of the units, broken on purpose: a build that checks
// them (these tests always do) stops at the broken one with a trap.  The
// contracts of the program's own code, a record read within its level's
// records and the output buffer never overfilled, are checked when the
// contracts preset runs the suite, which keeps them.
#include <gtest/gtest.h>

#include <string_view>

#include "heap_array.hpp"
#include "terminal_rule.hpp"

namespace {

// With storage, so that reading before it would not crash unchecked.
TEST(ContractTest, TheLastOfAnEmptyArrayTraps) {
  heap_array<int> empty;
  ASSERT_TRUE(empty.reserve(4));
  EXPECT_DEATH((void)empty.back(), "");
  EXPECT_DEATH(empty.pop_back(), "");
  ASSERT_TRUE(empty.push_back(7));
  EXPECT_EQ(empty.back(), 7);
}

TEST(ContractTest, AnEscapeBeyondUnicodeTraps) {
  char out[16];
  const terminal_rule::character beyond{4, 0x110000, unicode::char_class::hidden, 0, 0, true};
  EXPECT_DEATH((void)terminal_rule::put_escape(beyond, out), "");
  const terminal_rule::character last{4, 0x10ffff, unicode::char_class::hidden, 0, 0, true};
  EXPECT_EQ(std::string_view(out, terminal_rule::put_escape(last, out) - out), "\\U0010FFFF");
}

}  // namespace
