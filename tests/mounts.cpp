// The harness's mounts (mounts.hpp): a tmpfs, and a FUSE file system that
// hangs at will (held_mount), the kernel's FUSE protocol served directly on
// /dev/fuse, so that the suite needs no FUSE library.  Its root is an empty
// directory.
#include "mounts.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "run.hpp"
#include "trees.hpp"

namespace dirtree_test {

struct held_mount::state {
  std::mutex lock;
  std::condition_variable released;
  bool hold = false;         // the next request is to be held,
  std::string hold_name;     // or the next lookup of this name
  bool holding = false;      // one is held now
  std::uint32_t opcode = 0;  // the held request's
  std::thread server;
};

namespace {

std::string with_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The names of the operations a walk makes, for a test's message.
std::string operation_name(std::uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP:
      return "FUSE_LOOKUP";
    case FUSE_GETATTR:
      return "FUSE_GETATTR";
    case FUSE_OPENDIR:
      return "FUSE_OPENDIR";
    case FUSE_READDIR:
      return "FUSE_READDIR";
    case FUSE_READDIRPLUS:
      return "FUSE_READDIRPLUS";
    case FUSE_RELEASEDIR:
      return "FUSE_RELEASEDIR";
    case FUSE_STATFS:
      return "FUSE_STATFS";
    case FUSE_ACCESS:
      return "FUSE_ACCESS";
  }
  return "FUSE opcode " + std::to_string(opcode);
}

// Answers `request` with `error` (a positive errno, or 0) and `size` bytes
// of `payload`.  A request whose caller has gone fails to be answered
// (ENOENT), which is no matter here.
void answer(int fuse, const fuse_in_header& request, int error, const void* payload = nullptr,
            std::size_t size = 0) {
  fuse_out_header out{};
  out.unique = request.unique;
  out.error = -error;
  out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
  iovec parts[] = {{&out, sizeof out}, {const_cast<void*>(payload), error == 0 ? size : 0}};
  (void)!writev(fuse, parts, 2);
}

// Makes the mounts of this process and its children their own, once: a
// mount namespace of its own, every mount in it private.  Why not, or empty.
const std::string& private_mounts() {
  static const std::string why_not = [] {
    if (unshare(CLONE_NEWNS) != 0) return with_error("no mount namespace of its own (unshare)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return with_error("no private mounts (mount --make-rprivate /)");
    return std::string();
  }();
  return why_not;
}

}  // namespace

tmpfs_mount::tmpfs_mount(const std::string& path) : path_(path), unavailable_(private_mounts()) {
  if (unavailable_.empty() && mount("dirtree-test", path.c_str(), "tmpfs", 0, "size=1m") != 0)
    unavailable_ = with_error("no tmpfs mount");
}

tmpfs_mount::~tmpfs_mount() {
  if (unavailable_.empty()) (void)umount2(path_.c_str(), MNT_DETACH);
}

overlay_mount::overlay_mount(const std::string& path, const std::string& lower,
                             const std::string& upper, const std::string& work)
    : path_(path), unavailable_(private_mounts()) {
  const std::string layers = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (unavailable_.empty() &&
      mount("dirtree-test", path.c_str(), "overlay", 0, layers.c_str()) != 0)
    unavailable_ = with_error("no overlay mount of " + layers);
}

overlay_mount::~overlay_mount() {
  if (unavailable_.empty()) (void)umount2(path_.c_str(), MNT_DETACH);
}

held_mount::held_mount(const std::string& path, answers how)
    : path_(path), how_(how), state_(new state) {
  if (emulated()) {
    unavailable_ =
        "under emulation: qemu-user passes FUSE's messages on untranslated, in the "
        "host kernel's byte order";
    return;
  }
  unavailable_ = private_mounts();
  if (!unavailable_.empty()) return;
  fuse_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_ < 0) {
    unavailable_ = with_error("no FUSE (/dev/fuse)");
    return;
  }
  const std::string data = "fd=" + std::to_string(fuse_) +
                           ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                           ",group_id=" + std::to_string(getgid());
  if (mount("dirtree-test", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    unavailable_ = with_error("no FUSE mount");
    close(fuse_);
    fuse_ = -1;
    return;
  }
  held_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  check(held_event_ >= 0, "eventfd");
  state_->server = std::thread([this] { serve(); });
}

held_mount::~held_mount() {
  if (fuse_ < 0) return;
  release();
  // Once no process is inside, the detached mount's file system ends, and
  // with it the connection: the server's read fails with ENODEV.
  (void)umount2(path_.c_str(), MNT_DETACH);
  state_->server.join();
  close(fuse_);
  close(held_event_);
}

void held_mount::hold_next() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->hold = true;
}

void held_mount::hold_lookup(const std::string& name) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->hold_name = name;
}

std::string held_mount::held_request() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->holding ? operation_name(state_->opcode) : "";
}

void held_mount::release() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->hold = false;
    state_->hold_name.clear();
    state_->holding = false;
  }
  std::uint64_t count;
  (void)!read(held_event_, &count, sizeof count);  // unreadable again
  state_->released.notify_all();
}

void held_mount::serve() {
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 128 * 1024);
  for (;;) {
    const ssize_t n = read(fuse_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // ENODEV: unmounted
    fuse_in_header request;
    std::memcpy(&request, buffer.data(), sizeof request);
    const char* body = buffer.data() + sizeof request;
    switch (request.opcode) {
      case FUSE_INIT: {
        fuse_init_in in;
        std::memcpy(&in, body, sizeof in.major + sizeof in.minor);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_write = 4096;
        out.max_readahead = 4096;
        answer(fuse_, request, 0, &out, sizeof out);
        continue;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        continue;  // no answer is awaited
    }
    {
      std::unique_lock<std::mutex> guard(state_->lock);
      const bool named =
          !state_->hold_name.empty() && request.opcode == FUSE_LOOKUP && state_->hold_name == body;
      if (state_->hold || named) {
        state_->hold = false;
        state_->hold_name.clear();
        state_->holding = true;
        state_->opcode = request.opcode;
        const std::uint64_t one = 1;
        (void)!write(held_event_, &one, sizeof one);
        state_->released.wait(guard, [this] { return !state_->holding; });
      }
    }
    if (how_ == answers::not_connected) {
      answer(fuse_, request, ENOTCONN);
      continue;
    }
    switch (request.opcode) {
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.mode = how_ == answers::root_now_a_file ? S_IFREG | 0644 : S_IFDIR | 0755;
        out.attr.nlink = how_ == answers::root_now_a_file ? 1 : 2;
        out.attr.uid = getuid();
        out.attr.gid = getgid();
        answer(fuse_, request, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        answer(fuse_, request, 0, &out, sizeof out);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.namelen = 255;
        out.st.bsize = 4096;
        answer(fuse_, request, 0, &out, sizeof out);
        break;
      }
      case FUSE_READDIR:
      case FUSE_READDIRPLUS:  // no entries: the end at once
      case FUSE_RELEASEDIR:
        answer(fuse_, request, 0);
        break;
      case FUSE_LOOKUP:
        answer(fuse_, request, ENOENT);
        break;
      default:  // ACCESS among them: without it, the kernel checks alone
        answer(fuse_, request, ENOSYS);
        break;
    }
  }
}

}  // namespace dirtree_test
