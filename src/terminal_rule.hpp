// How a terminal is shown a name: each character as it is, or as one "?" for
// each of its bytes, so that no two names look alike through a character
// that shows nothing and no name looks deeper in the tree than it is.  The
// rule is stated in full in tools/unicode_table.py, which generates the
// tables read here (unicode_table.hpp) from Unicode's data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "unicode_table.hpp"

namespace terminal_rule {

using unicode::char_class;

// One character of a name: how many bytes it takes, its code point, and
// its class and flags.
struct character {
  std::size_t size;
  char32_t code;
  char_class what;
  unsigned flags;
};

inline character with_properties(std::size_t size, char32_t code) {
  // The last range that begins at or before `code`.  Below the code point an
  // entry holds its class and flags, so a key with all of those bits set
  // sorts after every entry that begins at `code`.
  constexpr std::uint32_t low_bits = (std::uint32_t{1} << unicode::code_shift) - 1;
  const std::uint32_t key = std::uint32_t{code} << unicode::code_shift | low_bits;
  const std::uint32_t entry =
      *(std::upper_bound(std::begin(unicode::ranges), std::end(unicode::ranges), key) - 1);
  constexpr std::uint32_t class_mask = (std::uint32_t{1} << unicode::class_bits) - 1;
  return {size, code, static_cast<char_class>(entry & class_mask),
          (entry & low_bits) >> unicode::class_bits};
}

// The character at `s`, of the `left` bytes that remain.  A byte that begins
// no valid UTF-8 character (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, beyond U+10FFFF) is a hidden character of
// its own.
inline character decode(const unsigned char* s, std::size_t left) {
  const unsigned char lead = s[0];
  const character invalid{1, lead, char_class::hidden, 0};
  if (lead < 0x80) return with_properties(1, lead);
  const std::size_t size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || left < size) return invalid;
  // The second byte's range rules out overlong forms, surrogates and what
  // lies beyond U+10FFFF.
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (s[1] < low || s[1] > high) return invalid;
  char32_t code = lead & (0x7f >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((s[i] & 0xc0) != 0x80) return invalid;
    code = code << 6 | (s[i] & 0x3f);
  }
  return with_properties(size, code);
}

// No selector is the base of a listed pair, so a second selector in a row
// is never shown.
inline bool variation_pair(char32_t base, char32_t selector) {
  const std::uint64_t pair = std::uint64_t{base} << 21 | selector;
  return std::binary_search(std::begin(unicode::variation_pairs),
                            std::end(unicode::variation_pairs), pair);
}

// Calls `hide(at, size)` for each run of `size` bytes of `name`, from byte
// `at` on, that a terminal is shown as "?", in order.  Stops at the first
// result of `hide` that is true (a failure) and returns it; returns a
// default result (no failure) when the name is done.
template <typename Hide>
auto for_each_hidden(std::string_view name, Hide&& hide) -> decltype(hide(0, 0)) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  auto char_at = [&](std::size_t at) { return decode(s + at, size - at); };

  character before{0, 0, char_class::hidden, 0};  // the previous character
  bool before_shown = false;
  std::size_t before_at = 0;
  // Context of the joiners: the last character but marks is a shown letter
  // that joins the next one; the last but U+FE0F and modifiers is a shown
  // pictograph.
  bool joins_on = false, after_pictograph = false;
  std::size_t at = 0;
  while (at < size) {
    // Plain ASCII, the common name, in one sweep: each of its characters is
    // shown and none has a flag.
    const std::size_t plain = at;
    while (at < size && s[at] > 0x20 && s[at] < 0x7f) ++at;
    if (at != plain) {
      before = {1, s[at - 1], char_class::visible, 0};
      before_shown = true;
      before_at = at - 1;
      joins_on = after_pictograph = false;
      if (at == size) break;
    }

    character next = char_at(at);
    std::size_t end = at + next.size;
    bool shown = false;
    switch (next.what) {
      case char_class::visible:
        shown = true;
        break;
      case char_class::hidden:
        break;
      case char_class::edge: {
        // The whole run of spaces and private use characters at once.
        character more;
        while (end < size && (more = char_at(end)).what == char_class::edge) {
          next = more;
          end += more.size;
        }
        shown = at > 0 && end < size;
        break;
      }
      case char_class::mark:
        shown = before_shown;
        break;
      case char_class::zwnj: {
        std::size_t after = end;
        character more{};
        while (after < size && (more = char_at(after)).what == char_class::mark) after += more.size;
        const bool joins_after = after < size && (more.flags & unicode::joins_previous) != 0;
        shown =
            before_shown && ((before.flags & unicode::virama) != 0 || (joins_on && joins_after));
        break;
      }
      case char_class::zwj:
        shown =
            before_shown &&
            ((before.flags & unicode::virama) != 0 ||
             (after_pictograph && end < size && (char_at(end).flags & unicode::pictographic) != 0));
        break;
      case char_class::selector:
        shown = before_shown && variation_pair(before.code, next.code);
        break;
      case char_class::ideographic_selector:
        shown = before_shown && (before.flags & unicode::ideograph) != 0;
        break;
      case char_class::tag:
        // Shown only as part of a whole tag sequence, met at its first tag:
        // the rest of the sequence goes with it.
        if (before_shown) {
          for (std::string_view sequence : unicode::tag_sequences) {
            if (size - before_at >= sequence.size() &&
                std::equal(sequence.begin(), sequence.end(), name.begin() + before_at)) {
              shown = true;
              end = before_at + sequence.size();
              next = char_at(end - 4);  // its last tag, U+E007F
              break;
            }
          }
        }
        break;
    }

    if (!shown) {
      if (auto failed = hide(at, end - at)) return failed;
      joins_on = after_pictograph = false;
    } else if (next.what != char_class::mark) {
      joins_on = (next.flags & unicode::joins_next) != 0;
      const bool carried = next.code == 0xfe0f || (next.flags & unicode::modifier) != 0;
      after_pictograph = (next.flags & unicode::pictographic) != 0 || (carried && after_pictograph);
    }
    before = next;
    before_shown = shown;
    before_at = end - next.size;
    at = end;
  }
  return {};
}

}  // namespace terminal_rule
