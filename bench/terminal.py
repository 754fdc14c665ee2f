#!/usr/bin/env python3
"""Times commands whose standard output is a pseudo-terminal, read as fast as
it comes, as a terminal emulator that keeps up would read it, and counts
their writes.

Usage: terminal.py ROUNDS NAME=COMMAND [NAME=COMMAND ...]
       terminal.py --shown FILE COMMAND
       terminal.py --pipe ROUNDS COMMAND
       terminal.py --instructions COMMAND

A COMMAND with a pipe runs through sh -c; any other is split into words and
executed itself, so that its writes (/proc/PID/io, read when it has exited)
are its own.  Standard output and error go to a new pseudo-terminal in its
default mode (newlines translated, as on any terminal).  The commands run
in alternating rounds; for each NAME the script prints a line
"NAME<TAB>median ms<TAB>bytes shown<TAB>checksum<TAB>most writes", the
checksum of what the first round showed, so that two commands that show
the same bytes can be told apart from two that do not, and the most writes
that any round made ("-" through a shell, whose count would be its own),
and its median user CPU time in ms.

With --shown, it runs COMMAND once on a terminal and saves what the
terminal showed to FILE, each CR LF that the terminal made of a newline
as the newline it was: `cat FILE` then shows the terminal the same bytes.
With --pipe, it runs COMMAND ROUNDS times with its output to a pipe read as
fast as it comes, and prints its median user CPU time in ms: beside the
same on a terminal, what the program's care for a terminal costs it.
With --instructions, it runs COMMAND once on a terminal under valgrind's
callgrind and prints the instructions that its whole run executed in user
space: a count that no load on the machine changes.

Every command runs in the locale C.UTF-8, whatever the caller's, so that a
terminal shows names by the character rule of UTF-8.
"""

import hashlib
import os
import pty
import shlex
import statistics
import sys
import tempfile
import time

# The locale of every command run (see above).
os.environ["LC_ALL"] = "C.UTF-8"


def shown_by(command):
    """Runs `command` on a new terminal: the seconds it took, what it
    showed, and how many writes it made (None through a shell)."""
    direct = "|" not in command
    argv = shlex.split(command) if direct else ["/bin/sh", "-c", command]
    start = time.perf_counter()
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the program's side is closed everywhere
            break
        if not chunk:
            break
        chunks.append(chunk)
    # Exited but not yet reaped, so that its counts can still be read.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.perf_counter() - start
    writes = None
    if direct:
        with open(f"/proc/{pid}/io", encoding="ascii") as io:
            counts = dict(line.split(": ") for line in io.read().splitlines())
        writes = int(counts["syscw"])
    _, status, usage = os.wait4(pid, 0)
    os.close(master)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command}: exit status {os.waitstatus_to_exitcode(status)}")
    return elapsed, b"".join(chunks), writes, usage.ru_utime


def user_time_through_pipe(command):
    """Runs `command` with its output to a pipe read as fast as it comes:
    its user CPU time in seconds."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(write_end, 1)  # the pipe's own descriptors close on exec
        argv = shlex.split(command)
        os.execvp(argv[0], argv)
    os.close(write_end)
    while os.read(read_end, 1 << 16):
        pass
    os.close(read_end)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command}: exit status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime


def instructions_of(command):
    """Runs `command` once on a new terminal under callgrind: the
    instructions of its whole run."""
    with tempfile.TemporaryDirectory() as work:
        counts = os.path.join(work, "callgrind.out")
        shown_by(f"valgrind --tool=callgrind --log-file={work}/log "
                 f"--callgrind-out-file={counts} {command}")
        with open(counts, encoding="utf-8") as data:
            for line in data:
                if line.startswith("summary:"):
                    return int(line.split()[1])
    sys.exit(f"{command}: callgrind gave no summary")


def main():
    if sys.argv[1] == "--instructions":
        print(instructions_of(sys.argv[2]))
        return
    if sys.argv[1] == "--shown":
        _, output, _, _ = shown_by(sys.argv[3])
        with open(sys.argv[2], "wb") as saved:
            saved.write(output.replace(b"\r\n", b"\n"))
        return
    if sys.argv[1] == "--pipe":
        times = [user_time_through_pipe(sys.argv[3]) for _ in range(int(sys.argv[2]))]
        print(f"{statistics.median(times) * 1000:.1f}")
        return
    rounds = int(sys.argv[1])
    commands = [arg.split("=", 1) for arg in sys.argv[2:]]
    times = {name: [] for name, _ in commands}
    writes = {name: [] for name, _ in commands}
    user = {name: [] for name, _ in commands}
    shown = {}
    for _ in range(rounds):
        for name, command in commands:
            elapsed, output, count, user_time = shown_by(command)
            times[name].append(elapsed)
            user[name].append(user_time)
            if count is not None:
                writes[name].append(count)
            shown.setdefault(name, output)
    for name, _ in commands:
        digest = hashlib.sha256(shown[name]).hexdigest()[:16]
        median = statistics.median(times[name]) * 1000
        most = max(writes[name]) if writes[name] else "-"
        user_ms = statistics.median(user[name]) * 1000
        print(f"{name}\t{median:.1f}\t{len(shown[name])}\t{digest}\t{most}\t{user_ms:.1f}")


if __name__ == "__main__":
    main()
