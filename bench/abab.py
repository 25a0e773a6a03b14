#!/usr/bin/env python3
"""Times two commands in turn, A B A B, and takes the ratio pair by pair.

usage: abab.py LABEL RUNS OURS PEER [PREPARE]

Each command runs with standard input, output and error on /dev/null, after
PREPARE (run with /bin/sh) when one is given, so that both start from the same
state. A command without shell syntax is executed directly, so that no
wrapping shell's start-up is counted; one with shell syntax runs under
/bin/sh -c. Two warm-up pairs come first. The report gives the medians of
wall-clock time, the median of the per-pair ratios (ours / peer: below 1 is
faster), and the same for CPU time (user + system of the command and the
children it waited for).
"""
import os, shlex, statistics, subprocess, sys, time

SHELL_SYNTAX = set("|&;<>()$`\\\"'*?[#~=%\n")


def argv_of(cmd):
    if any(c in SHELL_SYNTAX for c in cmd.replace("=", "")) or "=" in cmd.split()[0]:
        return ["/bin/sh", "-c", cmd]
    return shlex.split(cmd)


def run(argv, prepare):
    if prepare:
        subprocess.run(["/bin/sh", "-c", prepare], check=False)
    with open(os.devnull, "r+b") as null:
        t0 = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, null.fileno(), 0),
            (os.POSIX_SPAWN_DUP2, null.fileno(), 1),
            (os.POSIX_SPAWN_DUP2, null.fileno(), 2)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write(f"warning: {' '.join(argv)} exited with {os.waitstatus_to_exitcode(status)}\n")
    return wall, ru.ru_utime + ru.ru_stime


def main():
    label, runs, ours, peer = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    prepare = sys.argv[5] if len(sys.argv) > 5 else ""
    a_argv, b_argv = argv_of(ours), argv_of(peer)
    for _ in range(2):
        run(a_argv, prepare)
        run(b_argv, prepare)
    a, b = [], []
    for _ in range(runs):
        a.append(run(a_argv, prepare))
        b.append(run(b_argv, prepare))
    wall = statistics.median(x[0] / y[0] for x, y in zip(a, b))
    cpus = [(x[1], y[1]) for x, y in zip(a, b) if y[1] > 0]
    cpu = statistics.median(x / y for x, y in cpus) if cpus else float("nan")
    med = lambda v: statistics.median(v) * 1e3
    print(f"{label}: ours {med([x[0] for x in a]):.3f} ms, peer {med([y[0] for y in b]):.3f} ms, "
          f"ratio {wall:.3f}; CPU ours {med([x[1] for x in a]):.3f} ms, "
          f"peer {med([y[1] for y in b]):.3f} ms, ratio {cpu:.3f}")


main()
