"""terminal_test.py: on a real pseudo-terminal: the dialogue's raw keys, echo and
restore; names shown escaped; messages of the error stream on lines of their own."""
import os
import select
import signal
import subprocess
import termios
import time
import unittest

import report_test
from harness import (BANNER, BINARY, DESTROYED, OPTION_ABSENT, OPTION_ON, PROMPT,
                     ScannerTest, b, blanks, clean, controlling_terminal, header, line_detected,
                     line_read_error, module, option_unknown, readdir_order, shown, summary,
                     write)

IS_ROOT = os.geteuid() == 0


def on_screen(report):
    """A report as the terminal receives it: each line feed after a carriage return."""
    return report.replace(b"\n", b"\r\n")


class Terminal(ScannerTest):
    def spawn(self, *words, stdout=None, prefix=()):
        """The scanner with a pseudo-terminal as its controlling terminal and
        standard input (and standard output, unless a file is given)."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.slave = slave
        self.settings = termios.tcgetattr(slave)
        process = subprocess.Popen([*prefix, BINARY, *words], stdin=slave,
                                   stdout=slave if stdout is None else stdout,
                                   stderr=slave, cwd=self.tmp,
                                   preexec_fn=controlling_terminal)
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
        # The echo alone: a report in a file rings no bell.
        self.assertEqual(self.screen, b"O")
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
        """SIGTERM and SIGHUP at the question end the run as an interruption
        (a module was found: status 1), the terminal as it was, the file
        untouched; SIGINT there is the key Ctrl-C: the answer no."""
        order = self.modules("x", "y")
        for ending, cause in ((signal.SIGTERM, "signal SIGTERM"),
                              (signal.SIGHUP, "terminal fermé (SIGHUP)")):
            with self.subTest(signal=ending):
                process = self.spawn("t", "/DEL")
                self.wait_for(PROMPT)
                self.wait_raw()
                self.assertNotEqual(termios.tcgetattr(self.slave), self.settings)
                process.send_signal(ending)
                self.assertEqual(self.finish(process), 1)
                self.assertEqual(termios.tcgetattr(self.slave), self.settings)
                self.assertTrue(self.screen.endswith(
                    PROMPT + ("\r\nbrasquel: recherche interrompue : %s\r\n" % cause).encode()),
                    self.screen)
                self.assertNotIn(b"Nombre de fichiers", self.screen)
                for name in order:
                    with open(self.path("t", name), "rb") as f:
                        self.assertEqual(f.read(), module())

        process = self.spawn("t", "/DEL")
        self.wait_for(PROMPT)
        self.wait_raw()
        process.send_signal(signal.SIGINT)
        self.wait_for(PROMPT, 2)
        self.wait_raw()
        os.write(self.master, b"o")
        self.assertEqual(self.finish(process), 1)
        self.assertIn(PROMPT + b"^C", self.screen)
        self.assertIn(summary(2, 2), self.screen.replace(b"\r\n", b"\n"))
        with open(self.path("t", order[0]), "rb") as f:
            self.assertEqual(f.read(), module())
        self.assertFalse(os.path.exists(self.path("t", order[1])))
        self.assertEqual(termios.tcgetattr(self.slave), self.settings)


class ShownOnTheTerminal(ScannerTest):
    spawn, finish = Terminal.spawn, Terminal.finish  # the pty, not its tests

    # Names that would move the cursor, erase or split a line, or that are
    # not UTF-8; and names that are plain characters, shown as they are.
    NAMES = [b"a\x1b[2Kb", b"ret\rour", b"ligne\nfausse", b"\xff\xfe-\xe9t\xe9",
             b"c1\xc2\x9bx", b"del\x7f", b"court\xe6\xbc", "été.txt".encode(),
             "漢字.txt".encode(),
             # a backslash, as a name that spells an escape holds one
             b"A\\x1b[2JB.COM",
             # format characters that reorder or hide what follows them
             "abc\u202egpj.exe".encode(), "zéro\u200blarge".encode(), "\ufeffbom".encode(),
             # accents written as combining marks, and one with nothing before it
             "e\u0301te\u0301-a\u0300.txt".encode(), "\u0301x".encode()]
    SUBDIRECTORY = b"sous\x07\x1b]0;titre\x07"

    def build(self):
        top = os.fsencode(self.path("t"))
        for name in self.NAMES:
            write(os.path.join(top, name), clean())
        write(os.path.join(top, self.SUBDIRECTORY, b"f"), clean())

    def expected(self, terminal):
        show = shown if terminal else b
        word = b"\x1b[31m\tx"  # the operator's word, unknown as an option
        report = BANNER + option_unknown(show(word)) + header(show(b"t"))
        for name, is_dir in readdir_order(self.path("t")):
            if not is_dir:
                report += b"\n" + show(name) + blanks(name, terminal) + b"ok"
        report += header(show(b"t/" + self.SUBDIRECTORY)) + b"\nf" + blanks("f") + b"ok"
        return report + summary(len(self.NAMES) + 1, 0), word

    def test_names_escaped_on_the_terminal_raw_through_a_pipe(self):
        self.build()
        expected, word = self.expected(terminal=True)
        process = self.spawn("t", word)
        self.assertEqual(self.finish(process), 2)  # an option word not recognised
        self.assertReport(self.screen, on_screen(expected))
        # The forms themselves, stated once more without the helpers.
        for line in (b"A\\\\x1b[2JB.COM ok", b"abc\\u{202e}gpj.exe ok",
                     "zéro\\u{200b}large ok".encode(), b"\\u{feff}bom    ok",
                     "e\u0301te\u0301-a\u0300.txt      ok".encode(), b"\\u{0301}x      ok"):
            self.assertIn(b"\r\n" + line + b"\r\n", self.screen)

        expected, word = self.expected(terminal=False)
        out, status, errors = self.run_scanner("t", word)
        self.assertReport(out, expected)
        self.assertEqual((status, errors), (2, b""))

    def test_message_on_a_line_of_its_own_on_a_shared_terminal(self):
        write(self.path("fichier"), clean())
        os.makedirs(self.path("ferme"))
        os.chmod(self.tmp, 0o755)
        os.chmod(self.path("ferme"), 0o000)
        # root reads everything: drop to nobody for a real refusal
        as_nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups") \
            if IS_ROOT else ()
        explore = "\nbrasquel: impossible d'explorer %s : %s"
        cases = [
            (b"absent", explore % ("absent", "n'existe pas"), ()),
            (b"fichier/", explore % ("fichier/", "n'est pas un répertoire"), ()),
            (b"ferme", explore % ("ferme", "permission refusée"), as_nobody),
            (b"x\x1b[2K", explore % ("x\\x1b[2K", "n'existe pas"), ()),
        ]
        for top, message, prefix in cases:
            with self.subTest(top=top):
                process = self.spawn(top, prefix=prefix)
                self.assertEqual(self.finish(process), 2)
                self.assertReport(self.screen, on_screen(
                    BANNER + OPTION_ABSENT + header(shown(top)) + message.encode()
                    + summary(0, 0)))

        # A read that fails: the message under the file's line.
        if report_test.proc_mem_fails():
            os.makedirs(self.path("l"))
            os.symlink("/proc/self/mem", self.path("l", "mem"))
            process = self.spawn(b"l")
            self.assertEqual(self.finish(process), 2)
            self.assertReport(self.screen, on_screen(
                BANNER + OPTION_ABSENT + header("l") + line_read_error("mem")
                + "\nbrasquel: impossible de lire l/mem : erreur d'entrée/sortie".encode()
                + summary(1, 0)))

        # On a screen of its own the message is a line of its own, and the
        # report in the file holds nothing of it.
        report = self.path("rapport.txt")
        with open(report, "wb") as out:
            process = self.spawn("absent", stdout=out)
        self.assertEqual(self.finish(process), 2)
        alone = "brasquel: impossible d'explorer absent : n'existe pas\n"
        self.assertEqual(self.screen, on_screen(alone.encode()))
        with open(report, "rb") as f:
            self.assertReport(f.read(), BANNER + OPTION_ABSENT + header("absent") + summary(0, 0))


if __name__ == "__main__":
    unittest.main()
