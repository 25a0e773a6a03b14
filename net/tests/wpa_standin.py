#!/usr/bin/python3
# A stand-in for wpa_supplicant and wpa_cli (chosen by the name it runs
# under), for tests on machines without Wi-Fi. It speaks the command-line
# text the network tool reads and follows a scenario.
#
# $WPA_STANDIN names a directory holding "scenario" (key=value lines) and
# the stand-in's state: "running" exists while the supplicant runs, "calls"
# logs every run (program and arguments), "hung" holds the process ids of
# runs told to hang.
#
# Scenario keys (defaults in brackets):
#   ping=ok|hang|hang-once        [ok] PONG while running; a hanging run
#                                 ignores SIGTERM and never ends
#   start=ok|fail|hang|silent|daemon
#                                 [ok] wpa_supplicant -B; silent exits 0
#                                 but the supplicant never answers; daemon
#                                 leaves a process behind that keeps the
#                                 output open for a minute (its id in
#                                 "daemon")
#   scan_results=FILE             output of scan_results [none], each
#                                 line's network name escaped as wpa_cli
#                                 prints it
#   scan_results_exit=N           its exit status [0]
#   scan_results_flood=N          N bytes of extra lines after the output
#   associate_after=N|never       [1] status shows COMPLETED from the Nth
#                                 status run on
import os
import signal
import sys
import time

state = os.environ["WPA_STANDIN"]


def path(name):
    return os.path.join(state, name)


def scenario():
    out = {}
    try:
        with open(path("scenario")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                out[key] = value
    except FileNotFoundError:
        pass
    return out


def bump(name):
    try:
        with open(path(name)) as f:
            n = int(f.read() or "0")
    except FileNotFoundError:
        n = 0
    n += 1
    with open(path(name), "w") as f:
        f.write(str(n))
    return n


def hang():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(path("hung"), "a") as f:
        f.write("%d\n" % os.getpid())
    while True:
        time.sleep(60)


def wpa_supplicant(args, sc):
    mode = sc.get("start", "ok")
    if mode == "hang":
        hang()
    if mode == "fail":
        print("wpa_supplicant: could not start")
        return 1
    if args[:2] != ["-B", "-i"] or len(args) != 5 or args[3] != "-c":
        print("wpa_supplicant: unexpected arguments")
        return 2
    if not os.access(args[4], os.R_OK):
        print("Failed to read or parse configuration '%s'." % args[4])
        return 255
    if mode in ("ok", "daemon"):
        open(path("running"), "w").close()
    if mode == "daemon" and os.fork() == 0:
        os.setsid()
        with open(path("daemon"), "w") as f:
            f.write(str(os.getpid()))
        time.sleep(60)
        os._exit(0)
    return 0


def escape(ssid):
    """A network name as wpa_cli prints it: printable ASCII as it is, the
    quote, the backslash and a few controls by letter, other bytes as \\xNN."""
    named = {0x22: '\\"', 0x5C: "\\\\", 0x1B: "\\e", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t"}
    return "".join(named.get(b) or (chr(b) if 32 <= b <= 126 else "\\x%02x" % b) for b in ssid)


def wpa_cli(args, sc):
    if len(args) != 3 or args[0] != "-i":
        print("wpa_cli: unexpected arguments")
        return 2
    command = args[2]
    running = os.path.exists(path("running"))
    if command == "ping":
        mode = sc.get("ping", "ok")
        if mode == "hang" or (mode == "hang-once" and bump("pings") == 1):
            hang()
    if not running:
        print("Failed to connect to non-global ctrl_ifname: %s  error: No such file or "
              "directory" % args[1])
        return 255
    if command == "ping":
        print("PONG")
        return 0
    if command in ("scan", "reconfigure", "disconnect"):
        print("OK")
        return 0
    if command == "scan_results":
        name = sc.get("scan_results")
        if name:
            with open(name, "rb") as f:
                for line in f.read().decode("utf-8", "surrogateescape").splitlines(True):
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) >= 5:
                        fields[4] = escape(fields[4].encode("utf-8", "surrogateescape"))
                        line = "\t".join(fields) + "\n"
                    sys.stdout.write(line)
        flood = int(sc.get("scan_results_flood", "0"))
        line = "02:00:00:00:00:ff\t2412\t-40\t[ESS]\tflood\n"
        sys.stdout.write(line * (flood // len(line) + 1) if flood else "")
        return int(sc.get("scan_results_exit", "0"))
    if command == "status":
        after = sc.get("associate_after", "1")
        n = bump("status_runs")
        done = after != "never" and n >= int(after)
        print("bssid=02:00:00:00:00:01\nssid=net\nwpa_state=%s\naddress=02:00:00:00:00:aa"
              % ("COMPLETED" if done else "SCANNING"))
        return 0
    print("UNKNOWN COMMAND")
    return 1


def main():
    prog = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    with open(path("calls"), "a") as f:
        f.write(" ".join([prog] + args) + "\n")
    sc = scenario()
    if prog == "wpa_supplicant":
        return wpa_supplicant(args, sc)
    return wpa_cli(args, sc)


sys.exit(main())
