// Tests of the dirtree binary, run as a user runs it: each test builds a tree
// in a fresh temporary directory and runs the program on it through run(),
// which can also set the child up in ways no tree can provoke (another user,
// resource limits, a redirected standard output, failing system calls).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// --- running the binary ------------------------------------------------------

enum class stdout_kind {
  captured,             // to a memory file that the result returns
  dev_full,             // every write fails with ENOSPC
  closed,               // descriptor 1 not open at all
  pipe_without_reader,  // a pipe whose read end is already closed
};

// System calls that the child makes fail, for what a real tree cannot
// provoke on demand.  The first two hit only descriptors from 4 up: the start
// directory is the child's descriptor 3, so these are the directories below
// it, and the dynamic loader, which works on descriptor 3, is left alone.
enum class fault {
  none,
  read_below_top,    // getdents64 fails with EIO
  status_below_top,  // fstatat(..., AT_SYMLINK_NOFOLLOW) fails with ENOENT
  set_limit,         // prlimit64 that sets RLIMIT_NOFILE fails with EPERM
};

struct options {
  std::vector<std::string> args{};    // after the program name
  std::string cwd{};                  // the child's working directory, if set
  bool unprivileged = false;          // run as a user without file-permission overrides
  std::optional<rlimit> max_files{};  // soft and hard limit on descriptors
  std::optional<rlim_t> stack_size{};
  std::optional<rlim_t> address_space{};
  stdout_kind out = stdout_kind::captured;
  bool ignore_sigpipe = false;
  fault inject = fault::none;
};

struct result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended the process
  int signal = 0;
  std::string setup_error;  // set when the child could not be set up as asked
};

constexpr uid_t nobody = 65534;

// The program under test: the one this suite was built with, or, for the
// tests of an installed program, the one DIRTREE_BINARY names.
std::string program_path() {
  const char* given = std::getenv("DIRTREE_BINARY");
  return given != nullptr && *given != '\0' ? given : DIRTREE_BINARY;
}

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string read_all(int fd) {
  std::string data;
  char chunk[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

std::vector<sock_filter> fault_filter(fault which) {
  constexpr unsigned allow = SECCOMP_RET_ALLOW;
  auto fail_with = [](int error) { return SECCOMP_RET_ERRNO | static_cast<unsigned>(error); };
  const int nr = which == fault::read_below_top     ? __NR_getdents64
                 : which == fault::status_below_top ? __NR_newfstatat
                                                    : __NR_prlimit64;
  const unsigned error = which == fault::read_below_top     ? fail_with(EIO)
                         : which == fault::status_below_top ? fail_with(ENOENT)
                                                            : fail_with(EPERM);
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
  };
  if (which == fault::set_limit) {
    // prlimit64(pid, resource, new_limit, old_limit): only a call that sets
    // the descriptor limit fails; reading it, and other limits, still work.
    // The low word of the pointer tells whether it is null.
    filter.insert(filter.end(),
                  {
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RLIMIT_NOFILE, 1, 0),
                      BPF_STMT(BPF_RET | BPF_K, allow),
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                      BPF_STMT(BPF_RET | BPF_K, allow),
                      BPF_STMT(BPF_RET | BPF_K, error),
                  });
    return filter;
  }
  filter.insert(filter.end(),
                {
                    // descriptor in [4, 65536): AT_FDCWD and other negative values are not
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 4, 1, 0),
                    BPF_STMT(BPF_RET | BPF_K, allow),
                    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 65536, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, allow),
                });
  if (which == fault::status_below_top) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_SYMLINK_NOFOLLOW, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, error));
  return filter;
}

// In the child between fork and exec: tells the parent what could not be set
// up, through the report pipe, and ends.  Only async-signal-safe calls.
[[noreturn]] void child_setup_failed(int report, const char* what) {
  const char* text = strerror(errno);
  (void)!write(report, what, strlen(what));
  (void)!write(report, ": ", 2);
  (void)!write(report, text, strlen(text));
  _exit(127);
}

void set_limit(int report, int resource, rlimit limit, const char* what) {
  if (setrlimit(resource, &limit) != 0) child_setup_failed(report, what);
}

