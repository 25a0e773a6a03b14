#!/usr/bin/env python3
"""Times two commands against each other, pair by pair.

usage: pairbench.py LABEL OURS_CMD PEER_CMD [PREPARE_CMD]
       pairbench.py --pairs LABEL FILE [NOTE...]

After a warm-up of each (ours, peer, ours, peer, ...), the two commands run
alternately in this one process: ours, then peer, then ours again, and so
on. Each pair gives one ratio ours/peer; the report gives the median of
those ratios with their interquartile range and extremes, so that a change
of machine load during the run moves both sides of a pair alike instead of
tilting one side's median.

Two figures are taken for every run:
  wall  the time from starting the command to its exit;
  CPU   the user and system time of the command and of every child it
        waited for (wait4's resource usage), so that a command which
        mostly sleeps or waits on another process shows as cheap here even
        when its wall time is long.

A command that is a plain list of words (quotes allowed, leading
NAME=value words setting its environment) is started directly; one that needs the shell (operators, redirections, expansions)
runs through `sh -c`, and the report says so, since the shell's own start
then counts on that side. PREPARE_CMD, when given, runs through `sh -c`
before every run of either command and is not timed. Commands read
/dev/null and write their output to /dev/null; a failing command stops
the benchmark with its exit status and the end of what it wrote to
standard error.

With --pairs, the pairs are figures a benchmark took itself (one pair a
line: ours' wall and CPU seconds, then the peer's), reported the same way.

Environment: RUNS (least number of pairs, default 10), BENCH_WARMUP (runs
of each before timing, default 2), BENCH_MIN_SECONDS (more pairs are run
until ours and peer together took this long, default 1), BENCH_MAX_RUNS
(at most this many pairs, default 200), BENCH_JSON (write every run's
figures there), BENCH_RESULTS (append a summary row there, tab-separated,
with BENCH_NAME as the first column), BENCH_TIMEOUT (a run still going
after this many seconds is killed and stops the benchmark, default 600).
"""
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Characters that make a command need the shell when they stand outside
# single quotes.
SHELL_SPECIAL = set("|&;<>()$`*?[]{}~#\n")
ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=.*", re.S)


def needs_shell(cmd):
    quote = None
    escaped = False
    for c in cmd:
        if escaped:
            escaped = False
            continue
        if quote == "'":
            if c == "'":
                quote = None
            continue
        if quote == '"':
            if c == '"':
                quote = None
            elif c in "$`\\":
                # shlex keeps a backslash before $ or ` in double quotes,
                # where the shell drops it.
                return True
            continue
        if c == "\\":
            escaped = True
            continue
        if c in "'\"":
            quote = c
            continue
        if c in SHELL_SPECIAL:
            return True
    return quote is not None or escaped


class Command:
    def __init__(self, text):
        self.text = text
        self.through_shell = needs_shell(text)
        if self.through_shell:
            self.argv = ["/bin/sh", "-c", text]
            self.env = os.environ
        else:
            words = shlex.split(text)
            # Leading NAME=value words set the command's environment, as
            # the shell would, without starting one.
            self.env = dict(os.environ)
            while words and ASSIGNMENT.fullmatch(words[0]):
                name, value = words.pop(0).split("=", 1)
                self.env[name] = value
            if not words:
                sys.exit(f"pairbench: no command in: {text}")
            self.argv = words
            # The search along PATH is made once here, not in every run.
            found = shutil.which(self.argv[0], path=self.env.get("PATH"))
            if found is None:
                sys.exit(f"pairbench: {self.argv[0]}: command not found")
            self.argv[0] = found


