"""command_line_test.py: the host program's own words: options before the path, the
empty path, one file as the path, JSON Lines, and the kernel's file systems left out."""
import json
import os
import re
import select
import shutil
import subprocess
import termios
import time
import unittest

from harness import (BANNER, BINARY, DESTROYED, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON,
                     PROMPT, USAGE, ScannerTest, b, clean, controlling_terminal, expected_walk,
                     failure_warning, header, line_detected, line_ok, line_open_error, module,
                     nested_directories, option_unknown, readdir_order, summary, write)
from images import Disk

IS_ROOT = os.geteuid() == 0
HELP_POINTER = b"Aide : brasquel --help\n"
EMPTY_REFUSED = "brasquel: chemin vide : rien à explorer (tapez / pour la racine)\n".encode() \
    + HELP_POINTER


def refused_option(word):
    return b"brasquel: " + b(word) + b" : option inconnue\n" + HELP_POINTER


def kernel_left_out(path, kind):
    return ("brasquel: %s : système de fichiers du noyau (%s), non exploré\n"
            % (path, kind)).encode()


# The first object of every JSON Lines output: the schema's version.
SCHEMA = {"schema": 2, "program": "brasquel 1.0"}


def json_lines(out):
    """The objects of a JSON Lines output after the schema's, each line
    checked to be plain UTF-8 text without a control character."""
    if not out.endswith(b"\n"):
        raise AssertionError("the last line is not ended: %r" % out)
    objects = []
    for line in out.split(b"\n")[:-1]:
        text = line.decode("utf-8")
        controls = [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F]
        if controls:
            raise AssertionError("raw control characters %r in %r" % (controls, line))
        objects.append(json.loads(text))
    if not objects or objects[0] != SCHEMA:
        raise AssertionError("the first object is not the schema's: %r" % objects[:1])
    return objects[1:]


def without_tones(errors):
    """The error stream of the faults build, without its log of the tones."""
    return re.sub(rb"\[tone \d+ \d+\]\n", b"", errors)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def typed(path):
    """A JSON path back to the bytes the operator types."""
    return path.encode("utf-8", "surrogateescape")


