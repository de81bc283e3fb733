"""windows_test.py: brasquel.exe under Wine: the report, removal and race tables of
the POSIX tests where they hold on Windows, and what is Windows' own."""
import os
import re
import shutil
import stat
import subprocess
import unittest
import zipfile

import hostile_test
import removal_test
import report_test
from harness import (BANNER, BINARY, DESTROYED, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON,
                     PROMPT, USAGE, clean, failure_warning, header, line_detected, line_ok,
                     line_read_error, module, option_unknown, summary, write)
from wine import EXE, WineScannerTest, built_with_containers, windows_bytes, windows_order

HELP_POINTER = b"Aide : brasquel /? ou --help\n"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The tables list directories with readdir_order: on Windows, in Wine's order.
for suite in (report_test, removal_test, hostile_test):
    suite.readdir_order = windows_order


class CommandLine(WineScannerTest, report_test.CommandLine):
    def test_words_as_the_c_runtime_splits_them(self):
        write(self.path("mes jeux", "PROG.COM"), module())
        out, status, _ = self.run_scanner("mes jeux", 'a"b c')
        self.assertReport(out, BANNER + option_unknown('a"b c') + header("mes jeux")
                          + line_detected("PROG.COM") + summary(1, 1))
        self.assertEqual(status, 1)


    def test_no_word_points_to_the_help(self):
        out, status, errors = self.run_scanner()
        self.assertReport(out, BANNER + USAGE)
        self.assertEqual((status, errors), (2, HELP_POINTER))

    def test_empty_first_word_is_refused_without_a_walk(self):
        write(self.path("PROG.COM"), module())
        refusal = ("brasquel: chemin vide : rien à explorer (tapez \\ pour la racine)\n"
                   .encode("cp437") + HELP_POINTER)
        for words in ([""], ["", "/DEL"], ["", "x"]):
            with self.subTest(words=words):
                self.assertEqual(self.run_scanner(*words, stdin=b"n"), (b"", 2, refusal))
        self.assertTrue(os.path.exists(self.path("PROG.COM")))


class GnuWords(WineScannerTest, report_test.GnuWords):
    def test_help_and_version_as_the_first_word(self):
        help_text, status, errors = self.run_scanner("/?")
        self.assertEqual((status, errors), (0, b""))
        self.assertTrue(help_text.startswith(report_test.HELP_START.replace(b"\n", b"\r\n")),
                        help_text)
        self.assertEqual(help_text.count(b"\n"), help_text.count(b"\r\n"))  # CR LF throughout
        text = help_text.decode("cp437")
        for needed in ("/DEL", "C:\\JEUX", "\\\\serveur\\partage", "/?, --help, -h",
                       "--sans-archives", "IMAGE[:N]", "--version", "LISEZMOI.TXT",
                       "\n  0  ", "\n  1  ", "\n  2  ", "répertoire"):
            self.assertIn(needed, text)
        # The option's own lines are the Linux program's.
        linux = subprocess.run([BINARY, "--help"], capture_output=True).stdout.decode()
        for word in ("  --sans-archives", "  --limite-decompression"):
            option = linux[linux.index(word):]
            option = option[:option.index("\n  --", 1) + 1]
            self.assertIn(option.replace("\n", "\r\n"), text)
        self.assertNotIn("BRASQUEL  V", text)  # no scan, no banner
        self.assertNotIn("/home", text)
        for words in (["--help"], ["-h"], ["/?", "/DEL"], ["-h", "x", "y"]):
            with self.subTest(words=words):
                self.assertEqual(self.run_scanner(*words), (help_text, 0, b""))

        version = re.search(rb"BRASQUEL  V ([0-9.]+)", BANNER).group(1)
        self.assertEqual(self.run_scanner("--version"),
                         (b"brasquel " + version + b"\r\n", 0, b""))

    def other_word_cases(self):
        return [
            (["./--help"], OPTION_ABSENT, "./--help", 0),
            ([".\\-h", "/DEL"], OPTION_ON, ".\\-h", 0),
            (["--HELP"], OPTION_ABSENT, "--HELP", 0),  # Windows' names ignore case
            (["-H"], OPTION_ABSENT, "-H", 0),
            (["--"], OPTION_ABSENT, "--", 2),
            (["/h"], OPTION_ABSENT, "/h", 2),       # h at the root of the drive
            (["-?"], OPTION_ABSENT, "-?", 2),       # no name of Windows holds "?"
            (["/?x"], OPTION_ABSENT, "/?x", 2),
            (["-h\\", "/?"], option_unknown("/?"), "-h\\", 0),
            ([".\\--version", "--help"], option_unknown("--help"), ".\\--version", 0),
        ]


