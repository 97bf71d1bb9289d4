#!/usr/bin/env python3
"""Builds the Windows Installer package from tessary.wxs with wixl, then
writes into its tables what wixl cannot express, and checks the result.

The package's version is the supervisor's own: it is read from the exe's
version resource, so the package and the program can never disagree. It
must be a plain major.minor.build (Windows Installer compares only those
three numbers), so a "dev" build is refused.

What wixl (msitools 0.101) cannot write, and what is done instead:
- a custom action that runs an exe from the Binary table (type 2): its
  CustomAction element knows DLL entries, scripts, and exes that are
  installed files or named by a property. The stop action must run before
  the old files are removed and may not rely on the installed version, so
  it runs this package's own copy of the supervisor; msibuild adds its row.
- IncludeMaximum of UpgradeVersion: without it a package of the same
  version would install beside the installed one. msibuild replaces the
  row of older versions with one whose range includes this version.
wixl also silently drops attributes it does not know, so its warnings are
errors here, and the tables are read back and checked before the package
is handed out.

Usage: build_msi.py --exe EXE [--agent EXE] [--viewer EXE]
                    [--arguments TEXT] --out-dir DIR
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
# Formatted columns that hold the arguments (Shortcut.Arguments,
# CustomAction.Target) take at most 255 characters.
FORMATTED_MAX = 255


class Refused(Exception):
    pass


# ---- the exe's version resource ----

def _u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def _u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def _version_resource(image):
    """The bytes of the first RT_VERSION resource of a PE image."""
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
    if res_rva == 0:
        raise Refused("the exe has no resources")
    table = opt + opt_size
    spans = []
    for i in range(sections):
        s = table + 40 * i
        vsize, va, rsize, raw = _u32(image, s + 8), _u32(image, s + 12), _u32(image, s + 16), _u32(image, s + 20)
        spans.append((va, max(vsize, rsize), raw))

    def at(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise Refused("the exe's resources are damaged")

    root = at(res_rva)

    def first_entry(directory, want_id=None):
        named, ids = _u16(image, directory + 12), _u16(image, directory + 14)
        for i in range(named + ids):
            e = directory + 16 + 8 * i
            name, target = _u32(image, e), _u32(image, e + 4)
            if want_id is None or (not name & 0x80000000 and name == want_id):
                return target
        return None

    entry = first_entry(root, 16)  # RT_VERSION
    if entry is None:
        raise Refused("the exe has no version resource")
    while entry & 0x80000000:
        entry = first_entry(root + (entry & 0x7FFFFFFF))
        if entry is None:
            raise Refused("the exe's version resource is empty")
    data = root + entry
    return image[at(_u32(image, data)):][:_u32(image, data + 4)]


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


def exe_version(path):
    """(the fixed product version "a.b.c.d", the ProductVersion text or None)."""
    with open(path, "rb") as f:
        image = f.read()
    res = _version_resource(image)
    for key, value, children, end in _blocks(res, 0, len(res)):
        if key != "VS_VERSION_INFO" or len(value) < 52 or _u32(value, 0) != 0xFEEF04BD:
            raise Refused("the exe's version resource is damaged")
        ms, ls = _u32(value, 16), _u32(value, 20)
        fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        text = None
        for k, _, c, e in _blocks(res, children, end):
            if k != "StringFileInfo":
                continue
            for _, _, c2, e2 in _blocks(res, c, e):  # one block per language
                for k3, v3, _, _ in _blocks(res, c2, e2):
                    if k3 == "ProductVersion":
                        text = v3.decode("utf-16-le").rstrip("\0")
        return fixed, text
    raise Refused("the exe has no version resource")


def package_version(exe):
    fixed, text = exe_version(exe)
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


# ---- Windows Installer's Formatted text ----

def formatted(text):
    """text as a Formatted value that resolves to itself: brackets and
    braces become [\\x] sequences."""
    if "\0" in text or "\n" in text or "\r" in text:
        raise Refused("the arguments hold a line break or a NUL")
    out = "".join(f"[\\{c}]" if c in "[]{}" else c for c in text)
    if len(out) > FORMATTED_MAX:
        raise Refused(f"the arguments are {len(out)} characters in the package; at most {FORMATTED_MAX} fit")
    return out


# ---- building ----

def run(cmd, what, strict=False):
    """Runs a tool; strict: anything it says counts as a failure, since
    wixl says what it ignored only as a GLib warning and still succeeds,
    and msibuild may report a failed query without failing."""
    r = subprocess.run(cmd, capture_output=True, text=True)
    said = (r.stderr or "") + (r.stdout or "" if strict else "")
    if r.returncode != 0 or (strict and said.strip()):
        raise Refused(f"{what} failed (exit {r.returncode}):\n{said.strip()}")
    return r.stdout


def table(msi, name):
    """The rows of a table as lists of columns (msiinfo export)."""
    out = run(["msiinfo", "export", msi, name], f"reading the {name} table")
    return [line.split("\t") for line in out.splitlines()[3:]]


def check(msi, version):
    """Reads the tables back: what was added after wixl is there, and the
    actions run in the order the upgrade relies on."""
    problems = []
    actions = {r[0]: r for r in table(msi, "CustomAction")}
    stop = actions.get("StopSupervisor")
    if not stop or stop[1:4] != ["2", "StopSupervisorExe", "-stop-running"]:
        problems.append(f"stop action {stop}")
    start = actions.get("StartSupervisor")
    # An exe of the File table (18), asynchronous without waiting (0xC0),
    # run as the user.
    if not start or start[1] != str(18 | 0xC0) or start[2] != "SupervisorExe":
        problems.append(f"start action {start}")
    upgrades = {r[6]: r for r in table(msi, "Upgrade")}
    older = upgrades.get("OLDERFOUND")
    if not older or older[1:3] != ["0.0.0", version] or int(older[4]) != VERSION_MIN_INCLUSIVE | VERSION_MAX_INCLUSIVE:
        problems.append(f"upgrade row {older}")
    newer = upgrades.get("NEWERFOUND")
    if not newer or newer[1:3] != [version, ""] or int(newer[4]) != 2:  # only detect, minimum excluded
        problems.append(f"newer-version row {newer}")
    seq = {r[0]: int(r[2]) for r in table(msi, "InstallExecuteSequence")}
    order = ["FindRelatedProducts", "LaunchConditions", "CostFinalize", "StopSupervisor", "InstallValidate",
             "InstallInitialize", "RemoveExistingProducts", "ProcessComponents", "InstallFiles", "InstallFinalize",
             "StartSupervisor"]
    got = [a for a in sorted(seq, key=seq.get) if a in order]
    if got != order:
        problems.append(f"execute sequence {got}")
    suminfo = run(["msiinfo", "suminfo", msi], "reading the summary")
    words = re.search(r"^Source: (\d+)", suminfo, re.M)
    if not words or not int(words[1]) & NO_ELEVATION:
        problems.append("the summary asks for elevation")
    props = {r[0]: r[1] for r in table(msi, "Property")}
    if "ALLUSERS" in props or props.get("ProductVersion") != version:
        problems.append(f"properties {props}")
    if problems:
        raise Refused("the package's tables are not as built:\n  " + "\n  ".join(problems))


def build(exe, agent, viewer, arguments, out_dir):
    version = package_version(exe)
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, f"tessary-supervisor-{version}.msi")
    fd, tmp = tempfile.mkstemp(prefix=".tessary-", suffix=".msi", dir=out_dir)
    os.close(fd)
    tmp = os.path.abspath(tmp)
    try:
        # wixl finds sources only by names relative to its working folder,
        # so the files are put together in one.
        with tempfile.TemporaryDirectory() as stage:
            cmd = ["wixl", "-a", "x64", "-o", tmp, "-D", f"Version={version}", "-D", f"Arguments={formatted(arguments)}"]
            for name, path in (("SupervisorExe", exe), ("AgentExe", agent), ("ViewerExe", viewer)):
                if path:
                    shutil.copyfile(path, os.path.join(stage, name + ".exe"))
                    cmd += ["-D", f"{name}={name}.exe"]
            r = subprocess.run(cmd + [WXS], capture_output=True, text=True, cwd=stage)
            said = (r.stderr + r.stdout).strip()
            if r.returncode != 0 or said:
                raise Refused(f"wixl failed (exit {r.returncode}):\n{said}")
        # libmsi updates no row by a WHERE on this table, so the row is
        # replaced.
        for query in [
            "INSERT INTO CustomAction (Action, Type, Source, Target) "
            "VALUES ('StopSupervisor', 2, 'StopSupervisorExe', '-stop-running')",
            "DELETE FROM Upgrade WHERE ActionProperty = 'OLDERFOUND'",
            "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Attributes, ActionProperty) "
            f"VALUES ('{UPGRADE_CODE}', '0.0.0', '{version}', "
            f"{VERSION_MIN_INCLUSIVE | VERSION_MAX_INCLUSIVE}, 'OLDERFOUND')",
        ]:
            run(["msibuild", tmp, "-q", query], "msibuild", strict=True)
        check(tmp, version)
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
    p.add_argument("--arguments", default="", help="the supervisor's command line in the shortcuts")
    p.add_argument("--out-dir", required=True)
    a = p.parse_args()
    for f in (a.exe, a.agent, a.viewer):
        if f and not os.path.isfile(f):
            print(f"package: no file {f}", file=sys.stderr)
            return 1
    try:
        print(build(a.exe, a.agent, a.viewer, a.arguments, a.out_dir))
    except Refused as e:
        print(f"package: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
