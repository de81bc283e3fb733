"""windows_test.py: brasquel.exe under Wine: the report, removal and race tables of
the POSIX tests where they hold on Windows, and what is Windows' own."""
import io
import json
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
                     line_open_error, line_read_error, module, option_unknown, summary, write)
from wine import (EXE, FAULTS_EXE, HELPER_EXE, WINE, WineScannerTest, built_with_containers,
                  windows_bytes, windows_order)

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
            (["-H"], OPTION_ABSENT, "-H", 0),       # Windows' names ignore case
            (["/h"], OPTION_ABSENT, "/h", 2),       # h at the root of the drive
            # An option word not recognised: the walk, but never status 0.
            (["-h\\", "/?"], option_unknown("/?"), "-h\\", 2, True),
            ([".\\--version", "--aide"], option_unknown("--aide"), ".\\--version", 2, True),
        ]

    def second_path_case(self):
        return [".\\-h", "--help"]

    def test_options_as_on_linux(self):
        # Any other word that begins with "--" is refused, as on Linux,
        # whatever a directory's name in another case; "--" alone is no path.
        for words in (["--HELP"], ["--xyz", "d"], ["--json", "--sans"]):
            with self.subTest(words=words):
                refused = [w for w in words if w.startswith("--")][-1]
                self.assertEqual(self.run_scanner(*words, stdin=b"n"), (
                    b"", 2, b"brasquel: " + refused.encode() + b" : option inconnue\n"
                    + HELP_POINTER))
        self.assertEqual(self.run_scanner("--"),
                         (windows_bytes(BANNER + USAGE), 2, HELP_POINTER))


class JsonAndOptions(WineScannerTest):
    """--json and the options of the Linux program, from the same table: JSON
    in UTF-8, exact for names outside the console's code page."""
    NAMES = ["été.com", "日本語.txt", "smile😀.txt", "Ωmega€.txt", "plain.txt"]

    def build(self):
        for name in self.NAMES:
            write(self.path("t", name), module() if name.endswith(".com") else clean())
        write(self.path("t", "sous", "x.com"), module(0x0180))
        write(self.path("--json", "f"), clean())

    def test_json_lines_exact_for_every_name(self):
        self.build()
        records = []

        def verdict(path, name):
            records.append({"path": path.replace("/", "\\"),
                            "verdict": "detected" if name.endswith(".com") else "ok"})
            return b""

        _, checked = self.expected_walk("t", verdict)
        out, status, errors = self.run_scanner("--json", "t")
        lines = out.decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")  # every line ended by a line feed, no CR
        self.assertEqual([json.loads(line) for line in lines[:-1]], [
            {"schema": 2, "program": "brasquel 1.0"}] + records + [
            {"summary": {"files_checked": checked, "files_contaminated": 2, "complete": True}}])
        self.assertEqual((status, errors), (1, b""))
        # "--json" is an option, not a folder's name: one typed after "--" is.
        out, status, _ = self.run_scanner("--json", "--", "--json")
        self.assertEqual(json.loads(out.split(b"\n")[1]), {"path": "--json\\f", "verdict": "ok"})

    def test_several_paths_and_the_detections_alone(self):
        self.build()
        out, status, errors = self.run_scanner("--detections-seules", "t\\sous", "t\\été.com",
                                               "t\\plain.txt")
        self.assertReport(out, BANNER + OPTION_ABSENT + line_detected("t\\sous\\x.com")
                          + line_detected("t\\été.com") + summary(3, 2))
        self.assertEqual((status, errors), (1, b""))
        out, status, _ = self.run_scanner("t\\sous", "t\\plain.txt", "/DEL", stdin=b"n")
        self.assertReport(out, BANNER + OPTION_ON + header("t\\sous") + line_detected("x.com")
                          + PROMPT + header("t") + line_ok("plain.txt") + summary(2, 1))
        self.assertEqual(status, 1)


class MemberTyped(WineScannerTest):
    def test_a_member_typed_is_that_file_alone(self):
        members = io.BytesIO()
        with zipfile.ZipFile(members, "w") as archive:
            archive.writestr("SOUS/M.COM", module())
            archive.writestr("N.TXT", clean())
        write(self.path("j", "a.zip"), members.getvalue())
        for word, directory, line in (("j\\a.zip\\SOUS\\M.COM", "j\\a.zip\\SOUS",
                                       line_detected("M.COM")),
                                      ("j\\a.zip/N.TXT", "j\\a.zip", line_ok("N.TXT"))):
            with self.subTest(word=word):
                out, status, errors = self.run_scanner(word)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(directory) + line
                                  + summary(1, int(line.endswith(b"!"))))
                self.assertEqual((status, errors), (int(line.endswith(b"!")), b""))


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


class Leftovers(WineScannerTest, removal_test.Leftovers):
    separator = "\\"

    def told(self, text):
        return text.encode("cp437")


