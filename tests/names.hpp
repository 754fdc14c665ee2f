// Names for the tests of what a terminal shows: random names built from
// every kind of unit the character rule tells apart, and the reading of
// what a terminal showed back into bytes, as bash reads $'...'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dirtree_test {

std::string utf8(const std::u32string& codes);

// The bytes that `shown` names, read as bash reads $'...': \a \b \t \n \v
// \f \r \\, \x with up to 2 hex digits, \u with up to 4, \U with up to 8;
// nothing for a backslash before anything else, which the program never
// writes.
std::optional<std::string> read_as_bash(std::string_view shown);

// The code points of `text` if it is valid UTF-8, nothing otherwise.
std::optional<std::u32string> code_points(std::string_view text);

// `count` names of at most `max_bytes` bytes, from the seed `seed`: pieces
// of every class and flag of the character table, the code points at its
// range boundaries, random code points of every plane, random bytes, ASCII
// and its controls, the listed sequences and the characters the context
// rules look at, in random order.  With `file_names`, no name holds "/" or
// NUL or is "." or "..", and no two are the same.
std::vector<std::string> random_names(std::uint32_t seed, std::size_t count, std::size_t max_bytes,
                                      bool file_names);

}  // namespace dirtree_test
