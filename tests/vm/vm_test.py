#!/usr/bin/env python3
"""stbupgrade on real kernel serial drivers, in a QEMU guest (see rig.py).

Each group boots the guest once and runs its scenarios in order:
  ftdi    port listing from sysfs, info/upgrade/dump through ftdi_sio (3.0)
          and the 8250 (2.0), low latency, exclusive open, a rate the
          driver replaces, the one adapter found without --port
  uart    info/upgrade/dump through ftdi_sio (2.0) and the 8250 (3.0), every
          parity and the custom rates 14400 and 56000
  unplug  the USB adapter pulled out during a transfer, a dump and the burn
          wait, and plugged in again

    tests/vm/vm_test.py --build build/default --group ftdi [-k PATTERN]
"""

import argparse
import contextlib
import functools
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

BUILD = None
USB = "/dev/ttyUSB0"
UART = "/dev/ttyS1"
# Small images: everything in the guest runs emulated.
FLASH_SIZE = "128K"
# The tool has to notice a pulled adapter within this (host clock, from QEMU
# removing the device to the guest script seeing the tool's exit).
UNPLUG_LIMIT_S = 2.0
PARITIES = ["none", "odd", "even", "mark", "space"]
# A transfer or dump is pulled once this much has moved on the line.
PULL_AFTER_BYTES = 4096


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def mkimage(work, *args):
    subprocess.run([os.path.join(BUILD, "tools", "mkimage"), *args], cwd=work, check=True,
                   capture_output=True)


def again_after_qemu_death(case):
    """Runs the case once more on a fresh guest when QEMU itself died under
    it. Only a QemuDied is retried: a failure of the tool never is, and a
    second death fails the case."""

    @functools.wraps(case)
    def run(self):
        name = self._testMethodName
        for attempt in (1, 2):
            try:
                return case(self)
            except rig.QemuDied as death:
                # A fresh guest either way: for the second run or for the cases after this one.
                self.restart("%s-%d" % (name, attempt))
                if attempt == 2:
                    raise
                log("[%s] QEMU died during %s (exit status %s); restarted the guest and ran the "
                    "case again" % (self.group, name, death.status))

    return run


