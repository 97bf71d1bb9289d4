#!/usr/bin/env python3
"""Builds the Windows Installer package from tessary.wxs with wixl, then
writes into its tables what wixl cannot express, and checks the result.

The package's version is the supervisor's own: it is read from the exe's
version resource, so the package and the program can never disagree. It
must be a plain major.minor.build (Windows Installer compares only those
three numbers), so a "dev" build is refused.

What wixl (msitools 0.101) cannot write, and what is done instead: the
tables are exported, changed and imported again with msitools, which
carries any text unchanged.
- custom actions that run an exe from the Binary table (type 2) or from a
  folder (type 34): its CustomAction element knows DLL entries, scripts,
  and exes that are installed files or named by a property. The stop
  action must run before the old files are removed and may not rely on the
  installed version, so it runs this package's own copy of the supervisor;
  after a failed or cancelled installation the supervisor that the
  rollback restored is started from its folder.
- IncludeMaximum of UpgradeVersion: without it a package of the same
  version would install beside the installed one. The row of older
  versions is replaced with one whose range includes this version.
- the Directory of RemoveFolder: every folder the package makes in the
  profile needs a RemoveFile row, %LOCALAPPDATA%\Programs included.
- the File table's Version and Language: without a version Windows
  Installer treats the exes as unversioned files; a versioned file needs
  its language (ICE60), or a repair copies it again for nothing. wixl
  also hashes every file into MsiFileHash, which is for unversioned files
  only (ICE60): the rows of versioned ones are removed.
- properties that may hold any character (the build's default settings,
  the publisher's links): wixl's variables go into XML text unescaped.
wixl also silently drops attributes it does not know, so its warnings are
errors here, and the tables are read back and checked before the package
is handed out.

Usage: build_msi.py --exe EXE [--agent EXE] [--viewer EXE]
                    [--agent-args TEXT] [--data-dir DIR]
                    [--help-link URL] [--contact TEXT] --out-dir DIR
Prints the package's path.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WXS = os.path.join(HERE, "tessary.wxs")
UPGRADE_CODE = "{E8F07A43-3DB8-4E7A-9CD4-59C672CDDD21}"
# Upgrade table attributes: the minimum and the maximum are included.
VERSION_MIN_INCLUSIVE = 0x100
VERSION_MAX_INCLUSIVE = 0x200
# Summary information word count: no elevation needed.
NO_ELEVATION = 8
# Custom action types: an exe from the Binary table (2), an installed file
# (18) or a folder (34); a property set from text (51); whose exit code is
# not checked (0x40); asynchronous, not waited for (0x40 | 0x80).
CA_BINARY_EXE, CA_FILE_EXE, CA_DIRECTORY_EXE, CA_SET_PROPERTY = 2, 18, 34, 51
CA_CONTINUE = 0x40
CA_ASYNC_NO_WAIT = 0xC0
# RemoveFile: only when the component is removed.
ON_UNINSTALL = 2
# The folder-removing row wixl cannot write: %LOCALAPPDATA%\Programs.
PROGRAMS_DIR = "ProgramsDir"
# What starts the restored supervisor after a failed (-3) or cancelled (-2)
# installation.
RESTART_TARGET = '"[INSTALLDIR]tessary-supervisor.exe" [SUPERVISORARGS]'
RESTART_ACTIONS = {"StartAfterFailure": -3, "StartAfterCancel": -2}


class Refused(Exception):
    pass


# ---- the exe's resources ----

def _u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def _u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


class Resources:
    """The resources of a PE image: the bytes of one by type and id."""

    def __init__(self, image):
        if image[:2] != b"MZ":
            raise Refused("not a Windows executable")
        pe = _u32(image, 0x3C)
        if image[pe:pe + 4] != b"PE\0\0":
            raise Refused("not a Windows executable")
        coff = pe + 4
        sections, opt_size = _u16(image, coff + 2), _u16(image, coff + 16)
        opt = coff + 20
        magic = _u16(image, opt)
        dirs = opt + (112 if magic == 0x20B else 96)
        res_rva = _u32(image, dirs + 2 * 8)
        table = opt + opt_size
        self.image = image
        self.spans = []
        for i in range(sections):
            s = table + 40 * i
            vsize, va, rsize, raw = _u32(image, s + 8), _u32(image, s + 12), _u32(image, s + 16), _u32(image, s + 20)
            self.spans.append((va, max(vsize, rsize), raw))
        self.root = self._at(res_rva) if res_rva else None

    def _at(self, rva):
        for va, size, raw in self.spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise Refused("the exe's resources are damaged")

    def _entry(self, directory, want_id=None):
        image = self.image
        named, ids = _u16(image, directory + 12), _u16(image, directory + 14)
        for i in range(named + ids):
            e = directory + 16 + 8 * i
            name, target = _u32(image, e), _u32(image, e + 4)
            if want_id is None or (not name & 0x80000000 and name == want_id):
                return target
        return None

    def get(self, kind, ident=None):
        """The first resource of the type (and id, when given), or None."""
        if self.root is None:
            return None
        entry = self._entry(self.root, kind)
        if entry is None:
            return None
        for want in (ident, None):  # the id, then the first language
            if not entry & 0x80000000:
                break
            entry = self._entry(self.root + (entry & 0x7FFFFFFF), want)
            if entry is None:
                return None
        if entry & 0x80000000:
            return None
        data = self.root + entry
        return self.image[self._at(_u32(self.image, data)):][:_u32(self.image, data + 4)]


RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def _blocks(b, start, end):
    """The (key, value bytes, children start, end) of each block in b[start:end]."""
    while start + 6 <= end:
        length, value_len, kind = struct.unpack_from("<HHH", b, start)
        if length == 0:
            break
        key_end = start + 6
        while b[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = b[start + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        # A text value's length counts characters (kind 1), a binary one's bytes.
        value_bytes = value_len * 2 if kind == 1 else value_len
        children = (value + value_bytes + 3) & ~3
        yield key, b[value:value + value_bytes], children, start + length
        start = (start + length + 3) & ~3


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def exe_version(path):
    """(the fixed product version "a.b.c.d", the ProductVersion text or None,
    the fixed file version "a.b.c.d", the languages of its Translation as
    File.Language writes them, "1033" or "1033,1031", or "0" for a file
    that names none: language neutral); None for an exe without a version
    resource."""
    res = Resources(_read(path)).get(RT_VERSION)
    if res is None:
        return None
    for key, value, children, end in _blocks(res, 0, len(res)):
        if key != "VS_VERSION_INFO" or len(value) < 52 or _u32(value, 0) != 0xFEEF04BD:
            raise Refused("the exe's version resource is damaged")
        four = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        product, file = four(_u32(value, 16), _u32(value, 20)), four(_u32(value, 8), _u32(value, 12))
        text = None
        languages = []
        for k, _, c, e in _blocks(res, children, end):
            if k == "VarFileInfo":
                for k2, v2, _, _ in _blocks(res, c, e):
                    if k2 == "Translation":
                        for at in range(0, len(v2) - 3, 4):
                            if str(_u16(v2, at)) not in languages:
                                languages.append(str(_u16(v2, at)))
            if k != "StringFileInfo":
                continue
            for _, _, c2, e2 in _blocks(res, c, e):  # one block per language
                for k3, v3, _, _ in _blocks(res, c2, e2):
                    if k3 == "ProductVersion":
                        text = v3.decode("utf-16-le").rstrip("\0")
        return product, text, file, ",".join(languages) or "0"
    raise Refused("the exe has no version resource")


def package_version(exe):
    found = exe_version(exe)
    if found is None:
        raise Refused(f"{os.path.basename(exe)} has no version resource")
    fixed, text, _, _ = found
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text or "")
    if not m:
        raise Refused(f"{os.path.basename(exe)} is version {text!r}; a package needs major.minor.build "
                      "(build the exe with TESSARY_VERSION set to one, as scripts/package does from VERSION)")
    major, minor, build = (int(g) for g in m.groups())
    if major > 255 or minor > 255 or build > 65535:
        raise Refused(f"version {text}: Windows Installer allows at most 255.255.65535")
    if fixed != f"{major}.{minor}.{build}.0":
        raise Refused(f"the exe's version resource disagrees with itself ({fixed} and {text})")
    return text


def exe_icon(exe):
    """The exe's first icon group as the bytes of an .ico file."""
    res = Resources(_read(exe))
    group = res.get(RT_GROUP_ICON)
    if group is None or len(group) < 6:
        raise Refused(f"{os.path.basename(exe)} has no icon")
    count = _u16(group, 4)
    images = []
    for i in range(count):
        e = 6 + 14 * i
        width, height, colors, _, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, e)
        data = res.get(RT_ICON, ident)
        if data is None:
            raise Refused(f"{os.path.basename(exe)}: icon image {ident} is missing")
        images.append((width, height, colors, planes, bits, data))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, colors, planes, bits, data in images:
        out += struct.pack("<BBBBHHII", width, height, colors, 0, planes, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(d for *_, d in images)


# ---- what the build's settings may hold ----

def plain_text(what, text):
    """Text for a property of the package: on one line, and ASCII, since
    the package's tables carry no code page for anything else."""
    if any(c in text for c in "\0\t\r\n"):
        raise Refused(f"{what} holds a line break, a tab or a NUL")
    if not text.isascii():
        raise Refused(f"{what} holds characters beyond ASCII; give them at install time instead")
    return text


def check_settings(agent_args, data_dir):
    """The build's defaults, refused as the launch conditions would refuse
    them on every till."""
    plain_text("the agent's arguments", agent_args)
    plain_text("the data folder", data_dir)
    if agent_args.startswith("#"):
        raise Refused("the agent's arguments begin with #")
    if '"' in data_dir or data_dir.endswith("\\\\") or data_dir.startswith("#"):
        raise Refused(f"the data folder {data_dir!r} is no folder path (a double quote, a leading # or "
                      "a double backslash at its end)")


# ---- the tables ----

def run(cmd, what, strict=False):
    """Runs a tool; strict: anything it says counts as a failure, since
    wixl says what it ignored only as a GLib warning and still succeeds,
    and msibuild may report a failed query without failing."""
    r = subprocess.run(cmd, capture_output=True, text=True)
    said = (r.stderr or "") + (r.stdout or "" if strict else "")
    if r.returncode != 0 or (strict and said.strip()):
        raise Refused(f"{what} failed (exit {r.returncode}):\n{said.strip()}")
    return r.stdout


class Table:
    """One table as msiinfo exports it (IDT): the three header lines and
    the rows, each a list of columns ("" for null)."""

    def __init__(self, msi, name):
        out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, check=True).stdout
        lines = out.decode("utf-8").split("\r\n")
        if lines and lines[-1] == "":
            lines.pop()
        if len(lines) < 3:
            raise Refused(f"the {name} table cannot be read")
        self.name = name
        self.header = lines[:3]
        self.columns = lines[0].split("\t")
        self.rows = [line.split("\t") for line in lines[3:]]

    def column(self, name):
        return self.columns.index(name)

    def find(self, column, value):
        i = self.column(column)
        return [r for r in self.rows if r[i] == value]

    def add(self, **values):
        for v in values.values():
            if any(c in str(v) for c in "\t\r\n"):
                raise Refused(f"a value for the {self.name} table holds a line break or a tab")
        row = [""] * len(self.columns)
        for k, v in values.items():
            row[self.column(k)] = str(v)
        self.rows.append(row)

    def store(self, msi, folder):
        path = os.path.join(folder, self.name + ".idt")
        with open(path, "wb") as f:
            f.write(("\r\n".join(self.header + ["\t".join(r) for r in self.rows]) + "\r\n").encode("utf-8"))
        run(["msibuild", msi, "-i", path], f"writing the {self.name} table", strict=True)