result run(const options& opt) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> arg_storage = {"dirtree"};
  arg_storage.insert(arg_storage.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<sock_filter> filter;
  if (opt.inject != fault::none) filter = fault_filter(opt.inject);
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  // Executed through a descriptor, so that a dropped user needs no search
  // permission on the build directory's path.
  const std::string path = program_path();
  int binary = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (binary < 0) throw std::runtime_error("cannot open " + path);
  int out = memory_file("stdout");
  int err = memory_file("stderr");
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int readerless[2] = {-1, -1};
  if (opt.out == stdout_kind::pipe_without_reader) {
    if (pipe2(readerless, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    close(readerless[0]);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int r = report[1];
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) child_setup_failed(r, "chdir");
    switch (opt.out) {
      case stdout_kind::captured:
        if (dup2(out, 1) < 0) child_setup_failed(r, "dup2");
        break;
      case stdout_kind::dev_full: {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) child_setup_failed(r, "/dev/full");
        close(full);
        break;
      }
      case stdout_kind::closed:
        close(1);
        break;
      case stdout_kind::pipe_without_reader:
        if (dup2(readerless[1], 1) < 0) child_setup_failed(r, "dup2");
        break;
    }
    if (dup2(err, 2) < 0) child_setup_failed(r, "dup2");
    // Nothing else that this process holds reaches the program: its first
    // directory is descriptor 3, as for a user's run.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_setup_failed(r, "close_range");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, opt.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (opt.max_files) set_limit(r, RLIMIT_NOFILE, *opt.max_files, "setrlimit(RLIMIT_NOFILE)");
    if (opt.stack_size)
      set_limit(r, RLIMIT_STACK, {*opt.stack_size, *opt.stack_size}, "setrlimit(RLIMIT_STACK)");
    if (opt.address_space)
      set_limit(r, RLIMIT_AS, {*opt.address_space, *opt.address_space}, "setrlimit(RLIMIT_AS)");
    if (opt.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
        child_setup_failed(r, "dropping to an unprivileged user");
    }
    if (!filter.empty()) {
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        child_setup_failed(r, "seccomp");
    }
    fexecve(binary, argv.data(), environ);
    child_setup_failed(r, "fexecve");
  }

  close(report[1]);
  if (readerless[1] >= 0) close(readerless[1]);
  close(binary);
  result res;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0)
    res.setup_error.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res.signal = WTERMSIG(wstatus);
  res.out = read_all(out);
  res.err = read_all(err);
  close(out);
  close(err);
  return res;
}

// A test that needs another user and cannot have one says so.
#define SKIP_IF_NOT_SET_UP(res) \
  if (!(res).setup_error.empty()) GTEST_SKIP() << "child setup failed: " << (res).setup_error

// --- trees -------------------------------------------------------------------

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// Runs a helper command to the end, without a shell.
void run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
}

class temp_dir {
 public:
  temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dirtree-test.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    // Another user must be able to reach the trees made in here.
    check(chmod(path_.c_str(), 0755) == 0, "chmod");
  }
  ~temp_dir() {
    // Permissions that a test took away first, so that removal can descend;
    // chmod and rm cope with trees deeper than any path can name.
    run_command({"chmod", "-R", "u+rwx", "--", path_});
    run_command({"rm", "-rf", "--", path_});
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void make_dir(const std::string& path) { check(mkdir(path.c_str(), 0755) == 0, "mkdir " + path); }

void make_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(fd >= 0, "create " + path);
  close(fd);
}

void make_link(const std::string& target, const std::string& path) {
  check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void set_mode(const std::string& path, mode_t mode) {
  check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::string header(const std::string& start) {
  return "Scansione della directory '" + start + "' ...\n";
}

std::string indent(int depth) {
  return std::string(depth > 0 ? 4 * static_cast<size_t>(depth) : 1, ' ');
}

// The listing as the simplest walk makes it: readdir for the order, lstat by
// full path for the type.  An independent oracle for trees whose order only
// the file system knows.
void reference_walk(const std::string& dir, int depth, std::string& out) {
  DIR* stream = opendir(dir.c_str());
  check(stream != nullptr, "opendir " + dir);
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat status;
    check(lstat(path.c_str(), &status) == 0, "lstat " + path);
    out += indent(depth) + name;
    if (S_ISDIR(status.st_mode)) {
      out += "/\n";
      reference_walk(path, depth + 1, out);
    } else {
      out += "\n";
    }
  }
  closedir(stream);
}

// `shown` is the start path as the program is given it, when that differs.
std::string reference_listing(const std::string& start, const std::string& shown = "") {
  std::string out = header(shown.empty() ? start : shown);
  reference_walk(start, 0, out);
  return out;
}

// The part of `listing` up to and including the line `line`.
std::string through_line(const std::string& listing, const std::string& line) {
  size_t at = listing.find("\n" + line + "\n");
  if (at == std::string::npos) throw std::runtime_error("no line '" + line + "' in listing");
  return listing.substr(0, at + line.size() + 2);
}

// A chain of `depth` directories named "d", made relative to descriptors
// because its full path is longer than any system call accepts.  Each level
// can also hold `files` files with long names; the names differ from level to
// level, for where a directory's order is a hash of the name, the same names
// would put "d" at the same place in every level.
void make_chain(const std::string& top, int depth, int files = 0) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dir >= 0, "open " + top);
  const std::string padding(200, 'n');
  for (int level = 0; level < depth; ++level) {
    for (int i = 0; i < files; ++i) {
      std::string name = std::to_string(level) + "-" + std::to_string(i) + padding;
      int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      check(fd >= 0, "create " + name);
      close(fd);
    }
    check(mkdirat(dir, "d", 0755) == 0, "mkdirat");
    int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(next >= 0, "openat");
    close(dir);
    dir = next;
  }
  close(dir);
}

