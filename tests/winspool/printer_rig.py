#!/usr/bin/env python3
"""The real printing parts the Windows tests and the benchmark print to.

  printer_rig.py cups-start DIR ROLE...   a private CUPS server (its own
                                          config, spool and socket in DIR)
                                          with one raw queue per ROLE, each
                                          sending to a socket printer on a
                                          free port of 127.0.0.1; the queues
                                          are listed in DIR/queues.txt as
                                          "ROLE NAME PORT" lines
  printer_rig.py cups-stop DIR            stops that server
  printer_rig.py usb-start DIR            USB receipt printers for the Wine
                                          prefix in $WINEPREFIX: each a pty
                                          whose slave is linked into the
                                          prefix's dosdevices under a USB
                                          device-interface name, answering
                                          the ESC/POS status requests as its
                                          name says (see DEVICES)
  printer_rig.py usb-stop DIR             stops them and removes the links

The socket printers themselves are served by the Windows programs, which
read the ports from queues.txt. A private server keeps runs apart: nothing
is added to or taken from a CUPS server of the machine. Wine's spooler reads
the queues when a Windows process starts, so the server is started first and
CUPS_SERVER=DIR/cups/cups.sock is set for the Windows processes.
"""

import fcntl
import os
import pty
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

USB_CLASS = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"
USB_PREFIX = "usb#vid_0519&pid_2013#"

# Each device answers every status query (12 bytes) with these steps: bytes
# to send, or a pause in seconds before the next step.
READY = [bytes([0x12, 0x12, 0x12, 0x12])]
DEVICES = {
    "ready": [READY],
    "spare": [READY],
    "offline": [[bytes([0x1A, 0x12, 0x12, 0x12])]],
    "cover-paper": [[bytes([0x12, 0x36, 0x12, 0x72])]],
    "pieces": [[bytes([0x12, 0x12]), 0.15, bytes([0x12, 0x72])]],
    "three": [[bytes([0x12, 0x12, 0x12])]],
    "silent": [[]],
    # The first query gets no answer, every later one an answer at once.
    "late": [[], READY],
    "hushed": [[], READY],
    "hushed-too": [[], READY],
    # Takes no data at all: its buffer is full before anyone writes.
    "jammed": None,
}