def table(msi, name):
    return Table(msi, name).rows


def complete(msi, version, exes, properties, folder):
    """Writes into the tables what wixl cannot."""
    actions = Table(msi, "CustomAction")
    actions.add(Action="StopSupervisor", Type=CA_BINARY_EXE | CA_CONTINUE, Source="StopSupervisorExe",
                Target="-stop-running")
    actions.add(Action="RemoveWatchdog", Type=CA_BINARY_EXE | CA_CONTINUE, Source="StopSupervisorExe",
                Target="-remove-watchdog")
    for name in RESTART_ACTIONS:
        actions.add(Action=name, Type=CA_DIRECTORY_EXE | CA_ASYNC_NO_WAIT, Source="INSTALLDIR",
                    Target=RESTART_TARGET)
    actions.store(msi, folder)

    upgrade = Table(msi, "Upgrade")
    prop = upgrade.column("ActionProperty")
    upgrade.rows = [r for r in upgrade.rows if r[prop] != "OLDERFOUND"]
    upgrade.add(UpgradeCode=UPGRADE_CODE, VersionMin="0.0.0", VersionMax=version,
                Attributes=VERSION_MIN_INCLUSIVE | VERSION_MAX_INCLUSIVE, ActionProperty="OLDERFOUND")
    upgrade.store(msi, folder)

    removes = Table(msi, "RemoveFile")
    # wixl puts RemoveFolder in its component's folder whatever it is told.
    removes.add(FileKey="RemoveProgramsDir", Component_="Supervisor", DirProperty=PROGRAMS_DIR,
                InstallMode=ON_UNINSTALL)
    removes.store(msi, folder)

    files = Table(msi, "File")
    key, ver, lang = files.column("File"), files.column("Version"), files.column("Language")
    versioned = set()
    for row in files.rows:
        found = exe_version(exes[row[key]])
        if found:
            row[ver], row[lang] = found[2], found[3]
            versioned.add(row[key])
    files.store(msi, folder)

    hashes = Table(msi, "MsiFileHash")
    of = hashes.column("File_")
    hashes.rows = [r for r in hashes.rows if r[of] not in versioned]
    hashes.store(msi, folder)

    props = Table(msi, "Property")
    for name, value in properties.items():
        if value:
            props.add(Property=name, Value=value)
    props.store(msi, folder)