std::string chain_listing(const std::string& start, int depth) {
  std::string out = header(start);
  for (int i = 0; i < depth; ++i) out += indent(i) + "d/\n";
  return out;
}

// A directory far larger than one read of the program, with subtrees
// scattered through it, and a total listing of several hundred KiB.
void make_large_tree(const std::string& top) {
  make_dir(top);
  const std::string padding(150, 'n');
  for (int i = 0; i < 1500; ++i) {
    std::string name = top + "/" + std::to_string(i) + padding;
    if (i % 37 != 0) {
      make_file(name);
      continue;
    }
    make_dir(name);
    for (int j = 0; j < 5; ++j) make_file(name + "/f" + std::to_string(j) + padding);
    make_dir(name + "/inner");
    for (int j = 0; j < 3; ++j) make_file(name + "/inner/g" + std::to_string(j));
  }
}

class DirtreeTest : public ::testing::Test {
 protected:
  temp_dir root;
};

// --- the listing -------------------------------------------------------------

struct start_case {
  const char* name;
  std::string cwd;  // relative to the test's root
  std::vector<std::string> args;
  std::string out;  // "@" stands for the test's root directory
  std::string err;
  int status;
};

void PrintTo(const start_case& c, std::ostream* os) { *os << c.name; }

class StartPathTest : public DirtreeTest, public ::testing::WithParamInterface<start_case> {};

