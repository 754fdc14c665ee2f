// The harness's trees (trees.cpp): temporary directories, the trees the
// tests list, and their listings as the simplest walk makes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace dirtree_test {

// Throws, with errno's text, unless `ok`.
void check(bool ok, const std::string& what);

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void make_dir(const std::string& path);
void make_file(const std::string& path);
void make_link(const std::string& target, const std::string& path);
void set_mode(const std::string& path, mode_t mode);

std::string header(const std::string& start);
std::string indent(int depth);

// The listing as the simplest walk makes it: readdir for the order, lstat by
// full path for the type.  An independent oracle for trees whose order only
// the file system knows.  `shown` is the start path as the program is given
// it, when that differs.
std::string reference_listing(const std::string& start, const std::string& shown = "");

// The part of `listing` up to and including the line `line`.
std::string through_line(const std::string& listing, const std::string& line);

// A chain of `depth` directories named "d", made relative to descriptors
// because its full path is longer than any system call accepts.
void make_chain(const std::string& top, int depth);
std::string chain_listing(const std::string& start, int depth);

// A directory far larger than one read of the program, with subtrees
// scattered through it, and a total listing of several hundred KiB.
void make_large_tree(const std::string& top);

class DirtreeTest : public ::testing::Test {
 protected:
  temp_dir root;
};

}  // namespace dirtree_test