def check(msi, version, properties):
    """Reads the tables back: what was added after wixl is there, and the
    actions run in the order the upgrade relies on."""
    problems = []
    hashed = {r[0] for r in table(msi, "MsiFileHash")}
    for f in table(msi, "File"):
        if f[4] and not f[5]:
            problems.append(f"versioned file {f[0]} without a language")
        if f[4] and f[0] in hashed:
            problems.append(f"versioned file {f[0]} is hashed")
    actions = {r[0]: r for r in table(msi, "CustomAction")}
    stop = actions.get("StopSupervisor")
    if not stop or stop[1:4] != [str(CA_BINARY_EXE | CA_CONTINUE), "StopSupervisorExe", "-stop-running"]:
        problems.append(f"stop action {stop}")
    remove = actions.get("RemoveWatchdog")
    if not remove or remove[1:4] != [str(CA_BINARY_EXE | CA_CONTINUE), "StopSupervisorExe", "-remove-watchdog"]:
        problems.append(f"watchdog removal {remove}")
    watchdog = actions.get("InstallWatchdog")
    # Waited for, its exit code not checked.
    if not watchdog or watchdog[1:4] != [str(CA_FILE_EXE | CA_CONTINUE), "SupervisorExe",
                                         "-install-watchdog [WATCHDOG_OPTION] [SUPERVISORARGS]"]:
        problems.append(f"watchdog action {watchdog}")
    start = actions.get("StartSupervisor")
    # An installed exe, asynchronous without waiting, run as the user.
    if not start or start[1:4] != [str(CA_FILE_EXE | CA_ASYNC_NO_WAIT), "SupervisorExe", "[SUPERVISORARGS]"]:
        problems.append(f"start action {start}")
    for name in RESTART_ACTIONS:
        a = actions.get(name)
        if not a or a[1:4] != [str(CA_DIRECTORY_EXE | CA_ASYNC_NO_WAIT), "INSTALLDIR", RESTART_TARGET]:
            problems.append(f"restart action {a}")
    for name, a in actions.items():
        # Properties set from text, as the user: wixl adds "no
        # impersonation" unless told, which means nothing here but reads
        # as if it did.
        if int(a[1]) & 0x3F == CA_SET_PROPERTY and a[1] != str(CA_SET_PROPERTY):
            problems.append(f"property action {a}")
    upgrades = {r[6]: r for r in table(msi, "Upgrade")}
    older = upgrades.get("OLDERFOUND")
    if not older or older[1:3] != ["0.0.0", version] or int(older[4]) != VERSION_MIN_INCLUSIVE | VERSION_MAX_INCLUSIVE:
        problems.append(f"upgrade row {older}")
    newer = upgrades.get("NEWERFOUND")
    if not newer or newer[1:3] != [version, ""] or int(newer[4]) != 2:  # only detect, minimum excluded
        problems.append(f"newer-version row {newer}")
    seq = {r[0]: (int(r[2]), r[1]) for r in table(msi, "InstallExecuteSequence")}
    order = ["FindRelatedProducts", "AppSearch", "KeepAgentArgs", "UseAgentArgs", "CommandLineBoth",
             "ReinstallForSettings", "LaunchConditions", "CostFinalize", "SetInstallLocation",
             "RemoveWatchdog", "NoteSupervisorStopped", "StopSupervisor", "InstallValidate", "InstallInitialize",
             "RemoveExistingProducts", "ProcessComponents", "InstallFiles", "InstallFinalize", "StartSupervisor",
             "InstallWatchdog"]
    got = [a for a in sorted(seq, key=lambda a: seq[a][0]) if a in order and seq[a][0] > 0]
    if got != order:
        problems.append(f"execute sequence {got}")
    for name, number in RESTART_ACTIONS.items():
        if seq.get(name) != (number, "SUPERVISORSTOPPED"):
            problems.append(f"{name} in the sequence: {seq.get(name)}")
    suminfo = run(["msiinfo", "suminfo", msi], "reading the summary")
    words = re.search(r"^Source: (\d+)", suminfo, re.M)
    if not words or not int(words[1]) & NO_ELEVATION:
        problems.append("the summary asks for elevation")
    props = {r[0]: r[1] for r in table(msi, "Property")}
    if "ALLUSERS" in props or props.get("ProductVersion") != version:
        problems.append(f"properties {props}")
    for name, value in properties.items():
        if props.get(name, "") != value:
            problems.append(f"property {name}: {props.get(name)!r}, not {value!r}")
    if problems:
        raise Refused("the package's tables are not as built:\n  " + "\n  ".join(problems))


