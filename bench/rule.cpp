// Times the character rule alone (src/terminal_rule.hpp) on the names of a
// listing read from standard input, one per line after its indent: what a
// terminal shows of them, made as the program makes it, into memory.
// Prints the median time of ROUNDS passes in ms, and the bytes shown.
// Usage: bench_rule ROUNDS < LISTING
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "terminal_rule.hpp"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: bench_rule ROUNDS < LISTING\n");
    return 2;
  }
  std::vector<char> listing;
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
    listing.insert(listing.end(), chunk, chunk + n);
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < listing.size();) {
    const char* line = listing.data() + at;
    const void* newline = std::memchr(line, '\n', listing.size() - at);
    const std::size_t size =
        newline ? static_cast<const char*>(newline) - line : listing.size() - at;
    std::string_view name(line, size);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    names.push_back(name);
    at += size + 1;
  }
  std::vector<char> shown(4 * listing.size() + 64);
  std::vector<double> times;
  std::size_t used = 0;
  for (int round = 0; round < rounds; ++round) {
    used = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::string_view name : names)
      used =
          static_cast<std::size_t>(terminal_rule::show(name, shown.data() + used) - shown.data());
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f\t%zu\n", times[times.size() / 2], used);
  return 0;
}
