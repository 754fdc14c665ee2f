// What a terminal shows of a name: each character as it is, or named by an
// escape as bash's $'...' writes it, so that no two names look alike
// through a character that shows nothing, no name looks deeper in the tree
// than it is, and the screen gives back every byte of the name.  The rule
// is stated in full in tools/unicode_table.py, which generates the tables
// read here (unicode_table.hpp) from Unicode's data.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "contract.hpp"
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

// The length of the valid UTF-8 character of more than one byte at `s`, of
// the `left` bytes that remain, or 0 where none begins there: a byte that
// is no lead byte, a truncated or overlong sequence, a surrogate, or beyond
// U+10FFFF.
inline std::size_t valid_length(const unsigned char* s, std::size_t left) {
  const unsigned char lead = s[0];
  if (lead < 0xc2 || lead > 0xf4) return 0;
  if (left < 2 || (s[1] & 0xc0) != 0x80) return 0;
  const std::size_t size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (left < size) return 0;
  // The second byte's range rules out overlong forms, surrogates and what
  // lies beyond U+10FFFF.
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < size; ++i)
    if ((s[i] & 0xc0) != 0x80) return 0;
  return size;
}

// The character of `size` bytes at `s`, which valid_length found.
inline character decode_valid(const unsigned char* s, std::size_t size) {
  char32_t code = s[0] & (0x7f >> size);
  for (std::size_t i = 1; i < size; ++i) code = code << 6 | (s[i] & 0x3f);
  return with_properties(size, code);
}

// The unit at `s`, of the `left` bytes that remain.  A byte that begins no
// valid UTF-8 character is a hidden unit of its own.
inline character decode(const unsigned char* s, std::size_t left) {
  if (s[0] < 0x80) return with_properties(1, s[0]);
  const std::size_t size = valid_length(s, left);
  return size > 0 ? decode_valid(s, size) : character{1, s[0], char_class::hidden, 0, 0, false};
}