class TerminalRun(ScannerTest):
    def on_terminal(self, *words, keys=b"", after=b"O/N ", stdout=None, binary=None,
                    env=None):
        """Runs with a pseudo-terminal as controlling terminal, standard input
        and error stream (and standard output unless `stdout` is given); types
        `keys` once `after` has shown and the terminal is raw for the answer
        (a key typed before that is type-ahead, dropped). The screen and the
        status."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        process = subprocess.Popen([binary or BINARY, *words], stdin=slave,
                                   stdout=slave if stdout is None else stdout, stderr=slave,
                                   cwd=self.tmp, preexec_fn=controlling_terminal, env=env)
        os.close(slave)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        screen, deadline = b"", time.monotonic() + 60
        while True:
            # The master reports the pseudo-terminal's own settings.
            if keys and after in screen and not termios.tcgetattr(master)[3] & termios.ICANON:
                os.write(master, keys)
                keys = b""
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "still running; screen: %r" % screen)
            ready, _, _ = select.select([master], [], [], min(left, 0.01 if keys else 0.2))
            if not ready:
                if process.poll() is None:
                    continue
                # Gone: what it wrote after the last look is still to be read.
                ready, _, _ = select.select([master], [], [], 0)
                if not ready:
                    break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # every writer has gone
                break
            if not chunk:
                break
            screen += chunk
        return screen, process.wait(timeout=60)


def screen_of(text):
    return text.replace(b"\n", b"\r\n")


def without_bells(screen):
    return screen.replace(b"\a", b"")


class EmptyPath(TerminalRun):
    """An empty first word is refused before anything is read: no walk (of
    "/", as it once was), no question, nothing on standard output."""
    CASES = [[""], ["", "/DEL"], ["", "/DEL", "x"], ["--json", ""], ["--json", "", "/DEL"],
             ["--", ""], ["--", "", "/DEL"]]

    def test_refused_through_a_pipe(self):
        for words in self.CASES:
            with self.subTest(words=words):
                # n to anything asked: a regression could only read, never destroy.
                result = subprocess.run([BINARY, *words], input=b"n" * 64, capture_output=True,
                                        cwd=self.tmp, start_new_session=True, timeout=60)
                self.assertEqual((result.stdout, result.returncode, result.stderr),
                                 (b"", 2, EMPTY_REFUSED))

    def test_refused_on_a_terminal(self):
        for words in self.CASES:
            with self.subTest(words=words):
                screen, status = self.on_terminal(*words, keys=b"n", after=b"O/N")
                self.assertEqual((screen, status), (screen_of(EMPTY_REFUSED), 2))

    def test_the_root_is_typed_as_a_slash(self):
        # "/" keeps its meaning: the walk starts there (seen by its header only;
        # the run is ended at once, before it could ask anything).
        process = subprocess.Popen([BINARY, "/"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   cwd=self.tmp, start_new_session=True)
        seen = b""
        while header("/") not in seen:
            ready, _, _ = select.select([process.stdout], [], [], 60)
            self.assertTrue(ready, seen)
            chunk = os.read(process.stdout.fileno(), 4096)
            self.assertTrue(chunk, seen)
            seen += chunk
        process.kill()
        process.wait()
        process.stdout.close()
        self.assertTrue(seen.startswith(BANNER + OPTION_ABSENT + header("/")), seen)


class Options(TerminalRun):
    def test_unknown_options_are_refused(self):
        os.mkdir(self.path("d"))
        for words, refused in ((["--xyz"], "--xyz"), (["--HELP"], "--HELP"),
                               (["--help="], "--help="), (["--json=1"], "--json=1"),
                               (["--xyz", "d"], "--xyz"), (["--json", "--sans"], "--sans"),
                               (["--json", "--xyz", "d", "/DEL"], "--xyz")):
            with self.subTest(words=words):
                self.assertEqual(self.run_scanner(*words, stdin=b"n"),
                                 (b"", 2, refused_option(refused)))

    def test_unknown_option_shown_escaped_on_a_terminal(self):
        screen, status = self.on_terminal("--x\x1b[2Jy")
        self.assertEqual((screen, status), (screen_of(refused_option(b"--x\\x1b[2Jy")), 2))

    def test_double_dash_ends_the_options(self):
        for name in ("--json", "--", "-h", "--xyz"):
            write(self.path(name, "f"), clean())
        walk_of = {name: header(name) + line_ok("f") + summary(1, 0)
                   for name in ("--json", "--", "-h", "--xyz")}
        for words, expected in (
                (["--", "--json"], BANNER + OPTION_ABSENT + walk_of["--json"]),
                (["--", "--"], BANNER + OPTION_ABSENT + walk_of["--"]),
                (["--", "-h", "/DEL"], BANNER + OPTION_ON + walk_of["-h"]),
                (["--", "--xyz"], BANNER + OPTION_ABSENT + walk_of["--xyz"]),
                # After the path, the words are the scanner's: an option word.
                (["--json", "--", "--json"], None),
                # A second word that names a directory is a second path.
                (["./--json", "--json"], BANNER + OPTION_ABSENT + header("./--json")
                 + line_ok("f") + header("--json") + line_ok("f") + summary(2, 0))):
            with self.subTest(words=words):
                out, status, errors = self.run_scanner(*words)
                if expected is None:
                    self.assertEqual(json_lines(out), [
                        {"path": "--json/f", "verdict": "ok"},
                        {"summary": {"files_checked": 1, "files_contaminated": 0,
                                     "complete": True}}])
                else:
                    self.assertReport(out, expected)
                self.assertEqual((status, errors), (0, b""))

    def test_no_word_and_no_path(self):
        # No word at all: the usage text as BRASQUEL.COM gives it, and the
        # pointer to the help on the error stream; "--" alone is no word.
        for words in ([], ["--"]):
            with self.subTest(words=words):
                self.assertEqual(self.run_scanner(*words), (BANNER + USAGE, 2, HELP_POINTER))
        screen, status = self.on_terminal()
        self.assertEqual((screen, status), (screen_of(BANNER + USAGE + HELP_POINTER), 2))
        # --json with no path has no report to give.
        self.assertEqual(self.run_scanner("--json"), (
            b"", 2, "brasquel: chemin absent : rien à explorer\n".encode() + HELP_POINTER))

    def test_every_option_in_the_help_the_manual_and_the_readme(self):
        help_text = self.run_scanner("--help")[0].decode()
        options = set(re.findall(r"^  (--[a-z-]*|-h)[ ,]", help_text, re.M))
        options |= set(re.findall(r"^  --[a-z-]+, (-h) ", help_text, re.M))
        self.assertTrue({"--json", "--sans-archives", "--detections-seules",
                         "--sans-progression", "--son", "--sans-son", "--help", "-h",
                         "--version", "--"} <= options, options)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "doc", "brasquel.1"),
                  encoding="utf-8") as f:
            manual = f.read().replace("\\-", "-")
        synopsis = manual[manual.index(".SH SYNOPSIS"):manual.index(".SH DESCRIPTION")]
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"),
                  encoding="utf-8") as f:
            readme = f.read()
        for option in options:
            with self.subTest(option=option):
                self.assertRegex(synopsis, r"(^|[\s\[|])%s($|[\s\]|])" % re.escape(option))
                self.assertIn("`%s`" % option, readme[readme.index("| option |"):])

    def test_help_and_version_among_the_options(self):
        help_text, status, errors = self.run_scanner("--help")
        self.assertEqual((status, errors), (0, b""))
        for needed in ("--json", "brasquel -- --json", "jeux/PROG.COM", "« . »", "/proc"):
            self.assertIn(needed.encode(), help_text)
        self.assertEqual(self.run_scanner("--json", "--help"), (help_text, 0, b""))
        self.assertEqual(self.run_scanner("--json", "-h", "x"), (help_text, 0, b""))
        self.assertEqual(self.run_scanner("--json", "--version"), (b"brasquel 1.0\n", 0, b""))


class OneFile(TerminalRun):
    """A regular file as the path: its directory's header, its line alone
    (no other file of the directory, no subdirectory), the summary of one."""

    def setUp(self):
        super().setUp()
        write(self.path("jeux", "PROG.COM"), module())
        write(self.path("jeux", "AUTRE.COM"), module())  # never listed, never touched
        write(self.path("jeux", "LISEZ.TXT"), clean())
        write(self.path("jeux", "sous", "CACHE.COM"), module())
        write(self.path("jeux", "vide"), b"")
        os.symlink("PROG.COM", self.path("jeux", "lien"))
        os.mkfifo(self.path("jeux", "tube"))

    def test_the_report_of_one_file(self):
        jeux = self.path("jeux")
        for words, cwd, expected, status in (
                (["jeux/PROG.COM"], None, header("jeux") + line_detected("PROG.COM"), 1),
                (["PROG.COM"], jeux, header(".") + line_detected("PROG.COM"), 1),
                (["./PROG.COM"], jeux, header(".") + line_detected("PROG.COM"), 1),
                (["jeux//LISEZ.TXT"], None, header("jeux/") + line_ok("LISEZ.TXT"), 0),
                ([jeux + "/LISEZ.TXT"], None, header(jeux) + line_ok("LISEZ.TXT"), 0),
                (["jeux/vide"], None, header("jeux") + line_ok("vide"), 0),
                (["jeux/lien"], None, header("jeux") + line_detected("lien"), 1),
                (["jeux/sous/CACHE.COM"], None, header("jeux/sous") + line_detected("CACHE.COM"),
                 1)):
            with self.subTest(words=words):
                out, got_status, errors = self.run_scanner(*words, cwd=cwd)
                detected = status
                self.assertReport(out, BANNER + OPTION_ABSENT + expected
                                  + summary(1, detected))
                self.assertEqual((got_status, errors), (status, b""))

    def test_what_is_not_a_regular_file_is_walked_as_before(self):
        for word, reason in (("jeux/tube", "n'est pas un répertoire"),
                             ("jeux/PROG.COM/", "n'est pas un répertoire"),
                             ("jeux/absent", "n'existe pas")):
            with self.subTest(word=word):
                out, status, errors = self.run_scanner(word)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(word) + summary(0, 0))
                self.assertEqual((status, errors), (2, (
                    "brasquel: impossible d'explorer %s : %s\n" % (word, reason)).encode()))

    def test_an_unreadable_file(self):
        env = dict(os.environ, BRASQUEL_FAULTS="openread:LISEZ.TXT")
        out, status, _ = self.run_scanner("jeux/LISEZ.TXT", binary=FAULTS_BINARY, env=env)
        self.assertReport(out, BANNER + OPTION_ABSENT + header("jeux")
                          + line_open_error("LISEZ.TXT") + summary(1, 0))
        self.assertEqual(status, 2)

    def test_removal_of_one_file(self):
        before = {name: contents(self.path("jeux", name))
                  for name in ("AUTRE.COM", "LISEZ.TXT")}
        # Answered n through a pipe: the file stays.
        out, status, _ = self.run_scanner("jeux/PROG.COM", "/DEL", stdin=b"n")
        self.assertReport(out, BANNER + OPTION_ON + header("jeux") + line_detected("PROG.COM")
                          + PROMPT + summary(1, 1))
        self.assertEqual(status, 1)
        self.assertEqual(contents(self.path("jeux", "PROG.COM")), module())
        # A link is never destroyed, nor written through.
        out, status, _ = self.run_scanner("jeux/lien", "/DEL", stdin=b"o")
        self.assertIn(line_detected("lien") + PROMPT + failure_warning("lien"), out)
        self.assertEqual(contents(self.path("jeux", "PROG.COM")), module())
        # Answered o on the terminal: that file alone goes.
        screen, status = self.on_terminal("jeux/PROG.COM", "/DEL", keys=b"o")
        self.assertEqual((without_bells(screen), status), (screen_of(
            BANNER + OPTION_ON + header("jeux") + line_detected("PROG.COM") + PROMPT + b"o"
            + DESTROYED + summary(1, 1)), 1))
        self.assertFalse(os.path.lexists(self.path("jeux", "PROG.COM")))
        for name, data in before.items():
            self.assertEqual(contents(self.path("jeux", name)), data)
        self.assertEqual(contents(self.path("jeux", "sous", "CACHE.COM")), module())


class KernelFileSystems(TerminalRun):
    """proc, sysfs and devtmpfs mounted inside the tree for the test: their
    headers alone, one message each, the status of the rest of the tree."""

    def mount(self, kind, *parts):
        target = self.path(*parts)
        os.makedirs(target, exist_ok=True)
        result = subprocess.run(["mount", "-t", kind, kind, target], capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount %s here (%s): %s" % (
                kind, "not root" if not IS_ROOT else "refused",
                result.stderr.decode(errors="replace").strip()))
        self.addCleanup(subprocess.run, ["umount", "-l", target], capture_output=True)

    def test_left_out_by_their_file_system(self):
        write(self.path("t", "PROG.COM"), module())
        write(self.path("t", "sub", "a.txt"), clean())
        self.mount("proc", "t", "noyau")
        self.mount("sysfs", "t", "sub", "systeme")
        self.mount("devtmpfs", "t", "appareils")
        self.mount("tmpfs", "t", "memoire")  # the operator's own files: walked
        write(self.path("t", "memoire", "m.com"), module())
        kernel = {"t/noyau": "proc", "t/sub/systeme": "sysfs", "t/appareils": "devtmpfs"}

        def order(directory):
            relative = os.path.relpath(directory, self.tmp)
            return [] if relative in kernel else readdir_order(directory)

        def verdict(path, name):
            return line_detected(name) if name in ("PROG.COM", "m.com") else line_ok(name)

        walk, checked = expected_walk(self.tmp, "t", verdict, order)
        out, status, errors = self.run_scanner("t")
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(checked, 2))
        self.assertEqual(status, 1)
        # One message for each, in the order of the walk.
        headers = re.findall("\n\nRépertoire : ([^\n]*)".encode(), walk)
        self.assertEqual(errors, b"".join(kernel_left_out(path.decode(), kernel[path.decode()])
                                          for path in headers if path.decode() in kernel))
        self.assertEqual(len(errors.splitlines()), 3)

        # On a shared terminal each message has a line of its own, under its header.
        screen, status = self.on_terminal("t")
        on_screen = walk
        for path, kind in kernel.items():
            on_screen = on_screen.replace(header(path), header(path) + b"\n"
                                          + kernel_left_out(path, kind)[:-1])
        self.assertEqual((without_bells(screen), status), (screen_of(
            BANNER + OPTION_ABSENT + on_screen + summary(checked, 2)), 1))

        # The top itself, and one file on such a file system.
        for word in ("t/noyau", "t/noyau/version"):
            with self.subTest(word=word):
                out, status, errors = self.run_scanner(word)
                self.assertReport(out, BANNER + OPTION_ABSENT + header("t/noyau")
                                  + summary(0, 0))
                self.assertEqual((status, errors), (0, kernel_left_out("t/noyau", "proc")))


class JsonLines(TerminalRun):
    NAMES = ["PROG.COM", "a\x1bb", b"inv\xffalide", "vide", 'q"\\', "l\nf", "été.txt",
             b"c\xc2\x85", "ferme", "lien"]
    DETECTED = {"PROG.COM", b"inv\xffalide", "l\nf", "lien", "deep.com"}

    def build(self):
        for name in self.NAMES:
            if name == "lien":
                os.symlink("PROG.COM", os.path.join(self.path("t"), name))
            else:
                data = module() if name in self.DETECTED else b"" if name == "vide" else clean()
                write(os.path.join(b(self.path("t")), b(name)), data)
        write(self.path("t", "sub", "deep.com"), module())
        write(self.path("t", ".cache", "x.com"), module())  # never walked
        self.env = dict(os.environ, BRASQUEL_FAULTS="openread:ferme")

    def expected(self):
        objects = []

        def verdict(path, name):
            word = os.fsencode(name)
            item = {"path": os.fsencode(path).decode("utf-8", "surrogateescape")}
            if word == b"ferme":
                item.update(verdict="open_error", message="erreur d'ouverture")
            else:
                item["verdict"] = "detected" if any(b(d) == word for d in self.DETECTED) \
                    else "ok"
            objects.append(item)
            return b""

        _, checked = expected_walk(self.tmp, "t", verdict)
        return objects, checked

    def test_every_file_as_an_object_and_typed_back(self):
        self.build()
        out, status, errors = self.run_scanner("--json", "t", binary=FAULTS_BINARY, env=self.env)
        objects, checked = self.expected()
        self.assertEqual(json_lines(out), objects + [{"summary": {
            "files_checked": checked, "files_contaminated": 5, "complete": False}}])
        self.assertEqual((status, without_tones(errors)), (1, b""))
        self.assertIn(b'"path": "t/a\\u001bb"', out)
        self.assertIn(b'"path": "t/inv\\udcffalide"', out)
        # The French report's status is the same.
        self.assertEqual(self.run_scanner("t", binary=FAULTS_BINARY, env=self.env)[1], 1)
        # Each path typed again names that file alone, with the same verdict,
        # in JSON and in the report.
        lines = {"ok": line_ok, "detected": line_detected, "open_error": line_open_error}
        for item in objects:
            with self.subTest(path=item["path"]):
                word = typed(item["path"])
                again, status, _ = self.run_scanner("--json", word, binary=FAULTS_BINARY,
                                                    env=self.env)
                self.assertEqual(json_lines(again)[0], item)
                self.assertEqual(status, {"ok": 0, "detected": 1}.get(item["verdict"], 2))
                report, _, _ = self.run_scanner(word, binary=FAULTS_BINARY, env=self.env)
                directory, name = os.path.split(word)
                self.assertReport(report, BANNER + OPTION_ABSENT + header(directory)
                                  + lines[item["verdict"]](name)
                                  + summary(1, int(item["verdict"] == "detected")))

    def test_on_a_terminal_the_same_lines(self):
        self.build()
        screen, status = self.on_terminal("--json", "t")
        pipe, _, _ = self.run_scanner("--json", "t")
        self.assertEqual((without_bells(screen), status), (screen_of(pipe), 1))

    def test_removal_outcomes_and_the_dialogue_off_the_json(self):
        for name in ("detruit", "garde", "rate"):
            write(self.path("t", name), module())
        write(self.path("t", "propre"), clean())
        order = [n for n, _ in readdir_order(self.path("t"))]
        keys = b"".join(b"n" if n == "garde" else b"o" for n in order if n != "propre")
        env = dict(os.environ, BRASQUEL_FAULTS="delete:rate")
        out, status, errors = self.run_scanner("--json", "t", "/DEL", stdin=keys,
                                               binary=FAULTS_BINARY, env=env)
        removal = {"detruit": "destroyed", "garde": "kept", "rate": "failed"}
        self.assertEqual(json_lines(out), [
            {"path": "t/" + n, "verdict": "ok"} if n == "propre" else
            {"path": "t/" + n, "verdict": "detected", "removal": removal[n]} for n in order
        ] + [{"summary": {"files_checked": 4, "files_contaminated": 3, "complete": True}}])
        self.assertEqual(status, 1)
        question = "brasquel: t/%s : FICHIER CONTAMINE !   Voulez-vous l'effacer  O/N "
        told = {"detruit": question % "detruit" + "   Détruit !\n",
                "garde": question % "garde" + "\n",
                "rate": question % "rate" + "\nbrasquel: ATTENTION ! PROBLEME de DESTRUCTION"
                " du fichier : t/rate\n"}
        self.assertEqual(without_tones(errors),
                         "".join(told[n] for n in order if n in told).encode())
        self.assertFalse(os.path.exists(self.path("t", "detruit")))
        self.assertEqual(contents(self.path("t", "garde")), module())

    def test_removal_question_on_the_terminal(self):
        write(self.path("t", "PROG.COM"), module())
        with open(self.path("sortie.json"), "wb") as output:
            screen, status = self.on_terminal("--json", "t", "/DEL", keys=b"o", stdout=output)
        self.assertEqual(status, 1)
        self.assertEqual(without_bells(screen), "brasquel: t/PROG.COM : FICHIER CONTAMINE !   Voulez-vous "
                         "l'effacer  O/N o   Détruit !\r\n".encode())
        with open(self.path("sortie.json"), "rb") as f:
            self.assertEqual(json_lines(f.read()), [
                {"path": "t/PROG.COM", "verdict": "detected", "removal": "destroyed"},
                {"summary": {"files_checked": 1, "files_contaminated": 1, "complete": True}}])

    def test_the_manual_example_is_what_the_program_prints(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "doc", "brasquel.1"),
                  encoding="utf-8") as f:
            manual = f.read()
        section = manual[manual.index('.SH "SORTIE JSON"'):]
        example = section[section.index("$ brasquel \\-\\-json exemple\n"):]
        printed = example.split("\n")[1:5]
        write(self.path("exemple", "LISEZ.TXT"), clean())
        write(self.path("exemple", "JEUX", "PROG.COM"), module())
        out, status, _ = self.run_scanner("--json", "exemple")
        self.assertEqual((out.decode().splitlines(), status), (printed, 1))
        self.assertEqual(len(json_lines(out)), 3)
        if shutil.which("jq"):
            selected = subprocess.run(["jq", "-r", 'select(.verdict == "detected") | .path'],
                                      input=out, capture_output=True, check=True).stdout
            self.assertEqual(selected, b"exemple/JEUX/PROG.COM\n")

    def test_an_option_word_not_recognised_is_told_on_the_error_stream(self):
        write(self.path("t", "f"), clean())
        out, status, errors = self.run_scanner("--json", "t", "/FOO")
        # Not complete: the word may have been a path, never examined.
        self.assertEqual(json_lines(out), [{"path": "t/f", "verdict": "ok"}, {"summary": {
            "files_checked": 1, "files_contaminated": 0, "complete": False}}])
        self.assertEqual(status, 2)
        self.assertEqual(errors, "brasquel: option /FOO : non reconnue, suppression "
                         "désactivée\n".encode())

    def test_directories_not_explored_and_paths_too_long(self):
        # Sixteen nested 250-byte names make a 4015-byte path; PATH_MAX is 4096.
        long_name = "r" * 250
        fd = nested_directories(self.tmp, long_name, 16)
        os.close(os.open("f" * 90, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.mkdir(long_name, dir_fd=fd)
        os.close(fd)
        out, status, _ = self.run_scanner("--json", long_name)
        deepest = "/".join([long_name] * 16)
        self.assertEqual(json_lines(out), [
            {"path": deepest + "/" + "f" * 90, "verdict": "path_too_long",
             "message": "chemin trop long"},
            {"directory": deepest + "/" + long_name, "verdict": "not_walked",
             "reason": "chemin trop long"},
            {"summary": {"files_checked": 1, "files_contaminated": 0, "complete": False}}])
        self.assertEqual(status, 2)

    def test_a_disk_image_with_its_own_separator(self):
        disk = Disk.floppy(self.path("a.img"))
        disk.fill([("PROG.COM", module(), 0), "JEUX\\", ("JEUX\\CAFÉ.EXE", clean(), 0)],
                  self.path("scratch"))
        out, status, errors = self.run_scanner("--json", "a.img")
        self.assertEqual(json_lines(out), [
            {"path": "a.img\\PROG.COM", "verdict": "detected"},
            {"path": "a.img\\JEUX\\CAFÉ.EXE", "verdict": "ok"},
            {"container": "a.img", "format": "FAT", "verdict": "walked"},
            {"summary": {"files_checked": 2, "files_contaminated": 1, "complete": True}}])
        self.assertEqual((status, errors), (1, b""))


if __name__ == "__main__":
    unittest.main()