class ErrorStream(WineScannerTest):
    def test_messages_name_the_path_as_typed_in_french(self):
        """As on Linux: the reason in French, the path as typed, without the
        separator the walk adds."""
        write(self.path("fichier"), clean())
        os.makedirs(self.path("d"))
        cases = [
            ("absent", "n'existe pas"),
            ("absent\\", "n'existe pas"),
            ("d\\absent", "n'existe pas"),
            ("z:absent", "n'existe pas"),
            ("fichier\\", "n'est pas un répertoire"),
            ("a<b", "nom incorrect"),
            ("d\\x|y", "nom incorrect"),
        ]
        for top, reason in cases:
            with self.subTest(top=top):
                out, status, errors = self.run_scanner(top)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(top) + summary(0, 0))
                self.assertEqual(errors.decode("cp437"),
                                 "brasquel: impossible d'explorer %s : %s\n" % (top, reason))
                self.assertEqual(status, 2)


class OneFile(WineScannerTest):
    """A file as the first word: its directory's header, its line alone."""

    def test_the_report_of_one_file_and_its_removal(self):
        write(self.path("jeux", "PROG.COM"), module())
        write(self.path("jeux", "AUTRE.COM"), module())  # never listed, never touched
        write(self.path("jeux", "sous", "CACHE.COM"), module())
        jeux = self.path("jeux")
        for words, cwd, top, name in ((["jeux\\PROG.COM"], None, "jeux", "PROG.COM"),
                                      (["jeux/PROG.COM"], None, "jeux", "PROG.COM"),
                                      (["PROG.COM"], jeux, ".", "PROG.COM"),
                                      ([".\\PROG.COM"], jeux, ".", "PROG.COM"),
                                      (["z:PROG.COM"], jeux, "z:.", "PROG.COM"),
                                      (["jeux\\sous\\CACHE.COM"], None, "jeux\\sous",
                                       "CACHE.COM")):
            with self.subTest(words=words):
                out, status, errors = self.run_scanner(*words, cwd=cwd)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(top)
                                  + line_detected(name) + summary(1, 1))
                self.assertEqual((status, errors), (1, b""))
        out, status, _ = self.run_scanner("jeux\\PROG.COM", "/DEL", stdin=b"o")
        self.assertReport(out, BANNER + OPTION_ON + header("jeux") + line_detected("PROG.COM")
                          + PROMPT + DESTROYED + summary(1, 1))
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(self.path("jeux", "PROG.COM")))
        self.assertTrue(os.path.exists(self.path("jeux", "AUTRE.COM")))
        self.assertTrue(os.path.exists(self.path("jeux", "sous", "CACHE.COM")))


class Probe(WineScannerTest, report_test.Probe):
    # Names that are not UTF-8 cannot exist on Windows, and a redirected
    # report shows wide letters as "?": the Windows widths are checked by
    # Walk.test_names_in_the_code_page_aligned_by_columns.
    test_verdict_column_counts_characters_not_bytes = None


class Walk(WineScannerTest):
    test_missing_top_path_gives_its_header_alone = \
        report_test.Walk.test_missing_top_path_gives_its_header_alone

    def test_paths_as_typed(self):
        """A trailing separator doubled, a drive's current directory
        ("z:chemin"), an absolute path with its drive: never normalised."""
        write(self.path("s", "sous", "f"), clean())
        write(self.path("s", "g"), module())
        write(self.path("s", ".cache", "m"), module())  # never walked
        absolute = "Z:" + self.path("s").replace("/", "\\")
        for top in ("s\\", "z:s", absolute):
            with self.subTest(top=top):
                out, status, _ = self.run_scanner(top)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(top)
                                  + line_detected("g") + header(top + "\\sous")
                                  + line_ok("f") + summary(2, 1))
                self.assertEqual(status, 1)

    def test_deep_tree_beyond_max_path(self):
        parts = ["niveau-%02d-" % i + "x" * 30 for i in range(12)]  # 492 characters
        deep = os.path.join(self.tmp, "p", *parts)
        write(os.path.join(deep, "PROG.COM"), module())
        write(os.path.join(deep, "propre"), clean())
        walk, count = self.expected_walk("p", lambda _, name: (
            line_detected(name) + PROMPT + DESTROYED if name == "PROG.COM" else line_ok(name)))
        out, status, _ = self.run_scanner("p", "/DEL", stdin=b"o")
        self.assertReport(out, BANNER + OPTION_ON + walk + summary(2, 1))
        self.assertGreater(len(walk), 500)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(os.path.join(deep, "PROG.COM")))
        self.assertTrue(os.path.exists(os.path.join(deep, "propre")))

    def test_names_in_the_code_page_aligned_by_columns(self):
        # é is in code page 437, ā is not; 日本 takes four columns.
        names = {"é-mod": module(), "ā": clean(), "日本": module()}
        for name, data in names.items():
            write(self.path("n", name), data)
        out, status, _ = self.run_scanner("n")
        columns = {"é-mod": 5, "ā": 1, "日本": 4}
        expected = "\n\nRépertoire : n"
        for name, _ in windows_order(self.path("n")):
            verdict = "ok" if name == "ā" else "FICHIER CONTAMINE !"
            expected += "\n" + name + " " * (15 - columns[name]) + verdict
        self.assertEqual(out, windows_bytes(BANNER + OPTION_ABSENT + expected.encode()
                                            + summary(3, 2)))
        self.assertIn(b"\r\n\x82-mod          FICHIER", out)
        self.assertIn(b"\r\n?              ok", out)
        self.assertEqual(status, 1)