def build(exe, agent, viewer, agent_args, data_dir, help_link, contact, out_dir):
    version = package_version(exe)
    check_settings(agent_args, data_dir)
    properties = {"DEFAULT_AGENTARGS": agent_args, "DEFAULT_DATADIR": data_dir,
                  "ARPHELPLINK": plain_text("the help link", help_link),
                  "ARPCONTACT": plain_text("the contact", contact)}
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, f"tessary-supervisor-{version}.msi")
    fd, tmp = tempfile.mkstemp(prefix=".tessary-", suffix=".msi", dir=out_dir)
    os.close(fd)
    tmp = os.path.abspath(tmp)
    try:
        # wixl finds sources only by names relative to its working folder,
        # so the files are put together in one.
        with tempfile.TemporaryDirectory() as stage:
            with open(os.path.join(stage, "TessaryIcon.ico"), "wb") as f:
                f.write(exe_icon(exe))
            cmd = ["wixl", "-a", "x64", "-o", tmp, "-D", f"Version={version}", "-D", "IconFile=TessaryIcon.ico"]
            exes = {}
            for name, path in (("SupervisorExe", exe), ("AgentExe", agent), ("ViewerExe", viewer)):
                if path:
                    shutil.copyfile(path, os.path.join(stage, name + ".exe"))
                    cmd += ["-D", f"{name}={name}.exe"]
                    exes[name] = path
            r = subprocess.run(cmd + [WXS], capture_output=True, text=True, cwd=stage)
            said = (r.stderr + r.stdout).strip()
            if r.returncode != 0 or said:
                raise Refused(f"wixl failed (exit {r.returncode}):\n{said}")
            complete(tmp, version, exes, properties, stage)
        check(tmp, version, {k: v for k, v in properties.items()})
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return target


def main():
    p = argparse.ArgumentParser(description="Builds the Tessary package (see the module's text).")
    p.add_argument("--exe", required=True, help="tessary-supervisor.exe")
    p.add_argument("--agent", help="the agent, installed as tessary.exe")
    p.add_argument("--viewer", help="the document viewer, installed as bin\\SumatraPDF.exe")
    p.add_argument("--agent-args", default="", help="the agent's arguments where AGENTARGS is not given")
    p.add_argument("--data-dir", default="", help="the supervisor's -data-dir where DATADIR is not given")
    p.add_argument("--help-link", default="", help="Add/Remove Programs' help link")
    p.add_argument("--contact", default="", help="Add/Remove Programs' contact")
    p.add_argument("--out-dir", required=True)
    a = p.parse_args()
    for f in (a.exe, a.agent, a.viewer):
        if f and not os.path.isfile(f):
            print(f"package: no file {f}", file=sys.stderr)
            return 1
    try:
        print(build(a.exe, a.agent, a.viewer, a.agent_args, a.data_dir, a.help_link, a.contact, a.out_dir))
    except Refused as e:
        print(f"package: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
