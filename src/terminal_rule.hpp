// How a terminal is shown a name: each character as it is, or named by an
// escape as bash's $'...' writes it, so that no two names look alike
// through a character that shows nothing, no name looks deeper in the tree
// than it is, and the screen gives back every byte of the name.  The rule
// is stated in full in tools/unicode_table.py, which generates the tables
// read here (unicode_table.hpp) from Unicode's data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "unicode_table.hpp"

namespace terminal_rule {

using unicode::char_class;

// One unit of a name: a character, or a byte that is not part of valid
// UTF-8: how many bytes it takes, its code point (the byte's value for an
// invalid byte), its class and flags, and its script set.
struct character {
  std::size_t size;
  char32_t code;
  char_class what;
  unsigned flags;
  unsigned script;  // an index into unicode::script_sets
  bool valid;
};

inline character with_properties(std::size_t size, char32_t code) {
  constexpr char32_t in_block = (char32_t{1} << unicode::block_shift) - 1;
  const std::size_t block = unicode::block_of[code >> unicode::block_shift];
  const std::uint32_t found =
      unicode::properties[unicode::block_entries[block << unicode::block_shift |
                                                 (code & in_block)]];
  constexpr std::uint32_t class_mask = (1u << unicode::class_bits) - 1;
  constexpr std::uint32_t flag_mask = (1u << unicode::script_shift) - 1;
  return {size,
          code,
          static_cast<char_class>(found & class_mask),
          (found & flag_mask) >> unicode::class_bits,
          found >> unicode::script_shift,
          true};
}

// The unit at `s`, of the `left` bytes that remain.  A byte that begins no
// valid UTF-8 character (a stray continuation byte, a truncated or overlong
// sequence, a surrogate, beyond U+10FFFF) is a hidden unit of its own.
inline character decode(const unsigned char* s, std::size_t left) {
  const unsigned char lead = s[0];
  const character invalid{1, lead, char_class::hidden, 0, 0, false};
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

// The number of listed sequences, and the `i`th of them in byte order: the
// list that the trie below is made of, for the tests.
inline constexpr std::size_t listed_sequences = std::size(unicode::sequence_ends);
inline std::string_view listed_sequence(std::size_t i) {
  const std::size_t begin = i == 0 ? 0 : unicode::sequence_ends[i - 1];
  return {unicode::sequence_bytes + begin, unicode::sequence_ends[i] - begin};
}

// The length in bytes of the longest listed sequence that `rest` begins
// with; 0 for none.  A walk down the trie of the sequences, a character a
// step, that ends where no sequence goes on as `rest` does: so it takes at
// most as many steps as the longest sequence has characters, and each step
// looks at no more than unicode::trie_most_probes slots of the table of
// edges, whatever follows and however many sequences share a beginning.  A
// step compares the bytes of a character with the UTF-8 of a child, so that
// only valid UTF-8 can match, and nothing is decoded.
inline std::size_t longest_listed_sequence(std::string_view rest) {
  const auto* s = reinterpret_cast<const unsigned char*>(rest.data());
  std::size_t node = 0, at = 0, longest = 0;
  while (at < rest.size()) {
    const unsigned char* c = s + at;
    const std::size_t size = c[0] < 0xc0 ? 1 : c[0] < 0xe0 ? 2 : c[0] < 0xf0 ? 3 : 4;
    if (size > rest.size() - at) break;
    std::uint32_t packed = std::uint32_t{c[0]} << 24;
    switch (size) {
      case 4:
        packed |= c[3];
        [[fallthrough]];
      case 3:
        packed |= std::uint32_t{c[2]} << 8;
        [[fallthrough]];
      case 2:
        packed |= std::uint32_t{c[1]} << 16;
    }
    // The child that `packed` leads to, if any, from the slot of the two
    // on, in at most unicode::trie_most_probes slots.
    constexpr std::size_t mask = (std::size_t{1} << unicode::trie_edge_bits) - 1;
    const std::uint32_t mixed =
        (packed ^ static_cast<std::uint32_t>(node) * 0x9e3779b9u) * 0x85ebca6bu;
    std::size_t slot = mixed >> (32 - unicode::trie_edge_bits), child;
    while ((child = unicode::trie_edges[slot]) != 0 &&
           (unicode::trie_utf8[child] != packed || unicode::trie_parent[child] != node))
      slot = (slot + 1) & mask;
    if (child == 0) break;
    node = child;
    at += size;
    if (unicode::trie_ends[node]) longest = at;
  }
  return longest;
}

inline bool share_a_script(unsigned a, unsigned b) {
  for (std::size_t w = 0; w < unicode::script_words; ++w)
    if ((unicode::script_sets[a][w] & unicode::script_sets[b][w]) != 0) return true;
  return false;
}

// Whether `mark`, right after the shown unit `before`, shows on the
// character `base`: a mark of a script only on a base that shares one, and a
// nonspacing mark not right after the same mark, over which it would draw.
// The base's script is looked up only for a mark of a script.
inline bool mark_shows(const character& mark, const character& before, char32_t base) {
  if (mark.script != 0 && !share_a_script(mark.script, with_properties(1, base).script))
    return false;
  return (mark.flags & unicode::nonspacing) == 0 || before.code != mark.code;
}

// Calls `escape(at, size)` for each run of `size` bytes of `name`, from
// byte `at` on, whose units a terminal is shown as escapes, in order.  Stops
// at the first result of `escape` that is true (a failure) and returns it;
// returns a default result (no failure) when the name is done.
template <typename Escape>
auto for_each_escaped(std::string_view name, Escape&& escape) -> decltype(escape(0, 0)) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  auto unit_at = [&](std::size_t at) { return decode(s + at, size - at); };

  character before{0, 0, char_class::hidden, 0, 0, false};  // the previous unit
  bool before_shown = false;
  // The base of a mark: the last unit that is not a mark, a joiner or a
  // selector.  A mark is shown only where every unit from its base on is,
  // so the base is then a character.
  char32_t base = 0;
  // Context of the non-joiner: the last character but marks is a shown
  // letter that joins the next one.
  bool joins_on = false;
  std::size_t at = 0;
  while (at < size) {
    // Plain ASCII, the common name, in one sweep: each of its characters is
    // shown and none has a flag.
    const std::size_t plain = at;
    while (at < size && s[at] > 0x20 && s[at] < 0x7f) ++at;
    if (at != plain) {
      before = {1, s[at - 1], char_class::visible, 0, 0, true};
      base = before.code;
      before_shown = true;
      joins_on = false;
      if (at == size) break;
    }

    character next = unit_at(at);
    const char_class first = next.what;  // `next` becomes the last unit of a run
    std::size_t end = at + next.size;
    bool shown = false;
    switch (next.what) {
      case char_class::visible:
        shown = true;
        // A listed sequence is shown whole; its last character is the
        // context of what follows.
        if ((next.flags & unicode::sequence_start) != 0) {
          if (std::size_t length = longest_listed_sequence({name.data() + at, size - at});
              length > 0) {
            end = at + length;
            std::size_t last = end - 1;
            while ((s[last] & 0xc0) == 0x80) --last;
            next = unit_at(last);
          }
        }
        break;
      case char_class::hidden:
      case char_class::tag:
        break;
      case char_class::edge: {
        // The whole run of spaces and private use characters, with the marks
        // that show on them, at once.  They are of no script, as a space is.
        character more;
        while (end < size && ((more = unit_at(end)).what == char_class::edge ||
                              (more.what == char_class::mark && mark_shows(more, next, ' ')))) {
          next = more;
          end += more.size;
        }
        shown = at > 0 && end < size;
        break;
      }
      case char_class::mark:
        shown = before_shown && mark_shows(next, before, base);
        break;
      case char_class::zwnj: {
        // Between two joining letters, only where the marks after it show.
        std::size_t after = end;
        character more{}, previous = next;
        bool marks_shown = true;
        while (after < size && (more = unit_at(after)).what == char_class::mark) {
          marks_shown = marks_shown && mark_shows(more, previous, base);
          previous = more;
          after += more.size;
        }
        const bool joins_after = after < size && (more.flags & unicode::joins_previous) != 0;
        shown = before_shown &&
                ((before.flags & unicode::virama) != 0 || (joins_on && joins_after && marks_shown));
        break;
      }
      case char_class::zwj:
        shown = before_shown && (before.flags & unicode::virama) != 0;
        break;
      case char_class::selector:
        shown = before_shown && variation_pair(before.code, next.code);
        break;
      case char_class::jamo_vowel:
        shown = before_shown && (before.flags & unicode::leading_jamo) != 0;
        break;
      case char_class::jamo_final:
        shown = before_shown && (before.what == char_class::jamo_vowel ||
                                 (before.flags & unicode::lv_syllable) != 0);
        break;
      case char_class::modifier:
        shown = before_shown && (before.flags & unicode::modifier_base) != 0;
        break;
    }

    if (!shown) {
      if (auto failed = escape(at, end - at)) return failed;
      joins_on = false;
    } else if (next.what != char_class::mark) {
      joins_on = (next.flags & unicode::joins_next) != 0;
    }
    switch (first) {
      case char_class::mark:
      case char_class::zwnj:
      case char_class::zwj:
      case char_class::selector:
        break;
      case char_class::edge:
        base = ' ';  // the run's marks are done; what follows stands on a space
        break;
      default:
        base = next.code;
    }
    before = next;
    before_shown = shown;
    at = end;
  }
  return {};
}

// The escape that names `unit`, into `out`, which has room for 10 bytes;
// returns its length.
inline std::size_t write_escape(const character& unit, char* out) {
  constexpr char hex[] = "0123456789ABCDEF";
  auto write_hex = [&](std::size_t at, std::size_t digits) {
    for (std::size_t i = 0; i < digits; ++i)
      out[at + i] = hex[unit.code >> 4 * (digits - 1 - i) & 0xf];
    return at + digits;
  };
  out[0] = '\\';
  if (!unit.valid || unit.code < 0x80) {
    if (unit.valid && unit.code >= 0x07 && unit.code <= 0x0d) {
      out[1] = "abtnvfr"[unit.code - 0x07];
      return 2;
    }
    out[1] = 'x';
    return write_hex(2, 2);
  }
  out[1] = unit.code < 0x10000 ? 'u' : 'U';
  return write_hex(2, unit.code < 0x10000 ? 4 : 8);
}

// Writes `name` as a terminal is shown it, in pieces, through
// `write(const char*, std::size_t)`: what is shown as it is, a backslash
// doubled, and an escape for each unit that is not.  Stops at the first
// result of `write` that is true (a failure) and returns it.
template <typename Write>
auto write_shown(std::string_view name, Write&& write) -> decltype(write(nullptr, 0)) {
  using result = decltype(write(nullptr, 0));
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t written = 0;  // bytes before this are written, as they are or escaped
  auto write_as_is = [&](std::size_t until) -> result {
    while (written < until) {
      const void* found = std::memchr(name.data() + written, '\\', until - written);
      const std::size_t cut =
          found != nullptr ? static_cast<const char*>(found) - name.data() + 1 : until;
      if (result failed = write(name.data() + written, cut - written)) return failed;
      if (found != nullptr) {
        if (result failed = write("\\", 1)) return failed;
      }
      written = cut;
    }
    return {};
  };
  if (result failed = for_each_escaped(name, [&](std::size_t at, std::size_t n) -> result {
        if (result failed = write_as_is(at)) return failed;
        for (std::size_t end = at + n; written < end;) {
          const character unit = decode(s + written, name.size() - written);
          char escape[10];
          if (result failed = write(escape, write_escape(unit, escape))) return failed;
          written += unit.size;
        }
        return {};
      }))
    return failed;
  return write_as_is(name.size());
}

// Whether the locale of a run whose variables are `lc_all`, `lc_ctype` and
// `lang` (each null where it is not set) has UTF-8 as its character set:
// the first of them that is set and not empty decides, as POSIX orders them,
// and none is the C locale.  A locale name is
// language[_territory][.codeset][@modifier]; the codeset is compared as the
// C library normalises it, without case and punctuation, so that "UTF-8",
// "utf8" and "UTF8" are alike.  The name alone is read: nothing is loaded.
inline bool utf8_locale(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* name = nullptr;
  for (const char* candidate : {lc_all, lc_ctype, lang}) {
    if (candidate != nullptr && candidate[0] != '\0') {
      name = candidate;
      break;
    }
  }
  if (name == nullptr) return false;
  const char* codeset = std::strchr(name, '.');
  if (codeset == nullptr) return false;
  constexpr char utf8[] = "utf8";
  std::size_t matched = 0;
  for (const char* c = codeset + 1; *c != '\0' && *c != '@'; ++c) {
    const char lower = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    const bool letter_or_digit = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (!letter_or_digit) continue;
    if (matched == 4 || lower != utf8[matched]) return false;
    ++matched;
  }
  return matched == 4;
}

// Writes `name` as a terminal whose character set is not UTF-8 is shown
// it, through `write` as write_shown does: printable ASCII as it is, but
// spaces at the ends; a backslash doubled; every other byte named by its
// escape, \xHH or the letter of a control that has one.  A terminal in an
// 8-bit mode takes the bytes 0x80-0x9F for controls whichever character
// they are part of, so no byte above 0x7F is written, and bash's $'...'
// reads each escape back in such a locale.
template <typename Write>
auto write_shown_as_ascii(std::string_view name, Write&& write) -> decltype(write(nullptr, 0)) {
  using result = decltype(write(nullptr, 0));
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  std::size_t shown_from = 0;  // the run of bytes shown as they are, not yet written
  for (std::size_t at = 0; at < size; ++at) {
    const unsigned char byte = s[at];
    const bool at_an_end = at == 0 || at == size - 1;
    if ((byte > 0x20 && byte < 0x7f && byte != '\\') || (byte == ' ' && !at_an_end)) continue;
    if (result failed = write(name.data() + shown_from, at - shown_from)) return failed;
    shown_from = at + 1;
    if (byte == '\\') {
      if (result failed = write("\\\\", 2)) return failed;
      continue;
    }
    char escape[10];
    const character unit{1, byte, char_class::hidden, 0, 0, byte < 0x80};
    if (result failed = write(escape, write_escape(unit, escape))) return failed;
  }
  return write(name.data() + shown_from, size - shown_from);
}

}  // namespace terminal_rule
