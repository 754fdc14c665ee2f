// The character rule on its own, over many more names than files can be
// made for: what a terminal shows of a name gives back the name, and
// shows nothing that a terminal would take for a control or draw as
// nothing.
#include "terminal_rule.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "names.hpp"
#include "reference_rule.hpp"
#include "unicode_lists.hpp"

namespace {

using namespace dirtree_test;

std::string shown(std::string_view name) {
  std::string out(terminal_rule::shown_bound(name.size()), '\0');
  out.resize(static_cast<std::size_t>(terminal_rule::show(name, out.data()) - out.data()));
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

// The longest listed sequence that `rest` begins with, by comparing it with
// every one: what the trie must find.
std::size_t longest_by_every_sequence(std::string_view rest) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < unicode::listed_sequences; ++i) {
    const std::string_view sequence = unicode::listed_sequence(i);
    if (rest.substr(0, sequence.size()) == sequence) longest = std::max(longest, sequence.size());
  }
  return longest;
}

// The trie finds the longest listed sequence, never a shorter one that
// begins it: after each sequence whatever follows (a character that sorts
// before every sequence, one after all of them, a joiner, the end), at
// each character of a sequence cut short, and in names made of a
// character that begins hundreds of sequences, repeated.
TEST(TerminalRuleTest, LongestListedSequenceIsFound) {
  auto expect_found = [](std::string_view rest, std::string_view name) {
    ASSERT_EQ(terminal_rule::longest_listed_sequence(rest), longest_by_every_sequence(rest))
        << shown(name) << " from byte " << rest.data() - name.data();
  };
  const std::string after[] = {"", "a", "\u200d", "\U0001f469", "\U0010ffff", "\xff"};
  for (std::size_t i = 0; i < unicode::listed_sequences; ++i) {
    const std::string sequence(unicode::listed_sequence(i));
    for (const std::string& next : after) expect_found(sequence + next, sequence + next);
    for (std::size_t cut = 1; cut < sequence.size(); ++cut)
      if ((sequence[cut] & 0xc0) != 0x80) expect_found(sequence.substr(0, cut), sequence);
  }
  std::u32string man_and_joiner, flag_and_tags = U"\U0001f3f4";
  for (int i = 0; i < 35; ++i) man_and_joiner += U"\U0001f468\u200d";
  flag_and_tags += std::u32string(61, U'\U000e0067');
  for (const std::u32string& codes :
       {std::u32string(62, U'\U0001f469'), std::u32string(82, U'\u2764'), man_and_joiner,
        flag_and_tags}) {
    const std::string name = utf8(codes);
    for (std::size_t at = 0; at < name.size(); ++at)
      if ((name[at] & 0xc0) != 0x80) expect_found(std::string_view(name).substr(at), name);
  }
}

// Decoding what a terminal shows as bash decodes $'...' gives back the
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

// The one-pass writer shows every name as the rule first written, one unit
// at a time, shows it (reference_rule.hpp), byte for byte: random names of
// every kind of unit, long ones that meet the look-ahead's limit, and the
// shapes that cost the most, repeated.  The shown bytes stay within
// shown_bound.
TEST(TerminalRuleTest, OnePassShowsWhatTheRuleUnitByUnitShows) {
  auto expect_same = [](const std::string& name) {
    const std::string on_screen = shown(name);
    ASSERT_EQ(on_screen, reference_rule::shown(name)) << reference_rule::shown(name);
    ASSERT_LE(on_screen.size(), terminal_rule::shown_bound(name.size()));
  };
  for (const std::string& name : random_names(4012027, 40000, 64, false)) expect_same(name);
  for (const std::string& name : random_names(4012028, 2000, 1000, false)) expect_same(name);
  const std::u32string joining_letter = U"\u0628", zwnj = U"\u200c", arabic_mark = U"\u064b",
                       latin_mark = U"\u0301";
  std::u32string many_marks = joining_letter + zwnj;
  for (int i = 0; i < 40; ++i) many_marks += i % 2 ? arabic_mark : U"\u0650";
  const std::string pieces[] = {" \xf0\x90",
                                " \xe4\xb8",
                                "\xf0",
                                "\xe4\xb8",
                                "\xf0\x90\x80\\",
                                "\xc3",
                                "\x01 ",
                                "\xed\xa0\x80",
                                "\x80",
                                "\\",
                                utf8(U" \u064b"),
                                utf8(U" \u0483"),
                                utf8(zwnj + U"\u0301\u0302"),
                                utf8(many_marks),
                                utf8(joining_letter + zwnj + arabic_mark + U"\u0628"),
                                utf8(joining_letter + zwnj + latin_mark + U"\u0628"),
                                "\xee\x80\x80 \xee\x80\x80",
                                utf8(U"\U0001f468\u200d"),
                                utf8(U"\U0001f3f4\U000e0067"),
                                utf8(U"\U0001f3fb")};
  for (const std::string& piece : pieces) {
    std::string name;
    while (name.size() + piece.size() <= 255) name += piece;
    expect_same(name);
    expect_same(" " + name + " ");
    expect_same("a" + name);
  }
}