class WindowsOwn(WineScannerTest):
    """What the Linux program has no counterpart of: the roots of drives,
    wildcards, files locked by another program, Win32's removal steps."""

    def drive(self, letter="q"):
        """A drive letter of Wine's prefix for the test's directory."""
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", letter + ":")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.tmp, link)
        self.addCleanup(os.remove, link)
        return letter + ":"

    def test_a_root_is_shown_with_one_separator_and_its_files_one_by_one(self):
        drive = self.drive()
        write(self.path("ROOT.COM"), module())
        write(self.path("JEUX", "PROG.COM"), module(0x0200))
        root = drive + "\\"
        out, status, errors = self.run_scanner(root)
        self.assertReport(out, BANNER + OPTION_ABSENT + header(root) + line_detected("ROOT.COM")
                          + header(root + "JEUX") + line_detected("PROG.COM") + summary(2, 2))
        self.assertEqual((status, errors), (1, b""))
        # A file at the root is one file, as one in a directory is.
        for word, top in ((root + "ROOT.COM", root), (root + "JEUX\\PROG.COM", root + "JEUX")):
            with self.subTest(word=word):
                out, status, errors = self.run_scanner(word)
                name = word.rsplit("\\", 1)[1]
                self.assertReport(out, BANNER + OPTION_ABSENT + header(top)
                                  + line_detected(name) + summary(1, 1))
                self.assertEqual((status, errors), (1, b""))
        # The current drive's root, "\\", and a file there.
        for word, lines in (("\\", line_detected("ROOT.COM") + header("\\JEUX")
                             + line_detected("PROG.COM") + summary(2, 2)),
                            ("\\ROOT.COM", line_detected("ROOT.COM") + summary(1, 1))):
            with self.subTest(word=word):
                result = subprocess.run([WINE, "cmd", "/c", "cd", "/d", root, "&&", EXE, word],
                                        capture_output=True, cwd=self.tmp, timeout=120,
                                        start_new_session=True)
                self.assertReport(result.stdout, BANNER + OPTION_ABSENT + header("\\") + lines)
                self.assertEqual(result.returncode, 1)

    def test_wildcards_are_refused_without_a_walk(self):
        write(self.path("JEUX", "PROG.COM"), module())
        for word in ("JEUX\\*.COM", "*", "JE?X", "JEUX\\P*\\", "\\\\?\\" + "*"):
            with self.subTest(word=word):
                out, status, errors = self.run_scanner(word, "/DEL", stdin=b"o")
                self.assertEqual((out, status), (b"", 2))
                self.assertEqual(errors.decode("cp437"), (
                    "brasquel: %s : les caractères génériques (* ?) ne sont pas pris en charge : "
                    "tapez un répertoire, ou un seul fichier\n" % word) + HELP_POINTER.decode())
        self.assertTrue(os.path.exists(self.path("JEUX", "PROG.COM")))

    def test_a_file_locked_by_another_program_is_told_with_its_reason(self):
        write(self.path("t", "verrou.com"), module())
        result = subprocess.run([WINE, HELPER_EXE, "hold", "t\\verrou.com", EXE, "t"],
                                capture_output=True, cwd=self.tmp, timeout=120,
                                start_new_session=True)
        self.assertReport(result.stdout, BANNER + OPTION_ABSENT + header("t")
                          + line_open_error("verrou.com") + summary(1, 0))
        self.assertEqual(result.stderr.decode("cp437").replace("\r\n", "\n"),
                         "brasquel: impossible d'ouvrir t\\verrou.com : "
                         "utilisé par un autre programme\n")
        self.assertEqual(result.returncode, 2)

    def test_every_step_of_a_removal_checks_its_result(self):
        """The steps Wine cannot be made to refuse, refused by the test
        build: each gives the destruction warning, and what the zeros did is
        told after it with the reason, as on Linux."""
        zeroed = "ses 2 048 premiers octets ont été remplacés par des zéros, mais "
        part = "une partie de ses 2 048 premiers octets a été remplacée par des zéros, mais "
        cases = [  # faults, the zeros' part told, the reason, the file afterwards
            ("dispose:m", zeroed, "permission refusée", bytes(2048)),
            ("linger:m", zeroed, "le fichier est toujours là après sa suppression", bytes(2048)),
            ("flush:m,dispose:m", part, "permission refusée", bytes(2048)),
            ("write:m,dispose:m", "", "permission refusée", module()),
        ]
        for faults, how, reason, data in cases:
            with self.subTest(faults=faults):
                write(self.path("d", "m"), module())
                env = dict(os.environ, BRASQUEL_FAULTS=faults)
                out, status, errors = self.run_scanner("d", "/DEL", stdin=b"o",
                                                       binary=FAULTS_BINARY, env=env)
                self.assertReport(out, BANNER + OPTION_ON + header("d") + line_detected("m")
                                  + PROMPT + failure_warning("m") + summary(1, 1))
                self.assertEqual(status, 1)
                self.assertEqual(errors.decode("cp437"), (
                    "[tone 1000 200]\nbrasquel: destruction inachevée de d\\m : "
                    "%sil n'a pas pu être supprimé : %s\n[tone 1500 600]\n" % (how, reason)))
                with open(self.path("d", "m"), "rb") as f:
                    self.assertEqual(f.read(), data)
                shutil.rmtree(self.path("d"))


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
