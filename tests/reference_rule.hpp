// The character rule as it was first written, one unit at a time: it finds
// the runs of units that are escaped (for_each_escaped), then writes the
// name around them, decoding each escaped unit again.  Slow, and plain: the
// program's one-pass writer (terminal_rule::show) must show every name as
// this does, byte for byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "terminal_rule.hpp"

namespace reference_rule {

using terminal_rule::character;
using terminal_rule::decode;
using terminal_rule::longest_listed_sequence;
using terminal_rule::share_a_script;
using terminal_rule::variation_pair;
using terminal_rule::with_properties;
using unicode::char_class;

// Whether `mark`, right after the shown unit `before`, shows on the
// character `base`: a mark of a script only on a base that shares one, and a
// nonspacing mark not right after the same mark, over which it would draw.
// The base's script is looked up only for a mark of a script.
inline bool mark_shows_on(const character& mark, const character& before, char32_t base) {
  if (mark.script != 0 && !share_a_script(mark.script, with_properties(1, base).script))
    return false;
  return (mark.flags & unicode::nonspacing) == 0 || before.code != mark.code;
}

// Calls `escape(at, size)` for each run of `size` bytes of `name`, from
// byte `at` on, whose units a terminal shows as escapes, in order.  Stops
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
                              (more.what == char_class::mark && mark_shows_on(more, next, ' ')))) {
          next = more;
          end += more.size;
        }
        shown = at > 0 && end < size;
        break;
      }
      case char_class::mark:
        shown = before_shown && mark_shows_on(next, before, base);
        break;
      case char_class::zwnj: {
        // Between two joining letters, only where the marks after it show.
        std::size_t after = end;
        character more{}, previous = next;
        bool marks_shown = true;
        while (after < size && (more = unit_at(after)).what == char_class::mark) {
          marks_shown = marks_shown && mark_shows_on(more, previous, base);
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

// Writes `name` as a terminal shows it, in pieces, through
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

// The name as a terminal shows it.
inline std::string shown(std::string_view name) {
  std::string out;
  (void)write_shown(name, [&](const char* piece, std::size_t n) {
    out.append(piece, n);
    return false;
  });
  return out;
}

}  // namespace reference_rule