// Outside UTF-8 each byte that is not printable ASCII is named, a backslash
// doubled, spaces at the ends escaped: every name reads back, and what is
// shown is printable ASCII alone, within shown_bound.
TEST(TerminalRuleTest, OutsideUtf8EveryByteReadsBackAsPrintableAscii) {
  for (const std::string& name : random_names(4012029, 20000, 64, false)) {
    std::string on_screen(terminal_rule::shown_bound(name.size()), '\0');
    on_screen.resize(static_cast<std::size_t>(terminal_rule::show_as_ascii(name, on_screen.data()) -
                                              on_screen.data()));
    ASSERT_EQ(read_as_bash(on_screen), name) << on_screen;
    for (unsigned char c : on_screen) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << on_screen;
  }
}

// What bash itself reads of a terminal's escapes, $'...' of each shown
// text in `locale`, one after another, each ended by a NUL; `'` quoted for
// the shell, which is bash's quoting and not the program's.
std::vector<std::string> read_by_bash(const std::vector<std::string>& shown, const char* locale) {
  const char* tmp = std::getenv("TMPDIR");
  std::string script =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dirtree-bash.XXXXXX";
  const int fd = mkstemp(script.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  std::string text = "printf '%s\\0'";
  for (const std::string& one : shown) {
    text += " $'";
    for (char c : one) text += c == '\'' ? std::string("\\'") : std::string(1, c);
    text += "'";
  }
  text += "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write");
  close(fd);
  const std::string command = std::string("env -i LC_ALL=") + locale + " bash " + script;
  FILE* bash = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; bash != nullptr && (n = std::fread(buffer, 1, sizeof buffer, bash)) > 0;)
    out.append(buffer, n);
  if (bash != nullptr) pclose(bash);
  unlink(script.c_str());
  std::vector<std::string> read;
  for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
    read.push_back(out.substr(at, end - at));
  return read;
}

// Bash reads every escape form that the program writes (\a \b \t \n \v \f
// \r, \\, \xHH, \uHHHH, \UHHHHHHHH) back to the bytes that the suite's own
// reading (read_as_bash, behind the round-trip properties) gives: in a UTF-8
// locale what the rule shows, in the C locale what is shown byte by byte.
// A name with a NUL is left out, which bash's strings cannot hold.
TEST(TerminalRuleTest, BashReadsEveryEscapeBackAsTheSuiteReadsIt) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  std::vector<std::string> names = {"\x07\x08\t\n\v\f\r",
                                    "\\",
                                    "\x01\x1b\x7f\x80\xff",
                                    "\u00a0\u200b\uffff",
                                    "\U0001f3fb\U000e0041\U0010ffff",
                                    " a b ",
                                    "it's"};
  for (const std::string& name : random_names(4012030, 3000, 48, true)) names.push_back(name);
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "C.UTF-8" : "C");
    std::vector<std::string> shown_names;
    for (const std::string& name : names) {
      std::string on_screen(terminal_rule::shown_bound(name.size()), '\0');
      char* end = utf8 ? terminal_rule::show(name, on_screen.data())
                       : terminal_rule::show_as_ascii(name, on_screen.data());
      on_screen.resize(static_cast<std::size_t>(end - on_screen.data()));
      shown_names.push_back(on_screen);
    }
    const std::vector<std::string> read = read_by_bash(shown_names, utf8 ? "C.UTF-8" : "C");
    ASSERT_EQ(read.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(read_as_bash(shown_names[i]), read[i]) << shown_names[i];
      ASSERT_EQ(read[i], names[i]) << shown_names[i];
    }
  }
}

}  // namespace