def die(msg):
    print("printer_rig: " + msg, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            die("timed out waiting for " + what)
        time.sleep(0.05)


def stop_pid(pidfile):
    try:
        with open(pidfile) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.unlink(pidfile)


def start_daemon(what, args, log, pidfile, ready):
    """Starts args in a session of its own, output to log, its pid in
    pidfile, and waits until ready() holds."""
    with open(log, "w") as out:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    with open(pidfile, "w") as f:
        f.write(str(proc.pid))

    def up():
        if proc.poll() is not None:
            die(f"{what} ended at once; see {log}")
        return ready()
    wait_for(what, up)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- CUPS -------------------------------------------------------------------

def cups_start(base, roles):
    d = os.path.join(base, "cups")
    cups_stop(base)
    shutil.rmtree(d, ignore_errors=True)
    for sub in ("spool", "tmp", "cache", "state", "log"):
        os.makedirs(os.path.join(d, sub))
    sock = os.path.join(d, "cups.sock")
    user_lines = "User lp\nGroup lp\n" if os.getuid() == 0 else ""
    group = "root" if os.getuid() == 0 else subprocess.run(
        ["id", "-gn"], capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(d, "cups-files.conf"), "w") as f:
        f.write(f"""ServerRoot {d}
RequestRoot {d}/spool
TempDir {d}/tmp
CacheDir {d}/cache
StateDir {d}/state
ErrorLog {d}/log/error_log
AccessLog {d}/log/access_log
PageLog {d}/log/page_log
Printcap {d}/printcap
DataDir /usr/share/cups
ServerBin /usr/lib/cups
SystemGroup {group}
{user_lines}""")
    with open(os.path.join(d, "cupsd.conf"), "w") as f:
        f.write(f"""Listen {sock}
LogLevel warn
Browsing Off
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
""")
    for conf in ("raw.types", "raw.convs"):
        if os.path.exists("/etc/cups/" + conf):
            shutil.copy("/etc/cups/" + conf, d)
    start_daemon("cupsd", ["/usr/sbin/cupsd", "-f", "-c", os.path.join(d, "cupsd.conf"),
                           "-s", os.path.join(d, "cups-files.conf")],
                 os.path.join(d, "log", "cupsd.out"), os.path.join(base, "cupsd.pid"),
                 lambda: subprocess.run(["lpstat", "-h", sock, "-r"], capture_output=True,
                                        text=True).stdout.strip() == "scheduler is running")

    run = secrets.token_hex(3)
    lines = []
    for role in roles:
        name = f"tessary-{run}-{role}"
        port = free_port()
        r = subprocess.run(["lpadmin", "-h", sock, "-p", name, "-E", "-m", "raw",
                            "-v", f"socket://127.0.0.1:{port}"], capture_output=True, text=True)
        if r.returncode != 0:
            die("lpadmin: " + r.stderr.strip())
        lines.append(f"{role} {name} {port}\n")
    with open(os.path.join(base, "queues.txt"), "w") as f:
        f.writelines(lines)


def cups_stop(base):
    stop_pid(os.path.join(base, "cupsd.pid"))


# ---- USB --------------------------------------------------------------------

def link_path(prefix, serial):
    return os.path.join(prefix, "dosdevices", f"{USB_PREFIX}{serial}#{USB_CLASS}")


def hold_as_terminal(slave):
    """Makes the pty the controlling terminal of a session of its own, held
    by a child that only waits; returns the child's pid. The wineserver
    opens the devices for Wine's processes, and a tty that belongs to no
    session would become the wineserver's controlling terminal: closing the
    pty later would send it SIGHUP (on which it dumps all its objects)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            while True:
                signal.pause()
        finally:
            os._exit(0)
    return pid


class Device:
    def __init__(self, prefix, serial, script):
        self.serial = serial
        self.script = script
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.holder = hold_as_terminal(self.slave)
        self.link = link_path(prefix, serial)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.pending = b""
        self.queries = 0
        self.steps = []  # (due time, bytes)
        if script is None:
            os.set_blocking(self.slave, False)
            try:
                while True:
                    os.write(self.slave, b"\0" * 4096)
            except BlockingIOError:
                pass

    def on_data(self, now):
        self.pending += os.read(self.master, 4096)
        while len(self.pending) >= 12:
            self.pending = self.pending[12:]
            answer = self.script[min(self.queries, len(self.script) - 1)]
            self.queries += 1
            due = now
            for step in answer:
                if isinstance(step, float):
                    due += step
                else:
                    self.steps.append((due, step))

    def flush(self, now):
        for step in [s for s in self.steps if s[0] <= now]:
            os.write(self.master, step[1])
            self.steps.remove(step)

    def close(self):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.kill(self.holder, signal.SIGKILL)
        os.waitpid(self.holder, 0)


def usb_serve(base, prefix):
    devices = [Device(prefix, serial, script) for serial, script in DEVICES.items()]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    with open(os.path.join(base, "usb.ready"), "w") as f:
        f.write("\n".join(d.serial for d in devices) + "\n")
    try:
        while not stopping:
            now = time.monotonic()
            for d in devices:
                d.flush(now)
            due = [s[0] for d in devices for s in d.steps]
            wait = max(0.0, min(due) - now) if due else 0.5
            readable = [d.master for d in devices if d.script is not None]
            try:
                ready, _, _ = select.select(readable, [], [], wait)
            except InterruptedError:
                continue
            now = time.monotonic()
            for d in devices:
                if d.master in ready:
                    d.on_data(now)
    finally:
        for d in devices:
            d.close()


def usb_start(base):
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        die("WINEPREFIX is not set (scripts/lib.sh start_wine sets it)")
    usb_stop(base)
    ready = os.path.join(base, "usb.ready")
    if os.path.exists(ready):
        os.unlink(ready)
    start_daemon("the USB device helper", [sys.executable, os.path.abspath(__file__), "usb-serve", base, prefix],
                 os.path.join(base, "usb.log"), os.path.join(base, "usb.pid"), lambda: os.path.exists(ready))


def usb_stop(base):
    stop_pid(os.path.join(base, "usb.pid"))
    prefix = os.environ.get("WINEPREFIX")
    if prefix:
        for serial in DEVICES:
            link = link_path(prefix, serial)
            if os.path.lexists(link):
                os.unlink(link)


def main():
    if len(sys.argv) < 3:
        die(__doc__)
    cmd, base = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(base, exist_ok=True)
    if cmd == "cups-start":
        cups_start(base, sys.argv[3:])
    elif cmd == "cups-stop":
        cups_stop(base)
    elif cmd == "usb-start":
        usb_start(base)
    elif cmd == "usb-stop":
        usb_stop(base)
    elif cmd == "usb-serve":
        usb_serve(base, sys.argv[3])
    else:
        die("unknown command " + cmd)


if __name__ == "__main__":
    main()
