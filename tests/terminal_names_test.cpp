// Tests of the dirtree binary, run as a user runs it, on names on a terminal:
// what a terminal shows of each name, in each locale.  Each test builds a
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

class TerminalNamesTest : public DirtreeTest {};

struct terminal_case {
  const char* name;
  std::string entry;  // a file's name, or a directory's with a trailing "/"
  std::string shown;  // its line on a terminal, without indent and newline
};

class TerminalNamesRuleTest : public DirtreeTest,
                              public ::testing::WithParamInterface<terminal_case> {};

// On a terminal every unit of a name that is not shown as it is (a control,
// a byte that is not part of valid UTF-8, a character that shows nothing)
// is named by an escape, as bash's $'...' writes it, and a backslash is
// doubled, so that every entry is one line, nothing in a name reaches the
// terminal as a control, and no escape can be faked; to a pipe or a file
// the same name goes out as its raw bytes.
TEST_P(TerminalNamesRuleTest, NameIsShownSafelyOnATerminalAndRawElsewhere) {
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
    Names, TerminalNamesRuleTest,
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
    Hidden, TerminalNamesRuleTest,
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
    Spaces, TerminalNamesRuleTest,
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
    Marks, TerminalNamesRuleTest,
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
    Context, TerminalNamesRuleTest,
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
    Scripts, TerminalNamesRuleTest,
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
    Jamo, TerminalNamesRuleTest,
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
    Sequences, TerminalNamesRuleTest,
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
    Modifiers, TerminalNamesRuleTest,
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
TEST_F(TerminalNamesTest, OrdinaryNamesAreShownAsTheyAre) {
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
TEST_F(TerminalNamesTest, RandomNamesOnATerminalReadBackToTheirBytes) {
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
TEST_F(TerminalNamesTest, UnicodeSequencesInsideNamesAreShownAsTheyAre) {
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
TEST_F(TerminalNamesTest, StartPathIsShownSafelyOnATerminal) {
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

class TerminalNamesLocaleTest : public DirtreeTest,
                                public ::testing::WithParamInterface<locale_case> {};

TEST_P(TerminalNamesLocaleTest, TerminalIsShownWhatItsCharacterSetCanShow) {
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
  if (c.utf8) {
    result in_utf8 = run({.args = {start}, .cwd = root.path(), .out = stdout_kind::terminal});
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
    Settings, TerminalNamesLocaleTest,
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
TEST_F(TerminalNamesTest, TerminalOutsideUtf8IsShownEachByte) {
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
TEST_F(TerminalNamesTest, MessagesAreUntranslatedInATranslatedLocale) {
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

}  // namespace
