// The cases of the suite's parameterised tests are structs whose `name`
// names them, in gtest's output and in the test's own name.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// In the unnamed namespace of the file that includes it, where that file
// declares its cases, so that gtest finds the printer by the cases' type.
namespace {

template <typename Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace
