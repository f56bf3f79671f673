#!/usr/bin/env python3
"""The real-driver rig: stbupgrade inside a QEMU guest (TCG) on the kernel's
own serial drivers, talking to stbsim on the host.

The guest has an emulated FTDI FT232 on USB (ftdi_sio, /dev/ttyUSB0) and a
16550A UART (8250, /dev/ttyS1); each is wired to a host pseudo-terminal
served by stbsim. ttyS0 is the console, on which an agent in the guest runs
the shell scripts the host sends. A QMP socket lets the host pull the USB
adapter out and plug it in again.

Used by vm_test.py; by hand:
    tests/vm/rig.py --build build/default --usb 3.0 --uart 2.0 -- stbupgrade ports
boots the guest, runs the command in it, prints its output and exits with its
status.
"""

import argparse
import base64
import fcntl
import glob
import gzip
import json
import lzma
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Loaded with insmod in this order (each needs the ones before it).
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
# The guest's memory: compressing a transfer takes about 93 MiB.
GUEST_MEMORY_MB = 512
BOOT_TIMEOUT_S = 180
USB_SERIAL_NUMBER = "STBRIG01"
QMP_SOCKET = "qmp.sock"  # in the work directory
# The guest's tool reads a frozen box's last bytes within milliseconds.
USB_DRAIN_S = 0.5


class RigError(Exception):
    """The rig cannot start or lost the guest; the text says why and what to do."""


