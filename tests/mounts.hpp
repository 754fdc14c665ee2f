// The harness's mounts (mounts.cpp): a FUSE file system of the suite's own
// that hangs at will, a tmpfs and an overlay, each in a mount namespace that
// the test process makes its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dirtree_test {

// An empty directory served as a FUSE file system by a thread of the test,
// mounted on `path` in a mount namespace that the test process makes its
// own, so that the mount is seen by the process and its children alone and
// goes with them.  Once `hold_next()` is called, the next request that the
// kernel passes on (any but those that need no answer) is held until
// `release()`: what a network or FUSE file system that hangs does.  Its
// attributes are never cached, so each status call of its root asks it.
class held_mount {
 public:
  // How it answers once the kernel holds its root as a directory: as the
  // empty directory it is; as a server whose daemon has stopped, ENOTCONN
  // for every request; or with its root a file now, which the kernel finds
  // at its next status call.
  enum class answers { empty_directory, not_connected, root_now_a_file };
  explicit held_mount(const std::string& path, answers how = answers::empty_directory);
  ~held_mount();  // releases what is held, unmounts, ends the thread
  held_mount(const held_mount&) = delete;
  held_mount& operator=(const held_mount&) = delete;

  // Why the test cannot mount it here (no /dev/fuse, no mount namespace of
  // its own, the mount refused), or empty where it is mounted.
  const std::string& unavailable() const { return unavailable_; }
  void hold_next();
  // Holds the next lookup of `name` alone, as hold_next() holds a request.
  void hold_lookup(const std::string& name);
  // Readable while a request is held.
  int held() const { return held_event_; }
  // The name of the held request's operation (FUSE_OPENDIR, say), or empty.
  std::string held_request() const;
  // Lets the held request be answered, and holds nothing more.
  void release();

 private:
  struct state;
  void serve();
  std::string path_, unavailable_;
  answers how_;
  int fuse_ = -1, held_event_ = -1;
  std::unique_ptr<state> state_;
};

// An overlay mounted on `path` from the layers `lower`, `upper` and its
// work directory `work`, in the test process's mount namespace (as
// held_mount's), until the object goes.
class overlay_mount {
 public:
  overlay_mount(const std::string& path, const std::string& lower, const std::string& upper,
                const std::string& work);
  ~overlay_mount();
  overlay_mount(const overlay_mount&) = delete;
  overlay_mount& operator=(const overlay_mount&) = delete;
  // Why it cannot be mounted here, or empty where it is.
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::string path_, unavailable_;
};

// A tmpfs mounted on `path`, in a mount namespace that the test process
// makes its own (as held_mount's), until the object goes.
class tmpfs_mount {
 public:
  explicit tmpfs_mount(const std::string& path);
  ~tmpfs_mount();
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  // Why it cannot be mounted here, or empty where it is.
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::string path_, unavailable_;
};

}  // namespace dirtree_test
