#!/usr/bin/env python3
"""The real tessary-supervisor.exe under Wine without a display, where no
window can be made and the system gives no error code for it: the warnings
say what failed (not the system's text for "no error", which reads as
success), and the program still runs and stops in order when the agent
asks it to stop.

Needs WINEPREFIX of a running wineserver (scripts/lib.sh start_wine); the
program gets no DISPLAY. Nothing here prints: Wine's printing needs a
display.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e import BOUND, winpath  # noqa: E402

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")

WANT = [
    " warning: only console events can stop the supervisor: stop window: create window: "
    "failed without an error code\n",
    " warning: no tray icon, running headless: tray window: create window: failed without an error code\n",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--agent", required=True)
    args = parser.parse_args()
    data = tempfile.mkdtemp(prefix="tessary-no-display-")
    try:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        r = subprocess.run(
            [WINE, args.supervisor, "-console", "-data-dir", winpath(data), "-agent", winpath(args.agent), "--",
             "--connect", "--hello", "--call", "service.stop", "-", "--wait"],
            cwd=data, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
        logs = os.path.join(data, "logs")
        names = [n for n in os.listdir(logs) if n.startswith("supervisor-")] if os.path.isdir(logs) else []
        log = open(os.path.join(logs, names[0]), encoding="utf-8").read() if names else ""
        problems = []
        if r.returncode != 0:
            problems.append(f"exit status {r.returncode}")
        for line in WANT:
            if line not in log:
                problems.append(f"no line {line.strip()!r}")
        if not log.endswith(" supervisor stopped\n"):
            problems.append("the log does not end with the stop line")
        if problems:
            print("FAIL: " + "; ".join(problems) + "\nlog:\n" + log + "\nstderr:\n" +
                  r.stderr.decode("utf-8", "replace"))
            return 1
        print("OK: " + " / ".join(l.strip() for l in WANT))
        return 0
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