TEST_P(StartPathTest, HeaderAndListing) {
  // t/f, e/ empty, -x/g, w/d/ empty, link_t -> t
  make_dir(root / "t");
  make_file(root / "t/f");
  make_dir(root / "e");
  make_dir(root / "-x");
  make_file(root / "-x/g");
  make_dir(root / "w");
  make_dir(root / "w/d");
  make_link("t", root / "link_t");

  const start_case& c = GetParam();
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (a.starts_with("@")) a = root.path() + a.substr(1);
    args.push_back(a);
  }
  std::string expected = c.out;
  for (size_t at = 0; (at = expected.find('@', at)) != std::string::npos; at += root.path().size())
    expected.replace(at, 1, root.path());

  result r = run({.args = args, .cwd = c.cwd.empty() ? root.path() : root / c.cwd});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StartPathTest,
    ::testing::Values(
        start_case{"no_argument_lists_current_directory", "t", {}, header(".") + " f\n", "", 0},
        start_case{"relative", "", {"t"}, header("t") + " f\n", "", 0},
        start_case{"absolute", "", {"@/t"}, header("@/t") + " f\n", "", 0},
        start_case{"trailing_slash_kept", "", {"t/"}, header("t/") + " f\n", "", 0},
        start_case{"dot_dot", "w/d", {".."}, header("..") + " d/\n", "", 0},
        start_case{
            "further_arguments_ignored", "", {"t", "missing", "-x"}, header("t") + " f\n", "", 0},
        start_case{"hyphen_is_a_path", "", {"-x"}, header("-x") + " g\n", "", 0},
        start_case{
            "link_to_directory_is_followed", "", {"link_t"}, header("link_t") + " f\n", "", 0},
        start_case{"empty_directory_header_only", "", {"e"}, header("e"), "", 0},
        start_case{
            "empty_argument", "", {""}, header(""), "opendir: No such file or directory\n", 1},
        start_case{"missing",
                   "",
                   {"missing"},
                   header("missing"),
                   "opendir: No such file or directory\n",
                   1},
        start_case{"regular_file", "", {"t/f"}, header("t/f"), "opendir: Not a directory\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirtreeTest, IndentIsOneSpaceAtTopThenFourPerLevel) {
  make_dir(root / "a");
  make_dir(root / "a/b");
  make_dir(root / "a/b/c");
  make_dir(root / "a/b/c/d");
  make_file(root / "a/b/c/d/file");
  result r = run({.args = {root / "a"}});
  EXPECT_EQ(r.out, header(root / "a") +
                       " b/\n"
                       "    c/\n"
                       "        d/\n"
                       "            file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DirtreeTest, MixedTreeInStreamOrderDepthFirst) {
  const std::string demo = root / "demo";
  make_dir(demo);
  make_file(demo + "/notes.txt");
  make_dir(demo + "/src");
  make_dir(demo + "/src/deep");
  make_file(demo + "/src/deep/x");
  make_file(demo + "/src/a.txt");
  make_link("src", demo + "/link");
  make_file(demo + "/.hidden");

  result r = run({.args = {"demo"}, .cwd = root.path()});
  EXPECT_EQ(r.out, reference_listing(demo, "demo"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Pre-order: each directory's whole subtree right beneath its own line.
  EXPECT_NE(r.out.find("\n    deep/\n        x\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n link\n"), std::string::npos)
      << "a link to a directory: no slash, not entered";
  EXPECT_EQ(r.out.find("link/"), std::string::npos);
}

TEST_F(DirtreeTest, LinksAreListedNeverFollowed) {
  const std::string outside = root / "outside";
  make_dir(outside);
  make_file(outside + "/secret");
  const std::string top = root / "top";
  make_dir(top);
  make_dir(top + "/sub");
  make_link(outside, top + "/to_outside");
  make_link(".", top + "/sub/cycle_self");
  make_link("..", top + "/sub/cycle_parent");
  make_link("nowhere", top + "/dangling");
  make_link(outside + "/secret", top + "/to_file");

  result r = run({.args = {top}});
  EXPECT_EQ(r.out, reference_listing(top));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("secret\n    "), std::string::npos);
  EXPECT_NE(r.out.find("\n to_outside\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n    cycle_self\n"), std::string::npos);
}

TEST_F(DirtreeTest, NamesAreWrittenAsRawBytes) {
  const std::string top = root / "top";
  make_dir(top);
  for (const char* name : {"with space", "two\nlines", "\xff\xfe not utf-8", "-n", "%s%n"})
    make_file(top + "/" + name);
  make_file(top + "/" + std::string(255, 'L'));
  make_dir(top + "/.x");
  make_file(top + "/.x/in_dot_x");
  make_dir(top + "/...");
  make_file(top + "/.../in_three_dots");
  make_dir(top + "/e");
  check(mkfifo((top + "/fifo").c_str(), 0644) == 0, "mkfifo");

  result r = run({.args = {top}});
  EXPECT_EQ(r.out, reference_listing(top));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n two\nlines\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n .x/\n    in_dot_x\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n .../\n    in_three_dots\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n e/\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n fifo\n"), std::string::npos);
}

TEST_F(DirtreeTest, LargeDirectoryWithScatteredSubtrees) {
  make_large_tree(root / "big");
  result r = run({.args = {root / "big"}});
  std::string expected = reference_listing(root / "big");
  ASSERT_GT(expected.size(), 256u * 1024);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DirtreeTest, DeepChainNeedsNoStackPerLevel) {
  constexpr int depth = 8000;
  make_chain(root.path(), depth);
  rlim_t max_files = std::max<rlim_t>(depth + 64, [] {
    rlimit current;
    getrlimit(RLIMIT_NOFILE, &current);
    return current.rlim_cur;
  }());
  result r = run(
      {.args = {root.path()}, .max_files = rlimit{max_files, max_files}, .stack_size = 256 * 1024});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == chain_listing(root.path(), depth))
      << "listing of " << r.out.size() << " bytes differs";
}

// --- failures ------------------------------------------------------------------

TEST_F(DirtreeTest, DescriptorLimitEndsTheRunAtOpen) {
  make_chain(root.path(), 40);
  const std::string full = chain_listing(root.path(), 40);
  result r = run({.args = {root.path()}, .max_files = rlimit{12, 12}});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, "opendir: Too many open files\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GT(r.out.size(), header(root.path()).size());
  EXPECT_LT(r.out.size(), full.size());
  EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0) << "the lines before the failure, whole";
  EXPECT_TRUE(r.out.ends_with("d/\n")) << "the failing directory's own line stands";
}

// The soft limit is raised to the hard one, so only the hard limit bounds the
// depth; where raising is refused, the soft limit does, and the run still works.
TEST_F(DirtreeTest, DepthIsBoundByTheHardDescriptorLimit) {
  constexpr int depth = 300;
  make_chain(root.path(), depth);
  const std::string full = chain_listing(root.path(), depth);

  result raised = run({.args = {root.path()}, .max_files = rlimit{64, depth + 64}});
  ASSERT_EQ(raised.setup_error, "");
  EXPECT_EQ(raised.err, "");
  EXPECT_EQ(raised.status, 0);
  EXPECT_TRUE(raised.out == full) << "listing of " << raised.out.size() << " bytes differs";

  result refused =
      run({.args = {root.path()}, .max_files = rlimit{64, depth + 64}, .inject = fault::set_limit});
  ASSERT_EQ(refused.setup_error, "");
  EXPECT_EQ(refused.err, "opendir: Too many open files\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1 + 64 - 3)
      << "the levels that fit in the soft limit, beside standard input, output and error";
  EXPECT_TRUE(full.starts_with(refused.out));
}

// Running out of memory ends the run like any other failure: the operation
// that needed the memory, its text, status 1, and every line listed before.
// The limits on the address space are steps above the least one under which
// the program lists an empty directory at all.
TEST_F(DirtreeTest, RunningOutOfMemoryIsAFailureNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
  make_dir(root / "empty");
  rlim_t floor = 512 * 1024;
  for (;; floor += 32 * 1024) {
    ASSERT_LT(floor, 64u << 20) << "the program does not start under any limit";
    result r = run({.args = {root / "empty"}, .address_space = floor});
    ASSERT_EQ(r.setup_error, "");
    if (r.status == 0) break;
  }
  // The records each level has read and not yet listed add up.
  make_dir(root / "top");
  make_chain(root / "top", 100, 300);
  const std::string full = reference_listing(root / "top");

  int complete = 0, store_failed = 0;
  for (rlim_t above_kib : {0, 64, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096, 65536}) {
    SCOPED_TRACE("limit " + std::to_string(above_kib) + " KiB above the least");
    result r = run({.args = {root / "top"}, .address_space = floor + above_kib * 1024});
    ASSERT_EQ(r.setup_error, "");
    ASSERT_EQ(r.signal, 0);
    ASSERT_TRUE(full.starts_with(r.out)) << "the lines before the failure, whole";
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.size(), full.size());
      ++complete;
      continue;
    }
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == "readdir: Cannot allocate memory\n" ||
                r.err == "opendir: Cannot allocate memory\n" ||
                r.err == "write: Cannot allocate memory\n")
        << r.err;
    if (r.err.starts_with("readdir: ")) ++store_failed;
  }
  EXPECT_GT(complete, 0);
  EXPECT_GT(store_failed, 0) << "no limit made the record store fail to grow";
}

