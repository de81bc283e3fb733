"""wine_console_test.py: brasquel.exe on a console: Wine's console in a tmux pane,
read back with capture-pane: UTF-16 output, one key from ReadConsoleInputW, its
echo on CONOUT$."""
import os
import shlex
import shutil
import subprocess
import time
import unittest
import zipfile

from harness import (BANNER, DESTROYED, OPTION_ABSENT, OPTION_ON, PROMPT, USAGE, blanks, clean,
                     header, line_detected, line_ok, module, shown, summary, write)
from wine import EXE, FAULTS_EXE, WINE, WineScannerTest, windows_bytes, windows_order


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class Console(WineScannerTest):
    def start(self, command):
        """Runs `command` (a shell line, in the test's directory) in a tmux pane
        of its own server, then prints its status on a line of its own and waits.
        Each start has a server of its own, and the screen is the last one's."""
        self.starts = getattr(self, "starts", 0) + 1
        self.socket = "brasquel-%d-%d-%d" % (os.getpid(), id(self), self.starts)
        self.tmux = ["tmux", "-L", self.socket]
        self.addCleanup(subprocess.run, self.tmux + ["kill-server"], capture_output=True,
                        timeout=30)
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "b", "-x", "150", "-y", "50",
                                    "-c", self.tmp, command + "; s=$?; echo; echo STATUS=$s; sleep 600"],
                       check=True, timeout=30)

    def screen(self):
        lines = subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "b"], check=True,
                               capture_output=True, timeout=30).stdout.decode().split("\n")
        while lines and not lines[-1].strip():
            lines.pop()
        return [line.rstrip() for line in lines]

    def wait_until(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline,
                            "waited for %s; screen: %r" % (what, self.screen()))
            time.sleep(0.1)

    def wait_for_the_end(self):
        self.wait_until(lambda: any(line.startswith("STATUS=") for line in self.screen()),
                        "the end of the run")

    def press(self, key, prompts_seen):
        """Presses `key` once the prompt number `prompts_seen` is waiting; the
        pause lets the program drop the type-ahead before the key comes."""
        self.wait_until(prompts_seen, "prompt")
        time.sleep(0.5)
        subprocess.run(self.tmux + ["send-keys", "-t", "b", key], check=True, timeout=30)

    def command(self, *words):
        return " ".join(shlex.quote(word) for word in (WINE, EXE) + words)

    def test_keys_echoed_and_a_cursor_key_is_one_answer(self):
        for name in ("a", "b", "c"):
            write(self.path("t", name), module())
        order = [name for name, _ in windows_order(self.path("t"))]
        self.start(self.command("t", "/DEL"))
        for count, key in enumerate(("Up", "x", "o"), 1):
            self.press(key, lambda: "\n".join(self.screen()).count(
                PROMPT.decode().rstrip()) >= count)
        self.wait_for_the_end()

        echoes = {order[0]: b"", order[1]: b"x", order[2]: b"o" + DESTROYED}
        report = BANNER + OPTION_ON + header("t") + b"".join(
            line_detected(name) + PROMPT + echoes[name] for name in order) + summary(3, 3)
        expected = [line.rstrip() for line in report.decode().split("\n")] + ["STATUS=1"]
        self.assertEqual(self.screen(), expected)  # accents and all, through WriteConsoleW
        with open(self.path("t", order[0]), "rb") as f:
            self.assertEqual(f.read(), module())
        with open(self.path("t", order[1]), "rb") as f:
            self.assertEqual(f.read(), module())
        self.assertFalse(os.path.exists(self.path("t", order[2])))

    def test_messages_start_on_a_line_of_their_own(self):
        """On the console the report and the error stream share, a message
        stands under the directory's header, and the usage's pointer to the
        help under the usage."""
        message = "brasquel: impossible d'explorer absent : n'existe pas"
        cases = [
            (("absent",), BANNER + OPTION_ABSENT + header("absent") + b"\n" + message.encode()
             + summary(0, 0), 2),
            ((), BANNER + USAGE + b"Aide : brasquel /? ou --help\n", 2),
        ]
        for words, report, status in cases:
            with self.subTest(words=words):
                self.start(self.command(*words))
                self.wait_for_the_end()
                expected = [line.rstrip() for line in report.decode().expandtabs().split("\n")]
                while expected and not expected[-1]:
                    expected.pop()
                self.assertEqual(self.screen(), expected + ["", "STATUS=%d" % status])

    def test_redirected_output_holds_the_prompt_and_the_screen_the_echo(self):
        for name in ("a", "b"):
            write(self.path("t", name), module())
        order = [name for name, _ in windows_order(self.path("t"))]
        report = self.path("rapport.txt")

        def prompts_in_report(count):
            if not os.path.exists(report):
                return False
            with open(report, "rb") as f:
                return f.read().count(PROMPT) >= count

        self.start(self.command("t", "/DEL") + " > rapport.txt")
        self.press("n", lambda: prompts_in_report(1))
        self.press("O", lambda: prompts_in_report(2))
        self.wait_for_the_end()
        self.assertEqual(self.screen(), ["nO", "STATUS=1"])
        with open(report, "rb") as f:
            self.assertEqual(f.read(), windows_bytes(
                BANNER + OPTION_ON + header("t") + line_detected(order[0]) + PROMPT
                + line_detected(order[1]) + PROMPT + DESTROYED + summary(2, 2)))
        self.assertTrue(os.path.exists(self.path("t", order[0])))
        self.assertFalse(os.path.exists(self.path("t", order[1])))

    def lines_of(self, report):
        lines = [line.rstrip() for line in report.decode().expandtabs().split("\n")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def test_names_escaped_as_on_a_linux_terminal(self):
        """Names that a console would obey (control characters inside an
        archive, format characters that reorder a line, in the host's names
        too) are shown as the Linux program shows them on a terminal; the
        backslash, the separator, as itself."""
        members = ["é\x1b[2K.com", "é\x1b[1A\x1b[2Kcache.txt", "abc\u202egpj.exe",
                   "sousé\x07\x1b]0;titre/f.txt", "\u0301x.txt"]
        os.makedirs(self.path("n"))
        with zipfile.ZipFile(self.path("n", "e.zip"), "w") as archive:
            for name in members:
                archive.writestr(name, module() if name.endswith(".com") else clean())
        write(self.path("n", "\u202eplain.txt"), clean())
        self.start(self.command("n"))
        self.wait_for_the_end()
        report = BANNER + OPTION_ABSENT + header("n")
        for name, _ in windows_order(self.path("n")):
            verdict = b"ok"
            report += b"\n" + shown(name) + blanks(name, terminal=True) + verdict
        inside = [m for m in members if "/" not in m]
        report += header("n\\e.zip")
        for name in inside:
            verdict = b"FICHIER CONTAMINE !" if name.endswith(".com") else b"ok"
            report += b"\n" + shown(name) + blanks(name, terminal=True) + verdict
        sub = "sousé\x07\x1b]0;titre"
        report += header(b"n\\e.zip\\" + shown(sub)) + b"\nf.txt" + blanks("f.txt") + b"ok"
        report += summary(len(members) + 2, 1)
        self.assertEqual(self.screen(), self.lines_of(report) + ["", "STATUS=1"])
        for form in ("\\x1b[2K", "\\u{202e}", "\\x07\\x1b]0;titre", "\\u{0301}x"):
            self.assertIn(form, "\n".join(self.screen()))

    def test_ctrl_c_at_a_question_answers_no(self):
        """Wine's console delivers Ctrl-C as a request even where the key is
        read raw: at the question it is the key, as on Linux (no)."""
        for name in ("a", "b"):
            write(self.path("t", name), module())
        order = [name for name, _ in windows_order(self.path("t"))]
        self.start(self.command("t", "/DEL"))
        for count, key in enumerate(("C-c", "o"), 1):
            self.press(key, lambda: "\n".join(self.screen()).count(
                PROMPT.decode().rstrip()) >= count)
        self.wait_for_the_end()
        report = (BANNER + OPTION_ON + header("t") + line_detected(order[0]) + PROMPT + b"^C"
                  + line_detected(order[1]) + PROMPT + b"o" + DESTROYED + summary(2, 2))
        self.assertEqual(self.screen(), self.lines_of(report) + ["", "STATUS=1"])
        with open(self.path("t", order[0]), "rb") as f:
            self.assertEqual(f.read(), module())
        self.assertFalse(os.path.exists(self.path("t", order[1])))

    def test_ctrl_c_during_the_walk_ends_it(self):
        """Typed while the walk goes (the test build waits at a file for it),
        Ctrl-C ends the run: the file's line, the interruption told under
        it, no summary, status 2 (no module found). Wine's console echoes
        the key as ^C where it is typed."""
        for name in ("a.txt", "b.txt", "c.txt"):
            write(self.path("w", name), clean())
        order = [name for name, _ in windows_order(self.path("w"))]
        self.start("BRASQUEL_FAULTS=pause:%s " % order[1]
                   + " ".join(shlex.quote(w) for w in (WINE, FAULTS_EXE, "w")))
        self.press("C-c", lambda: any("[pause" in line for line in self.screen()))
        self.wait_for_the_end()
        report = (BANNER + OPTION_ABSENT + header("w") + line_ok(order[0]) + b"\n"
                  + order[1].encode() + ("[pause %s]\n^C" % order[1]).encode()
                  + blanks(order[1]) + b"ok")
        expected = self.lines_of(report)
        self.assertEqual(self.screen(), expected + ["brasquel: recherche interrompue : Ctrl-C",
                                                    "", "STATUS=2"])


if __name__ == "__main__":
    unittest.main()
