#!/usr/bin/env python3
"""The real tessary-supervisor.exe under Wine, with its tray icon on the
virtual display, used the way a person uses it: the mouse is moved and
clicked with xdotool, the screen is read with ImageMagick's `import`, and
what only Windows can tell (a menu's or a box's place on the screen, a
tooltip's text, which program the shell started) comes from tray-probe.exe.
The screen helpers are in screen.py, which scripts/demo uses too.

Wine shows notification icons in its own "Wine System Tray" window at the
top left of the screen. Every wait is on something observable (a log line,
the process's end, the screen, a window), polled with a generous bound;
nothing sleeps to let the program catch up.

Needs DISPLAY and WINEPREFIX of a running Xvfb and wineserver
(scripts/lib.sh start_wine). Screenshots of the menu and the question box
are kept in the artifacts folder.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e import BOUND, Failure, wait_until, winpath  # noqa: E402
from screen import AMBER, GREEN, RED, WINE, Screen  # noqa: E402

QUESTION = ("Stop Tessary?\\n\\nThe POS can't print until it's started again "
            "(from the desktop shortcut, or by restarting the PC).")
IDYES, IDNO = 6, 7


class Tools(Screen):
    """The screen, with what this test asks of the program's own menu and
    question box."""

    def click_menu_row(self, pid, row):
        rect = self.open_menu(pid)
        rows = self.menu_rows(rect)
        if len(rows) != 7 or rows[row][0] != "item":
            raise Failure(f"unexpected menu rows {rows}")
        self.click(rect[0] + 40, rows[row][2])
        wait_until("the menu to close", lambda: not self.menu_is_open(pid))

    # The question box.

    def question(self, pid):
        def shown():
            rc, lines = self.probe("dialog", str(pid), "Tessary")
            return lines if rc == 0 else None

        lines = wait_until("the quit question", shown)
        text = next((l[5:] for l in lines if l.startswith("text=")), None)
        box = next((tuple(map(int, l[4:].split())) for l in lines if l.startswith("box=")), None)
        buttons = {}
        for l in lines:
            if l.startswith("button="):
                ident, rect = l[7:].split("|")
                left, top, right, bottom = map(int, rect.split())
                buttons[int(ident)] = (left, top, right, bottom)
        return text, box, buttons

    def answer(self, pid, button):
        text, _, buttons = self.question(pid)
        if text != QUESTION:
            raise Failure(f"question reads {text!r}")
        if sorted(buttons) != [IDYES, IDNO]:
            raise Failure(f"question has buttons {sorted(buttons)}")
        left, top, right, bottom = buttons[button]
        self.click((left + right) // 2, (top + bottom) // 2)
        wait_until("the question to close", lambda: self.probe("dialog", str(pid), "Tessary")[0] != 0)


class Supervisor:
    """One tessary-supervisor.exe under Wine, with -console so that its log
    lines arrive on standard error as they are written."""

    def __init__(self, exe, data, agent, agent_args):
        self.data = data
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [WINE, exe, "-console", "-data-dir", winpath(data), "-agent", winpath(agent), "--", *agent_args],
            cwd=data, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        m = self.wait_line(r"supervisor \S+ started \(pid (\d+)\)")
        self.pid = int(m[1])

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def count(self, pattern):
        with self.cond:
            return sum(1 for l in self.lines if re.search(pattern, l))

    def wait_line(self, pattern, count=1, bound=BOUND):
        deadline = time.monotonic() + bound
        with self.cond:
            while True:
                found = [m for m in (re.search(pattern, l) for l in self.lines) if m]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise Failure(f"no line matching {pattern!r} (x{count}); output:\n" + "\n".join(self.lines))
                self.cond.wait(left)

    def wait_exit(self, bound=BOUND):
        try:
            return self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            raise Failure("the supervisor did not exit; output:\n" + "\n".join(self.lines))

    def running(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(BOUND)

    def log(self):
        folder = os.path.join(self.data, "logs")
        names = [n for n in os.listdir(folder) if n.startswith("supervisor-")]
        with open(os.path.join(folder, names[0]), encoding="utf-8") as f:
            return f.read()


def stopped_in_order(sup, tools):
    if sup.wait_exit() != 0:
        raise Failure(f"exit status {sup.proc.returncode}")
    if not sup.log().endswith(" supervisor stopped\n"):
        raise Failure("the log does not end with the stop line:\n" + sup.log())
    wait_until("the icon to go", tools.icon_gone)


def taskkill(sup, tools):
    """What log-off tools and admins do: taskkill without /f, which asks
    every top-level window of the program to close."""
    r = subprocess.run([WINE, "taskkill", "/pid", str(sup.pid)], capture_output=True, text=True, timeout=BOUND)
    if r.returncode != 0:
        raise Failure(f"taskkill: {r.stdout}{r.stderr}")
    stopped_in_order(sup, tools)


def crash_loop(tools, args, data):
    """An agent that keeps crashing: amber while it starts, the crash-loop
    colour and tooltip once the restart delay has grown, the seven-row menu,
    a click elsewhere closes it, and taskkill stops the program in order."""
    sup = Supervisor(args.supervisor, data, args.agent, ["--exit", "3"])
    try:
        wait_until("the amber icon", lambda: tools.icon_shows(AMBER))
        # "TaskbarCreated" while the icon is still there: it stays, and
        # keeps following the state.
        if tools.probe("taskbar-created", str(sup.pid), "same")[0] != 0:
            raise Failure("could not announce a new taskbar")
        wait_until("the crash-loop colour", lambda: tools.icon_shows(RED))
        tools.hover_tooltip(r"Tessary: Keeps stopping; retrying in \d+s \(exited with code 3\)")

        rect = tools.open_menu(sup.pid)
        tools.keep("menu.png", rect)
        rows = tools.menu_rows(rect)
        shape = [r if r == ("sep",) else ("item", r[1]) for r in rows]
        want = [("item", False), ("sep",), ("item", False), ("item", True), ("item", True), ("sep",), ("item", True)]
        if shape != want:
            raise Failure(f"menu rows {shape}, want {want}")
        tools.close_menu(sup.pid, rect)

        taskkill(sup, tools)
    finally:
        sup.close()


def menu_commands(tools, args, data):
    """With an agent that keeps running: Restart agent relaunches it, Open
    logs folder has the shell open the log folder, Quit asks first and No
    changes nothing, Yes stops the program in order."""
    sup = Supervisor(args.supervisor, data, args.agent, ["--say", "ready", "--wait"])
    logs = winpath(os.path.join(data, "logs"))
    try:
        sup.wait_line(r"agent started \(pid ")
        wait_until("the amber icon", lambda: tools.icon_shows(AMBER))
        # Explorer restarted: the new notification area has lost the icon,
        # and the program adds it again.
        if tools.probe("taskbar-created", str(sup.pid), "new")[0] != 0:
            raise Failure("could not replace the notification area")
        wait_until("the icon to be back", lambda: tools.icon_shows(AMBER))
        tools.hover_tooltip(r"Tessary: Running, not connected yet")

        tools.click_menu_row(sup.pid, 3)  # Restart agent
        sup.wait_line(r"restart requested")
        sup.wait_line(r"agent started \(pid ", count=2)

        tools.click_menu_row(sup.pid, 4)  # Open logs folder
        # Wine's shell opens a folder in a window of its explorer.exe.
        def opened():
            rc, lines = tools.probe("commandline", "logs")
            return lines[0] if rc == 0 else None
        command = wait_until("the shell to open the log folder", opened)
        tools.probe("end", "logs")
        if not command.endswith('"' + logs + '"'):
            raise Failure(f"the shell ran {command!r}, not for {logs!r}")

        tools.click_menu_row(sup.pid, 6)  # Quit Tessary
        _, (left, top, right, bottom), _ = tools.question(sup.pid)
        tools.keep("question.png", (left, top, right - left, bottom - top))
        tools.answer(sup.pid, IDNO)
        if not sup.running() or sup.count(r"supervisor stopped|agent exited"):
            raise Failure("No stopped something:\n" + "\n".join(sup.lines))
        wait_until("the amber icon after No", lambda: tools.icon_shows(AMBER))

        tools.click_menu_row(sup.pid, 6)
        tools.answer(sup.pid, IDYES)
        stopped_in_order(sup, tools)
        if " stopping: Quit in the tray menu\n" not in sup.log():
            raise Failure("the stop does not say it was the tray's Quit:\n" + sup.log())
        if sup.count(r"agent started \(pid ") != 2:
            raise Failure("the agent was started again:\n" + "\n".join(sup.lines))
    finally:
        sup.close()


def stop_with_the_menu_open(tools, args, data):
    """The agent asks the program to stop while its menu is open: the menu
    goes and the program stops in order, without waiting for the user.
    (taskkill would close the menu itself: it asks every top-level window
    of the program to close, the menu's too.)"""
    go = os.path.join(data, "go")
    sup = Supervisor(args.supervisor, data, args.agent,
                     ["--connect", "--hello", "--wait-file", winpath(go), "--call", "service.stop", "-", "--wait"])
    try:
        sup.wait_line(r"agent connected: ")
        wait_until("the green icon", lambda: tools.icon_shows(GREEN))
        tools.open_menu(sup.pid)
        open(go, "w").close()
        stopped_in_order(sup, tools)
    finally:
        sup.close()


def log_off(tools, args, data):
    """The session ends (Wine's end-session messages): the program stops
    the agent and itself in order."""
    sup = Supervisor(args.supervisor, data, args.agent, ["--say", "ready", "--wait"])
    try:
        sup.wait_line(r"agent started \(pid ")
        wait_until("the amber icon", lambda: tools.icon_shows(AMBER))
        subprocess.run([WINE, "wineboot", "--end-session"], capture_output=True, timeout=BOUND)
        stopped_in_order(sup, tools)
    finally:
        sup.close()


class BrowserStandIn:
    """Stands in for the browser: the shell's open command for http URLs
    runs the test agent, which records its arguments. Wine reads the
    command only from HKEY_CLASSES_ROOT itself (not from the user's
    classes), so the prefix's own command is kept and put back afterwards."""

    KEY = r"HKCR\http\shell\open\command"
    WINE_DEFAULT = '"C:\\windows\\system32\\winebrowser.exe" "%1"'

    def __init__(self, agent, record):
        self.record = record
        r = subprocess.run([WINE, "reg", "query", self.KEY, "/ve"], capture_output=True, text=True, timeout=BOUND)
        m = re.search(r"REG_SZ\s+(.*\S)", r.stdout)
        self.previous = m[1] if m else self.WINE_DEFAULT
        if "--record" in self.previous:  # left by a run that was cut short
            self.previous = self.WINE_DEFAULT
        self._set(f'"{winpath(agent)}" --record "{winpath(record)}" -- "%1"')

    def _set(self, command):
        r = subprocess.run([WINE, "reg", "add", self.KEY, "/ve", "/d", command, "/f"],
                           capture_output=True, text=True, timeout=BOUND)
        if r.returncode != 0:
            raise Failure(f"reg add {self.KEY}: {r.stdout}{r.stderr}")

    def opened(self):
        """The arguments the browser got, once it has been started."""
        try:
            with open(self.record, encoding="utf-8") as f:
                args = [l[4:] for l in f.read().splitlines() if l.startswith("arg=")]
        except FileNotFoundError:
            return None
        return args[args.index("--") + 1:] if "--" in args else ["<no separator>"] + args

    def close(self):
        self._set(self.previous)


def connected(tools, args, data):
    """An agent that connects and tells its version and dashboard port:
    green icon, the version in the tooltip, Open dashboard enabled and
    opening the dashboard's address. When its connection ends the icon is
    amber again while the item stays (the agent may still serve its
    dashboard); once the agent has exited, the next one, not connected,
    has it disabled."""
    go, leave = os.path.join(data, "go"), os.path.join(data, "leave")
    hello = '{"token":"$TOKEN","protocols":[1],"agent_version":"9.8.7","pid":$PID,"port":8123,"https":false}'
    sup = Supervisor(args.supervisor, data, args.agent,
                     ["--first-time", winpath(os.path.join(data, "launched")),
                      "--connect", "--hello-with", hello, "--wait-file", winpath(go), "--disconnect",
                      "--wait-file", winpath(leave), "--exit", "3", "--wait"])
    browser = BrowserStandIn(args.agent, os.path.join(data, "browser.txt"))

    def dashboard_item(enabled, keep=None):
        rect = tools.open_menu(sup.pid)
        if keep:
            tools.keep(keep, rect)
        rows = tools.menu_rows(rect)
        tools.close_menu(sup.pid, rect)
        if len(rows) != 7 or rows[2][:2] != ("item", enabled):
            raise Failure(f"Open dashboard should be {'enabled' if enabled else 'disabled'}: {rows}")

    try:
        sup.wait_line(r"agent connected: version 9\.8\.7")
        wait_until("the green icon", lambda: tools.icon_shows(GREEN))
        tools.hover_tooltip(r"Tessary: Running \(v9\.8\.7\)")
        dashboard_item(True, keep="menu-connected.png")

        tools.click_menu_row(sup.pid, 2)  # Open dashboard
        url = wait_until("the browser to be asked", browser.opened)
        if url != ["http://localhost:8123"]:
            raise Failure(f"the browser was asked for {url!r}")

        open(go, "w").close()
        sup.wait_line(r"agent disconnected from the pipe")
        wait_until("the amber icon once disconnected", lambda: tools.icon_shows(AMBER))
        tools.hover_tooltip(r"Tessary: Running, not connected yet")
        dashboard_item(True)

        open(leave, "w").close()
        sup.wait_line(r"agent started \(pid ", count=2)
        wait_until("the amber icon for the next agent", lambda: tools.icon_shows(AMBER))
        tools.hover_tooltip(r"Tessary: Running, not connected yet")
        dashboard_item(False)

        taskkill(sup, tools)
    finally:
        browser.close()
        sup.close()


SCENARIOS = [crash_loop, menu_commands, connected, stop_with_the_menu_open, log_off]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("only", nargs="*", help="scenarios to run (all by default)")
    args = parser.parse_args()
    for name in ("supervisor", "agent", "probe", "artifacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.artifacts, exist_ok=True)
    tools = Tools(args.probe, args.artifacts)
    failed = 0
    for scenario in SCENARIOS:
        if args.only and scenario.__name__ not in args.only:
            continue
        data = tempfile.mkdtemp(prefix="tessary-tray-")
        started = time.monotonic()
        try:
            scenario(tools, args, data)
            print(f"[ OK ] {scenario.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as e:  # report every scenario, then fail
            failed += 1
            print(f"[FAIL] {scenario.__name__}: {e}", flush=True)
            try:
                tools.keep(f"{scenario.__name__}-failure.png", (0, 0, 1024, 768))
            except Exception:
                pass
        finally:
            shutil.rmtree(data, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
