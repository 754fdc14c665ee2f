#!/usr/bin/env bash
# Lists a FUSE file system that waits (bench/slow_fs.c) on a pseudo-terminal
# and tells when each line arrived there: a directory that takes 3 s to read,
# 200 entries that take 5 ms each to examine, and an entry that takes 3 s to
# examine after 50 that take none.  Needs /dev/fuse and what
# `tools/deps.sh bench` installs (fuse3, libfuse3-dev, pkg-config, gcc); run
# it from the project's root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh bench
cmake --preset release > /dev/null
cmake --build --preset release --target dirtree > /dev/null
mkdir -p build/bench
read -r -a fuse <<< "$(pkg-config --cflags --libs fuse3)"
gcc -O2 -Wall -Wextra -o build/bench/slow_fs bench/slow_fs.c "${fuse[@]}"
mountpoint=$(mktemp -d)
build/bench/slow_fs "$mountpoint" -f 2> /dev/null &
fs=$!
trap 'fusermount3 -u "$mountpoint" 2> /dev/null || true; wait "$fs" || true; rmdir "$mountpoint"' EXIT
for _ in $(seq 100); do mountpoint -q "$mountpoint" && break; sleep 0.05; done
python3 - "$PWD/build/release/dirtree" "$mountpoint" <<'PY'
import os, pty, sys, time
program, top = sys.argv[1], sys.argv[2]
start = time.monotonic()
pid, master = pty.fork()
if pid == 0:
    os.execv(program, [program, top])
arrived, pending = [], b""
while True:
    try:
        chunk = os.read(master, 1 << 16)
    except OSError:
        break
    now = time.monotonic() - start
    pending += chunk
    *lines, pending = pending.split(b"\n")
    arrived += [(now, line.rstrip(b"\r").decode()) for line in lines]
os.waitpid(pid, 0)
at = {line.strip(): t for t, line in arrived}
print(f"' slow/' arrived at {at['slow/']:.3f} s, its entry 'x' at {at['x']:.3f} s: "
      f"shown {at['x'] - at['slow/']:.3f} s before the read of slow/ ended")
many = [t for t, line in arrived if line.startswith("    ") and line.strip().isdigit()]
gaps = [b - a for a, b in zip([at["many/"]] + many, many)]
print(f"many/: {len(many)} entries over {many[-1] - at['many/']:.3f} s, "
      f"lines arrived in {len(set(many))} writes, the longest wait between two {max(gaps) * 1000:.0f} ms")
before = [t for t, line in arrived if line.strip() in {f"h{i}" for i in range(50)}]
shown = sum(1 for t in before if t < at["h50"] - 2.5)
print(f"hang/: {shown} of the {len(before)} lines before h50, whose examination takes 3 s, "
      f"were on the terminal during that wait")
PY