class Group(unittest.TestCase):
    """Boots the guest once for the class; boxes are (generation, stbsim options)."""

    usb_box = None
    uart_box = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, case in list(vars(cls).items()):
            if name.startswith("test") and callable(case):
                setattr(cls, name, again_after_qemu_death(case))

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(BUILD, "tests", "vm", "work", cls.group)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        mkimage(cls.work, "sample", "--size", FLASH_SIZE, "--seed", "1", "old.bin")
        mkimage(cls.work, "sample", "--size", FLASH_SIZE, "--seed", "2", "new.bin")
        mkimage(cls.work, "extract", "new.bin", "--chunk", "logo", "--raw", "logo.bin")
        cls.old = cls.read("old.bin")
        cls.new = cls.read("new.bin")
        cls.boot()

    @classmethod
    def boot(cls):
        """The boxes on their ptys, each holding the old image, and the guest."""
        t0 = time.monotonic()
        cls.boxes = {}
        cls.holds = {"usb": "old", "uart": "old"}  # which image each box's flash holds
        cls.guest = None
        try:
            for name, box in (("usb", cls.usb_box), ("uart", cls.uart_box)):
                if box:
                    cls.boxes[name] = rig.HostBox(BUILD, cls.work, name, box[0], cls.old, box[1])
            cls.guest = rig.Guest.boot(BUILD, cls.work, cls.pty("usb"), cls.pty("uart"),
                                       files={"/data/new.bin": cls.new, "/data/old.bin": cls.old,
                                              "/data/logo.bin": cls.read("logo.bin")})
            if cls.usb_box:
                cls.guest.wait_device(USB)
            cls.guest.sh("touch /tmp/root.ini /tmp/user.ini && chown user /tmp/user.ini")
        except BaseException:
            cls.stop()
            raise
        log("[%s] guest up in %.1f s (boot %.1f s)" % (cls.group, time.monotonic() - t0,
                                                      cls.guest.boot_seconds))

    @classmethod
    def restart(cls, label):
        """Fresh boxes and guest after QEMU died; the dead guest's console
        stays in console-<label>.log."""
        cls.stop()
        console = os.path.join(cls.work, "console.log")
        if os.path.exists(console):
            os.replace(console, os.path.join(cls.work, "console-%s.log" % label))
        cls.boot()

    @classmethod
    def tearDownClass(cls):
        cls.stop()

    @classmethod
    def stop(cls):
        if cls.guest:
            cls.guest.close()
        for box in cls.boxes.values():
            box.stop()

    @contextlib.contextmanager
    def subTest(self, *args, **params):
        # unittest records whatever ends a subtest as its error; a QEMU death
        # has to reach again_after_qemu_death instead.
        death = None
        with super().subTest(*args, **params):
            try:
                yield
            except rig.QemuDied as e:
                death = e
        if death:
            raise death

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.work, name), "rb") as f:
            return f.read()

    @classmethod
    def pty(cls, name):
        return cls.boxes[name].pty if name in cls.boxes else None

    def setUp(self):
        self.t0 = time.monotonic()

    def tearDown(self):
        log("[%s] %s: %.1f s" % (self.group, self._testMethodName, time.monotonic() - self.t0))

    # -------------------------------------------------------------- helpers

    def tool(self, args, timeout=180, user=False):
        """stbupgrade in the guest with a private settings file, as root or
        as a plain user."""
        if not args.startswith("ports"):
            args += " --config /tmp/%s.ini" % ("user" if user else "root")
        command = "cd /tmp && HOME=/tmp stbupgrade " + args
        if user:
            command = "su user -s /bin/sh -c '%s'" % command
        return self.guest.sh(command, timeout)

    def expect_ok(self, r):
        self.assertEqual(r.status, 0, r)

    def expect_same(self, got, want, what):
        if got != want:
            n = min(len(got), len(want))
            first = next((i for i in range(n) if got[i] != want[i]), n)
            self.fail("%s: %d bytes, expected %d; first difference at offset 0x%X"
                      % (what, len(got), len(want), first))

    def info_json(self, port, extra=""):
        r = self.tool("info --port %s --json %s" % (port, extra))
        self.expect_ok(r)
        return json.loads(r.out)

    def round_trip(self, box, port, generation, extra=""):
        """info, a whole-image upgrade and a dump, checked on the host. The
        upgrade writes the image the box does not hold, so each one shows."""
        name = "old" if self.holds[box] == "new" else "new"
        image = self.old if name == "old" else self.new
        info = self.info_json(port, extra)
        self.assertEqual(info["protocol"], generation)
        r = self.tool("upgrade --port %s %s /data/%s.bin" % (port, extra, name))
        self.expect_ok(r)
        self.expect_same(self.boxes[box].flash_bytes(), image, "the box's flash after the upgrade")
        self.holds[box] = name
        r = self.tool("dump --port %s %s /tmp/dump.bin" % (port, extra))
        self.expect_ok(r)
        dump = self.guest.fetch("/tmp/dump.bin")
        self.guest.sh("rm -f /tmp/dump.bin")
        # The dump covers the chunk chain; the image holds only filler after it.
        end = sum(c["size"] for c in info["chunks"])
        self.assertEqual(len(dump), end)
        self.expect_same(dump, image[:end], "the dump")
        self.assertEqual(image[end:], b"\xff" * (len(image) - end))

    def kernel_log(self):
        return self.guest.sh("dmesg").out

    def hold(self, port):
        """Starts a tool that holds the port while it syncs (a slave-family
        handshake, which the box does not answer); returns its pid."""
        r = self.guest.sh("cd /tmp && (HOME=/tmp stbupgrade info --slave --port %s --config "
                          "/tmp/root.ini >/tmp/hold.out 2>/tmp/hold.err & echo $! >/tmp/hold.pid); "
                          "for i in $(seq 100); do grep -q 'Sync to serial port' /tmp/hold.err && "
                          "cat /tmp/hold.pid && exit 0; usleep 50000; done; cat /tmp/hold.err; exit 1"
                          % port)
        self.assertEqual(r.status, 0, r)
        return int(r.out.strip())

    def release(self, pid):
        """Ctrl-C for the holder; returns its exit status and stderr."""
        r = self.guest.sh("kill -INT {p}; wait_for() {{ while kill -0 {p} 2>/dev/null; do usleep 50000; "
                          "done; }}; wait_for; cat /tmp/hold.err".format(p=pid))
        return r.out


