#!/usr/bin/env python3
"""Checks the manual pages against the programs they describe.

Every page must render with groff without a warning, carry the sections a
reader looks for, show the program's own usage text in its SYNOPSIS, and
list every exit status the program uses.

usage: man_pages_test.py MAN_DIR BIN_DIR [DIR,DIR...]

With the third argument, only the pages of the programs built from those
source directories are checked.
"""

import os
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]

# How each program shows its usage text: the arguments that provoke it, and
# the exit codes the program uses beyond those its usage text lists itself.
PROGRAMS = {
    "kavrin-sh": {"dir": "shell", "args": ["--help"], "codes": ["0", "1", "2", "126", "127", "128+n"]},
    "kavrin-getty": {"dir": "getty", "args": ["-Z"], "codes": ["0", "1", "2"]},
    "kavrin-udevd": {"dir": "udevd", "args": None, "codes": ["0", "1"],
                     "options": ["--coldplug-only", "--foreground"]},
    "kavrin-net": {"dir": "net", "args": [], "codes": []},
    "kavrin-mixer": {"dir": "mixer", "args": [], "codes": []},
    "kavrin-gptgrow": {"dir": "gptgrow", "args": [], "codes": ["0", "1", "2"]},
    "kavrin-installer": {"dir": "installer", "args": ["--no-such-option"], "codes": ["0", "2", "3", "10", "64"]},
}


def squeeze(text):
    return " ".join(text.split())


def render(page):
    # A wide line keeps every synopsis line whole.
    out = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-rLL=400n", "-P-cbou", page],
                         capture_output=True, text=True, check=True).stdout
    return out


def section(rendered, name):
    lines = rendered.splitlines()
    body, inside = [], False
    for line in lines:
        if line and not line[0].isspace():
            inside = line.strip() == name
            continue
        if inside:
            body.append(line)
    return "\n".join(body)


def usage_forms(name, usage):
    """The usage text's forms, each as 'program arguments'."""
    text = usage.strip()
    lines = [l for l in text.splitlines() if not l.startswith("exit:")]
    text = squeeze(" ".join(lines))
    assert text.startswith("usage: " + name), text
    text = text[len("usage: "):]
    rest = text[len(name):].strip()
    if " | " not in rest:
        return [text]
    return [name + " " + form.strip() for form in rest.split(" | ")]


def usage_codes(usage):
    for line in usage.splitlines():
        if line.startswith("exit:"):
            return re.findall(r"(\d+) [^,]+", line[len("exit:"):])
    return []


def check(page, bin_dir):
    problems = []
    base = os.path.basename(page)
    name = base.rsplit(".", 1)[0]
    entry = PROGRAMS.get(name)
    if entry is None:
        return [f"{base}: no program of that name is known to this test"]

    lint = subprocess.run(["groff", "-k", "-man", "-ww", "-z", "-Tutf8", page],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr.strip():
        problems.append(f"{base}: groff warnings:\n{lint.stderr}")

    source = open(page, encoding="utf-8").read()
    heads = re.findall(r"^\.SH\s+\"?([^\"\n]+)\"?\s*$", source, re.M)
    for want in SECTIONS:
        if want not in heads:
            problems.append(f"{base}: no {want} section")
    if "OPTIONS" not in heads and "COMMANDS" not in heads:
        problems.append(f"{base}: neither an OPTIONS nor a COMMANDS section")

    rendered = render(page)
    synopsis = squeeze(section(rendered, "SYNOPSIS"))
    exit_status = section(rendered, "EXIT STATUS")
    listed = set()
    for line in exit_status.splitlines():
        m = re.match(r"^\s{7}(\d+(?:\+\w+)?)(?:\s|$)", line)
        if m:
            listed.add(m.group(1))

    program = os.path.join(bin_dir, name)
    codes = list(entry["codes"])
    if entry["args"] is None:
        for option in entry["options"]:
            if option not in synopsis:
                problems.append(f"{base}: SYNOPSIS lacks {option}")
    else:
        if not os.access(program, os.X_OK):
            return problems + [f"{base}: {program} is not built"]
        run = subprocess.run([program] + entry["args"], capture_output=True, text=True,
                             timeout=20, stdin=subprocess.DEVNULL)
        usage = run.stdout if entry["args"] == ["--help"] else run.stderr
        if "usage:" not in usage:
            return problems + [f"{base}: {name} {' '.join(entry['args'])} printed no usage text"]
        usage = usage[usage.index("usage:"):]
        for form in usage_forms(name, usage):
            if squeeze(form) not in synopsis:
                problems.append(f"{base}: SYNOPSIS lacks the usage form '{form}'")
        codes += usage_codes(usage)
    for code in codes:
        if code not in listed:
            problems.append(f"{base}: EXIT STATUS does not list {code}")
    return problems


def main():
    man_dir, bin_dir = sys.argv[1], sys.argv[2]
    built = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    pages = sorted(os.path.join(man_dir, f) for f in os.listdir(man_dir)
                   if re.search(r"\.[18]$", f))
    if built is not None:
        pages = [p for p in pages
                 if PROGRAMS.get(os.path.basename(p).rsplit(".", 1)[0], {}).get("dir", "")
                 in built]
    if not pages:
        print("no manual pages found", file=sys.stderr)
        return 1
    problems = []
    for page in pages:
        problems += check(page, bin_dir)
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(pages)} pages checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