class QemuDied(RigError):
    """The emulator itself ended under a running guest (a crash of QEMU, never
    a verdict on the tool), so the case may be run again on a fresh guest."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status  # QEMU's exit status (negative: the signal), None if still running


def _missing_packages_hint():
    return "install them with: bash scripts/install-deps.sh (qemu-system-x86, linux-image-amd64, busybox-static, cpio)"


def find_kernel():
    """The kernel image and its module tree: STB_VM_KERNEL and STB_VM_MODULES,
    or the newest /boot/vmlinuz-* whose modules hold ftdi_sio."""
    kernel = os.environ.get("STB_VM_KERNEL")
    modules = os.environ.get("STB_VM_MODULES")
    if kernel and modules:
        return kernel, modules
    candidates = []
    for image in glob.glob("/boot/vmlinuz-*"):
        version = image[len("/boot/vmlinuz-"):]
        tree = "/lib/modules/" + version
        if _module_file(tree, "ftdi_sio"):
            candidates.append((os.path.getmtime(image), image, tree))
    if not candidates:
        raise RigError("no guest kernel: no /boot/vmlinuz-* with the ftdi_sio module in /lib/modules; "
                       + _missing_packages_hint())
    candidates.sort()
    _, image, tree = candidates[-1]
    if not os.access(image, os.R_OK):
        raise RigError("cannot read the guest kernel " + image + ": run as root or make it readable")
    return image, tree


def _module_file(tree, name):
    for suffix in (".ko", ".ko.xz"):
        found = glob.glob(os.path.join(tree, "kernel", "**", name + suffix), recursive=True)
        if found:
            return found[0]
    return None


def _need_tool(name):
    path = shutil.which(name)
    if not path:
        raise RigError("the program " + name + " is missing; " + _missing_packages_hint())
    return path


def _shared_libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts:
            target = parts[parts.index("=>") + 1]
            if target.startswith("/"):
                libs.append(target)
        elif parts and parts[0].startswith("/"):
            libs.append(parts[0])  # the dynamic loader
    return libs


def build_initramfs(build_dir, work_dir, modules_tree):
    """Writes work_dir/initramfs.cpio.gz: busybox, stbupgrade and vmprobe with
    the libraries ldd names, the USB serial modules, the init and the agent."""
    busybox = shutil.which("busybox")
    if not busybox:
        raise RigError("busybox is missing; " + _missing_packages_hint())
    if subprocess.run(["ldd", busybox], capture_output=True).returncode == 0:
        raise RigError(busybox + " is not a static program; " + _missing_packages_hint())
    _need_tool("cpio")
    programs = {
        "stbupgrade": os.path.join(build_dir, "cli", "stbupgrade"),
        "vmprobe": os.path.join(build_dir, "tests", "vm", "vmprobe"),
    }
    # A debugging aid: STB_VM_EXTRA="/usr/bin/strace ..." adds host programs.
    for path in os.environ.get("STB_VM_EXTRA", "").split():
        programs[os.path.basename(path)] = path
    for name, path in programs.items():
        if not os.access(path, os.X_OK):
            raise RigError(path + " is not built; build it with: cmake --build --preset default "
                           "--target stbupgrade stbsim vmprobe")

    root = os.path.join(work_dir, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "dev", "proc", "sys", "tmp", "etc", "lib/modules/rig"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    os.symlink("busybox", os.path.join(root, "bin", "sh"))  # the other applets: init installs them
    for name in ("init", "rig-agent", "rig-say"):
        shutil.copy(os.path.join(HERE, "guest", name),
                    os.path.join(root, "init" if name == "init" else "bin/" + name))
    libs = set()
    for name, path in programs.items():
        # Without debug sections the image stays small; everything in the guest is emulated.
        subprocess.run(["objcopy", "--strip-debug", path, os.path.join(root, "bin", name)], check=True)
        libs.update(_shared_libraries(path))
    for lib in libs:
        dest = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.realpath(lib), dest)
    for name in MODULES:
        src = _module_file(modules_tree, name)
        if not src:
            raise RigError("the kernel module " + name + " is missing in " + modules_tree + "; "
                           + _missing_packages_hint())
        dest = os.path.join(root, "lib", "modules", "rig", name + ".ko")
        if src.endswith(".xz"):
            with lzma.open(src) as f, open(dest, "wb") as out:
                out.write(f.read())
        else:
            shutil.copy(src, dest)
    for f in ("init", "bin/rig-agent", "bin/rig-say", "bin/busybox"):
        os.chmod(os.path.join(root, f), 0o755)

    image = os.path.join(work_dir, "initramfs.cpio.gz")
    names = subprocess.run(["find", "."], cwd=root, capture_output=True, text=True, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root,
                          input=names.encode(), capture_output=True, check=True).stdout
    with open(image, "wb") as f:
        f.write(gzip.compress(cpio, compresslevel=6))
    return image


def _with_files(initrd, work_dir, files):
    """The initramfs with files of the test appended: the kernel unpacks
    concatenated archives one after the other. Much faster than writing them
    through the console."""
    root = os.path.join(work_dir, "files")
    shutil.rmtree(root, ignore_errors=True)
    for path, data in files.items():
        dest = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(data)
    names = subprocess.run(["find", "."], cwd=root, capture_output=True, text=True, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root,
                          input=names.encode(), capture_output=True, check=True).stdout
    combined = os.path.join(work_dir, "initramfs-files.cpio")
    with open(combined, "wb") as out, open(initrd, "rb") as base:
        data = base.read()
        # An uncompressed archive after a compressed one must start 4-aligned; zeros are skipped.
        out.write(data + b"\0" * (-len(data) % 4))
        out.write(cpio)
    return combined


class HostBox:
    """stbsim on a host pty; the guest's serial device is wired to that pty."""

    def __init__(self, build_dir, work_dir, name, proto, flash, extra=()):
        self.name = name
        self.flash = os.path.join(work_dir, name + "-flash.bin")
        self.log = os.path.join(work_dir, name + "-stbsim.log")
        with open(self.flash, "wb") as f:
            f.write(flash)
        sim = os.path.join(build_dir, "boxsim", "stbsim")
        if not os.access(sim, os.X_OK):
            raise RigError(sim + " is not built")
        self._err = open(self.log, "ab")
        self.proc = subprocess.Popen([sim, "--proto", proto, "--flash", self.flash, *extra],
                                     stdout=subprocess.PIPE, stderr=self._err)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("/dev/"):
            self.stop()
            raise RigError("stbsim did not start (see " + self.log + ")")
        self.pty = line

    def flash_bytes(self):
        with open(self.flash, "rb") as f:
            return f.read()

    def freeze(self):
        """The box sends nothing more until thaw()."""
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a frozen box would not see SIGTERM
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._err.close()


class Result:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    def __repr__(self):
        return "status %d after %.1f s\n--- stdout\n%s--- stderr\n%s" % (
            self.status, self.seconds, self.out, self.err)


