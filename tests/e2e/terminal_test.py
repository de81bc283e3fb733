"""terminal_test.py: the dialogue on a real pseudo-terminal: raw keys, echo, restore."""
import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import (BANNER, BINARY, DESTROYED, OPTION_ON, PROMPT, ScannerTest, header,
                     line_detected, module, readdir_order, summary, write)


class Terminal(ScannerTest):
    def spawn(self, *words, stdout=None):
        """The scanner with a pseudo-terminal as its controlling terminal and
        standard input (and standard output, unless a file is given)."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.slave = slave
        self.settings = termios.tcgetattr(slave)

        def make_controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen([BINARY, *words], stdin=slave,
                                   stdout=slave if stdout is None else stdout,
                                   stderr=slave, cwd=self.tmp,
                                   preexec_fn=make_controlling)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.master = master
        self.screen = b""
        return process

    def wait_for(self, text, count=1, timeout=10):
        """Reads the screen until `text` has appeared `count` times."""
        deadline = time.monotonic() + timeout
        while self.screen.count(text) < count:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "waited for %r; screen: %r" % (text, self.screen))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:  # the other side has closed
                    self.fail("ended before %r; screen: %r" % (text, self.screen))

    def wait_raw(self, timeout=10):
        """Waits until the scanner has put the terminal in raw mode for a key:
        what is typed before that is dropped as type-ahead."""
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.slave)[3] & termios.ICANON:
            self.assertLess(time.monotonic(), deadline, "the terminal never went raw")
            time.sleep(0.01)

    def finish(self, process):
        status = process.wait(timeout=10)
        try:
            while select.select([self.master], [], [], 0.2)[0]:
                self.screen += os.read(self.master, 4096)
        except OSError:
            pass
        return status

    def modules(self, *names):
        for name in names:
            write(self.path("t", name), module())
        return [n for n, _ in readdir_order(self.path("t"))]

    def test_keys_echoed_escape_sequences_and_ctrl_c_are_one_answer(self):
        order = self.modules("a", "b", "c", "d")
        process = self.spawn("t", "/DEL")
        # A cursor key, F1 (which holds a capital O), Ctrl-C, then o.
        keys = [b"\x1b[A", b"\x1bOP", b"\x03", b"o"]
        for i, key in enumerate(keys, 1):
            self.wait_for(PROMPT, i)
            self.wait_raw()
            os.write(self.master, key)
        self.assertEqual(self.finish(process), 1)

        for name in order[:3]:
            with open(self.path("t", name), "rb") as f:
                self.assertEqual(f.read(), module(), name)
        self.assertFalse(os.path.exists(self.path("t", order[3])))
        self.assertIn(PROMPT + b"^C", self.screen)  # Ctrl-C shown, not obeyed
        self.assertIn(PROMPT + b"o" + DESTROYED, self.screen)
        self.assertNotIn(b"[A", self.screen)
        self.assertEqual(self.screen.count(b"\a"), 4)  # one bell a detection
        self.assertLess(self.screen.index(b"\a"), self.screen.index(b"FICHIER CONTAMINE"))
        self.assertEqual(termios.tcgetattr(self.slave), self.settings)

    def test_redirected_output_holds_the_prompt_and_the_screen_the_echo(self):
        self.modules("x")
        report = self.path("rapport.txt")
        with open(report, "wb") as out:
            process = self.spawn("t", "/DEL", stdout=out)
        self.wait_raw()  # the prompt goes to the file, not to the screen
        os.write(self.master, b"O")
        self.wait_for(b"O")
        self.assertEqual(self.finish(process), 1)
        with open(report, "rb") as f:
            text = f.read()
        self.assertEqual(text, BANNER + OPTION_ON + header("t") + line_detected("x")
                         + PROMPT + DESTROYED + summary(1, 1))
        self.assertEqual(self.screen, b"\aO")  # the bell and the echo, nothing else
        self.assertFalse(os.path.exists(self.path("t", "x")))

    def test_keys_typed_before_the_prompt_never_answer_it(self):
        self.modules("x")
        process = self.spawn("t", "/DEL")
        os.write(self.master, b"o")  # typed while the scan starts
        self.wait_for(PROMPT)
        self.wait_raw()
        os.write(self.master, b"n")
        self.assertEqual(self.finish(process), 1)
        with open(self.path("t", "x"), "rb") as f:
            self.assertEqual(f.read(), module())
        self.assertIn(PROMPT + b"n", self.screen)

    def test_terminal_restored_when_ended_at_the_prompt(self):
        self.modules("x")
        for ending in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=ending):
                process = self.spawn("t", "/DEL")
                self.wait_for(PROMPT)
                self.wait_raw()
                self.assertNotEqual(termios.tcgetattr(self.slave), self.settings)
                process.send_signal(ending)
                self.assertEqual(self.finish(process), -ending)
                self.assertEqual(termios.tcgetattr(self.slave), self.settings)
                self.assertTrue(os.path.exists(self.path("t", "x")))


if __name__ == "__main__":
    unittest.main()
