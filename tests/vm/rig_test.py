#!/usr/bin/env python3
"""The rig's handling of an emulator that dies, without QEMU: a stand-in
emulator (this file run with --emulator) speaks the console agent's and
QMP's protocols and crashes where told, and a group of fake cases checks
which outcomes are run again.

    tests/vm/rig_test.py
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import vm_test  # noqa: E402


def emulator(mode, qmp_path):
    """The stand-in: runs console scripts with sh like the guest's agent and
    answers QMP; crashes (SIGABRT) on the first script with mode "run",
    on device_del with mode "unplug" (after closing QMP, as QEMU did)."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(qmp_path)
    server.listen(1)

    def serve_qmp():
        conn, _ = server.accept()
        f = conn.makefile("rwb", buffering=0)
        f.write(b'{"QMP": {}}\n')
        for line in f:
            if json.loads(line)["execute"] == "device_del" and mode == "unplug":
                conn.close()
                os.kill(os.getpid(), signal.SIGABRT)
            f.write(b'{"return": {}}\n')

    threading.Thread(target=serve_qmp, daemon=True).start()
    print("@@ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) != 3 or words[0] != "@@cmd":
            continue
        if words[1] == "0":
            return  # the rig's poweroff: never run on the host
        if mode == "run":
            os.kill(os.getpid(), signal.SIGABRT)
        r = subprocess.run(["sh", "-c", base64.b64decode(words[2])], capture_output=True)
        print("@@out %s\n%s\n@@err %s\n%s\n@@end %s %d" % (
            words[1], base64.b64encode(r.stdout).decode(), words[1],
            base64.b64encode(r.stderr).decode(), words[1], r.returncode), flush=True)


class DeathIsNoticed(unittest.TestCase):
    """Where a death shows (a run's end, a QMP reply, the next run), the rig
    raises QemuDied with the exit status; a failing command is a result."""

    def guest(self, mode):
        work = tempfile.mkdtemp(prefix="rigtest-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", work]))
        g = rig.Guest(work, [sys.executable, os.path.abspath(__file__), "--emulator", mode,
                             os.path.join(work, rig.QMP_SOCKET)])
        self.addCleanup(g.close)
        return g

    def test_deaths_raise_qemu_died_with_the_exit_status(self):
        cases = [
            ("a run in progress", "run", lambda g: g.sh("true", timeout=20)),
            ("a pause in a script", "run", lambda g: g.start("rig-say x").wait_say(20)),
            ("the USB adapter pulled", "unplug", lambda g: g.unplug_usb()),
        ]
        for what, mode, action in cases:
            with self.subTest(what):
                g = self.guest(mode)
                with self.assertRaises(rig.QemuDied) as died:
                    action(g)
                self.assertEqual(died.exception.status, -signal.SIGABRT)
                self.assertIn("QEMU exit status %d" % -signal.SIGABRT, str(died.exception))
                # Whatever comes next knows the guest is gone.
                with self.assertRaises(rig.QemuDied):
                    g.sh("true", timeout=20)

    def test_a_failing_command_is_a_result_not_a_death(self):
        g = self.guest("steady")
        r = g.sh("echo out; echo err >&2; exit 2", timeout=20)
        self.assertEqual((r.status, r.out, r.err), (2, "out\n", "err\n"))
        self.assertEqual(g.sh("echo still here", timeout=20).out, "still here\n")


class RetryAfterDeath(unittest.TestCase):
    """Which outcomes of a case run it again."""

    class Scripted(vm_test.Group):
        """One case whose attempts follow cls.attempts: "pass", "die", "fail"
        (the tool's fault) or "die in subtest"; boots are counted, not made."""

        group = "fake"
        attempts = []

        @classmethod
        def setUpClass(cls):
            cls.work = tempfile.mkdtemp(prefix="rigtest-")
            cls.boots = 0
            cls.boot()

        @classmethod
        def boot(cls):
            cls.boots += 1
            open(os.path.join(cls.work, "console.log"), "w").close()

        @classmethod
        def stop(cls):
            pass

        @classmethod
        def tearDownClass(cls):
            subprocess.run(["rm", "-rf", cls.work])

        def test_case(self):
            what = type(self).attempts.pop(0)
            if what == "die":
                raise rig.QemuDied(-11, "QEMU closed its QMP socket (QEMU exit status -11)")
            if what == "fail":
                self.assertEqual(3, 0, "the tool's exit status")
            if what == "die in subtest":
                for n in (1, 2):
                    with self.subTest(n=n):
                        if n == 2:
                            raise rig.QemuDied(-6, "the guest is gone (QEMU exit status -6)")

    def run_case(self, attempts):
        cls = type("Case", (self.Scripted,), {"attempts": list(attempts)})
        result = unittest.TestResult()
        logged = []
        with mock.patch.object(vm_test, "log", logged.append):
            unittest.defaultTestLoader.loadTestsFromTestCase(cls).run(result)
        return cls, result, logged

    def test_only_a_death_is_run_again_and_only_once(self):
        again = "QEMU died during test_case (exit status %d); restarted the guest and ran the case again"
        # attempts scripted, outcome, attempts made, boots (the first included), log
        cases = [
            (["die", "pass"], "pass", 2, 2, [again % -11]),
            (["die in subtest", "pass"], "pass", 2, 2, [again % -6]),
            (["die", "die", "pass"], "QEMU exit status -11", 2, 3, [again % -11]),
            (["fail", "pass"], "the tool's exit status", 1, 1, []),
            (["die", "fail", "pass"], "the tool's exit status", 2, 2, [again % -11]),
        ]
        for attempts, outcome, made, boots, lines in cases:
            with self.subTest(attempts=attempts):
                cls, result, logged = self.run_case(attempts)
                problems = [text for _, text in result.errors + result.failures]
                if outcome == "pass":
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(outcome, problems[0])
                self.assertEqual(result.testsRun, 1)
                self.assertEqual(cls.boots, boots)
                self.assertEqual(len(attempts) - len(cls.attempts), made)
                self.assertEqual([l for l in logged if "QEMU died" in l],
                                 ["[fake] " + l for l in lines])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--emulator"]:
        emulator(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