class Run:
    """A script running in the guest; its rig-say lines and its end arrive here."""

    def __init__(self, guest, run_id):
        self.guest, self.id = guest, run_id
        self.says = queue.Queue()
        self.done = queue.Queue()
        self.started = time.monotonic()

    def _next(self, box, timeout, missing):
        try:
            item = box.get(timeout=timeout)
        except queue.Empty:
            raise RigError("run %d %s within %d s\n%s" % (self.id, missing, timeout, self.guest.tail()))
        if item is None:
            raise self.guest.died("the guest ended during run %d" % self.id)
        return item

    def wait_say(self, timeout):
        """The next rig-say words, with the host time they arrived."""
        return self._next(self.says, timeout, "said nothing")

    def result(self, timeout):
        done = self._next(self.done, timeout, "did not end")
        status, out, err, at = done
        return Result(status, out, err, at - self.started)


def qemu_command(build_dir, work_dir, usb_pty=None, uart_pty=None, files=None):
    """The QEMU command line for the guest, with its initramfs built in work_dir."""
    qemu = _need_tool("qemu-system-x86_64")
    kernel, modules = find_kernel()
    initrd = build_initramfs(build_dir, work_dir, modules)
    if files:
        initrd = _with_files(initrd, work_dir, files)
    cmd = [qemu, "-accel", "tcg", "-m", str(GUEST_MEMORY_MB), "-smp", "1",
           "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
           "-kernel", kernel, "-initrd", initrd,
           "-append", "console=ttyS0 quiet loglevel=1 panic=-1",
           "-qmp", "unix:%s,server=on,wait=off" % os.path.join(work_dir, QMP_SOCKET),
           "-serial", "stdio"]
    if uart_pty:
        cmd += ["-chardev", "serial,id=uart,path=" + uart_pty, "-serial", "chardev:uart"]
    cmd += ["-device", "qemu-xhci,id=xhci"]
    if usb_pty:
        cmd += ["-chardev", "serial,id=usb,path=" + usb_pty, "-device",
                "usb-serial,id=usb0,bus=xhci.0,chardev=usb,serial=" + USB_SERIAL_NUMBER]
    return cmd


