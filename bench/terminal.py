#!/usr/bin/env python3
"""Times commands whose standard output is a pseudo-terminal, read as fast as
it comes, as a terminal emulator that keeps up would read it.

Usage: terminal.py ROUNDS NAME=COMMAND [NAME=COMMAND ...]

Each COMMAND runs through sh -c with standard output and error on a new
pseudo-terminal in its default mode (newlines translated, as on any
terminal).  The commands run in alternating rounds; for each NAME the script
prints a line "NAME<TAB>median ms<TAB>bytes shown<TAB>checksum" (of what the
first round showed), so that two commands that show the same bytes can be
told apart from two that do not.
"""

import hashlib
import os
import pty
import statistics
import sys
import time


def shown_by(command):
    """Runs `command` on a new terminal: the seconds it took and what it showed."""
    start = time.perf_counter()
    pid, master = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["sh", "-c", command])
    chunks = []
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the program's side is closed everywhere
            break
        if not chunk:
            break
        chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(master)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command}: exit status {os.waitstatus_to_exitcode(status)}")
    return elapsed, b"".join(chunks)


def main():
    rounds = int(sys.argv[1])
    commands = [arg.split("=", 1) for arg in sys.argv[2:]]
    times = {name: [] for name, _ in commands}
    shown = {}
    for _ in range(rounds):
        for name, command in commands:
            elapsed, output = shown_by(command)
            times[name].append(elapsed)
            shown.setdefault(name, output)
    for name, _ in commands:
        digest = hashlib.sha256(shown[name]).hexdigest()[:16]
        median = statistics.median(times[name]) * 1000
        print(f"{name}\t{median:.1f}\t{len(shown[name])}\t{digest}")


if __name__ == "__main__":
    main()