class Ftdi(Group):
    group = "ftdi"
    usb_box = ("3.0", [])
    uart_box = ("2.0", [])

    def test_ports_json_from_the_real_sysfs(self):
        r = self.tool("ports --json")
        self.expect_ok(r)
        ports = {p["device"]: p for p in json.loads(r.out)["ports"]}
        usb = ports.get(USB)
        self.assertIsNotNone(usb, r.out)
        self.assertEqual((usb["kind"], usb["driver"], usb["vendorId"], usb["productId"],
                          usb["serial"]),
                         ("usb-serial", "ftdi_sio", "0403", "6001", rig.USB_SERIAL_NUMBER))
        self.assertTrue(usb["product"], usb)
        uart = ports.get(UART)
        self.assertIsNotNone(uart, r.out)
        # What a UART does not have is null, not an empty text.
        self.assertEqual((uart["kind"], uart["vendorId"], uart["serial"]), ("uart", None, None))
        self.assertTrue(uart["driver"], uart)
        # The 8250 registers ttyS2 and ttyS3 without a UART behind them.
        self.assertNotIn("/dev/ttyS2", ports)
        self.assertNotIn("/dev/ttyS3", ports)
        r = self.tool("ports")
        self.expect_ok(r)
        self.assertRegex(r.out, r"/dev/ttyUSB0  usb-serial  0403:6001 .*serial " + rig.USB_SERIAL_NUMBER)

    def test_info_upgrade_dump_3_0_through_ftdi_sio(self):
        self.round_trip("usb", USB, "3.0")

    def test_info_upgrade_dump_2_0_through_the_8250(self):
        self.round_trip("uart", UART, "2.0")

    def test_low_latency_reaches_ftdi_sio_and_is_restored(self):
        probe = "vmprobe serial " + USB
        self.assertIn("low_latency=0", self.guest.sh(probe).out)
        r = self.tool("info --port " + USB)
        self.expect_ok(r)
        self.assertIn(USB + ": low latency on: accepted by the driver.", r.err)
        self.assertIn("low_latency=0", self.guest.sh(probe).out, "not restored after info")
        pid = self.hold(USB)
        held = self.guest.sh(probe).out
        self.release(pid)
        self.assertIn("low_latency=1", held, "the flag while stbupgrade holds the port")
        self.assertIn("low_latency=0", self.guest.sh(probe).out, "not restored after Ctrl-C")
        # The flag is one a plain user may change.
        self.guest.sh("chmod 0666 " + USB)
        r = self.tool("info --port " + USB, user=True)
        self.expect_ok(r)
        self.assertIn(USB + ": low latency on: accepted by the driver.", r.err)
        self.assertIn("low_latency=0", self.guest.sh(probe).out, "not restored after a plain user")
        # The 8250 has no latency timer: nothing is asked there.
        r = self.tool("info --port " + UART)
        self.expect_ok(r)
        self.assertNotIn("low latency", r.err)

    def test_exclusive_open_against_root_and_a_plain_user(self):
        for port in (USB, UART):
            with self.subTest(port=port):
                self.guest.sh("chmod 0666 " + port)
                pid = self.hold(port)
                as_root = self.tool("info --port " + port)
                as_user = self.tool("info --port " + port, user=True)
                held = self.release(pid)
                for who, r in (("root", as_root), ("user", as_user)):
                    self.assertEqual(r.status, 3, "%s: %r" % (who, r))
                    self.assertIn("cannot open serial device %s: the device is busy" % port, r.err, who)
                self.assertIn("User canceled the operate (code 6)", held)
                # The holder let go: a plain user gets the port now.
                self.expect_ok(self.tool("info --port " + port, user=True))

    def test_a_rate_the_driver_replaces_is_reported(self):
        # ftdi_sio runs at most 3 Mbaud on this chip and answers a higher rate
        # with 9600, while tcsetattr succeeds.
        for rate in (4000000, 3500000):
            with self.subTest(rate=rate):
                r = self.tool("info --port %s --baud %d" % (USB, rate))
                self.assertEqual(r.status, 3, r)
                self.assertIn("cannot configure serial device %s: the driver reads back 9600 baud "
                              "instead of %d" % (USB, rate), r.err)
        self.expect_ok(self.tool("info --port " + USB))

    def test_the_only_adapter_is_found_without_port(self):
        # No --port and no port in the settings: the one USB adapter is taken,
        # the 8250 beside it is not (a built-in port is never guessed).
        r = self.guest.sh("cd /tmp && rm -f auto.ini && touch auto.ini && "
                          "HOME=/tmp stbupgrade info --json --config /tmp/auto.ini")
        self.expect_ok(r)
        self.assertRegex(r.err, r"using %s \(.+\), the only USB serial adapter present" % USB)
        info = json.loads(r.out)
        self.assertEqual((info["ok"], info["port"], info["protocol"]), (True, USB, "3.0"))


