#!/usr/bin/python3
"""Runs the README's checked examples against the adapter simulator.

    check_readme.py README PROGRAM SIMULATOR

In the README, a fenced block right after the line "<!-- checked -->" (or
"<!-- checked status=N -->") holds commands, each on a line that begins with
"$ Velkor-Console" (or "$ adapter-sim", the simulator's own commands), followed
by exactly what the command prints; a fenced
block right after "<!-- file NAME -->" is the content of the file NAME that
the examples use. The commands run in README order, in one scratch folder
that is also the home folder, on one simulator whose link stands in for
/tmp/velkor-adapter. What is compared is what a terminal shows: a line
redrawn after a CR shows its last drawing, and trailing blanks do not show.
Transfer rates and durations differ from run to run and are not compared.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

README_LINK = "/tmp/velkor-adapter"
PROGRAM_NAME = "Velkor-Console"
SIMULATOR_NAME = "adapter-sim"
MARK = re.compile(r"^<!-- (checked(?: status=(\d+))?|file (\S+)) -->$")
VARYING = [
    # The bar pads its rate to five places: a slower run has more spaces before it.
    (re.compile(r" +\d+(\.\d+)? KB/s"), " N KB/s"),
    (re.compile(r"\d+(\.\d+)? KB/s"), "N KB/s"),
    (re.compile(r" in \d+(\.\d+)? s\b"), " in N s"),
]


class Failure(Exception):
    pass


def fenced_block(lines, start, where):
    """The lines of the fenced block that opens at lines[start]."""
    if start >= len(lines) or not lines[start].startswith("```"):
        raise Failure(f"README line {where}: the mark is not followed by a fenced block")
    end = start + 1
    while end < len(lines) and lines[end] != "```":
        end += 1
    if end >= len(lines):
        raise Failure(f"README line {start + 1}: the fenced block does not end")
    return lines[start + 1:end], end + 1


def read_marks(text):
    """[("file", name, content)] and [("run", status, [(command, expected lines)])] in README order."""
    lines = text.split("\n")
    items = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if not m:
            i += 1
            continue
        body, i = fenced_block(lines, i + 1, i + 1)
        if m.group(3):
            items.append(("file", m.group(3), "\n".join(body) + "\n"))
            continue
        runs = []
        for line in body:
            if line.startswith("$ "):
                runs.append((line[2:], []))
            elif not runs:
                raise Failure(f"a checked block begins with output, not a command: {line!r}")
            else:
                runs[-1][1].append(line)
        if not runs:
            raise Failure("a checked block holds no command")
        items.append(("run", int(m.group(2) or 0), runs))
    return items


def shown(raw):
    """What a terminal shows of the output, with the varying numbers masked."""
    text = raw.decode("utf-8", "replace").replace("\r\n", "\n")
    lines = [line.split("\r")[-1].rstrip() for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return [masked(line) for line in lines]


def masked(line):
    for pattern, stand_in in VARYING:
        line = pattern.sub(stand_in, line)
    return line


def start_simulator(simulator, link):
    sim = subprocess.Popen([simulator, "--link", link], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    first = sim.stdout.readline().decode(errors="replace").strip()
    if first != "ready " + link:
        sim.kill()
        raise Failure(f"the simulator did not start: {first!r}")
    return sim


def run_one(program, simulator, command, link, folder, env):
    args = shlex.split(command)
    runs = {PROGRAM_NAME: program, SIMULATOR_NAME: simulator}
    if not args or args[0] not in runs:
        raise Failure(f"a checked command does not run {PROGRAM_NAME} or {SIMULATOR_NAME}: {command!r}")
    args = [runs[args[0]]] + [a.replace(README_LINK, link) for a in args[1:]]
    for a in args[1:]:
        # A package the README uses without making it first: the simulator writes one.
        m = re.fullmatch(r"velkor-(\d+\.\d+\.\d+)\.vfw", a)
        if m and not os.path.exists(os.path.join(folder, a)):
            subprocess.run([simulator, "--version", m.group(1), "--write-package", a], cwd=folder,
                           stdout=subprocess.DEVNULL, check=True, timeout=60)
    started = time.monotonic()
    run = subprocess.run(args, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=180)
    return run.returncode, run.stdout.replace(link.encode(), README_LINK.encode()), time.monotonic() - started


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().split("\n")[2].strip(), file=sys.stderr)
        return 2
    readme, program, simulator = (os.path.abspath(a) for a in sys.argv[1:])
    with open(readme, encoding="utf-8") as f:
        items = read_marks(f.read())
    if not any(kind == "run" for kind, *_ in items):
        raise Failure("the README has no checked example")

    failures = 0
    with tempfile.TemporaryDirectory(prefix="readme-") as folder:
        link = os.path.join(folder, "velkor-adapter")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VELKOR_UPDATE_URL")}
        env["HOME"] = folder
        sim = start_simulator(simulator, link)
        try:
            for kind, *rest in items:
                if kind == "file":
                    name, content = rest
                    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                        f.write(content)
                    continue
                status, runs = rest
                for command, expected in runs:
                    got_status, raw, seconds = run_one(program, simulator, command, link, folder, env)
                    got = shown(raw)
                    want = [masked(line.rstrip()) for line in expected]
                    ok = got == want and got_status == status
                    print(f"{'ok  ' if ok else 'FAIL'}  $ {command}  ({seconds:.1f} s)")
                    if not ok:
                        failures += 1
                        print(f"  status {got_status}, README says {status}")
                        print("  README shows:")
                        print("".join(f"    |{line}\n" for line in want), end="")
                        print("  the program showed:")
                        print("".join(f"    |{line}\n" for line in got), end="")
        finally:
            sim.stdin.close()
            try:
                sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
    if failures:
        print(f"{failures} README example(s) differ from what the program does")
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"check_readme: {e}", file=sys.stderr)
        sys.exit(1)
