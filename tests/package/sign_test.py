#!/usr/bin/env python3
"""scripts/sign and scripts/package --sign with a throwaway code-signing
certificate made by openssl: the exe and the package verify against that
certificate and against no other; one changed byte breaks the signature;
the password is on no command line and in no output; a file that cannot be
signed is left as it was and the script fails; a signed release takes only
an agent whose signature verifies.

osslsigncode runs through a stand-in on PATH that records every command
line it is given and then runs the real one.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e import Failure, expect, run  # noqa: E402

# Spaces and shell characters: the password must arrive whole and unchanged.
PASSWORD = "till pw $(x) \"'; s3cret"
OSSLSIGNCODE = shutil.which("osslsigncode")


def certificate(work, name, password=None):
    """A self-signed code-signing certificate: (cert.pem, key+cert .pfx)."""
    cert, key, pfx = (os.path.join(work, name + ext) for ext in (".pem", ".key", ".pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", key, "-out", cert, "-days", "2",
                    "-nodes", "-subj", f"/CN=Tessary test signing {name}", "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=critical,digitalSignature"], check=True, capture_output=True)
    if password is not None:
        pass_file = os.path.join(work, name + ".pass")
        with open(pass_file, "w") as f:
            f.write(password)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                        "-passout", "file:" + pass_file], check=True, capture_output=True)
    return cert, pfx


def verify(path, ca):
    r = subprocess.run([OSSLSIGNCODE, "verify", "-CAfile", ca, "-in", path], capture_output=True, text=True)
    return r.returncode == 0, r.stdout + r.stderr


def changed_copy(path, marker, offset):
    """A copy with one bit of one byte flipped inside what the signature
    covers: a byte of the DOS stub's text in an exe, of the embedded
    cabinet's header in a package."""
    with open(path, "rb") as f:
        b = bytearray(f.read())
    b[b.index(marker) + offset] ^= 0x01
    copy = path + ".changed"
    with open(copy, "wb") as f:
        f.write(b)
    return copy


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Signer:
    def __init__(self, work, sign_script, pfx):
        self.work = work
        self.script = sign_script
        self.record = os.path.join(work, "osslsigncode-command-lines")
        shim_dir = os.path.join(work, "shim")
        os.makedirs(shim_dir)
        shim = os.path.join(shim_dir, "osslsigncode")
        with open(shim, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.record}"\nexec {OSSLSIGNCODE} "$@"\n')
        os.chmod(shim, os.stat(shim).st_mode | stat.S_IEXEC)
        self.env = dict(os.environ, PATH=shim_dir + os.pathsep + os.environ["PATH"], TESSARY_SIGN_PFX=pfx,
                        TESSARY_SIGN_PASSWORD=PASSWORD)
        self.env.pop("TESSARY_SIGN_TIMESTAMP", None)
        self.said = ""

    def run(self, cmd, **env):
        e = dict(self.env)
        for k, v in env.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        r = subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=300)
        self.said += r.stdout + r.stderr
        return r

    def sign(self, *files, **env):
        return self.run([self.script, *files], **env)

    def command_lines(self):
        try:
            with open(self.record) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True, help="scripts/package")
    p.add_argument("--sign", required=True, help="scripts/sign")
    p.add_argument("--exe", required=True, help="a tessary-supervisor.exe with a package version")
    p.add_argument("--work", required=True)
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    work = a.work

    cert, pfx = certificate(work, "vendor", PASSWORD)
    other, other_pfx = certificate(work, "other", PASSWORD)
    signer = Signer(work, a.sign, pfx)

    exe = os.path.join(work, "tessary-supervisor.exe")
    shutil.copyfile(a.exe, exe)
    r = subprocess.run([a.package, "--exe", a.exe, "--no-agent", "--out", os.path.join(work, "unsigned")],
                       capture_output=True, text=True, timeout=300)
    expect(r.returncode == 0, f"scripts/package: {r.stderr}")
    msi = r.stdout.strip().splitlines()[-1]

    # Signed, each verifies against the certificate and no other, and one
    # changed byte is found.
    r = signer.sign(exe, msi)
    expect(r.returncode == 0, f"scripts/sign failed: {r.stderr}")
    for path, marker, offset in ((exe, b"This program cannot be run in DOS mode", 0), (msi, b"MSCF", 8)):
        name = os.path.basename(path)
        ok, said = verify(path, cert)
        expect(ok, f"{name} does not verify:\n{said}")
        ok, said = verify(path, other)
        expect(not ok, f"{name} verifies against another certificate")
        ok, said = verify(changed_copy(path, marker, offset), cert)
        expect(not ok and "MISMATCH" in said, f"{name} with one changed byte:\n{said}")
        print(f"{name}: signed, verifies against the certificate only, a changed byte is found")

    # What cannot be signed is left as it was, and the script says so.
    before = read(a.exe)
    for what, env in (("a wrong password", {"TESSARY_SIGN_PASSWORD": "wrong"}),
                      ("an unreachable time-stamping server", {"TESSARY_SIGN_TIMESTAMP": "http://127.0.0.1:9"}),
                      ("no password set", {"TESSARY_SIGN_PASSWORD": None})):
        target = os.path.join(work, "refused.exe")
        shutil.copyfile(a.exe, target)
        r = signer.sign(target, **env)
        expect(r.returncode != 0, f"signed with {what}")
        expect(read(target) == before, f"the file changed with {what}")
        expect(not os.path.exists(target + ".signing"), f"a half-signed file is left with {what}")
        expect("could not be signed" in r.stderr or "is not set" in r.stderr, f"with {what} it said: {r.stderr}")
        print(f"{what}: refused, the file left as it was")

    # A signed release holds only signed programs: an agent that is not
    # signed, whose signature no longer matches its bytes, or that is signed
    # by someone the given authorities do not know is refused, and no
    # package is made. (The supervisor stands in for the vendor's agent.)
    agent = os.path.join(work, "agent.exe")
    shutil.copyfile(a.exe, agent)
    signed_agent = os.path.join(work, "signed-agent.exe")
    shutil.copyfile(a.exe, signed_agent)
    r = signer.sign(signed_agent)
    expect(r.returncode == 0, f"scripts/sign of the agent failed: {r.stderr}")
    for n, (what, file, env, said) in enumerate((
            ("an agent that is not signed", agent, {"TESSARY_SIGN_CAFILE": cert}, "is not signed"),
            ("an agent changed after signing", changed_copy(signed_agent, b"This program cannot be run in DOS mode", 0),
             {"TESSARY_SIGN_CAFILE": cert}, "signature does not verify"),
            ("an agent signed by an unknown publisher", signed_agent, {"TESSARY_SIGN_CAFILE": other},
             "signature does not verify"))):
        out = os.path.join(work, f"refused-{n}")
        r = signer.run([a.package, "--exe", a.exe, "--agent", file, "--sign", "--out", out], **env)
        expect(r.returncode != 0 and said in r.stderr, f"{what}: {r.returncode} {r.stderr}")
        expect(not os.path.exists(out) or not os.listdir(out), f"{what}: a package was made")
        print(f"scripts/package --sign with {what}: refused")

    # Told who the publisher is, a signed release takes only what that
    # publisher signed: an agent signed by someone else is refused even when
    # the authorities trust both, by subject or by thumbprint.
    both = os.path.join(work, "both.pem")
    with open(both, "w") as f:
        f.write(open(cert).read() + open(other).read())
    others_agent = os.path.join(work, "others-agent.exe")
    shutil.copyfile(a.exe, others_agent)
    r = signer.sign(others_agent, TESSARY_SIGN_PFX=other_pfx)
    expect(r.returncode == 0, f"scripts/sign with the other certificate failed: {r.stderr}")
    thumb = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], check=True,
                           capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    for n, publisher in enumerate(("CN=Tessary test signing vendor", thumb.lower())):
        out = os.path.join(work, f"other-publisher-{n}")
        r = signer.run([a.package, "--exe", a.exe, "--agent", others_agent, "--sign", "--agent-publisher", publisher,
                        "--out", out], TESSARY_SIGN_CAFILE=both)
        expect(r.returncode != 0 and "is not signed by " + publisher in r.stderr and
               "its signer: CN=Tessary test signing other" in r.stderr, f"{publisher}: {r.returncode} {r.stderr}")
        expect(not os.path.exists(out) or not os.listdir(out), f"{publisher}: a package was made")
    r = signer.run([a.package, "--no-agent", "--agent-publisher", thumb, "--out", os.path.join(work, "x")])
    expect(r.returncode == 2 and "not --sign" in r.stderr, f"a publisher without --sign: {r.returncode} {r.stderr}")
    print("scripts/package --sign --agent-publisher: an agent signed by another trusted publisher is refused")

    # The release: the supervisor signed before it goes into the package
    # (as the installed file and as the stop action's copy), then the package.
    r = signer.run([a.package, "--exe", a.exe, "--agent", signed_agent, "--sign", "--agent-publisher", thumb,
                    "--out", os.path.join(work, "signed")], TESSARY_SIGN_CAFILE=both)
    expect(r.returncode == 0, f"scripts/package --sign: {r.stderr}")
    signed_msi = r.stdout.strip().splitlines()[-1]
    ok, said = verify(signed_msi, cert)
    expect(ok, f"the signed package does not verify:\n{said}")
    inside = os.path.join(work, "inside")
    os.makedirs(inside)
    subprocess.run(["msiextract", "-C", inside, signed_msi], check=True, capture_output=True)
    installed = [os.path.join(d, f) for d, _, fs in os.walk(inside) for f in fs if f == "tessary-supervisor.exe"]
    expect(len(installed) == 1, f"files in the package: {list(os.walk(inside))}")
    packaged_agent = [os.path.join(d, f) for d, _, fs in os.walk(inside) for f in fs if f == "tessary.exe"]
    expect(len(packaged_agent) == 1 and read(packaged_agent[0]) == read(signed_agent), "the agent in the package")
    stop_copy = os.path.join(work, "stop-copy.exe")
    with open(stop_copy, "wb") as f:
        f.write(subprocess.run(["msiinfo", "extract", signed_msi, "Binary.StopSupervisorExe"], check=True,
                               capture_output=True).stdout)
    for name, path in (("installed supervisor", installed[0]), ("stop action's supervisor", stop_copy)):
        ok, said = verify(path, cert)
        expect(ok, f"the package's {name} is not signed:\n{said}")
    expect(read(a.exe) == before, "--sign changed the build's own exe")
    print("scripts/package --sign: the package, both copies of the supervisor and the signed agent in it verify")

    # The password went to no command line and into no output.
    lines = signer.command_lines()
    signing = [l for l in lines.splitlines() if l.startswith("sign ")]
    expect(len(signing) >= 4 and all("-readpass -" in l for l in signing), f"command lines:\n{lines}")
    for secret in (PASSWORD, "s3cret"):
        expect(secret not in lines, "the password is on osslsigncode's command line")
        expect(secret not in signer.said, "the password is in the scripts' output")
    print("the password is on no command line and in no output")
    print("OK")
    return 0


if __name__ == "__main__":
    run(main)
