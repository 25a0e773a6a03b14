# How long a refused login takes for an unknown name and for a real
# yescrypt account with a wrong password: the time from typing the password
# to "Login incorrect", less the fixed 2-second pause, 10 tries of each,
# taken in turn on the same terminal. The two should not be told apart.
# Needs root (a private mount namespace over /etc/passwd and /etc/shadow)
# and mkpasswd.
. "$(dirname "$0")/lib.sh"

work=$BENCH_OUT/getty
mkdir -p "$work"
hash=$(mkpasswd -m yescrypt sesame)
printf 'root:x:0:0::/:/bin/sh\nyes:x:4300:4300::/:/bin/sh\n' >"$work/passwd"
printf 'root:*:19000:0:99999:7:::\nyes:%s:19000:0:99999:7:::\n' "$hash" >"$work/shadow"
cat >"$work/drive.py" <<'PY'
import fcntl, os, select, statistics, sys, termios, time

getty, tries = sys.argv[1], int(sys.argv[2])
PAUSE = 2.0


def run(kinds):
    master, slave = os.openpty()

    def child():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)

    pid = os.fork()
    if pid == 0:
        try:
            child()
            os.execv(getty, [getty, "-"])
        finally:
            os._exit(127)
    os.close(slave)
    seen = b""

    def expect(text):
        nonlocal seen
        while text not in seen:
            r, _, _ = select.select([master], [], [], 30)
            if not r:
                raise SystemExit("no " + text.decode())
            seen += os.read(master, 4096)
        seen = seen[seen.index(text) + len(text):]

    times = []
    for kind in kinds:
        expect(b"login: ")
        os.write(master, (b"nosuch" if kind == "unknown" else b"yes") + b"\n")
        expect(b"Password: ")
        while termios.tcgetattr(master)[3] & termios.ECHO:
            time.sleep(0.001)
        start = time.monotonic()
        os.write(master, b"wrong\n")
        expect(b"Login incorrect")
        times.append((kind, time.monotonic() - start - PAUSE))
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(master)
    return times


# Five attempts per run of the program, the kinds taking turns.
results = {"unknown": [], "known-wrong": []}
order = ["unknown", "known-wrong"]
for r in range(2 * tries // 5):
    kinds = [order[(r + i) % 2] for i in range(5)]
    for kind, t in run(kinds):
        results[kind].append(t)
for kind, ts in results.items():
    print(f"refusal {kind}: median {statistics.median(ts)*1e3:.1f} ms, "
          f"min {min(ts)*1e3:.1f} ms, max {max(ts)*1e3:.1f} ms ({len(ts)} tries)")
u, k = (statistics.median(results[x]) for x in order)
print(f"refusal unknown - known-wrong: {abs(u - k)*1e3:.1f} ms between medians, ratio {u / k:.3f}")
PY
unshare --mount --propagation private sh -c \
    "mount --bind '$work/passwd' /etc/passwd && mount --bind '$work/shadow' /etc/shadow &&
     exec python3 '$work/drive.py' '$BIN/kavrin-getty' 10"
