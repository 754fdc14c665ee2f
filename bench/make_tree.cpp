// Makes the benchmark's trees:
//   make_tree small DIR ENTRIES  directories of 20 entries (5 of them
//                                directories, breadth first, while the total
//                                allows), ENTRIES entries in all
//   make_tree scripts DIR ENTRIES  as small, named in many scripts: words
//                                in Devanagari, Arabic, CJK, Hangul, Thai,
//                                Cyrillic, Greek, accented Latin and emoji
//                                sequences, as people name their files
//   make_tree flat DIR FILES     one directory of FILES files
//   make_tree chain DIR DEPTH    a chain of DEPTH directories
//   make_tree tiny DIR ENTRIES   a directory src holding two files, and
//                                files beside it, ENTRIES entries in all
//   make_tree slow DIR FILES     names made to be slow on a terminal: a
//                                directory for each shape (`slow_shapes`)
//                                and one beside it of CJK names of the same
//                                bytes, each of FILES files, every name the
//                                shape and five digits
// DIR must not exist yet.  Everything is made relative to descriptors, so a
// chain deeper than any path can name is fine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "make_tree: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void make_file(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create");
  close(fd);
}

// Words as they stand in people's file names, with the joiners, marks,
// selectors and modifiers that they are written with.
const char* const words[] = {
    "\u0939\u093f\u0928\u094d\u0926\u0940",              // Hindi
    "\u0915\u094d\u200d\u0937\u0947\u0924\u094d\u0930",  // Devanagari, a half form
    "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",  // Persian, a non-joiner
    "\u0627\u0644\u0639\u0631\u0628\u064a\u0629",        // Arabic
    "\u65e5\u672c\u8a9e",                                // Japanese
    "\u4e2d\u6587\u6587\u6863",                          // Chinese
    "\ud55c\uad6d\uc5b4",                                // Korean
    "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22",        // Thai
    "\u0434\u043e\u043a\u0443\u043c\u0435\u043d\u0442",  // Russian
    "\u03ad\u03b3\u03b3\u03c1\u03b1\u03c6\u03bf",        // Greek
    "r\u00e9sum\u00e9",                                  // French
    "Stra\u00dfe",                                       // German
    "Ti\u1ebfng Vi\u1ec7t",                              // Vietnamese
    "\U0001f468\u200d\U0001f469\u200d\U0001f467",        // a family
    "\U0001f44d\U0001f3fd",                              // a skin tone
    "\u2764\ufe0f",                                      // a red heart
    "photo",
};

// Names that someone who may create files can choose to make a listing on a
// terminal slow: characters that begin many listed emoji sequences, or
// sequences, repeated to fill a name of 255 bytes with its five digits.
const struct {
  const char* name;
  const char* first;  // then `piece`, `times` over
  const char* piece;
  int times;
} slow_shapes[] = {
    {"woman", "", "\U0001f469", 62},
    {"man-joiner", "", "\U0001f468\u200d", 35},
    {"heart", "", "\u2764", 82},
    {"flag-tags", "\U0001f3f4", "\U000e0067", 61},
    {"family", "", "\U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466", 10},
    {"regional", "", "\U0001f1e6", 62},
    // Shapes that cost the rule the most per byte: cut and invalid UTF-8,
    // controls and marks after spaces, a non-joiner before marks after an
    // escape, backslashes.
    {"space-cut-utf8", "", " \xf0\x90", 83},
    {"lead-bytes", "", "\xf0", 250},
    {"cut-3-byte", "", "\xe4\xb8", 125},
    {"cut-4-byte-backslash", "", "\xf0\x90\x80\\", 62},
    {"control-space", "", "\x01 ", 125},
    {"space-mark", "", " \u064b", 83},
    {"joiner-marks", "", "\u200b\u200c\u0301\u0302", 25},
    {"backslash", "", "\\", 250},
};

int make_dir(int dir, const std::string& name) {
  if (mkdirat(dir, name.c_str(), 0755) != 0) die("mkdir");
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_tree small|scripts|flat|chain|tiny|slow DIR COUNT\n");
    return 2;
  }
  const std::string kind = argv[1];
  const long count = std::atol(argv[3]);
  int top = make_dir(AT_FDCWD, argv[2]);
  if (kind == "flat") {
    for (long i = 0; i < count; ++i) make_file(top, "file-" + std::to_string(i) + ".dat");
  } else if (kind == "chain") {
    int dir = top;
    for (long i = 0; i < count; ++i) {
      int next = make_dir(dir, "d");
      close(dir);
      dir = next;
    }
    top = dir;
  } else if (kind == "tiny") {
    int src = make_dir(top, "src");
    make_file(src, "main.c");
    make_file(src, "util.c");
    close(src);
    for (long i = 3; i < count; ++i) make_file(top, "file-" + std::to_string(i) + ".txt");
  } else if (kind == "slow") {
    for (const auto& shape : slow_shapes) {
      std::string piece = shape.first;
      for (int i = 0; i < shape.times; ++i) piece += shape.piece;
      // The same bytes in U+4E00, 3 a character, and ASCII for the rest.
      std::string cjk;
      while (cjk.size() + 3 <= piece.size()) cjk += "\u4e00";
      cjk.append(piece.size() - cjk.size(), 'x');
      const int slow = make_dir(top, shape.name);
      const int plain = make_dir(top, std::string(shape.name) + "-cjk");
      char digits[8];
      for (long i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%05ld", i % 100000);
        make_file(slow, piece + digits);
        make_file(plain, cjk + digits);
      }
      close(slow);
      close(plain);
    }
  } else if (kind == "small" || kind == "scripts") {
    const bool scripts = kind == "scripts";
    long named = 0;
    auto name = [&](const char* what, long n) {
      if (!scripts) return std::string(what) + "-" + std::to_string(n);
      return std::string(words[named++ % std::size(words)]) + " " + std::to_string(n);
    };
    // Each directory gets 20 entries; it has 5 subdirectories while the tree
    // still needs directories to reach `count` entries (20 per directory).
    const long directories = count / 20;
    long made = 1, files = 0;
    std::deque<std::string> pending{"."};  // relative to the top, breadth first
    while (!pending.empty()) {
      const std::string path = pending.front();
      pending.pop_front();
      int dir = openat(top, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) die("open");
      int subdirectories = 0;
      for (; subdirectories < 5 && made < directories; ++subdirectories, ++made) {
        const std::string sub = name("dir", made);
        close(make_dir(dir, sub));
        pending.push_back(path + "/" + sub);
      }
      for (int i = subdirectories; i < 20; ++i) make_file(dir, name("file", files++) + ".txt");
      close(dir);
    }
    return 0;
  } else {
    std::fprintf(stderr, "make_tree: unknown kind %s\n", argv[1]);
    return 2;
  }
  close(top);
  return 0;
}