class Uart(Group):
    group = "uart"
    usb_box = ("2.0", [])
    uart_box = ("3.0", [])

    def test_info_upgrade_dump_2_0_through_ftdi_sio(self):
        self.round_trip("usb", USB, "2.0")

    def test_info_upgrade_dump_3_0_through_the_8250(self):
        self.round_trip("uart", UART, "3.0")

    def test_every_parity_through_the_8250(self):
        for parity in PARITIES:
            with self.subTest(parity=parity):
                self.expect_ok(self.tool("info --port %s --parity %s" % (UART, parity)))
                # The driver keeps a closed port's settings: read them independently.
                t = self.guest.sh("vmprobe termios " + UART).out
                self.assertIn("ospeed=115200 ", t)
                self.assertIn("parity=%s " % parity, t)
        # A data phase with stick parity as well.
        self.round_trip("uart", UART, "3.0", "--parity mark")

    def test_custom_rates_through_the_8250(self):
        for rate in (14400, 56000):
            with self.subTest(rate=rate):
                self.expect_ok(self.tool("info --port %s --baud %d" % (UART, rate)))
                t = self.guest.sh("vmprobe termios " + UART).out
                self.assertIn("ospeed=%d " % rate, t)
                self.assertIn("bother=1", t)
        # The UART divides its clock: 115200 / round(115200 / 56000) runs 56000 as
        # 57600, while termios reads back 56000. The rig moves bytes regardless of
        # the rate, so it cannot show whether a box copes with the 2.9 % error.
        s = self.guest.sh("vmprobe serial " + UART).out
        self.assertIn("baud_base=115200", s)
        self.round_trip("uart", UART, "3.0", "--baud 56000")

    def test_parity_through_ftdi_sio(self):
        # QEMU's FT232 refuses mark and space: the kernel logs the failure but
        # termios still reads back what was asked, so nothing in user space can
        # see it. Bytes move anyway (the emulation passes them unframed).
        for parity in PARITIES:
            with self.subTest(parity=parity):
                before = self.kernel_log().count("ftdi_set_termios FAILED")
                self.expect_ok(self.tool("info --port %s --parity %s" % (USB, parity)))
                after = self.kernel_log().count("ftdi_set_termios FAILED")
                self.assertIn("parity=%s " % parity, self.guest.sh("vmprobe termios " + USB).out)
                if parity in ("mark", "space"):
                    self.assertGreater(after, before, "the adapter refused " + parity)
                else:
                    self.assertEqual(after, before, self.kernel_log()[-2000:])