struct denial_case {
  const char* name;
  std::string dir;  // the directory whose permissions are taken away
  mode_t mode;
  std::string last;  // the last line before the failure, "" for the header
  std::string err;
};

void PrintTo(const denial_case& c, std::ostream* os) { *os << c.name; }

class PermissionTest : public DirtreeTest, public ::testing::WithParamInterface<denial_case> {};

TEST_P(PermissionTest, DenialEndsTheRun) {
  // top: a, p/ (q/ (hidden), r), z
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/p");
  make_dir(top + "/p/q");
  make_file(top + "/p/q/hidden");
  make_file(top + "/p/r");
  make_file(top + "/z");
  const denial_case& c = GetParam();
  std::string full = reference_listing(top);
  std::string expected = c.last.empty() ? header(top) : through_line(full, c.last);
  set_mode(c.dir.empty() ? top : top + "/" + c.dir, c.mode);

  result r = run({.args = {top}, .unprivileged = true});
  SKIP_IF_NOT_SET_UP(r);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Unprivileged, PermissionTest,
                         ::testing::Values(denial_case{"unreadable_subdirectory", "p/q", 0311,
                                                       "    q/", "opendir: Permission denied\n"},
                                           denial_case{"unsearchable_subdirectory", "p/q", 0644,
                                                       "    q/", "chdir: Permission denied\n"},
                                           denial_case{"unreadable_top_level_entry", "p", 0000,
                                                       " p/", "opendir: Permission denied\n"},
                                           denial_case{"unreadable_start", "", 0311, "",
                                                       "opendir: Permission denied\n"},
                                           denial_case{"unsearchable_start", "", 0644, "",
                                                       "chdir: Permission denied\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct fault_case {
  const char* name;
  fault inject;
  std::string err;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class FaultTest : public DirtreeTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FaultTest, FailureBelowTheTopEndsTheRun) {
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/sub");
  make_file(top + "/sub/x");
  make_file(top + "/z");
  const fault_case& c = GetParam();

  result r = run({.args = {top}, .inject = c.inject});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.out, through_line(reference_listing(top), " sub/"));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultTest,
                         ::testing::Values(fault_case{"directory_read_error", fault::read_below_top,
                                                      "readdir: Input/output error\n"},
                                           fault_case{"entry_vanishes", fault::status_below_top,
                                                      "lstat: No such file or directory\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct output_case {
  const char* name;
  stdout_kind out;
  bool ignore_sigpipe;
  bool large;  // output beyond the program's buffer, so a write fails mid-walk
  std::string err;
  int status;
  int signal;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class OutputFailureTest : public DirtreeTest, public ::testing::WithParamInterface<output_case> {};

TEST_P(OutputFailureTest, IsNeverSuccess) {
  const output_case& c = GetParam();
  if (c.large) {
    make_large_tree(root / "top");
  } else {
    make_dir(root / "top");
    make_file(root / "top/a");
  }
  result r = run({.args = {root / "top"}, .out = c.out, .ignore_sigpipe = c.ignore_sigpipe});
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, c.signal);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, OutputFailureTest,
    ::testing::Values(output_case{"full_device", stdout_kind::dev_full, false, false,
                                  "write: No space left on device\n", 1, 0},
                      output_case{"full_device_mid_walk", stdout_kind::dev_full, false, true,
                                  "write: No space left on device\n", 1, 0},
                      output_case{"closed_descriptor", stdout_kind::closed, false, false,
                                  "write: Bad file descriptor\n", 1, 0},
                      output_case{"closed_descriptor_mid_walk", stdout_kind::closed, false, true,
                                  "write: Bad file descriptor\n", 1, 0},
                      output_case{"gone_reader_sigpipe_ignored", stdout_kind::pipe_without_reader,
                                  true, false, "write: Broken pipe\n", 1, 0},
                      output_case{"gone_reader_sigpipe_default", stdout_kind::pipe_without_reader,
                                  false, false, "", -1, SIGPIPE}),
    [](const auto& info) { return std::string(info.param.name); });

// Another thread swaps an entry between a real directory and a link to a
// directory outside the tree while the walk runs again and again.  No run may
// list what is outside; each either lists one of the two states completely or
// stops at the swapped entry's open or change of directory.
TEST_F(DirtreeTest, EntrySwappedForLinkDuringWalk) {
  const std::string outside = root / "outside";
  make_dir(outside);
  make_file(outside + "/outside_secret");
  const std::string top = root / "top";
  make_dir(top);
  make_file(top + "/a");
  make_dir(top + "/x");
  make_file(top + "/x/inside");
  make_file(top + "/z");
  make_dir(root / "aside");
  make_link(outside, root / "aside/x");

  const std::string as_directory = reference_listing(top);
  auto swap_x = [&] {
    return renameat2(AT_FDCWD, (top + "/x").c_str(), AT_FDCWD, (root / "aside/x").c_str(),
                     RENAME_EXCHANGE) == 0;
  };
  if (!swap_x()) GTEST_SKIP() << "this file system cannot exchange names: " << strerror(errno);
  const std::string as_link = reference_listing(top);
  ASSERT_TRUE(swap_x());
  ASSERT_NE(as_directory, as_link);

  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) swap_x();
  });
  int runs = 0, complete = 0, stopped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    result r = run({.args = {top}});
    ++runs;
    ASSERT_EQ(r.out.find("outside_secret"), std::string::npos) << "listed outside the tree:\n"
                                                               << r.out;
    if (r.status == 0) {
      ASSERT_TRUE(r.out == as_directory || r.out == as_link) << r.out;
      ASSERT_EQ(r.err, "");
      ++complete;
    } else {
      ASSERT_EQ(r.status, 1);
      ASSERT_TRUE(r.err.starts_with("opendir: ") || r.err.starts_with("chdir: ")) << r.err;
      ASSERT_TRUE(as_directory.starts_with(r.out) || as_link.starts_with(r.out)) << r.out;
      ++stopped;
    }
  }
  swapper.request_stop();
  swapper.join();
  RecordProperty("runs", runs);
  RecordProperty("stopped", stopped);
  EXPECT_GT(complete, 0);
}

}  // namespace
