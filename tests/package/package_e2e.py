#!/usr/bin/env python3
"""The package on a till, under Wine: built by scripts/package from two
versions of the real program, installed quietly into a fresh Wine prefix
of its own, upgraded while the supervisor runs, refused over a newer
version, and removed while it runs.

The prefix has its own wineserver, on the display of the other tests
(DISPLAY, from scripts/lib.sh start_wine), so their prefix is not
touched; everything in it is ended when the test ends. The test agent
stands in for tessary.exe and the test viewer for SumatraPDF.exe; the
packages give the supervisor "-- --connect --hello --wait -- …", so the
agent links up over the pipe and logs "agent: shutdown asked" when it is
stopped in order.

Every wait is on something observable (a log line, msiexec's end, a
process list, a message box), polled with a generous bound; nothing
sleeps to let the programs catch up.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e import BOUND, Failure, expect, run, wait_until, winpath  # noqa: E402

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
# The agent gets bracketed and braced data after a lone "--", which the
# package must hand on unchanged (they mean something to Windows Installer).
ARGUMENTS = "-- --connect --hello --wait -- [data]{1}"
AGENT_ARGS = "--connect --hello --wait -- [data]{1}"
NEWER_REFUSED = "A newer version of Tessary is already installed."
ERROR_INSTALL_FAILURE = 1603


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def find_ci(folder, name):
    """A folder's entry by name, without regard to case as on Windows (Wine
    names the Startup folder "StartUp")."""
    if not os.path.isdir(folder):
        return None
    for entry in os.listdir(folder):
        if entry.lower() == name.lower():
            return os.path.join(folder, entry)
    return None


def read_shortcut(path):
    """The target, working folder and arguments of a shell link, read as
    the file format (MS-SHLLINK) lays them out, as Explorer reads them."""
    with open(path, "rb") as f:
        b = f.read()
    expect(len(b) >= 0x4C and struct.unpack_from("<I", b, 0)[0] == 0x4C, f"{path} is no shell link")
    flags = struct.unpack_from("<I", b, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", b, at)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, header, info_flags, _, base, _, suffix = struct.unpack_from("<7I", b, at)
        if info_flags & 0x1:  # VolumeIDAndLocalBasePath
            cstr = lambda o: b[at + o:b.index(b"\0", at + o)].decode("mbcs" if os.name == "nt" else "latin-1")
            target = cstr(base) + cstr(suffix)
        at += size
    strings = {}
    unicode = flags & 0x80
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            n = struct.unpack_from("<H", b, at)[0]
            width = 2 if unicode else 1
            raw = b[at + 2:at + 2 + n * width]
            # Wine counts a terminating NUL into the length, which the
            # format leaves out; a reader of C strings stops there either way.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + n * width
    return target, strings.get("workdir"), strings.get("arguments", "")


class Prefix:
    """A fresh Wine prefix with a wineserver of its own."""

    def __init__(self, path):
        path = self.path = os.path.abspath(path)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all",
                        # No Mono or Gecko prompts, and no Linux menu entries
                        # for the shortcuts the package makes.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        try:
            # Its services outlive it and would hold a pipe for its output.
            subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            users = [u for u in os.listdir(os.path.join(path, "drive_c", "users")) if u.lower() != "public"]
            expect(len(users) == 1, f"users in the prefix: {users}")
        except BaseException:
            self.close()
            raise
        self.user = users[0]

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=BOUND)

    def unix(self, winpath):
        """The Linux path of C:\\…"""
        expect(winpath[:3].upper() == "C:\\", winpath)
        return os.path.join(self.path, "drive_c", *winpath[3:].split("\\"))

    def run(self, *args, timeout=BOUND):
        return subprocess.run([WINE, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        return subprocess.Popen([WINE, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Till:
    """What the test looks at on the till: the installed files, the
    shortcuts, the logs and the processes."""

    def __init__(self, prefix, probe):
        self.prefix = prefix
        self.probe = probe
        profile = f"C:\\users\\{prefix.user}"
        self.win_dir = profile + "\\AppData\\Local\\Programs\\Tessary"
        self.dir = prefix.unix(self.win_dir)
        self.win_exe = self.win_dir + "\\tessary-supervisor.exe"
        self.win_agent = self.win_dir + "\\tessary.exe"
        self.programs = prefix.unix(profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs")
        self.common_programs = prefix.unix("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs")

    def file(self, *parts):
        return os.path.join(self.dir, *parts)

    def shortcuts(self):
        """The Start menu and the Startup shortcut, where they exist."""
        startup = find_ci(self.programs, "Startup")
        return {"start menu": find_ci(self.programs, "Tessary.lnk"),
                "startup": find_ci(startup, "Tessary.lnk") if startup else None}

    def log(self, family):
        logs = self.file("logs")
        if not os.path.isdir(logs):
            return ""
        names = sorted(n for n in os.listdir(logs) if n.startswith(family + "-") and n.endswith(".log"))
        return "".join(read(os.path.join(logs, n)) for n in names)

    def processes(self):
        """Windows pid -> image of every process of the installed program."""
        r = self.prefix.run(self.probe, "processes")
        expect(r.returncode == 0, f"process list failed: {r.stderr}")
        mine = {}
        for line in r.stdout.splitlines():
            pid, _, image = line.partition("|")
            if image.lower() in (self.win_exe.lower(), self.win_agent.lower()):
                mine[int(pid)] = image
        return mine

    def started(self, version, after=0):
        """The pids of the supervisor of that version whose start line comes
        after `after` characters of the log, of the agent it connected, and
        where that line begins; None until both are in the log."""
        log = self.log("supervisor")[after:]
        m = re.search(rf"^.* supervisor {re.escape(version)} started \(pid (\d+)\), agent: (.*)\n", log, re.M)
        if not m:
            return None
        expect(m[2] == self.win_agent, f"the supervisor runs the agent {m[2]!r}, not {self.win_agent!r}")
        rest = log[m.end():]
        launch = re.search(r"agent started \(pid (\d+)\): (.*)\n", rest)
        connected = re.search(r"agent connected: version test-agent, pid (\d+)\n", rest)
        if not launch or not connected:
            return None
        expect(launch[2] == f"{self.win_agent} {AGENT_ARGS}", f"agent command line {launch[2]!r}")
        expect(launch[1] == connected[1], f"agent {launch[1]} started, {connected[1]} connected")
        return int(m[1]), int(launch[1]), after + m.start()


def product_code(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True, check=True).stdout
    return re.search(r"^ProductCode\t(\{[0-9A-F-]+\})$", out, re.M)[1]


def registered(prefix):
    """The product codes of the user's installed products (Windows keeps
    them under HKCU in a packed form: each group's hexadecimal digits
    reversed, the last two groups byte by byte)."""
    r = prefix.run("reg", "query", "HKCU\\Software\\Microsoft\\Installer\\Products")
    codes = []
    for packed in re.findall(r"\\Products\\([0-9A-F]{32})$", r.stdout, re.M):
        parts = [packed[:8][::-1], packed[8:12][::-1], packed[12:16][::-1]]
        rest = "".join(packed[i:i + 2][::-1] for i in range(16, 32, 2))
        codes.append("{" + "-".join(parts + [rest[:4], rest[4:]]) + "}")
    return codes


def msiexec(prefix, *args):
    """msiexec's exit code. The supervisor it starts inherits its output
    and keeps it open, so the output goes to no pipe."""
    r = subprocess.run([WINE, "msiexec", *args], env=prefix.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
    return r.returncode


def check_installed(till, exe, agent, viewer):
    for name, source in (("tessary-supervisor.exe", exe), ("tessary.exe", agent), ("bin/SumatraPDF.exe", viewer)):
        path = till.file(*name.split("/"))
        expect(os.path.isfile(path), f"{name} is not installed")
        expect(same_bytes(path, source), f"{name} is not the packaged file")
    for where, lnk in till.shortcuts().items():
        expect(lnk, f"no {where} shortcut")
        target, workdir, arguments = read_shortcut(lnk)
        expect(target == till.win_exe, f"the {where} shortcut points at {target!r}")
        expect(workdir.rstrip("\\") == till.win_dir, f"the {where} shortcut works in {workdir!r}")
        expect(arguments == ARGUMENTS, f"the {where} shortcut's arguments are {arguments!r}")
    # Per user: nothing in the shortcuts of all users.
    expect(not find_ci(till.common_programs, "Tessary.lnk"), "a shortcut for all users")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True, help="scripts/package")
    parser.add_argument("--old", required=True, help="tessary-supervisor.exe 1.0.0")
    parser.add_argument("--new", required=True, help="tessary-supervisor.exe 1.1.0")
    parser.add_argument("--agent", required=True)
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    a = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("FAIL: needs DISPLAY of a running X server (scripts/lib.sh start_wine)")
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)

    # 1.1.0 is packaged twice: a rebuild of the same version is a product
    # of its own and must replace the first.
    msis = {}
    for name, version, exe in (("1.0.0", "1.0.0", a.old), ("1.1.0", "1.1.0", a.new), ("1.1.0 again", "1.1.0", a.new)):
        r = subprocess.run([a.package, "--exe", exe, "--agent", a.agent, "--viewer", a.viewer,
                            "--arguments", ARGUMENTS, "--out", os.path.join(a.work, name.replace(" ", "-"))],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            print(f"FAIL: scripts/package {name}: {r.stderr}")
            return 1
        msis[name] = r.stdout.strip().splitlines()[-1]
        expect(os.path.basename(msis[name]) == f"tessary-supervisor-{version}.msi", msis[name])
    codes = {name: product_code(msi) for name, msi in msis.items()}
    expect(len(set(codes.values())) == 3, f"product codes {codes}")

    prefix = Prefix(os.path.join(a.work, "prefix"))
    step = "install"
    till = Till(prefix, a.probe)
    try:

        # Asked to install for all users, the package refuses and changes
        # nothing.
        status = msiexec(prefix, "/i", winpath(msis["1.0.0"]), "ALLUSERS=1", "/qn")
        expect(status in (ERROR_INSTALL_FAILURE, ERROR_INSTALL_FAILURE & 0xFF), f"ALLUSERS=1 ended with {status}")
        expect(not os.path.exists(till.dir) and registered(prefix) == [], "installed for all users")
        print("ALLUSERS=1 refused")

        # A quiet install on a fresh till: files, shortcuts, and the
        # supervisor started with its agent.
        expect(msiexec(prefix, "/i", winpath(msis["1.0.0"]), "/qn") == 0, "msiexec /i 1.0.0 failed")
        check_installed(till, a.old, a.agent, a.viewer)
        old_sup, old_agent, at = wait_until("supervisor 1.0.0 and its agent", lambda: till.started("1.0.0"))
        expect(set(till.processes()) == {old_sup, old_agent}, f"processes {till.processes()}")
        expect(registered(prefix) == [codes["1.0.0"]], f"registered: {registered(prefix)}")
        print(f"installed 1.0.0: supervisor {old_sup}, agent {old_agent}, both shortcuts")

        # The upgrade while it runs: 1.0.0 stops in order, 1.1.0 starts.
        step = "upgrade"
        expect(msiexec(prefix, "/i", winpath(msis["1.1.0"]), "/qn") == 0, "msiexec /i 1.1.0 failed")
        new_sup, new_agent, at = wait_until("supervisor 1.1.0 and its agent", lambda: till.started("1.1.0", at))
        log = till.log("supervisor")
        expect(log[:at].endswith(" supervisor stopped\n"), f"1.0.0 did not stop in order before 1.1.0:\n{log}")
        expect("killing" not in log, f"the agent was killed:\n{log}")
        expect(till.log("agent-output").count("agent: shutdown asked") == 1, "the 1.0.0 agent was not asked to stop")
        expect(set(till.processes()) == {new_sup, new_agent}, f"processes {till.processes()}")
        check_installed(till, a.new, a.agent, a.viewer)
        expect(registered(prefix) == [codes["1.1.0"]], f"registered: {registered(prefix)}")
        print(f"upgraded to 1.1.0: supervisor {new_sup}, agent {new_agent}; 1.0.0 stopped in order")

        # The same version built again replaces it the same way.
        step = "same version"
        expect(msiexec(prefix, "/i", winpath(msis["1.1.0 again"]), "/qn") == 0, "msiexec /i 1.1.0 again failed")
        after = till.log("supervisor").index("\n", at) + 1
        again_sup, again_agent, at = wait_until("supervisor 1.1.0 again", lambda: till.started("1.1.0", after))
        log = till.log("supervisor")
        expect(log[:at].endswith(" supervisor stopped\n"), f"1.1.0 did not stop in order:\n{log}")
        expect(set(till.processes()) == {again_sup, again_agent}, f"processes {till.processes()}")
        expect(registered(prefix) == [codes["1.1.0 again"]], f"registered: {registered(prefix)}")
        new_sup, new_agent = again_sup, again_agent
        print(f"1.1.0 built again replaced 1.1.0: supervisor {new_sup}, agent {new_agent}")

        # The older package over the newer one: refused with the message,
        # and 1.1.0 keeps running untouched.
        step = "downgrade"
        log_before = till.log("supervisor")
        msi = prefix.start("msiexec", "/i", winpath(msis["1.0.0"]), "/qb")
        try:
            def answered():
                r = prefix.run(a.probe, "answer-dialog")
                return r.stdout if r.returncode == 0 else None
            box = wait_until("the installer's message", answered)
            status = msi.wait(timeout=BOUND)
        finally:
            if msi.poll() is None:
                msi.kill()
        expect(f"text={NEWER_REFUSED}\n" in box, f"the installer said:\n{box}")
        expect(status in (ERROR_INSTALL_FAILURE, ERROR_INSTALL_FAILURE & 0xFF), f"msiexec ended with {status}")
        expect(set(till.processes()) == {new_sup, new_agent}, f"processes {till.processes()}")
        expect(till.log("supervisor") == log_before, "the supervisor's log changed")
        expect(same_bytes(till.file("tessary-supervisor.exe"), a.new), "the installed exe changed")
        print(f"1.0.0 over 1.1.0 refused: {NEWER_REFUSED!r}; 1.1.0 still runs")

        # Removal while it runs: stopped in order, files and shortcuts gone,
        # the logs kept.
        step = "uninstall"
        expect(msiexec(prefix, "/x", winpath(msis["1.1.0 again"]), "/qn") == 0, "msiexec /x failed")
        expect(till.processes() == {}, f"processes left: {till.processes()}")
        for name in ("tessary-supervisor.exe", "tessary.exe", "bin"):
            expect(not os.path.exists(till.file(name)), f"{name} is left")
        expect(till.shortcuts() == {"start menu": None, "startup": None}, f"shortcuts left: {till.shortcuts()}")
        log = till.log("supervisor")
        expect(log.endswith(" supervisor stopped\n"), f"the log does not end with the stop:\n{log}")
        expect("killing" not in log, f"the agent was killed:\n{log}")
        expect(till.log("agent-output").count("agent: shutdown asked") == 3, "the 1.1.0 agent was not asked to stop")
        expect(registered(prefix) == [], f"still registered: {registered(prefix)}")
        print("uninstalled while running: stopped in order, files and shortcuts gone, logs kept")
    except Failure as e:
        print(f"FAIL ({step}): {e}")
        print("supervisor log:\n" + till.log("supervisor") + "\nagent output:\n" + till.log("agent-output"))
        return 1
    finally:
        prefix.close()
    # A prefix takes some 700 MB; one that failed stays for a look.
    shutil.rmtree(prefix.path, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    run(main)
