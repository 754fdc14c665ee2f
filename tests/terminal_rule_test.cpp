// The character rule on its own, over many more names than files can be
// made for: what a terminal is shown of a name gives back the name, and
// shows nothing that a terminal would take for a control or draw as
// nothing.
#include "terminal_rule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "names.hpp"

namespace {

using namespace dirtree_test;

std::string shown(std::string_view name) {
  std::string out;
  (void)terminal_rule::write_shown(name, [&](const char* piece, std::size_t n) {
    out.append(piece, n);
    return false;
  });
  return out;
}

// Code points that a terminal takes as controls or that reorder text.
bool control_or_bidi(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

TEST(TerminalRuleTest, EachEscapeFormAtItsBounds) {
  const struct {
    std::string name, shown;
  } cases[] = {{std::string(1, '\0'), "\\x00"},
               {"\x06\x07\x0d\x0e", "\\x06\\a\\r\\x0E"},
               {"\x1b\x7f", "\\x1B\\x7F"},
               {"\xc2\x80", "\\u0080"},
               {"\x80\xff", "\\x80\\xFF"},
               {"\xef\xbf\xbf", "\\uFFFF"},
               {"\xf0\x9b\xb2\xa0", "\\U0001BCA0"},
               {"\xf4\x8f\xbf\xbf", "\\U0010FFFF"},
               {"\\", "\\\\"}};
  for (const auto& c : cases) EXPECT_EQ(shown(c.name), c.shown) << c.shown;
}

// The two-stage table that the rule looks characters up in says of every
// code point what the table of ranges says: class, flags and script set.
TEST(TerminalRuleTest, LookupGivesWhatTheRangesGiveForEveryCodePoint) {
  constexpr std::uint64_t properties = (std::uint64_t{1} << unicode::code_shift) - 1;
  const std::uint64_t* range = std::begin(unicode::ranges);
  for (char32_t code = 0; code <= 0x10ffff; ++code) {
    while (range + 1 != std::end(unicode::ranges) && range[1] >> unicode::code_shift <= code)
      ++range;
    const terminal_rule::character found = terminal_rule::with_properties(1, code);
    const std::uint64_t packed = static_cast<std::uint64_t>(found.what) |
                                 std::uint64_t{found.flags} << unicode::class_bits |
                                 std::uint64_t{found.script} << unicode::script_shift;
    ASSERT_EQ(packed, *range & properties) << std::hex << static_cast<std::uint32_t>(code);
  }
}

// Decoding what a terminal is shown as bash decodes $'...' gives back the
// name byte for byte; what it is shown is valid UTF-8 that holds no
// control, no bidirectional control and no character the rule hides: of
// the format characters only the joiners, selectors and tags the rule
// keeps in place.  The random names hold marks of several scripts on
// letters of several scripts, and Hangul jamo in every order.
TEST(TerminalRuleTest, ShownNameReadsBackToItsBytesAndHidesNothing) {
  for (const std::string& name : random_names(20261225, 50000, 64, false)) {
    const std::string on_screen = shown(name);
    const std::optional<std::string> read = read_as_bash(on_screen);
    ASSERT_TRUE(read.has_value()) << on_screen;
    ASSERT_EQ(*read, name) << on_screen;
    const std::optional<std::u32string> codes = code_points(on_screen);
    ASSERT_TRUE(codes.has_value()) << on_screen;
    for (char32_t c : *codes) {
      ASSERT_FALSE(control_or_bidi(c))
          << std::hex << static_cast<std::uint32_t>(c) << " in " << on_screen;
      ASSERT_NE(terminal_rule::with_properties(1, c).what, unicode::char_class::hidden)
          << std::hex << static_cast<std::uint32_t>(c) << " in " << on_screen;
    }
  }
}

}  // namespace
