#!/usr/bin/env python3
"""Keystroke-to-redraw cost of a line editor on a long line.

Each shell runs on a pty of 80 columns with a 2000-character line pasted at
its prompt; then single keys are typed one at a time in the middle of the
line (a character inserted, then the cursor moved left), each only after
the shell has finished answering the previous one. For each key the time
from sending it to the last byte of the answer is taken, and the CPU time
the shell spent on it (from /proc/PID/schedstat). The two shells take turns
(A B A B), and the ratios are taken round by round.

usage: editor_keys.py OURS_SH PEER_SH [ROUNDS] [KEYS]
"""
import os, pty, select, subprocess, sys, tempfile, time, fcntl, termios, struct
import statistics

QUIET = 0.02  # an answer is complete after this long without output
LINE = 2000


def spawn(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return pid, fd


def drain(fd, quiet=QUIET):
    """Reads until the shell is quiet; returns the time of the last byte."""
    last = time.perf_counter()
    while True:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            return last
        try:
            data = os.read(fd, 65536)
        except OSError:
            return last
        if not data:
            return last
        last = time.perf_counter()


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def session(argv, env, keys):
    pid, fd = spawn(argv, env)
    drain(fd, 0.3)
    os.write(fd, b"x" * LINE)
    drain(fd, 0.3)
    # Into the middle of the line.
    os.write(fd, b"\x1b[D" * (LINE // 2))
    drain(fd, 0.3)
    lat = []
    cpu0 = cpu_ns(pid)
    for i in range(keys):
        key = b"y" if i % 2 == 0 else b"\x1b[D"
        t0 = time.perf_counter()
        os.write(fd, key)
        lat.append(drain(fd) - t0)
    cpu = (cpu_ns(pid) - cpu0) / keys
    os.write(fd, b"\x03")
    drain(fd, 0.1)
    os.write(fd, b"exit\r")
    drain(fd, 0.2)
    os.close(fd)
    os.waitpid(pid, 0)
    return statistics.median(lat), cpu


def main():
    ours, peer = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    keys = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    env = {"TERM": "xterm", "PS1": "P> ", "HOME": os.environ.get("BENCH_HOME", "/tmp"),
           "PATH": "/usr/bin:/bin"}
    a_cmd = [ours, "-i"]
    b_cmd = [peer, "--norc", "--noprofile", "-i"] if peer.endswith("bash") else [peer, "-i"]
    rows = []
    for _ in range(rounds):
        a = session(a_cmd, env, keys)
        b = session(b_cmd, env, keys)
        rows.append((a, b))
    # The rounds are the pairs of bench/pairbench.py's report.
    with tempfile.NamedTemporaryFile("w", suffix=".pairs") as f:
        for a, b in rows:
            f.write(f"{a[0]} {a[1] / 1e9} {b[0]} {b[1] / 1e9}\n")
        f.flush()
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "pairbench.py"),
                        "--pairs", f"key on a {LINE}-character line vs {os.path.basename(peer)}", f.name,
                        "wall time: from the key to the last byte of the redraw, median of "
                        f"{keys} keys; CPU time: the shell's own, per key"], check=True)


main()
