/*
 * Builds random byte strings for tests and converts between bytes, code points and bash-style
 * escapes. The encoder serves both the escape reader and the generator, and takes surrogates that
 * the strict decoder refuses, so generated names may be invalid UTF-8 on purpose. Both parsers
 * walk their input with one index and give up with an empty optional at the first malformed unit.
 * Nothing is kept between calls: the generator seeds its own engine each time.
 */
#include "names.hpp"

#include <iterator>
#include <random>
#include <set>

#include "terminal_rule.hpp"
#include "unicode_lists.hpp"

namespace dirtree_test {

// Chooses the length by value alone, so a surrogate becomes three bytes like its neighbours. For
// example, 0x915 gives e0 a4 95.
std::string utf8(const std::u32string& codes) {
  std::string out;
  for (char32_t c : codes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xc0 | c >> 6), static_cast<char>(0x80 | (c & 0x3f))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xe0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3f)),
              static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      out += {static_cast<char>(0xf0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3f)),
              static_cast<char>(0x80 | (c >> 6 & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
  }
  return out;
}

namespace {

// The value of a hex digit in either case, or -1, which ends the digit loop in read_as_bash.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> read_as_bash(std::string_view shown) {
  std::string bytes;
  for (std::size_t at = 0; at < shown.size();) {
    const char c = shown[at++];
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (at == shown.size()) return std::nullopt;
    const char kind = shown[at++];
    // The two strings run in parallel: 'n' is at index 3 here, and index 3 below is the newline.
    const std::string_view named = "abtnvfr\\";
    if (const std::size_t i = named.find(kind); i != std::string_view::npos) {
      bytes += "\a\b\t\n\v\f\r\\"[i];
      continue;
    }
    // Zero marks a letter that starts no escape.
    const std::size_t most = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (most == 0) return std::nullopt;
    char32_t value = 0;
    std::size_t digits = 0;
    // Stops at the limit even if another hex digit follows: \x012 is the byte 0x01 and then the
    // character 2.
    for (; digits < most && at < shown.size() && hex_digit(shown[at]) >= 0; ++digits)
      value = value << 4 | static_cast<char32_t>(hex_digit(shown[at++]));
    if (digits == 0) return std::nullopt;
    if (kind == 'x')
      bytes += static_cast<char>(value);
    else
      bytes += utf8({value});
  }
  return bytes;
}

std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string codes;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t size = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // Refuses stray continuation bytes, c0 and c1 (overlong only) and leads past 0x10ffff. The
    // length check must precede the loop below, which reads size - 1 bytes further.
    if ((lead >= 0x80 && lead < 0xc2) || lead > 0xf4 || at + size > text.size())
      return std::nullopt;
    // The mask keeps the lead's payload bits: 0x1f, 0x0f or 0x07 for sizes 2, 3 and 4.
    char32_t code = size == 1 ? lead : lead & (0x7f >> size);
    for (std::size_t i = 1; i < size; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      code = code << 6 | (next & 0x3f);
    }
    // Indexed by size, the smallest code that needs it: e0 80 80 decodes to 0, under 0x800, and is
    // refused as overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[size] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return std::nullopt;
    codes += code;
    at += size;
  }
  return codes;
}

std::vector<std::string> random_names(std::uint32_t seed, std::size_t count, std::size_t max_bytes,
                                      bool file_names) {
  std::mt19937 random(seed);
  // Uniform over 0 to n - 1, so n must not be 0.
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::size_t ranges = std::size(unicode::ranges);
  auto range_start = [](std::size_t i) {
    return static_cast<char32_t>(unicode::ranges[i] >> unicode::code_shift);
  };
  // Characters that the context rules look at: joiners, selectors, tags,
  // viramas, joining letters, spaces, marks of no script and of scripts
  // (Devanagari, Myanmar, Khmer, Arabic) with letters of those scripts,
  // Hangul jamo of each kind and syllables, an ideograph, pictographs.
  const char32_t context[] = {0x200d,  0x200c, 0xfe0f,  0xfe0e,  0xfe00, 0x180b, 0xe0100, 0xe0067,
                              0xe007f, 0x094d, 0x0915,  0x0628,  0x0627, 0x0020, 0x3000,  0xe000,
                              0x0301,  0x845b, 0x1f468, 0x1f3f4, 0x2764, 0x00a9, 0x0600,  0x00a0,
                              0x093f,  0x0947, 0x1039,  0x1000,  0x17d2, 0x1780, 0x064e,  0x0951,
                              0x1100,  0x1161, 0x11a8,  0xac00,  0xac01, 0xd7b0, 0xd7cb,  0x115f};
  auto piece = [&]() -> std::string {
    switch (below(9)) {
      case 0:  // printable ASCII, the backslash and the space among it
        return std::string(1, static_cast<char>(0x20 + below(0x5f)));
      case 1: {  // an ASCII control
        const std::size_t c = below(0x21);
        return std::string(1, static_cast<char>(c == 0x20 ? 0x7f : c));
      }
      case 2:  // any byte
        return std::string(1, static_cast<char>(below(256)));
      case 3: {  // a code point of a random range of the table, so of each class and flag
        const std::size_t i = below(ranges);
        const char32_t first = range_start(i);
        // A range ends just before the next one starts, and the last runs to the end of Unicode.
        const char32_t last = i + 1 < ranges ? range_start(i + 1) - 1 : 0x10ffff;
        return utf8({first + static_cast<char32_t>(below(last - first + 1))});
      }
      case 4: {  // a boundary of the table's ranges
        const char32_t first = range_start(below(ranges));
        // The test for 0 keeps first - 1 from wrapping around.
        return utf8({first > 0 && below(2) == 0 ? first - 1 : first});
      }
      case 5:  // a random code point of a random plane, surrogates as their bytes
        return utf8({static_cast<char32_t>(below(17) << 16 | below(0x10000))});
      case 6:  // a listed sequence
        return std::string(unicode::listed_sequence(below(unicode::listed_sequences)));
      case 7: {  // a listed variation pair
        const std::uint64_t pair =
            unicode::variation_pairs[below(std::size(unicode::variation_pairs))];
        // The base sits above the low 21 bits, which hold the selector.
        return utf8({static_cast<char32_t>(pair >> 21), static_cast<char32_t>(pair & 0x1fffff)});
      }
      default:
        return utf8({context[below(std::size(context))]});
    }
  };
  std::vector<std::string> names;
  std::set<std::string> seen;
  while (names.size() < count) {
    std::string name;
    for (std::size_t pieces = 1 + below(10); pieces > 0; --pieces) {
      const std::string more = piece();
      // A piece that does not fit ends the name instead of being cut, so the limit never splits a
      // sequence.
      if (name.size() + more.size() > max_bytes) break;
      name += more;
    }
    if (file_names) {
      std::erase(name, '/');
      std::erase(name, '\0');
      // Checked after the erasing, since "./" has become "." by now. A rejected name is drawn
      // again, so count must not exceed the distinct names that max_bytes allows, or the loop
      // never ends.
      if (name.empty() || name == "." || name == ".." || !seen.insert(name).second) continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace dirtree_test
