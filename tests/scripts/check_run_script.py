#!/usr/bin/python3
"""Runs scripts/run.sh as a user does, on the adapter simulator.

    check_run_script.py REPOSITORY BUILD_DIR

From a folder of the caller's (its name holds a blank) and with a home folder
of its own, it checks that the program works on the caller's files (a macro
file read from that folder, a macro file saved there; each run has a new
simulator, so the saved file holds no macros), that the simulator
run leaves the caller's settings file alone and keeps its settings in the
build folder's simulator home, and that the caller's key file for the update
site still reaches the program. run.sh builds in BUILD_DIR (already built:
nothing to do) and runs the program from there. On a machine with an adapter
plugged in run.sh would use the adapter: the test is skipped (status 77).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

SKIPPED = 77
USER_SETTINGS = '{\n  "port": "/dev/ttyACM7"\n}'
SIM_LINE = re.compile(r"^No adapter found: using the adapter simulator on (\S+) \(settings in (.+)\)$", re.M)


class Failure(Exception):
    pass


def run(repo, args, cwd, env):
    done = subprocess.run([os.path.join(repo, "scripts", "run.sh")] + args, cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=240)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def expect(condition, what, output):
    if not condition:
        raise Failure(f"{what}; run.sh printed:\n{output}")


def simulator_run(out):
    """The link and the settings folder that a simulator run says it uses."""
    m = SIM_LINE.search(out)
    expect(m is not None, "run.sh did not say which link and settings the simulator run uses", out)
    return m.groups()


def main():
    repo, build = (os.path.abspath(a) for a in sys.argv[1:3])
    with tempfile.TemporaryDirectory(prefix="run sh ") as top:
        home = os.path.join(top, "home")
        work = os.path.join(top, "my files")
        os.mkdir(home)
        os.mkdir(work)
        settings = os.path.join(home, ".velkor-console.json")
        with open(settings, "w") as f:
            f.write(USER_SETTINGS)
        with open(os.path.join(work, "macros.txt"), "w") as f:
            f.write("F1 = CATALOG\n")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VELKOR_UPDATE_URL", "PENDRAKE_KEYS", "XAUTHORITY")}
        env.update(HOME=home, VELKOR_BUILD_DIR=build)

        status, out = run(repo, ["--help"], work, env)
        expect(status == 0, f"--help ended with status {status}", out)
        if "No adapter found" not in out:
            print(f"skipped: run.sh found an adapter here; it printed:\n{out}")
            return SKIPPED

        status, out = run(repo, ["macros-load", "macros.txt"], work, env)
        expect(status == 0 and "Loaded 1 of 1 macro" in out and "from macros.txt" in out,
               f"macros-load of a file in the caller's folder (status {status})", out)

        status, out = run(repo, ["macros-save", "saved.txt"], work, env)
        expect(status == 0, f"macros-save ended with status {status}", out)
        saved = os.path.join(work, "saved.txt")
        expect(os.path.isfile(saved), "macros-save did not write saved.txt in the caller's folder", out)
        with open(saved) as f:
            expect(f.read().startswith("#"), "saved.txt is not a macro file", out)

        link, sim_home = simulator_run(out)
        expect(os.path.realpath(sim_home) == os.path.realpath(os.path.join(build, "simulator-home")),
               f"the simulator run's settings are in {sim_home}, not in the build folder", out)
        with open(os.path.join(sim_home, ".velkor-console.json")) as f:
            remembered = json.load(f).get("port")
        expect(remembered == link, f"the simulator home remembers {remembered!r}, not the run's link", out)

        # Reaching the update site needs the key file: without it the
        # program says so before it tries; with it, the site (here a closed
        # port) is tried.
        with open(os.path.join(home, ".pendrake-keys"), "w") as f:
            json.dump({"products": {"velkor": {"catalog_key": "00" * 32}}}, f)
        status, out = run(repo, ["update"], work, dict(env, VELKOR_UPDATE_URL="https://127.0.0.1:1/catalog.dat"))
        link, _ = simulator_run(out)
        expect(status == 1 and f"Connecting to {link}..." in out and "can't check" not in out,
               f"the caller's key file did not reach the simulator run (status {status})", out)

        with open(settings) as f:
            expect(f.read() == USER_SETTINGS, "the caller's settings file was changed", out)
        expect(sorted(os.listdir(home)) == [".pendrake-keys", ".velkor-console.json"],
               f"the simulator runs left files in the caller's home: {sorted(os.listdir(home))}", out)
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"check_run_script: {e}", file=sys.stderr)
        sys.exit(1)
