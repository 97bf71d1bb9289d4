#!/usr/bin/env python3
"""The package on a till, under Wine: built by scripts/package from two
versions of the real program, checked against Windows Installer's
authoring rules for per-user packages from its tables, installed quietly
into a fresh Wine prefix of its own with a shop's settings, asked for its
status, installed again unchanged and with other settings, upgraded
without the settings while the supervisor runs, refused over a newer
version, removed, and an upgrade that fails.

The prefix has its own wineserver, on the display of the other tests
(DISPLAY, from scripts/lib.sh start_wine), so their prefix is not
touched; everything in it is ended when the test ends. The test agent
stands in for tessary.exe and the test viewer for SumatraPDF.exe; the
shop's AGENTARGS make the agent link up over the pipe ("--connect
--hello --wait"), so that it logs "agent: shutdown asked" when it is
stopped in order.

msiexec reads its command line itself, so it is run through package-probe
with the command line written out whole: Wine would quote each argument
of its own.

Every wait is on something observable (a log line, msiexec's end, a
process list, a message box), polled with a generous bound; nothing
sleeps to let the programs catch up.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e import BOUND, Failure, expect, run, wait_until, winpath  # noqa: E402

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
# The build's defaults, which a till installed without settings gets.
DEFAULT_AGENT_ARGS = "--connect --hello --wait -- default"
# A shop's settings. Brackets and braces mean something to Windows
# Installer's formatted text and must reach the agent unchanged; the
# folder has a space and ends with a backslash, which must not end up
# escaping the quote around it.
SHOP_AGENT_ARGS = "--connect --hello --wait -- [shop] {42}"
SHOP_DATA_DIR = "C:\\Tessary Data\\"
SHOP_LOG_LIMIT = "64"
SHOP_COMMAND_LINE = '-data-dir "C:\\Tessary Data\\\\" -log-limit-mb 64 -- ' + SHOP_AGENT_ARGS
OTHER_AGENT_ARGS = "--connect --hello --wait -- [lane] 3"


def stopped_in_order(log):
    """The log (up to a start) ends with an installer's stop: the
    supervisor's reason and "supervisor stopped", then the verdict of the
    -stop-running that asked."""
    lines = log.splitlines(keepends=True)
    return (len(lines) >= 2 and lines[-2].endswith(" supervisor stopped\n")
            and re.fullmatch(r"\S+ \S+ -stop-running: the supervisor \(pid \d+\) has stopped\n", lines[-1]) is not None
            and [line for line in lines if " stopping: " in line][-1:] != []
            and [line for line in lines if " stopping: " in line][-1].endswith(" stopping: -stop-running\n"))


HELP_LINK = "https://tessary.example/support"
CONTACT = "Tessary support, +1 555 0100"
NEWER_REFUSED = "A newer version of Tessary is already installed."
ERROR_INSTALL_FAILURE = 1603
# The folders of a user's profile, as Windows Installer names them.
PROFILE_FOLDERS = {"AppDataFolder", "LocalAppDataFolder", "ProgramMenuFolder", "StartMenuFolder",
                   "StartupFolder", "DesktopFolder", "PersonalFolder", "FavoritesFolder", "SendToFolder",
                   "TemplateFolder", "NetHoodFolder", "PrintHoodFolder", "RecentFolder", "MyPicturesFolder"}
HKCU = "1"
REGISTRY_KEY_PATH = 0x4


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def failed(status):
    """msiexec's 1603, as Wine's exit status carries it (the low byte)."""
    return status in (ERROR_INSTALL_FAILURE, ERROR_INSTALL_FAILURE & 0xFF)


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


# ---- the package's tables ----

def tables(msi, *names):
    """{table: rows} as msiinfo exports them."""
    out = {}
    for name in names:
        r = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, check=True)
        lines = r.stdout.decode("utf-8").split("\r\n")
        out[name] = [line.split("\t") for line in lines[3:] if line]
    return out


def authoring_faults(msi, supervisor_version):
    """What breaks Windows Installer's rules for a per-user package, read
    from its tables: every component in the profile keyed by a value under
    HKCU (ICE38), so is every component with a shortcut that names no
    feature (ICE43), every folder the package makes in the profile is
    removed again (ICE64), the versioned exe has its version in the File
    table, and every versioned file its language and no hash (ICE60)."""
    t = tables(msi, "Directory", "Component", "Registry", "Shortcut", "Feature", "RemoveFile", "File", "MsiFileHash")
    parent = {r[0]: r[1] for r in t["Directory"]}

    def in_profile(d):
        while d:
            if d in PROFILE_FOLDERS:
                return True
            d = parent.get(d)
        return False

    hkcu_values = {r[0] for r in t["Registry"] if r[1] == HKCU}
    components = {r[0]: r for r in t["Component"]}

    def keyed_by_hkcu(name):
        c = components[name]
        return int(c[3]) & REGISTRY_KEY_PATH and c[5] in hkcu_values

    faults = []
    for name, c in components.items():
        if in_profile(c[2]) and not keyed_by_hkcu(name):
            faults.append(f"ICE38: component {name} installs to the profile and its key path is {c[5]!r}")
    features = {r[0] for r in t["Feature"]}
    for s in t["Shortcut"]:
        if s[4] not in features and not keyed_by_hkcu(s[3]):
            faults.append(f"ICE43: shortcut {s[0]} is in component {s[3]}, whose key path is not under HKCU")
    removed = {r[3] for r in t["RemoveFile"] if r[2] == ""}
    for d in parent:
        if d not in PROFILE_FOLDERS and in_profile(d) and d not in removed:
            faults.append(f"ICE64: folder {d} is in the profile but has no RemoveFile row")
    hashed = {r[0] for r in t["MsiFileHash"]}
    for f in t["File"]:
        if f[4] and not f[5]:
            faults.append(f"ICE60: file {f[0]} has a version and no language")
        if f[4] and f[0] in hashed:
            faults.append(f"ICE60: file {f[0]} has a version and a row in MsiFileHash")
    versions = {r[2]: r[4] for r in t["File"]}
    if versions.get("tessary-supervisor.exe") != supervisor_version + ".0":
        faults.append(f"File: tessary-supervisor.exe has version {versions.get('tessary-supervisor.exe')!r}")
    return faults


# What wixl alone writes: the supervisor's component keyed by its file, no
# row that removes %LOCALAPPDATA%\\Programs, no file versions.
WIXL_ALONE = (
    ("Component", lambda r: r[:3] + ["0", r[4], "SupervisorExe"] if r[0] == "Supervisor" else r),
    ("RemoveFile", lambda r: None if r[3] == "ProgramsDir" else r),
    ("File", lambda r: r[:4] + ["", ""] + r[6:]),
)
# A versioned file as wixl hashes it, and without its language.
HASHED_VERSIONED = (
    ("File", lambda r: r[:5] + [""] + r[6:]),
    ("MsiFileHash", lambda r: r, [["SupervisorExe", "0", "1", "2", "3", "4"]]),
)


def damaged_copy(msi, work, changes=WIXL_ALONE, name="damaged.msi"):
    """A copy with its tables changed: (table, row change, rows added)."""
    copy = os.path.join(work, name)
    shutil.copyfile(msi, copy)
    with tempfile.TemporaryDirectory() as d:
        for name, change, *added in changes:
            out = subprocess.run(["msiinfo", "export", copy, name], capture_output=True, check=True).stdout
            lines = out.decode("utf-8").split("\r\n")
            rows = [change(line.split("\t")) for line in lines[3:] if line] + (added[0] if added else [])
            idt = os.path.join(d, name + ".idt")
            with open(idt, "wb") as f:
                f.write(("\r\n".join(lines[:3] + ["\t".join(r) for r in rows if r is not None]) + "\r\n")
                        .encode("utf-8"))
            subprocess.run(["msibuild", copy, "-i", idt], check=True, capture_output=True)
    return copy


def failing_copy(msi, work):
    """A copy whose installation fails after its files are in place: a
    deferred action runs the agent (the test agent) with --exit 7."""
    copy = os.path.join(work, "failing", os.path.basename(msi))
    os.makedirs(os.path.dirname(copy))
    shutil.copyfile(msi, copy)
    with tempfile.TemporaryDirectory() as d:
        for name, row in (("CustomAction", 'FailOnPurpose\t1058\tINSTALLDIR\t"[INSTALLDIR]tessary.exe" --exit 7\t'),
                          ("InstallExecuteSequence", "FailOnPurpose\t\t4001")):
            out = subprocess.run(["msiinfo", "export", copy, name], capture_output=True, check=True).stdout
            idt = os.path.join(d, name + ".idt")
            with open(idt, "wb") as f:
                f.write(out + (row + "\r\n").encode("utf-8"))
            subprocess.run(["msibuild", copy, "-i", idt], check=True, capture_output=True)
    return copy


def product_code(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True, check=True).stdout
    return re.search(r"^ProductCode\t(\{[0-9A-F-]+\})$", out, re.M)[1]


def icon_of(msi):
    return subprocess.run(["msiinfo", "extract", msi, "Icon.TessaryIcon.ico"], capture_output=True,
                          check=True).stdout


# ---- the till ----

class Prefix:
    """A fresh Wine prefix with a wineserver of its own."""

    def __init__(self, path, probe):
        path = self.path = os.path.abspath(path)
        self.probe = probe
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

    def msiexec(self, line):
        """msiexec's exit code for this command line, written as on Windows.
        The supervisor it starts inherits nothing of the test's."""
        r = subprocess.run([WINE, self.probe, "run", "msiexec " + line], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
        return r.returncode

    def reg_values(self, key):
        """The values of a registry key: {name: data}; None without the key."""
        r = self.run("reg", "query", key)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.splitlines():
            m = re.match(r"^    (\S.*?)    (REG_\w+)    ?(.*)$", line)
            if m:
                values[m[1]] = m[3]
        return values


class Till:
    """What the test looks at on the till: the installed files, the
    shortcuts, the settings, the logs and the processes."""

    def __init__(self, prefix):
        self.prefix = prefix
        profile = f"C:\\users\\{prefix.user}"
        self.win_dir = profile + "\\AppData\\Local\\Programs\\Tessary"
        self.dir = prefix.unix(self.win_dir)
        self.programs_dir = os.path.dirname(self.dir)
        self.win_exe = self.win_dir + "\\tessary-supervisor.exe"
        self.win_agent = self.win_dir + "\\tessary.exe"
        self.programs = prefix.unix(profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs")
        self.common_programs = prefix.unix("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs")
        self.icons = prefix.unix(profile + "\\AppData\\Roaming\\Microsoft\\Installer")
        self.logs_win = self.win_dir + "\\logs"

    def file(self, *parts):
        return os.path.join(self.dir, *parts)

    def shortcuts(self):
        """The Start menu and the Startup shortcut, where they exist."""
        startup = find_ci(self.programs, "Startup")
        return {"start menu": find_ci(self.programs, "Tessary.lnk"),
                "startup": find_ci(startup, "Tessary.lnk") if startup else None}

    def log(self, family):
        logs = self.prefix.unix(self.logs_win)
        if not os.path.isdir(logs):
            return ""
        names = sorted(n for n in os.listdir(logs) if n.startswith(family + "-") and n.endswith(".log"))
        return "".join(read(os.path.join(logs, n)) for n in names)

    def processes(self):
        """Windows pid -> image of every process of the installed program."""
        r = self.prefix.run(self.prefix.probe, "processes")
        expect(r.returncode == 0, f"process list failed: {r.stderr}")
        mine = {}
        for line in r.stdout.splitlines():
            pid, _, image = line.partition("|")
            if image.lower() in (self.win_exe.lower(), self.win_agent.lower()):
                mine[int(pid)] = image
        return mine

    def started(self, version, agent_args, after=0):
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
        expect(launch[2] == f"{self.win_agent} {agent_args}", f"agent command line {launch[2]!r}")
        expect(launch[1] == connected[1], f"agent {launch[1]} started, {connected[1]} connected")
        return int(m[1]), int(launch[1]), after + m.start()

    def next_line(self, at):
        """Where the line after the one at `at` begins in the supervisor's log."""
        return self.log("supervisor").index("\n", at) + 1

    def status(self, exe):
        """-status's exit code and its line, asked with this exe."""
        r = self.prefix.run(winpath(exe), "-status")
        return r.returncode, r.stdout

    def settings(self):
        return self.prefix.reg_values("HKCU\\Software\\Tessary")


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


def packed(code):
    """A product code as Windows Installer keeps it under its keys."""
    g = code.strip("{}").split("-")
    rest = "".join(g[3:])
    return g[0][::-1] + g[1][::-1] + g[2][::-1] + "".join(rest[i:i + 2][::-1] for i in range(0, len(rest), 2))


def check_installed(till, exe, agent, viewer, version, command_line):
    for name, source in (("tessary-supervisor.exe", exe), ("tessary.exe", agent), ("bin/SumatraPDF.exe", viewer)):
        path = till.file(*name.split("/"))
        expect(os.path.isfile(path), f"{name} is not installed")
        expect(same_bytes(path, source), f"{name} is not the packaged file")
    for where, lnk in till.shortcuts().items():
        expect(lnk, f"no {where} shortcut")
        target, workdir, arguments = read_shortcut(lnk)
        expect(target == till.win_exe, f"the {where} shortcut points at {target!r}")
        expect(workdir.rstrip("\\") == till.win_dir, f"the {where} shortcut works in {workdir!r}")
        expect(arguments == command_line, f"the {where} shortcut's arguments are {arguments!r}")
    # Per user: nothing in the shortcuts of all users.
    expect(not find_ci(till.common_programs, "Tessary.lnk"), "a shortcut for all users")
    settings = till.settings() or {}
    expect(settings.get("Version") == version, f"HKCU\\Software\\Tessary: {settings}")
    expect(settings.get("CommandLine") == command_line, f"HKCU\\Software\\Tessary: {settings}")


def check_status(till, exe, sup, agent, version):
    code, line = till.status(exe)
    expect(code == 0, f"-status ended with {code}: {line}")
    got = json.loads(line)
    want = {"version": version, "supervisor_pid": sup, "state": "running", "agent_pid": agent, "connected": True,
            "agent_version": "test-agent", "last_exit": None, "restart_at": None, "logs": till.logs_win,
            "launches": 1, "crashes": 0, "hangs": 0, "restarts": 0, "prints": 0, "print_failures": 0,
            "last_print_error": None, "missed_pings": 0}
    expect({k: got.get(k) for k in want} == want, f"-status said {line}")
    expect(got.get("since") and got.get("agent_since") and got["since"] <= got["agent_since"], f"-status said {line}")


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

    # Without an agent the package would install a supervisor that retries
    # a missing tessary.exe for ever: refused unless asked for.
    r = subprocess.run([a.package, "--exe", a.old, "--out", os.path.join(a.work, "no-agent")], capture_output=True,
                       text=True, timeout=300)
    expect(r.returncode == 2 and "no --agent" in r.stderr, f"scripts/package without --agent: {r.returncode} {r.stderr}")
    expect(not os.path.exists(os.path.join(a.work, "no-agent")), "a package without an agent was made")
    print("a package without --agent (or --no-agent) refused")

    # 1.1.0 is packaged twice: a rebuild of the same version is a product
    # of its own and must replace the first.
    msis = {}
    for name, version, exe in (("1.0.0", "1.0.0", a.old), ("1.1.0", "1.1.0", a.new), ("1.1.0 again", "1.1.0", a.new)):
        r = subprocess.run([a.package, "--exe", exe, "--agent", a.agent, "--viewer", a.viewer,
                            "--agent-args", DEFAULT_AGENT_ARGS, "--help-link", HELP_LINK, "--contact", CONTACT,
                            "--out", os.path.join(a.work, name.replace(" ", "-"))],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            print(f"FAIL: scripts/package {name}: {r.stderr}")
            return 1
        msis[name] = r.stdout.strip().splitlines()[-1]
        expect(os.path.basename(msis[name]) == f"tessary-supervisor-{version}.msi", msis[name])
        faults = authoring_faults(msis[name], version)
        expect(not faults, f"{name}: " + "; ".join(faults))
    codes = {name: product_code(msi) for name, msi in msis.items()}
    expect(len(set(codes.values())) == 3, f"product codes {codes}")
    # The rules find what wixl alone writes.
    faults = authoring_faults(damaged_copy(msis["1.0.0"], a.work), "1.0.0")
    for rule in ("ICE38: component Supervisor", "ICE43: shortcut StartMenuShortcut", "ICE43: shortcut StartupShortcut",
                 "ICE64: folder ProgramsDir", "File: tessary-supervisor.exe"):
        expect(any(f.startswith(rule) for f in faults), f"{rule} not found in a damaged package: {faults}")
    faults = authoring_faults(damaged_copy(msis["1.0.0"], a.work, HASHED_VERSIONED, "hashed.msi"), "1.0.0")
    for rule in ("ICE60: file SupervisorExe has a version and no language",
                 "ICE60: file SupervisorExe has a version and a row in MsiFileHash"):
        expect(rule in faults, f"{rule} not found in a damaged package: {faults}")
    print("authoring rules (ICE38, ICE43, ICE60, ICE64, the File table's version) hold, and are found broken where they "
          "are")

    prefix = Prefix(os.path.join(a.work, "prefix"), a.probe)
    step = "install"
    till = Till(prefix)
    win = {name: winpath(msi) for name, msi in msis.items()}
    try:

        # Asked to install for all users, or with a data folder that cannot
        # be one, the package refuses and changes nothing.
        for what, extra in (("ALLUSERS=1", "ALLUSERS=1"), ("a DATADIR ending in two backslashes",
                                                           'DATADIR="C:\\Tessary\\\\"'),
                            ("a LOGLIMITMB of 0", "LOGLIMITMB=0"), ("a LOGLIMITMB that is no number", "LOGLIMITMB=32M")):
            status = prefix.msiexec(f'/i "{win["1.0.0"]}" /qn {extra}')
            expect(failed(status), f"{what} ended with {status}")
            expect(not os.path.exists(till.dir) and registered(prefix) == [], f"installed with {what}")
            print(f"{what}: refused")

        # A quiet install with the shop's settings: files, shortcuts and
        # settings, the supervisor started with its agent and logging to
        # the shop's folder, and what Add/Remove Programs shows.
        status = prefix.msiexec(f'/i "{win["1.0.0"]}" /qn AGENTARGS="{SHOP_AGENT_ARGS}" DATADIR="{SHOP_DATA_DIR}" '
                                f'LOGLIMITMB={SHOP_LOG_LIMIT} KEEPRUNNING=1')
        expect(status == 0, f"msiexec /i 1.0.0 with settings ended with {status}")
        till.logs_win = SHOP_DATA_DIR + "logs"
        check_installed(till, a.old, a.agent, a.viewer, "1.0.0", SHOP_COMMAND_LINE)
        expect(till.settings().get("AgentArgs") == SHOP_AGENT_ARGS, f"settings {till.settings()}")
        expect(till.settings().get("DataDir") == SHOP_DATA_DIR, f"settings {till.settings()}")
        expect(till.settings().get("LogLimitMB") == SHOP_LOG_LIMIT, f"settings {till.settings()}")
        expect(till.settings().get("KeepRunning") == "1", f"settings {till.settings()}")
        old_sup, old_agent, at = wait_until("supervisor 1.0.0 and its agent",
                                            lambda: till.started("1.0.0", SHOP_AGENT_ARGS))
        expect(set(till.processes()) == {old_sup, old_agent}, f"processes {till.processes()}")
        expect(registered(prefix) == [codes["1.0.0"]], f"registered: {registered(prefix)}")
        arp = prefix.reg_values("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + codes["1.0.0"])
        expect(arp and arp.get("HelpLink") == HELP_LINK and arp.get("Contact") == CONTACT and
               arp.get("InstallLocation", "").rstrip("\\") == till.win_dir, f"Add/Remove Programs: {arp}")
        product = prefix.reg_values("HKCU\\Software\\Microsoft\\Installer\\Products\\" + packed(codes["1.0.0"])) or {}
        icon = product.get("ProductIcon", "")
        expect(icon.lower().endswith("\\tessaryicon.ico") and os.path.isfile(prefix.unix(icon)) and
               open(prefix.unix(icon), "rb").read() == icon_of(msis["1.0.0"]), f"product icon {product}")
        check_status(till, till.file("tessary-supervisor.exe"), old_sup, old_agent, "1.0.0")
        print(f"installed 1.0.0 with settings: supervisor {old_sup}, agent {old_agent} with {SHOP_AGENT_ARGS!r}, "
              f"logs in {till.logs_win}, -status 0, Add/Remove Programs' icon, location, link and contact")

        # The same package again, as a fleet tool re-runs it: nothing
        # changes, and the supervisor is left alone.
        step = "again"
        log_before = till.log("supervisor")
        status = prefix.msiexec(f'/i "{win["1.0.0"]}" /qn')
        expect(status == 0, f"msiexec /i 1.0.0 again ended with {status}")
        expect(set(till.processes()) == {old_sup, old_agent}, f"processes {till.processes()}")
        expect(till.log("supervisor") == log_before, f"the supervisor's log changed:\n{till.log('supervisor')}")
        print(f"1.0.0 again: supervisor {old_sup} left running")

        # The same package with other settings puts them in place.
        step = "other settings"
        status = prefix.msiexec(f'/i "{win["1.0.0"]}" /qn AGENTARGS="{OTHER_AGENT_ARGS}"')
        expect(status == 0, f"msiexec /i 1.0.0 with other settings ended with {status}")
        other_line = SHOP_COMMAND_LINE.replace(SHOP_AGENT_ARGS, OTHER_AGENT_ARGS)
        sup, agent, at = wait_until("supervisor 1.0.0 with the other settings",
                                    lambda: till.started("1.0.0", OTHER_AGENT_ARGS, till.next_line(at)))
        log = till.log("supervisor")
        expect(stopped_in_order(log[:at]), f"1.0.0 did not stop in order:\n{log}")
        check_installed(till, a.old, a.agent, a.viewer, "1.0.0", other_line)
        print(f"1.0.0 with other AGENTARGS: restarted with {OTHER_AGENT_ARGS!r}, shortcuts rewritten")

        # The upgrade while it runs, without settings: they are kept.
        step = "upgrade"
        status = prefix.msiexec(f'/i "{win["1.1.0"]}" /qn')
        expect(status == 0, f"msiexec /i 1.1.0 ended with {status}")
        after = till.next_line(at)
        new_sup, new_agent, at = wait_until("supervisor 1.1.0 and its agent",
                                            lambda: till.started("1.1.0", OTHER_AGENT_ARGS, after))
        log = till.log("supervisor")
        expect(stopped_in_order(log[:at]), f"1.0.0 did not stop in order before 1.1.0:\n{log}")
        expect("killing" not in log, f"the agent was killed:\n{log}")
        expect(till.log("agent-output").count("agent: shutdown asked") == 2, "the 1.0.0 agents were not asked to stop")
        expect(set(till.processes()) == {new_sup, new_agent}, f"processes {till.processes()}")
        check_installed(till, a.new, a.agent, a.viewer, "1.1.0", other_line)
        expect(till.settings().get("KeepRunning") == "1", f"KEEPRUNNING not kept: {till.settings()}")
        expect(registered(prefix) == [codes["1.1.0"]], f"registered: {registered(prefix)}")
        # Asked by the installed program, as a till is: -status believes
        # only a window whose process runs its own file.
        check_status(till, till.file("tessary-supervisor.exe"), new_sup, new_agent, "1.1.0")
        print(f"upgraded to 1.1.0 without settings: supervisor {new_sup} kept AGENTARGS and DATADIR; "
              "1.0.0 stopped in order")

        # The same version built again replaces it the same way.
        step = "same version"
        status = prefix.msiexec(f'/i "{win["1.1.0 again"]}" /qn')
        expect(status == 0, f"msiexec /i 1.1.0 again ended with {status}")
        after = till.next_line(at)
        again_sup, again_agent, at = wait_until("supervisor 1.1.0 again",
                                                lambda: till.started("1.1.0", OTHER_AGENT_ARGS, after))
        log = till.log("supervisor")
        expect(stopped_in_order(log[:at]), f"1.1.0 did not stop in order:\n{log}")
        expect(set(till.processes()) == {again_sup, again_agent}, f"processes {till.processes()}")
        expect(registered(prefix) == [codes["1.1.0 again"]], f"registered: {registered(prefix)}")
        new_sup, new_agent = again_sup, again_agent
        print(f"1.1.0 built again replaced 1.1.0: supervisor {new_sup}, agent {new_agent}")

        # The older package over the newer one: refused with the message,
        # and 1.1.0 keeps running untouched.
        step = "downgrade"
        log_before = till.log("supervisor")
        msi = prefix.start("msiexec", "/i", win["1.0.0"], "/qb")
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
        expect(failed(status), f"msiexec ended with {status}")
        expect(set(till.processes()) == {new_sup, new_agent}, f"processes {till.processes()}")
        expect(till.log("supervisor") == log_before, "the supervisor's log changed")
        expect(same_bytes(till.file("tessary-supervisor.exe"), a.new), "the installed exe changed")
        print(f"1.0.0 over 1.1.0 refused: {NEWER_REFUSED!r}; 1.1.0 still runs")

        # Removal while it runs: stopped in order, files, shortcuts and
        # settings gone, the logs kept; -status then finds none.
        step = "uninstall"
        status = prefix.msiexec(f'/x "{win["1.1.0 again"]}" /qn')
        expect(status == 0, f"msiexec /x ended with {status}")
        expect(till.processes() == {}, f"processes left: {till.processes()}")
        for name in ("tessary-supervisor.exe", "tessary.exe", "bin"):
            expect(not os.path.exists(till.file(name)), f"{name} is left")
        # The program's folder goes. Its parent, %LOCALAPPDATA%\Programs, has
        # its RemoveFile row (checked in the tables), but Wine tries that row
        # before it removes the files below, so it keeps the empty folder.
        expect(not os.path.exists(till.dir), "the program's folder is left")
        programs_left = os.path.isdir(till.programs_dir) and not os.listdir(till.programs_dir)
        expect(till.shortcuts() == {"start menu": None, "startup": None}, f"shortcuts left: {till.shortcuts()}")
        expect(not till.settings(), f"settings left: {till.settings()}")
        log = till.log("supervisor")
        expect(stopped_in_order(log), f"the log does not end with the stop:\n{log}")
        expect("killing" not in log, f"the agent was killed:\n{log}")
        expect(till.log("agent-output").count("agent: shutdown asked") == 4, "the 1.1.0 agent was not asked to stop")
        expect(registered(prefix) == [], f"still registered: {registered(prefix)}")
        code, line = till.status(a.new)
        expect(code == 3 and json.loads(line)["state"] == "not running", f"-status after removal: {code} {line}")
        print("uninstalled while running: stopped in order, files, shortcuts and settings gone, logs kept, -status 3"
              + ("; Wine kept the empty %LOCALAPPDATA%\\Programs" if programs_left else ""))

        # An upgrade that fails after its files are in place: the
        # supervisor it stopped is started again, with the build's
        # defaults now that no settings are remembered.
        step = "failed upgrade"
        status = prefix.msiexec(f'/i "{win["1.0.0"]}" /qn')
        expect(status == 0, f"msiexec /i 1.0.0 ended with {status}")
        till.logs_win = till.win_dir + "\\logs"
        sup, agent, at = wait_until("supervisor 1.0.0 with the defaults", lambda: till.started("1.0.0", DEFAULT_AGENT_ARGS))
        status = prefix.msiexec(f'/i "{winpath(failing_copy(msis["1.1.0"], a.work))}" /qn')
        # Windows ends it with 1603; Wine's msiexec says 1627 (the function
        # failed).
        expect(status not in (0, 3010, 3010 & 0xFF), f"the failing upgrade ended with {status}")
        log_at = till.next_line(at)

        def restarted():
            log = till.log("supervisor")[log_at:]
            m = re.search(r"^.* supervisor stopped\n(?:.*\n)*?.* supervisor (\S+) started \(pid (\d+)\)", log, re.M)
            return m and (m[1], int(m[2]))
        version, pid = wait_until("a supervisor started again after the failure", restarted)
        print(f"a failed upgrade started the supervisor again (Wine: version {version}, pid {pid})")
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
