#!/usr/bin/env python3
"""The program's import table names KnownDLLs only.

The loader resolves a program's imports before its first instruction runs,
so SetDefaultDllDirectories cannot protect them: an import that is not a
KnownDLL is looked for in the program's own folder first, where a library
of that name put beside it would be loaded in the system's place. A
KnownDLL (and ntdll.dll, and an API set) always comes from the system.
Libraries the program loads later are loaded from System32 explicitly.

Reads the PE file itself (no objdump needed): the import directory's
entries and their DLL names. Delay-load imports go through LoadLibrary at
run time, after the search is restricted, and are listed only.
"""
import argparse
import struct
import sys

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on
# Windows 10 and 11, in lower case.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
    # Mapped into every process by the system before anything else.
    "ntdll.dll",
}


def is_system(name):
    n = name.lower()
    # API sets are resolved through the system's schema, never by a search.
    return n in KNOWN_DLLS or n.startswith("api-ms-win-") or n.startswith("ext-ms-win-")


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        nsections, = struct.unpack_from("<H", data, pe + 6)
        optsize, = struct.unpack_from("<H", data, pe + 20)
        opt = pe + 24
        magic, = struct.unpack_from("<H", data, opt)
        if magic == 0x20B:  # PE32+
            ndirs_at, dirs_at = opt + 108, opt + 112
        elif magic == 0x10B:  # PE32
            ndirs_at, dirs_at = opt + 92, opt + 96
        else:
            raise ValueError("unknown optional header 0x%x" % magic)
        ndirs, = struct.unpack_from("<I", data, ndirs_at)
        self.dirs = [struct.unpack_from("<II", data, dirs_at + 8 * i) for i in range(ndirs)]
        self.sections = []
        at = opt + optsize
        for i in range(nsections):
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA 0x%x in no section" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii")

    def names(self, index, entry_size, name_field):
        if index >= len(self.dirs) or self.dirs[index][0] == 0:
            return []
        at = self.offset(self.dirs[index][0])
        out = []
        while True:
            entry = self.data[at:at + entry_size]
            if len(entry) < entry_size or entry == b"\0" * entry_size:
                return out
            name_rva, = struct.unpack_from("<I", entry, name_field)
            out.append(self.cstring(name_rva))
            at += entry_size

    def imports(self):
        # IMAGE_IMPORT_DESCRIPTOR: 20 bytes, Name at 12.
        return self.names(1, 20, 12)

    def delay_imports(self):
        # IMAGE_DELAYLOAD_DESCRIPTOR: 32 bytes, DllNameRVA at 4.
        return self.names(13, 32, 4)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--expect-outside", metavar="DLL",
                    help="the reader's own check: pass only when it finds this import outside the KnownDLLs")
    args = ap.parse_args()
    with open(args.exe, "rb") as f:
        pe = PE(f.read())
    imports = pe.imports()
    if not imports:
        print("FAIL: no import table read from %s" % args.exe)
        return 1
    print("imports:", ", ".join(imports))
    delayed = pe.delay_imports()
    if delayed:
        print("delay-loaded (after the search is restricted):", ", ".join(delayed))
    bad = [n for n in imports if not is_system(n)]
    if args.expect_outside:
        if args.expect_outside.lower() in (n.lower() for n in bad):
            print("ok: found %s outside the KnownDLLs" % args.expect_outside)
            return 0
        print("FAIL: %s was not found among the imports outside the KnownDLLs" % args.expect_outside)
        return 1
    if bad:
        print("FAIL: imports that are not KnownDLLs, looked for beside the program first: " + ", ".join(bad))
        return 1
    print("ok: every import is a KnownDLL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
