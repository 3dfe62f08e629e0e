#!/usr/bin/python3
"""Feeds scripts/progress.sh's filters (the build's and apt-get's) one line at
a time through a pipe, as ninja and apt-get write them.

    check_progress_filters.py REPOSITORY

Each step's line must reach the filter's output before the next input line is
fed: a filter that holds lines back until its input buffer fills (as mawk
does on a pipe) leaves the user without progress for minutes. Both forms are
checked, a terminal (a pseudo-terminal, one line redrawn in place) and a pipe
(one line per step), and so is the text shown for each step.
"""
import errno
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

# How long a step's output may take to appear: far beyond what a filter that
# passes lines on needs even on a loaded machine, far less than never.
LINE_WAIT = 10.0
COLUMNS = 50

WHERE = "/home/me/velkor console/build"
BUILDING = f"Building Velkor-Console in {WHERE} (a first build takes a few minutes)..."


class Failure(Exception):
    pass


def progress(line, terminal, width=COLUMNS - 1):
    """A step as the filter shows it: drawn over the last one on a terminal."""
    return f"\r{line[:width]}\033[K" if terminal else line + "\n"


def build_failing(terminal):
    """A build that fails while other jobs go on: (input line, output) pairs."""
    first = "[1/4] Building CXX object src/core/CMakeFiles/velkor_core.dir/bytes.cpp.o"
    second = "[2/4] Building CXX object src/core/CMakeFiles/velkor_core.dir/app.cpp.o"
    failed = "FAILED: src/core/CMakeFiles/velkor_core.dir/app.cpp.o "
    error = "/src/core/app.cpp:12:5: error: 'port' was not declared in this scope"
    third = "[3/4] Building CXX object src/core/CMakeFiles/velkor_core.dir/bytes_io.cpp.o"
    stopped = "ninja: build stopped: subcommand failed."
    after_progress = "\n" if terminal else ""
    return [
        (f"ninja: Entering directory `{WHERE}'", ""),
        ("[0/2] Re-checking globbed directories...", ""),
        ("-- Configuring done (0.4s)", ""),
        ("-- Build files have been written to: " + WHERE, ""),
        (first, BUILDING + "\n" + progress(first, terminal)),
        (second, progress(second, terminal)),
        (failed, after_progress + failed + "\n"),
        (error, error + "\n"),
        (third, progress(third, terminal)),
        (stopped, after_progress + stopped + "\n"),
    ], ""


def build_up_to_date(terminal):
    """Nothing to build: nothing shown at all."""
    return [
        (f"ninja: Entering directory `{WHERE}'", ""),
        ("ninja: no work to do.", ""),
    ], ""


def build_done(terminal):
    """A build that ends on a progress line, one line longer than the terminal."""
    long = "[1/2] Building CXX object " + "src/firmware/CMakeFiles/" * 5 + "ymodem.cpp.o"
    last = "[2/2] Linking CXX executable src/Velkor-Console"
    return [
        (long, BUILDING + "\n" + progress(long, terminal)),
        (last, progress(last, terminal)),
    ], "\n" if terminal else ""


def install(terminal):
    """apt-get install's lines: shown as steps counted against the new packages."""

    def step(name, count, first):
        if terminal:
            return f"\r  {name} {count} of 12\033[K"
        return f"  {name}...\n" if first else ""

    need = "Need to get 1,482 kB of archives."
    return [
        ("Reading package lists...", ""),
        ("Building dependency tree...", ""),
        ("Reading state information...", ""),
        ("The following NEW packages will be installed:", ""),
        ("  lrzsz socat", ""),
        ("1 upgraded, 12 newly installed, 0 to remove and 3 not upgraded.", ""),
        (need, f"  {need}\n"),
        ("After this operation, 5,210 kB of additional disk space will be used.", ""),
        ("Get:1 http://deb.debian.org/debian bookworm/main amd64 lrzsz amd64 0.12.21-10 [99.6 kB]",
         step("downloading", 1, True)),
        ("Get:2 http://deb.debian.org/debian bookworm/main amd64 socat amd64 1.7.4.4-2 [375 kB]",
         step("downloading", 2, False)),
        ("Fetched 475 kB in 0s (2,604 kB/s)", ""),
        ("Selecting previously unselected package lrzsz.", ""),
        ("(Reading database ... 40122 files and directories currently installed.)", ""),
        ("Preparing to unpack .../lrzsz_0.12.21-10_amd64.deb ...", ""),
        ("Unpacking lrzsz (0.12.21-10) ...", step("unpacking", 1, True)),
        ("Selecting previously unselected package socat.", ""),
        ("Preparing to unpack .../socat_1.7.4.4-2_amd64.deb ...", ""),
        ("Unpacking socat (1.7.4.4-2) ...", step("unpacking", 2, False)),
        ("Setting up lrzsz (0.12.21-10) ...", step("setting up", 1, True)),
        ("Setting up socat (1.7.4.4-2) ...", step("setting up", 2, False)),
        ("Processing triggers for man-db (2.11.2-2) ...", ""),
    ], "\n" if terminal else ""