// No selector is the base of a listed pair, so a second selector in a row
// is never shown.
inline bool variation_pair(char32_t base, char32_t selector) {
  const std::uint64_t pair = std::uint64_t{base} << 21 | selector;
  return std::binary_search(std::begin(unicode::variation_pairs),
                            std::end(unicode::variation_pairs), pair);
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
    std::uint32_t packed;
    if (rest.size() - at >= 4) {
      // Four bytes at once, first byte highest, those past the character
      // cleared.
      constexpr std::uint32_t kept[] = {0, 0xff000000, 0xffff0000, 0xffffff00, 0xffffffff};
      std::uint32_t word;
      std::memcpy(&word, c, 4);
      if constexpr (std::endian::native == std::endian::little) {
        // A byte swap spelled out, which the compiler makes one instruction
        // where the processor has it, and not a call to its runtime where it
        // has not.
        word = word >> 24 | (word >> 8 & 0xff00) | (word << 8 & 0xff0000) | word << 24;
      }
      packed = word & kept[size];
    } else {
      packed = std::uint32_t{c[0]} << 24;
      switch (size) {
        case 3:
          packed |= std::uint32_t{c[2]} << 8;
          [[fallthrough]];
        case 2:
          packed |= std::uint32_t{c[1]} << 16;
      }
    }
    // The child that `packed` leads to, if any, from the slot of the two
    // on, in at most unicode::trie_most_probes slots.
    constexpr std::size_t mask = (std::size_t{1} << unicode::trie_edge_bits) - 1;
    const std::uint32_t mixed =
        (packed ^ static_cast<std::uint32_t>(node) * 0x9e3779b9u) * 0x85ebca6bu;
    std::size_t slot = mixed >> (32 - unicode::trie_edge_bits), child;
    [[maybe_unused]] std::size_t probes = 1;
    while ((child = unicode::trie_edges[slot]) != 0 &&
           (unicode::trie_utf8[child] != packed || unicode::trie_parent[child] != node)) {
      slot = (slot + 1) & mask;
      DIRTREE_EXPECT(++probes <= unicode::trie_most_probes);
    }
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

// Whether `mark`, right after the shown unit `before`, shows on a base of
// the script set `base_script`: a mark of a script only on a base that
// shares one, and a nonspacing mark not right after the same mark, over
// which it would draw.
inline bool mark_shows(const character& mark, const character& before, unsigned base_script) {
  if (mark.script != 0 && !share_a_script(mark.script, base_script)) return false;
  return (mark.flags & unicode::nonspacing) == 0 || before.code != mark.code;
}

// The most bytes that `size` bytes of a name take where a terminal shows
// them: 4 for a byte named by its escape (\xHH); 6 for a character of 2 or 3
// bytes (\uHHHH), 10 for one of 4 (\UHHHHHHHH); 2 for a backslash.
inline constexpr std::size_t shown_bound(std::size_t size) { return 4 * size; }

inline constexpr char hex_digits[] = "0123456789ABCDEF";

// Writes the escape of a byte that is a unit of its own, an ASCII
// character or a byte that is not part of valid UTF-8, at `out`: \a \b \t
// \n \v \f \r for those controls, \xHH for any other; returns its end.
inline char* put_byte_escape(unsigned char byte, char* out) {
  out[0] = '\\';
  if (byte >= 0x07 && byte <= 0x0d) {
    out[1] = "abtnvfr"[byte - 0x07];
    return out + 2;
  }
  out[1] = 'x';
  out[2] = hex_digits[byte >> 4];
  out[3] = hex_digits[byte & 0xf];
  return out + 4;
}

// Writes the escape that names `unit` at `out`, 10 bytes at most, since a
// code point is at most U+10FFFF; returns its end.
inline char* put_escape(const character& unit, char* out) {
  DIRTREE_EXPECT(unit.code <= 0x10ffff);
  if (!unit.valid || unit.code < 0x80)
    return put_byte_escape(static_cast<unsigned char>(unit.code), out);
  const char32_t code = unit.code;
  out[0] = '\\';
  if (code >= 0x10000) {
    out[1] = 'U';
    out[2] = '0';
    out[3] = '0';
    out[4] = hex_digits[code >> 20];
    out[5] = hex_digits[code >> 16 & 0xf];
    out += 6;
  } else {
    out[1] = 'u';
    out += 2;
  }
  out[0] = hex_digits[code >> 12 & 0xf];
  out[1] = hex_digits[code >> 8 & 0xf];
  out[2] = hex_digits[code >> 4 & 0xf];
  out[3] = hex_digits[code & 0xf];
  return out + 4;
}

// Writes `name` at `out` as a terminal whose character set is UTF-8 shows
// it, in one pass: each unit as it is, or named by its escape, a
// shown backslash doubled; returns the end.  `out` has room for
// shown_bound(name.size()) bytes.
//
// Each unit is decoded and judged once, and what is shown as it is goes out
// in runs, each copied once.  What a unit's neighbours need is carried
// along: the unit before it and whether it was shown, the base of a mark
// and its scripts, whether a non-joiner could join.  After a unit that is
// escaped every rule but that of spaces escapes what follows until a new
// base, so only that it was escaped is kept of it.  The two rules that look
// ahead (a run of spaces, escaped where it touches an end, and a
// non-joiner, shown only where the marks after it show and a letter that
// joins follows) keep the units they decode, with what they found of each
// mark, for the units' own turn.
inline char* show(std::string_view name, char* out) {
  [[maybe_unused]] const char* const start = out;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();

  // The units decoded ahead, in order from the next one on, each with
  // whether it shows as a mark after the unit before it (-1: not asked).
  // A look-ahead that decodes more than this keeps the first of them.
  struct ahead_unit {
    character unit;
    signed char mark_shows;
  };
  constexpr std::size_t most_ahead = 16;
  ahead_unit ahead[most_ahead];
  std::size_t ahead_first = 0, ahead_count = 0;
  auto keep = [&](const character& unit, signed char mark_result) {
    if (ahead_first + ahead_count < most_ahead)
      ahead[ahead_first + ahead_count++] = {unit, mark_result};
  };

  // Bytes from `run` to `at` are shown as they are and not yet written.
  std::size_t run = 0;
  auto write_run = [&](std::size_t until) {
    const std::size_t n = until - run;
    if (n == 0) return;
    // A run between two escapes is mostly a character or two: copied in
    // place rather than through a call.
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(s[run + i]);
    } else {
      std::memcpy(out, s + run, n);
    }
    out += n;
  };

  character before{0, 0, char_class::hidden, 0, 0, false};  // the previous unit, if shown
  bool before_shown = false;
  // The base of a mark: the last unit that is not a mark, a joiner or a
  // selector, and its script set (looked up when a mark first needs it
  // after an ASCII run, which looks nothing up).  A mark is shown only where
  // every unit from its base on is, so the base is then a character.
  char32_t base = 0;
  unsigned base_script = 0;
  bool base_script_known = true;
  auto script_of_base = [&] {
    if (!base_script_known) {
      base_script = with_properties(1, base).script;
      base_script_known = true;
    }
    return base_script;
  };
  // Context of the non-joiner: the last character but marks is a shown
  // letter that joins the next one.
  bool joins_on = false;
  std::size_t at = 0;
  while (at < size) {
    character unit;
    signed char mark_result = -1;
    if (ahead_count > 0) {
      // A look-ahead keeps only characters of more than one byte and
      // spaces, which the sweeps below do not take.
      unit = ahead[ahead_first].unit;
      mark_result = ahead[ahead_first].mark_shows;
      ++ahead_first;
      if (--ahead_count == 0) ahead_first = 0;
    } else {
      unsigned char c = s[at];
      // Plain ASCII, the common name, in one sweep: each of its characters
      // is shown, a backslash doubled, and none has a flag.
      if (c > 0x20 && c < 0x7f) {
        do {
          if (c == '\\') {
            write_run(at + 1);
            *out++ = '\\';
            run = at + 1;
          }
          ++at;
        } while (at < size && (c = s[at]) > 0x20 && c < 0x7f);
        before = {1, s[at - 1], char_class::visible, 0, 0, true};
        base = before.code;
        base_script_known = false;
        before_shown = true;
        joins_on = false;
        continue;
      }
      const std::size_t length = c == ' ' ? 1 : c < 0x80 ? 0 : valid_length(s + at, size - at);
      if (length == 0) {
        // A control, DEL, or a byte that begins no valid character: a unit
        // of its own, escaped, whatever stands around it.
        write_run(at);
        out = put_byte_escape(c, out);
        run = ++at;
        before_shown = false;
        joins_on = false;
        continue;
      }
      unit =
          c == ' ' ? character{1, ' ', char_class::edge, 0, 0, true} : decode_valid(s + at, length);
    }
    const char_class first = unit.what;  // `unit` becomes the last unit of a run
    std::size_t end = at + unit.size;
    bool shown = false;
    switch (unit.what) {
      case char_class::visible:
        shown = true;
        // A listed sequence is shown whole; its last character is the
        // context of what follows.
        if ((unit.flags & unicode::sequence_start) != 0) {
          if (std::size_t length = longest_listed_sequence({name.data() + at, size - at});
              length > 0) {
            ahead_count = ahead_first = 0;  // nothing kept lies past a sequence's start
            end = at + length;
            std::size_t last = end - 1;
            while ((s[last] & 0xc0) == 0x80) --last;
            unit = decode(s + last, end - last);
          }
        }
        break;
      case char_class::hidden:
      case char_class::tag:
        break;
      case char_class::edge: {
        // The whole run of spaces and private use characters, with the marks
        // that show on them, at once.  They are of no script, as a space is.
        // What can begin no space or mark ends it undecoded.
        ahead_count = ahead_first = 0;
        while (end < size) {
          if (s[end] == ' ') {
            unit = {1, ' ', char_class::edge, 0, 0, true};
            ++end;
            continue;
          }
          const std::size_t length = s[end] < 0x80 ? 0 : valid_length(s + end, size - end);
          if (length == 0) break;
          const character more = decode_valid(s + end, length);
          if (more.what == char_class::mark) {
            if (!mark_shows(more, unit, 0)) {
              keep(more, 0);
              break;
            }
          } else if (more.what != char_class::edge) {
            keep(more, -1);
            break;
          }
          unit = more;
          end += more.size;
        }
        shown = at > 0 && end < size;
        break;
      }
      case char_class::mark:
        shown = before_shown &&
                (mark_result >= 0 ? mark_result != 0 : mark_shows(unit, before, script_of_base()));
        break;
      case char_class::zwnj:
        // Right after a virama; or between two joining letters, only where
        // the marks after it show.
        if (!before_shown) {
          shown = false;
        } else if ((before.flags & unicode::virama) != 0) {
          shown = true;
        } else if (joins_on) {
          ahead_count = ahead_first = 0;
          std::size_t after = end;
          character previous = unit;
          bool marks_shown = true;
          while (after < size) {
            const character more = decode(s + after, size - after);
            if (more.what != char_class::mark) {
              if (more.size > 1) keep(more, -1);
              shown = marks_shown && (more.flags & unicode::joins_previous) != 0;
              break;
            }
            const bool mark_on = mark_shows(more, previous, script_of_base());
            keep(more, mark_on ? 1 : 0);
            marks_shown = marks_shown && mark_on;
            previous = more;
            after += more.size;
          }
        }
        break;
      case char_class::zwj:
        shown = before_shown && (before.flags & unicode::virama) != 0;
        break;
      case char_class::selector:
        shown = before_shown && variation_pair(before.code, unit.code);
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

    if (shown) {
      // Joins the run; it holds no backslash, which is ASCII.
      if (unit.what != char_class::mark) joins_on = (unit.flags & unicode::joins_next) != 0;
      switch (first) {
        case char_class::mark:
        case char_class::zwnj:
        case char_class::zwj:
        case char_class::selector:
          break;
        case char_class::edge:
          base = ' ';  // the run's marks are done; what follows stands on a space
          base_script = 0;
          base_script_known = true;
          break;
        default:
          base = unit.code;
          base_script = unit.script;
          base_script_known = true;
      }
      before = unit;
    } else {
      write_run(at);
      if (first == char_class::edge && end - at > unit.size) {
        // A run at an end: each of its units named, decoded again.
        for (std::size_t in = at; in < end;) {
          const character member = decode(s + in, end - in);
          out = put_escape(member, out);
          in += member.size;
        }
      } else {
        out = put_escape(unit, out);
      }
      run = end;
      joins_on = false;
    }
    before_shown = shown;
    at = end;
  }
  write_run(size);
  DIRTREE_EXPECT(static_cast<std::size_t>(out - start) <= shown_bound(size));
  return out;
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

// Writes `name` at `out` as a terminal whose character set is not UTF-8
// shows it: printable ASCII as it is, but spaces at the ends; a backslash
// doubled; every other byte named by its escape, \xHH or the letter of a
// control that has one.  Returns the end; `out` has room for
// shown_bound(name.size()) bytes.  A terminal in an 8-bit mode takes the
// bytes 0x80-0x9F for controls whichever character they are part of, so no
// byte above 0x7F is written, and bash's $'...' reads each escape back in
// such a locale.
inline char* show_as_ascii(std::string_view name, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  for (std::size_t at = 0; at < size; ++at) {
    const unsigned char byte = s[at];
    if ((byte > 0x20 && byte < 0x7f) || (byte == ' ' && at != 0 && at != size - 1)) {
      *out++ = static_cast<char>(byte);
      if (byte == '\\') *out++ = '\\';
    } else {
      out = put_byte_escape(byte, out);
    }
  }
  return out;
}

}  // namespace terminal_rule