class ReadErrors(WineScannerTest):
    test_failed_reads_are_verdicts_of_their_own = \
        report_test.ReadErrors.test_failed_reads_are_verdicts_of_their_own

    @unittest.skipUnless(report_test.proc_mem_fails(), "no /proc/PID/mem that fails here")
    def test_a_failed_read_file_is_told(self):
        # Wine reads through the link: the process's own memory, at address 0.
        write(self.path("t", "propre"), clean())
        os.symlink("/proc/self/mem", self.path("t", "memoire"))
        out, status, err = self.run_scanner("t")
        walk, count = self.expected_walk("t", lambda _, name: (
            line_read_error(name) if name == "memoire" else line_ok(name)))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(count, 0))
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(b"brasquel: impossible de lire t\\memoire"), err)
        self.assertEqual(err.count(b"\n"), 1, err)


class AnswersOnAPipe(WineScannerTest):
    test_only_o_and_O_destroy = removal_test.AnswersOnAPipe.test_only_o_and_O_destroy
    test_end_of_input_answers_no_at_once = \
        removal_test.AnswersOnAPipe.test_end_of_input_answers_no_at_once


class Attributes(WineScannerTest):
    def test_hidden_and_system_bits_kept_when_read_only_goes(self):
        """The deletion is refused, so the file shows what the attribute step
        left: Wine keeps a file's DOS attributes in user.DOSATTRIB."""
        path = self.path("a", "m")
        write(path, module())
        try:
            os.setxattr(path, "user.DOSATTRIB", b"0x6")  # hidden, system
        except OSError:
            self.skipTest("no user extended attributes on this file system")
        os.chmod(path, 0o444)
        env = dict(os.environ, BRASQUEL_FAULTS="delete:m")
        out, status, _ = self.run_scanner("a", "/DEL", stdin=b"o", binary=FAULTS_BINARY,
                                          env=env)
        self.assertReport(out, BANNER + OPTION_ON + header("a") + line_detected("m") + PROMPT
                          + failure_warning("m") + summary(1, 1))
        self.assertEqual(status, 1)
        self.assertTrue(os.stat(path).st_mode & stat.S_IWUSR)  # read-only cleared
        self.assertEqual(int(os.getxattr(path, "user.DOSATTRIB"), 16) & 0x07, 0x06)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(2048))


class FailedSteps(WineScannerTest, removal_test.FailedSteps):
    pass


class SwapAtThePrompt(WineScannerTest, hostile_test.SwapAtThePrompt):
    pass


class NothingLost(WineScannerTest, hostile_test.NothingLost):
    pass


class Faults(WineScannerTest):
    def test_standard_output_that_fails(self):
        for i in range(60):
            write(self.path("g", "fichier-%03d" % i), clean(10))
        write(self.path("g", "m.com"), module())
        with open("/dev/full", "wb") as full:
            result = subprocess.run([*self.runner, EXE, "g", "/DEL"], input=b"o", stdout=full,
                                    stderr=subprocess.PIPE, cwd=self.tmp, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"sortie standard : \x82criture impossible\r\n", result.stderr)
        self.assertTrue(os.path.exists(self.path("g", "m.com")))  # no prompt seen, no removal


class Package(unittest.TestCase):
    def test_zip_holds_the_program_and_its_notice(self):
        build = os.path.dirname(EXE)
        with zipfile.ZipFile(os.path.join(build, "brasquel-1.0-windows-x86_64.zip")) as z:
            self.assertEqual(sorted(z.namelist()), ["LISEZMOI.TXT", "brasquel.exe"])
            notice = z.read("LISEZMOI.TXT")
            program = z.read("brasquel.exe")
        with open(EXE, "rb") as f:
            self.assertEqual(program, f.read())
        with open(os.path.join(SOURCE, "doc", "LISEZMOI-windows.txt"), encoding="utf-8") as f:
            source = f.read()
        self.assertEqual(notice.count(b"\n"), notice.count(b"\r\n"))  # CR LF throughout
        self.assertEqual(notice.decode("utf-8").replace("\r\n", "\n"), source)
        self.assertIn("répertoire".encode(), notice)

    def test_only_windows_own_libraries_are_imported(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump") or "objdump"
        headers = subprocess.run([objdump, "-p", EXE], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("file format pei-x86-64", headers)
        self.assertIn("(Windows CUI)", headers)
        libraries = sorted(line.split(":", 1)[1].strip().lower()
                           for line in headers.splitlines() if "DLL Name:" in line)
        # libarchive asks ADVAPI32 for random bytes and a file's security.
        system = ["kernel32.dll", "msvcrt.dll"]
        if built_with_containers():
            system = ["advapi32.dll"] + system
        self.assertEqual(libraries, system)


if __name__ == "__main__":
    unittest.main()