class Runner:
    def __init__(self, prepare):
        self.prepare = prepare
        self.timeout = env_number("BENCH_TIMEOUT", 600.0, float)
        self.err = tempfile.NamedTemporaryFile(prefix="pairbench-", suffix=".err")

    def run(self, cmd):
        """Runs cmd once; returns (wall seconds, CPU seconds)."""
        if self.prepare:
            p = subprocess.run(["/bin/sh", "-c", self.prepare], stdin=subprocess.DEVNULL)
            if p.returncode != 0:
                sys.exit(f"pairbench: the prepare command failed ({p.returncode}): {self.prepare}")
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, self.err.name, os.O_WRONLY | os.O_TRUNC, 0),
        ]
        timed_out = []

        def expire(signum, frame):
            timed_out.append(True)
            os.kill(pid, signal.SIGKILL)

        start = time.perf_counter_ns()
        # Python ignores SIGPIPE and SIGXFSZ; the commands get them back,
        # as from a shell.
        pid = os.posix_spawn(cmd.argv[0], cmd.argv, cmd.env, file_actions=actions,
                             setsigdef=(signal.SIGPIPE, signal.SIGXFSZ), setsigmask=())
        signal.signal(signal.SIGALRM, expire)
        signal.setitimer(signal.ITIMER_REAL, self.timeout)
        _, status, usage = os.wait4(pid, 0)
        wall = (time.perf_counter_ns() - start) / 1e9
        signal.setitimer(signal.ITIMER_REAL, 0)
        if timed_out:
            sys.exit(f"pairbench: still running after {self.timeout:g} s, killed: {cmd.text}")
        if status != 0:
            with open(self.err.name, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            code = os.waitstatus_to_exitcode(status)
            sys.exit(f"pairbench: command failed ({code}): {cmd.text}\n{tail}")
        return wall, usage.ru_utime + usage.ru_stime


def env_number(name, default, kind=int):
    value = os.environ.get(name, "")
    return kind(value) if value else default


def spread(values):
    """Median, first and third quartile, minimum and maximum."""
    if len(values) == 1:
        v = values[0]
        return v, v, v, v, v
    q1, med, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return med, q1, q3, min(values), max(values)


def ms(seconds):
    return f"{seconds * 1e3:.3f} ms"


def measure(ours, peer, runner):
    runs = max(1, env_number("RUNS", 10))
    warmup = env_number("BENCH_WARMUP", 2)
    min_seconds = env_number("BENCH_MIN_SECONDS", 1.0, float)
    max_runs = max(runs, env_number("BENCH_MAX_RUNS", 200))

    for _ in range(warmup):
        runner.run(ours)
        runner.run(peer)

    pairs = []
    spent = 0.0
    while len(pairs) < runs or (spent < min_seconds and len(pairs) < max_runs):
        a = runner.run(ours)
        b = runner.run(peer)
        pairs.append((a, b))
        spent += a[0] + b[0]
    return pairs


def report(label, pairs, notes, ours_text, peer_text):
    figures = {}
    for index, name in ((0, "wall"), (1, "cpu")):
        ratios = [a[index] / b[index] for a, b in pairs if b[index] > 0]
        figures[name] = {
            "ours": statistics.median(a[index] for a, _ in pairs),
            "peer": statistics.median(b[index] for _, b in pairs),
            "ratio": spread(ratios) if ratios else None,
        }

    print(f"{label}  [{len(pairs)} pairs]")
    for note in notes:
        print(f"  ({note})")
    for name, title in (("wall", "wall time"), ("cpu", "CPU time ")):
        f = figures[name]
        line = f"  {title}  ours {ms(f['ours']):>12}  peer {ms(f['peer']):>12}"
        if f["ratio"] is None:
            line += "  ratio -- (the peer used no measurable time)"
        else:
            med, q1, q3, lo, hi = f["ratio"]
            line += f"  ratio {med:.3f}  (IQR {q1:.3f}-{q3:.3f}, range {lo:.3f}-{hi:.3f})"
        print(line)

    path = os.environ.get("BENCH_JSON")
    if path:
        with open(path, "w") as out:
            json.dump({"label": label, "ours": ours_text, "peer": peer_text,
                       "pairs": [{"ours": {"wall": a[0], "cpu": a[1]},
                                  "peer": {"wall": b[0], "cpu": b[1]}} for a, b in pairs]},
                      out, indent=1)
    path = os.environ.get("BENCH_RESULTS")
    if path:
        cols = [os.environ.get("BENCH_NAME", ""), label, str(len(pairs))]
        for name in ("wall", "cpu"):
            f = figures[name]
            r = f["ratio"]
            cols += [f"{r[0]:.3f}" if r else "--",
                     f"{r[1]:.3f}-{r[2]:.3f}" if r else "--",
                     f"{f['ours'] * 1e3:.3f}", f"{f['peer'] * 1e3:.3f}"]
        with open(path, "a") as out:
            out.write("\t".join(cols) + "\n")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--pairs":
        # Figures a benchmark took itself, one pair a line: ours' wall and
        # CPU seconds, then the peer's; further arguments are notes.
        if len(sys.argv) < 4:
            sys.exit("usage: pairbench.py --pairs LABEL FILE [NOTE...]")
        with open(sys.argv[3]) as f:
            rows = [[float(v) for v in line.split()] for line in f if line.strip()]
        if not rows:
            sys.exit(f"pairbench: no pairs in {sys.argv[3]}")
        pairs = [((r[0], r[1]), (r[2], r[3])) for r in rows]
        report(sys.argv[2], pairs, sys.argv[4:], "", "")
        return
    if len(sys.argv) not in (4, 5):
        sys.exit("usage: pairbench.py LABEL OURS_CMD PEER_CMD [PREPARE_CMD]")
    label = sys.argv[1]
    ours, peer = Command(sys.argv[2]), Command(sys.argv[3])
    runner = Runner(sys.argv[4] if len(sys.argv) == 5 else "")
    pairs = measure(ours, peer, runner)
    notes = [f"{side} runs through sh -c; the shell's start counts on that side"
             for side, cmd in (("ours", ours), ("peer", peer)) if cmd.through_shell]
    report(label, pairs, notes, ours.text, peer.text)


main()