class Unplug(Group):
    group = "unplug"
    # Paced, so that a transfer lasts long enough to pull the plug in its middle;
    # a slow burn for the burn wait.
    usb_box = ("3.0", ["--pace", "--burn-step-ms", "4000"])

    def pull_during(self, command, marker, moved=None):
        """Runs the tool in the background and pulls the adapter once its
        stderr shows marker and then, with moved ("wchar" or "rchar"), once it
        has written or read another PULL_AFTER_BYTES (bytes on the line, not
        compression or file work). Returns the tool's result and the seconds from the pull
        to its end."""
        script = """
mkdir -p /tmp/out; rm -rf /tmp/out/*; cd /tmp/out
HOME=/tmp stbupgrade {cmd} --port {port} --config /tmp/root.ini >/tmp/u.out 2>/tmp/u.err &
pid=$!
io() {{ sed -n "s/^$1: //p" /proc/$pid/io 2>/dev/null || echo 0; }}
for i in $(seq 600); do grep -q "{marker}" /tmp/u.err && break; kill -0 $pid 2>/dev/null || break; usleep 20000; done
if [ -n "{moved}" ]; then
  start=$(io {moved})
  for i in $(seq 600); do [ $(( $(io {moved}) - start )) -ge {threshold} ] && break; kill -0 $pid 2>/dev/null || break; usleep 20000; done
fi
rig-say pull
wait $pid
rig-say ended $?
cat /tmp/u.err >&2
echo "files: $(ls -A /tmp/out)"
""".format(cmd=command, port=USB, marker=marker, moved=moved or "", threshold=PULL_AFTER_BYTES)
        run = self.guest.start(script)
        word, _ = run.wait_say(120)
        self.assertEqual(word, "pull")
        pulled = self.guest.unplug_usb(self.boxes["usb"])
        word, ended = run.wait_say(30)
        r = run.result(30)
        self.assertTrue(word.startswith("ended"), word)
        r.status = int(word.split()[1])
        return r, ended - pulled

    def expect_gone(self, r, seconds, phase):
        self.assertIn(phase, r.err)
        self.assertNotEqual(r.status, 0, r)
        self.assertLess(r.status, 128, r)
        self.assertIn("device %s disappeared" % USB, r.err)
        self.assertLess(seconds, UNPLUG_LIMIT_S, r)
        log("[unplug] %s: the tool ended %.2f s after the adapter was pulled" % (phase, seconds))

    def plug_and_info(self):
        self.guest.plug_usb(self.boxes["usb"])
        self.guest.wait_device(USB)
        self.expect_ok(self.tool("info --port " + USB))

    def test_pulled_during_a_transfer(self):
        before = self.boxes["usb"].flash_bytes()
        r, s = self.pull_during("upgrade /data/new.bin", "Download All Chunk", "wchar")
        self.expect_gone(r, s, "Download All Chunk")
        self.assertNotIn("Burn Flash", r.err)
        self.expect_same(self.boxes["usb"].flash_bytes(), before, "the flash (nothing burned)")
        self.plug_and_info()

    def test_pulled_during_a_dump(self):
        r, s = self.pull_during("dump /tmp/out/dump.bin", "Dump All Chunk", "rchar")
        self.expect_gone(r, s, "Dump All Chunk")
        self.assertIn("files: \n", r.out, "a partial file was left")
        self.plug_and_info()

    def test_pulled_during_the_burn_wait(self):
        r, s = self.pull_during("upgrade --chunk logo=/data/logo.bin", "Burn Flash, DO NOT power off!")
        self.expect_gone(r, s, "Burn Flash, DO NOT power off!")
        self.plug_and_info()


def main():
    global BUILD
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build tree")
    parser.add_argument("--group", required=True, choices=["ftdi", "uart", "unplug"])
    parser.add_argument("-k", dest="pattern", action="append", help="only tests matching this")
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    cls = {"ftdi": Ftdi, "uart": Uart, "unplug": Unplug}[args.group]
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = ["*%s*" % p for p in args.pattern]
    suite = loader.loadTestsFromTestCase(cls)
    t0 = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    log("[%s] %.1f s in all" % (args.group, time.monotonic() - t0))
    # A group that could not run is a failure, never a silent skip.
    if result.testsRun == 0 or not result.wasSuccessful():
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