class Guest:
    """The QEMU guest with its console agent and QMP control."""

    @classmethod
    def boot(cls, build_dir, work_dir, usb_pty=None, uart_pty=None, files=None):
        return cls(work_dir, qemu_command(build_dir, work_dir, usb_pty, uart_pty, files), usb_pty)

    def __init__(self, work_dir, cmd, usb_pty=None):
        """Starts the emulator (cmd), waits for the agent and connects to QMP."""
        self.work_dir = work_dir
        self.usb_pty = usb_pty
        self.console_log = open(os.path.join(work_dir, "console.log"), "w")
        self._lines = []
        self._runs = {}
        self._next_id = 1
        self._ready = threading.Event()
        self._gone = False    # the console ended: QEMU exited
        self._lock = threading.Lock()
        self._capture = None  # the list the base64 lines of a run's output go to
        self._captured = {}   # run id -> {"@@out": [...], "@@err": [...]}
        self.qmp_events = queue.Queue()

        self.qmp_path = os.path.join(work_dir, QMP_SOCKET)
        self.console_log.write("$ " + " ".join(cmd) + "\n")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + BOOT_TIMEOUT_S
        while not self._ready.wait(0.2) and self.proc.poll() is None and time.monotonic() < deadline:
            pass
        if not self._ready.is_set():
            # The reason is read before close(), which kills a QEMU still running.
            why = ("QEMU ended with status %s" % self.proc.returncode
                   if self.proc.poll() is not None
                   else "no agent after %d s; a heavily loaded host boots slowly" % BOOT_TIMEOUT_S)
            self.close()
            raise RigError("the guest did not come up (%s)\n%s" % (why, self.tail()))
        self.boot_seconds = time.monotonic() - self.started
        fatal = [l for l in self._lines if l.startswith("@@fatal")]
        if fatal:
            self.close()
            raise RigError("the guest could not start: " + fatal[0][8:])
        self._qmp = self._connect_qmp()

    # ------------------------------------------------------------ console

    def _read_console(self):
        rest = b""
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for raw in lines:
                self._line(raw.decode(errors="replace").rstrip("\r"))
        with self._lock:
            self._gone = True
            waiting = list(self._runs.values())
        for run in waiting:
            run.says.put(None)
            run.done.put(None)

    def _transcript(self, text):
        self.console_log.write(text + "\n")
        self.console_log.flush()

    def _line(self, line):
        words = line.split(" ", 2)
        tag = words[0]
        if self._capture is not None and not tag.startswith("@@"):
            self._capture.append(line.strip())  # base64 of the script's output
            return
        self._transcript(line)
        with self._lock:
            self._lines.append(line)
            del self._lines[:-200]
        if tag == "@@ready":
            self._ready.set()
        elif tag == "@@say" and len(words) >= 2:
            run = self._runs.get(int(words[1]))
            if run:
                run.says.put((words[2] if len(words) > 2 else "", time.monotonic()))
        elif tag in ("@@out", "@@err") and len(words) == 2:
            self._capture = self._captured.setdefault(int(words[1]), {}).setdefault(tag, [])
        elif tag == "@@end" and len(words) == 3:
            run_id = int(words[1])
            self._capture = None
            parts = self._captured.pop(run_id, {})
            out, err = (base64.b64decode("".join(parts.get(t, []))).decode(errors="replace")
                        for t in ("@@out", "@@err"))
            for name, text in (("stdout", out), ("stderr", err)):
                if text:
                    self._transcript("--- %s of run %d%s\n%s" % (
                        name, run_id, " (first 4000 characters)" if len(text) > 4000 else "",
                        text[:4000].rstrip("\n")))
            run = self._runs.pop(run_id, None)
            if run:
                run.done.put((int(words[2]), out, err, time.monotonic()))

    def tail(self, n=40):
        with self._lock:
            return "--- last console lines\n" + "\n".join(self._lines[-n:])

    def died(self, what):
        """The QemuDied for a death noticed at what, with QEMU's exit status."""
        try:
            status = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            status = None  # the QMP socket went first; close() ends the rest
        return QemuDied(status, "%s (QEMU exit status %s)\n%s" % (what, status, self.tail()))

    def start(self, script):
        """Starts a shell script in the guest; only one runs at a time."""
        run = Run(self, self._next_id)
        with self._lock:
            gone = self._gone or self.proc.poll() is not None
            if not gone:
                self._next_id += 1
                self._runs[run.id] = run
        if gone:
            raise self.died("the guest is gone")
        encoded = base64.b64encode(script.encode()).decode()
        self._transcript("@@cmd %d: %s" % (run.id, script.strip()))
        try:
            self.proc.stdin.write(("@@cmd %d %s\n" % (run.id, encoded)).encode())
            self.proc.stdin.flush()
        except OSError:
            raise self.died("the guest stopped reading its console")
        return run

    def sh(self, script, timeout=120):
        """Runs a shell script in the guest to its end."""
        return self.start(script).result(timeout)

    def wait_device(self, path, present=True, timeout=20):
        """Waits until the guest has (or no longer has) the device node."""
        test = "-e" if present else "! -e"
        r = self.sh("for i in $(seq %d); do [ %s %s ] && exit 0; usleep 100000; done; exit 1"
                    % (timeout * 10, test, path), timeout + 30)
        if r.status != 0:
            raise RigError("%s did not %s in the guest within %d s\n%s" % (
                path, "appear" if present else "go away", timeout, self.sh("dmesg | tail -20").out))

    def fetch(self, path):
        """A file of the guest, byte for byte."""
        r = self.sh("base64 " + path)
        if r.status != 0:
            raise RigError("cannot fetch %s from the guest: %s" % (path, r.err))
        return base64.b64decode("".join(r.out.split()))

    def put(self, path, data):
        """Writes a file into the guest."""
        encoded = base64.b64encode(data).decode()
        lines = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
        script = "base64 -d > %s <<'EOF'\n%s\nEOF\n" % (path, "\n".join(lines))
        r = self.sh(script)
        if r.status != 0:
            raise RigError("cannot write %s in the guest: %s" % (path, r.err))

    # ---------------------------------------------------------------- QMP

    def _connect_qmp(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.qmp_path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RigError("cannot connect to QEMU's QMP socket " + self.qmp_path)
                time.sleep(0.1)
        self._qmp_file = s.makefile("rwb", buffering=0)
        self._qmp_sock = s
        self._qmp_reply()  # greeting
        self.qmp("qmp_capabilities")
        return s

    def _qmp_reply(self):
        while True:
            try:
                line = self._qmp_file.readline()
            except ConnectionResetError:
                line = b""
            if not line:
                # A silent death of the emulator: its exit status tells a crash (negative: the signal).
                raise self.died("QEMU closed its QMP socket")
            msg = json.loads(line)
            if "event" in msg:
                self.qmp_events.put(msg)
                continue
            return msg

    def qmp(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        try:
            self._qmp_file.write((json.dumps(msg) + "\n").encode())
        except OSError:
            raise self.died("QEMU closed its QMP socket")
        reply = self._qmp_reply()
        if "error" in reply:
            raise RigError("QMP %s failed: %s" % (command, reply["error"]))
        return reply.get("return")

    def wait_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                msg = self.qmp_events.get(timeout=0.05)
                if msg["event"] == name:
                    return msg
            except queue.Empty:
                pass
            if time.monotonic() > deadline:
                raise RigError("QEMU sent no %s event within %d s" % (name, timeout))
            # Events only arrive while reading: poll the socket with a cheap query.
            self.qmp("query-status")

    def unplug_usb(self, box=None):
        """Pulls the USB adapter out; returns the host time just before.

        QEMU 7.2 keeps the deleted usb-serial's chardev handlers until the
        device is freed, and a byte arriving in between crashes it (SIGSEGV in
        usb_wakeup). So the box on the line (a HostBox) is frozen and its
        bytes drained first, as a pulled adapter passes no more bytes anyway;
        plug_usb thaws it once QEMU has let go of the line."""
        if box:
            box.freeze()
            self._drain_usb_line()
        pulled = time.monotonic()
        self.qmp("device_del", id="usb0")
        self.wait_event("DEVICE_DELETED", 10)
        return pulled

    def _drain_usb_line(self):
        """Waits (briefly) until QEMU has read what the box sent."""
        fd = os.open(self.usb_pty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + USB_DRAIN_S
            while time.monotonic() < deadline:
                waiting = fcntl.ioctl(fd, termios.TIOCINQ, b"\0\0\0\0")
                if int.from_bytes(waiting, sys.byteorder) == 0:
                    return
                time.sleep(0.005)
        finally:
            os.close(fd)

    def plug_usb(self, box=None):
        """Plugs the adapter in again; its line opens anew, so the box starts over."""
        self.qmp("chardev-remove", id="usb")  # refused while the deleted device still holds it
        if box:
            box.thaw()
        self.qmp("chardev-add", id="usb",
                 backend={"type": "serial", "data": {"device": self.usb_pty}})
        self.qmp("device_add", driver="usb-serial", id="usb0", bus="xhci.0", chardev="usb",
                 serial=USB_SERIAL_NUMBER)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"@@cmd 0 cG93ZXJvZmYgLWYK\n")  # poweroff -f
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)  # the console's last lines
        if hasattr(self, "_qmp_sock"):
            self._qmp_file.close()
            self._qmp_sock.close()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass  # the emulator is gone: unwritten console input does not matter
        self.console_log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default", help="the build tree")
    parser.add_argument("--work", help="directory for the initramfs, flash files and logs")
    parser.add_argument("--usb", choices=["3.0", "2.0"], help="a box of this generation on /dev/ttyUSB0")
    parser.add_argument("--uart", choices=["3.0", "2.0"], help="a box of this generation on /dev/ttyS1")
    parser.add_argument("--size", default="256K", help="flash size of the boxes")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="shell command to run in the guest")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = args.work or os.path.join(build, "tests", "vm", "manual")
    os.makedirs(work, exist_ok=True)
    boxes = []
    try:
        flash = os.path.join(work, "sample.bin")
        subprocess.run([os.path.join(build, "tools", "mkimage"), "sample", "--size", args.size, flash],
                       check=True, capture_output=True)
        data = open(flash, "rb").read()
        usb = HostBox(build, work, "usb", args.usb, data) if args.usb else None
        uart = HostBox(build, work, "uart", args.uart, data) if args.uart else None
        boxes = [b for b in (usb, uart) if b]
        guest = Guest.boot(build, work, usb.pty if usb else None, uart.pty if uart else None)
        command = " ".join(c for c in args.command if c != "--") or "stbupgrade ports"
        r = guest.sh(command, timeout=600)
        sys.stdout.write(r.out)
        sys.stderr.write(r.err)
        guest.close()
        return r.status
    except RigError as e:
        print("rig: " + str(e), file=sys.stderr)
        return 125
    finally:
        for b in boxes:
            b.stop()


if __name__ == "__main__":
    sys.exit(main())