class Filter:
    """scripts/progress.sh running with its output on a pipe or a terminal."""

    def __init__(self, script, args, terminal, errors):
        if terminal:
            self.out, writer = pty.openpty()
            # The bytes exactly as written: no newline turned into CR LF.
            tty.setraw(writer)
            fcntl.ioctl(writer, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        else:
            self.out, writer = os.pipe()
        # The width comes from the terminal itself, as for a user who has no
        # COLUMNS in the environment of a script.
        env = dict(os.environ, TERM="xterm")
        env.pop("COLUMNS", None)
        env.pop("LINES", None)
        try:
            self.proc = subprocess.Popen([script] + args, stdin=subprocess.PIPE, stdout=writer,
                                         stderr=errors, env=env)
        finally:
            os.close(writer)
        self.shown = b""
        self.ended = False

    def feed(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def read_until(self, size, deadline):
        """Reads until `size` bytes in all have been shown, the output ends
        or the deadline passes."""
        while len(self.shown) < size and not self.ended:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return
            try:
                chunk = os.read(self.out, 4096)
            except OSError as e:
                # A pseudo-terminal whose last writer has gone.
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                self.ended = True
            self.shown += chunk

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        os.close(self.out)


def check(script, args, sample, terminal):
    steps, at_end = sample(terminal)
    form = "a terminal" if terminal else "a pipe"
    what = f"progress.sh {' '.join(args)} ({sample.__name__}) on {form}"
    with tempfile.TemporaryFile() as errors:
        def fail(message, expected, f):
            errors.seek(0)
            said = errors.read().decode("utf-8", "replace")
            raise Failure(f"{what}: {message}\n  expected: {expected!r}\n  shown:    "
                          f"{f.shown.decode('utf-8', 'replace')!r}"
                          + (f"\n  its errors: {said}" if said else ""))

        f = Filter(script, args, terminal, errors)
        try:
            expected = ""
            for number, (line, shown) in enumerate(steps, 1):
                f.feed(line)
                expected += shown
                if shown:
                    f.read_until(len(expected.encode()), time.monotonic() + LINE_WAIT)
                    if f.shown != expected.encode():
                        fail(f"after input line {number} ({line!r}), its step was not shown "
                             f"within {LINE_WAIT:g} s, before the next line", expected, f)
            f.proc.stdin.close()
            expected += at_end
            deadline = time.monotonic() + LINE_WAIT
            while not f.ended and time.monotonic() < deadline:
                f.read_until(len(f.shown) + 1, deadline)
            if not f.ended:
                fail(f"the output did not end within {LINE_WAIT:g} s of the input's end", expected, f)
            if f.shown != expected.encode():
                fail("wrong text at the input's end", expected, f)
            status = f.proc.wait(timeout=LINE_WAIT)
            if status != 0:
                fail(f"ended with status {status}", expected, f)
        finally:
            f.close()


def main():
    script = os.path.join(os.path.abspath(sys.argv[1]), "scripts", "progress.sh")
    failures = []
    for args, samples in ((["build", WHERE], (build_failing, build_up_to_date, build_done)),
                          (["install"], (install,))):
        for sample in samples:
            for terminal in (False, True):
                try:
                    check(script, args, sample, terminal)
                except (Failure, subprocess.TimeoutExpired) as e:
                    failures.append(str(e))
    for failure in failures:
        print(f"check_progress_filters: {failure}", file=sys.stderr)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
