#!/usr/bin/env python3
"""Checks the benchmark driver bench/pairbench.py on small commands.

usage: pairbench_test.py PAIRBENCH

What a wrong driver would get wrong without anyone noticing: the order of
the runs, the prepare step, how a command is started, which figure is
which, and whether a failing command stops the benchmark.
"""
import os
import subprocess
import sys
import tempfile
import unittest

PAIRBENCH = sys.argv.pop(1)


def run(*args, **env):
    full = dict(os.environ, RUNS="4", BENCH_WARMUP="1", BENCH_MIN_SECONDS="0")
    full.update(env)
    return subprocess.run([sys.executable, PAIRBENCH, *args], capture_output=True, text=True,
                          env=full)


def figures(out):
    """{'wall': (ours, peer, ratio), 'cpu': ...} in milliseconds."""
    result = {}
    for line in out.splitlines():
        words = line.split()
        if words[:2] in (["wall", "time"], ["CPU", "time"]):
            key = "wall" if words[0] == "wall" else "cpu"
            result[key] = (float(words[3]), float(words[6]), float(words[9]))
    return result


class PairBench(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "log")

    def tearDown(self):
        self.dir.cleanup()

    def read_log(self):
        with open(self.log) as f:
            return f.read().split()

    def test_runs_alternate_after_a_warm_up_of_each_with_prepare_before_every_run(self):
        p = run("alternate", f"sh -c 'echo A >>{self.log}'", f"sh -c 'echo B >>{self.log}'",
                f"echo p >>{self.log}")
        self.assertEqual(p.returncode, 0, p.stderr)
        # One warm-up of each, then four pairs.
        self.assertEqual(self.read_log(), ["p", "A", "p", "B"] * 5)
        self.assertIn("alternate  [4 pairs]", p.stdout)

    def test_cpu_time_shows_a_peer_that_only_sleeps(self):
        spin = "python3 -c 'import time\nt = time.process_time()\n" \
               "while time.process_time() - t < 0.05: pass'"
        p = run("sleeper", spin, "sleep 0.05", RUNS="3")
        self.assertEqual(p.returncode, 0, p.stderr)
        f = figures(p.stdout)
        self.assertLess(f["cpu"][1], 20)
        self.assertGreater(f["cpu"][0], 40)
        self.assertGreater(f["cpu"][2], 2)

    def test_plain_words_start_directly_and_the_rest_through_the_shell(self):
        cases = [
            ("true", False),
            ("sh -c 'true | true; true > /dev/null'", False),
            ('echo "a b"', False),
            ("X=1 printenv X", False),
            ("true && true", True),
            ("echo $HOME", True),
            ('echo "$HOME"', True),
            ("echo a >/dev/null", True),
        ]
        for cmd, shell in cases:
            with self.subTest(cmd=cmd):
                p = run("kind", cmd, "true", RUNS="1")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual("ours runs through sh -c" in p.stdout, shell, p.stdout)

    def test_a_leading_assignment_sets_the_environment_of_that_command_only(self):
        p = run("env", f"X=ours sh -c 'echo $X >>{self.log}'",
                f"sh -c 'echo ${{X:-unset}} >>{self.log}'", RUNS="1", BENCH_WARMUP="0")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read_log(), ["ours", "unset"])

    def test_commands_do_not_inherit_pythons_ignored_signals(self):
        # With SIGPIPE ignored, a writer into a closed pipe would go on
        # until it notices EPIPE, if ever.
        p = run("signals", f"sh -c 'grep SigIgn /proc/self/status >>{self.log}'", "true",
                RUNS="1", BENCH_WARMUP="0")
        self.assertEqual(p.returncode, 0, p.stderr)
        ignored = int(self.read_log()[1], 16)
        self.assertEqual(ignored & (1 << (13 - 1)), 0, "SIGPIPE")
        self.assertEqual(ignored & (1 << (25 - 1)), 0, "SIGXFSZ")

    def test_a_failing_command_stops_with_its_status_and_standard_error(self):
        p = run("fails", "true", "sh -c 'echo broken >&2; exit 3'")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("command failed (3)", p.stderr)
        self.assertIn("broken", p.stderr)

    def test_a_hanging_command_is_killed_and_stops_the_benchmark(self):
        p = run("hangs", "true", "sleep 30", BENCH_TIMEOUT="0.5")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("still running after 0.5 s, killed: sleep 30", p.stderr)

    def test_results_row_and_pairs_from_a_file(self):
        pairs = os.path.join(self.dir.name, "pairs")
        with open(pairs, "w") as f:
            f.write("1 0.5 2 1\n3 1 3 2\n")
        results = os.path.join(self.dir.name, "results.tsv")
        p = run("--pairs", "given", pairs, "a note", BENCH_RESULTS=results, BENCH_NAME="x")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("(a note)", p.stdout)
        f = figures(p.stdout)
        self.assertEqual(f["wall"], (2000.0, 2500.0, 0.75))
        self.assertEqual(f["cpu"], (750.0, 1500.0, 0.5))
        with open(results) as f:
            self.assertEqual(f.read().split("\t")[:4], ["x", "given", "2", "0.750"])


if __name__ == "__main__":
    unittest.main()
