// A FUSE file system that waits: the tree that bench/slow_fs.sh lists on a
// terminal to see when its lines arrive.
//
//   /a, /b, /z       files
//   /slow/x          reading /slow takes SLOW_READ_MS (3000)
//   /many/0 .. 199   examining each entry takes SLOW_STAT_MS (5)
//   /hang/h0 .. h59  examining h50 takes SLOW_HANG_MS (3000)
//
// Usage: slow_fs MOUNTPOINT [FUSE OPTIONS]   (runs in the foreground)
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

enum { many_files = 200, hang_files = 60, hanging_file = 50 };
static long read_ms = 3000, stat_ms = 5, hang_ms = 3000;

static void wait_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int is_many_file(const char* path) {
  if (strncmp(path, "/many/", 6) != 0 || path[6] == '\0') return 0;
  char* end;
  long n = strtol(path + 6, &end, 10);
  return *end == '\0' && n >= 0 && n < many_files;
}

// The number of a file /hang/hN, or -1.
static long hang_file(const char* path) {
  if (strncmp(path, "/hang/h", 7) != 0 || path[7] == '\0') return -1;
  char* end;
  long n = strtol(path + 7, &end, 10);
  return *end == '\0' && n >= 0 && n < hang_files ? n : -1;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0 || strcmp(path, "/slow") == 0 || strcmp(path, "/many") == 0 ||
      strcmp(path, "/hang") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (is_many_file(path)) {
    wait_ms(stat_ms);
  } else if (hang_file(path) >= 0) {
    if (hang_file(path) == hanging_file) wait_ms(hang_ms);
  } else if (strcmp(path, "/a") != 0 && strcmp(path, "/b") != 0 && strcmp(path, "/z") != 0 &&
             strcmp(path, "/slow/x") != 0) {
    return -ENOENT;
  }
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  return 0;
}

static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  if (strcmp(path, "/") == 0) {
    const char* names[] = {"a", "b", "slow", "many", "hang", "z"};
    for (size_t i = 0; i < sizeof names / sizeof *names; i++) fill(buf, names[i], NULL, 0, 0);
  } else if (strcmp(path, "/slow") == 0) {
    wait_ms(read_ms);
    fill(buf, "x", NULL, 0, 0);
  } else if (strcmp(path, "/many") == 0) {
    for (int i = 0; i < many_files; i++) {
      char name[16];
      snprintf(name, sizeof name, "%d", i);
      fill(buf, name, NULL, 0, 0);
    }
  } else if (strcmp(path, "/hang") == 0) {
    for (int i = 0; i < hang_files; i++) {
      char name[16];
      snprintf(name, sizeof name, "h%d", i);
      fill(buf, name, NULL, 0, 0);
    }
  } else {
    return -ENOENT;
  }
  return 0;
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  // Every examination reaches the file system: nothing is cached.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static const struct fuse_operations operations = {
    .getattr = slow_getattr,
    .readdir = slow_readdir,
    .init = slow_init,
};

int main(int argc, char* argv[]) {
  if (getenv("SLOW_READ_MS")) read_ms = atol(getenv("SLOW_READ_MS"));
  if (getenv("SLOW_STAT_MS")) stat_ms = atol(getenv("SLOW_STAT_MS"));
  if (getenv("SLOW_HANG_MS")) hang_ms = atol(getenv("SLOW_HANG_MS"));
  return fuse_main(argc, argv, &operations, NULL);
}
