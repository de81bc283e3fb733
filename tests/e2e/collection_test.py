"""collection_test.py: a whole collection from the command line: several paths in one
report, only the detections, the progress line, the tones, a record for every container
in JSON Lines, the root's one separator, and a collection scanned in parts then merged."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from command_line_test import SCHEMA, TerminalRun, json_lines, screen_of, without_bells
from harness import (BANNER, BINARY, DESTROYED, FAULTS_BINARY, IMPOSSIBLE, OPTION_ABSENT,
                     OPTION_ON, PROMPT, b, clean, columns, controlling_terminal, header,
                     line_detected, line_ok, line_open_error, module, readdir_order, summary,
                     write, zip_of)
from images import Disk

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MERGE = os.path.join(SOURCE, "tools", "merge-json.jq")
NOT_READ = "format non lu : fichier comprimé par CRUNCH (CP/M)"
# A CP/M crunched file: recognised, its format told as not read.
CRUNCHED = bytes([0x76, 0xFE]) + b"VIEUX.TXT\x00" + bytes([0x20, 0x20, 0x20, 0x00]) + b"\x01\x02" * 30


def body(report):
    """A report between its option line and its summary."""
    start = len(BANNER + OPTION_ABSENT)
    return report[start:report.index("\n\nNombre de fichiers contrôlés".encode())]


def counts(report):
    found = re.search(rb"contr\xc3\xb4l\xc3\xa9s : +(\d+) dont +(\d+)", report)
    return int(found.group(1)), int(found.group(2))


def the_status(reports):
    """One run's status over the paths whose own runs ended in `reports`."""
    return 1 if 1 in reports else 2 if 2 in reports else 0


class Collection(TerminalRun):
    """A small collection: archives, a disk image, plain files, a cut archive."""

    def setUp(self):
        super().setUp()
        self.propre = [("LISEZ.TXT", clean())]
        self.keen = [("INFKEEN.COM", module()), ("KEEN.EXE", clean(300)),
                     ("SOUS/CACHE.COM", module(0x0180))]
        write(self.path("JEUX", "PROPRE.ZIP"), zip_of(self.propre))
        write(self.path("JEUX", "KEEN.ZIP"), zip_of(self.keen))
        write(self.path("JEUX", "VIEUX.TZT"), CRUNCHED)
        write(self.path("UTIL", "INFECT.COM"), module())
        write(self.path("UTIL", "NOTE.TXT"), clean())
        disk = Disk.floppy(self.path("disque.img"))
        disk.fill([("PROG.COM", module(), 0), "JEUX\\", ("JEUX\\B.TXT", clean(), 0)],
                  self.path("scratch"))
        os.remove(self.path("scratch"))

    def alone(self, options, word):
        return self.run_scanner(*options, word, stdin=b"n" * 16)


class SeveralPaths(Collection):
    def test_every_path_walked_in_turn_with_one_summary(self):
        out, status, errors = self.run_scanner("JEUX/PROPRE.ZIP", "JEUX/KEEN.ZIP",
                                               "UTIL/INFECT.COM")
        self.assertReport(out, BANNER + OPTION_ABSENT
                          + header("JEUX") + line_ok("PROPRE.ZIP")
                          + header("JEUX/PROPRE.ZIP") + line_ok("LISEZ.TXT")
                          + header("JEUX") + line_ok("KEEN.ZIP")
                          + header("JEUX/KEEN.ZIP") + line_detected("INFKEEN.COM")
                          + line_ok("KEEN.EXE") + header("JEUX/KEEN.ZIP\\SOUS")
                          + line_detected("CACHE.COM")
                          + header("UTIL") + line_detected("INFECT.COM") + summary(7, 3))
        self.assertEqual((status, errors), (1, b""))
        out, status, _ = self.run_scanner("--json", "JEUX/PROPRE.ZIP", "JEUX/KEEN.ZIP",
                                          "UTIL/INFECT.COM")
        self.assertEqual(json_lines(out)[-1], {"summary": {
            "files_checked": 7, "files_contaminated": 3, "complete": True}})

    def test_each_path_as_it_would_be_alone(self):
        """Whatever the paths (a directory, a file, an image as a drive, a path
        into an archive or an image, one that is missing, a cut archive), the
        run of all of them is the runs of each one alone, in turn: nothing the
        walk of one leaves behind changes the next."""
        cases = [
            [[], ["JEUX", "disque.img", "UTIL/INFECT.COM"]],
            [[], ["disque.img\\JEUX", "JEUX/KEEN.ZIP\\SOUS", "absent", "UTIL"]],
            [[], ["JEUX/VIEUX.TZT", "disque.img:1", "JEUX/PROPRE.ZIP", "disque.img"]],
            [["--sans-archives"], ["JEUX", "disque.img", "JEUX/KEEN.ZIP"]],
            [["--detections-seules"], ["UTIL", "JEUX", "disque.img"]],
        ]
        for options, words in cases:
            with self.subTest(words=options + words):
                alone = [self.alone(options, word) for word in words]
                out, status, errors = self.run_scanner(*options, *words)
                checked = sum(counts(report)[0] for report, _, _ in alone)
                detected = sum(counts(report)[1] for report, _, _ in alone)
                self.assertReport(out, BANNER + OPTION_ABSENT
                                  + b"".join(body(report) for report, _, _ in alone)
                                  + summary(checked, detected))
                self.assertEqual(errors, b"".join(told for _, _, told in alone))
                self.assertEqual(status, the_status([code for _, code, _ in alone]))

        # The same in JSON Lines: the records of each path alone, one summary.
        words = ["JEUX", "absent", "disque.img", "UTIL/NOTE.TXT"]
        alone = [json_lines(self.alone(["--json"], word)[0]) for word in words]
        out, status, _ = self.run_scanner("--json", *words)
        records = [record for objects in alone for record in objects[:-1]]
        self.assertEqual(json_lines(out), records + [{"summary": {
            "files_checked": sum(objects[-1]["summary"]["files_checked"] for objects in alone),
            "files_contaminated": sum(objects[-1]["summary"]["files_contaminated"]
                                      for objects in alone),
            "complete": False}}])
        self.assertEqual(status, 1)

    def test_removal_asked_on_every_path(self):
        before = {name: open(self.path(*name.split("/")), "rb").read()
                  for name in ("UTIL/INFECT.COM", "JEUX/KEEN.ZIP")}
        # /DEL anywhere after the first path; answered n through a pipe.
        for words in (["UTIL/INFECT.COM", "JEUX/KEEN.ZIP", "/DEL"],
                      ["UTIL/INFECT.COM", "/del", "JEUX/KEEN.ZIP"]):
            with self.subTest(words=words):
                out, status, _ = self.run_scanner(*words, stdin=b"nnn")
                self.assertReport(out, BANNER + OPTION_ON
                                  + header("UTIL") + line_detected("INFECT.COM") + PROMPT
                                  + header("JEUX") + line_ok("KEEN.ZIP")
                                  + header("JEUX/KEEN.ZIP") + line_detected("INFKEEN.COM")
                                  + PROMPT + line_ok("KEEN.EXE")
                                  + header("JEUX/KEEN.ZIP\\SOUS") + line_detected("CACHE.COM")
                                  + PROMPT + summary(5, 3))
                self.assertEqual(status, 1)
                for name, data in before.items():
                    self.assertEqual(open(self.path(*name.split("/")), "rb").read(), data)
        # o for the first question only: that file alone goes.
        out, status, _ = self.run_scanner("UTIL/INFECT.COM", "JEUX/KEEN.ZIP", "/DEL",
                                          stdin=b"onn")
        self.assertIn(line_detected("INFECT.COM") + PROMPT + DESTROYED, out)
        self.assertFalse(os.path.exists(self.path("UTIL", "INFECT.COM")))
        self.assertEqual(open(self.path("JEUX", "KEEN.ZIP"), "rb").read(),
                         before["JEUX/KEEN.ZIP"])


class OnlyTheDetections(Collection):
    """A tree with clean files, detections, an unreadable file and containers
    that cannot be read: only those lines, each with its whole path."""

    def expected(self, json_mode):
        lines, records = [], []

        def walk(path):
            subdirectories = []
            for name, is_dir in readdir_order(self.path(path)):
                whole = path + "/" + name
                if is_dir:
                    subdirectories.append(whole)
                elif name in ("INFECT.COM",):
                    lines.append(line_detected(whole))
                    records.append({"path": whole, "verdict": "detected"})
                elif name == "NOTE.TXT":
                    lines.append(line_open_error(whole))
                    records.append({"path": whole, "verdict": "open_error",
                                    "message": "erreur d'ouverture"})
                if name.endswith((".ZIP", ".TZT")):
                    subdirectories.append(whole)
            for whole in subdirectories:
                if whole.endswith("VIEUX.TZT"):
                    lines.append(b"\n" + b(whole) + b"\t\timpossible d'explorer : "
                                 + NOT_READ.encode())
                    records.append({"container": whole, "format": "CRUNCH",
                                    "verdict": "not_walked", "reasons": [NOT_READ]})
                elif whole.endswith("KEEN.ZIP"):
                    for name, data in self.keen:
                        if data != clean(300):
                            member = whole + "\\" + name.replace("/", "\\")
                            lines.append(line_detected(member))
                            records.append({"path": member, "verdict": "detected"})
                elif not whole.endswith((".ZIP", ".TZT")):
                    walk(whole)
        walk("t")
        return lines, records

    def setUp(self):
        super().setUp()
        shutil.move(self.path("JEUX"), self.path("t", "JEUX"))
        shutil.move(self.path("UTIL"), self.path("t", "UTIL"))
        self.env = dict(os.environ, BRASQUEL_FAULTS="openread:NOTE.TXT")

    def test_the_report_and_the_json(self):
        lines, records = self.expected(False)
        out, status, errors = self.run_scanner("--detections-seules", "t",
                                               binary=FAULTS_BINARY, env=self.env)
        self.assertReport(out, BANNER + OPTION_ABSENT + b"".join(lines) + summary(9, 3))
        self.assertEqual(status, 1)
        # The error stream is the full report's.
        full_errors = self.run_scanner("t", binary=FAULTS_BINARY, env=self.env)[2]
        self.assertEqual(errors, full_errors)
        out, status, _ = self.run_scanner("--json", "--detections-seules", "t",
                                          binary=FAULTS_BINARY, env=self.env)
        self.assertEqual(json_lines(out), records + [{"summary": {
            "files_checked": 9, "files_contaminated": 3, "complete": False}}])

    def test_the_question_on_the_line_of_the_whole_path(self):
        out, status, _ = self.run_scanner("--detections-seules", "t/UTIL", "/DEL", stdin=b"n")
        self.assertReport(out, BANNER + OPTION_ON + line_detected("t/UTIL/INFECT.COM")
                          + PROMPT + summary(2, 1))
        self.assertEqual(status, 1)
        self.assertEqual(open(self.path("t", "UTIL", "INFECT.COM"), "rb").read(), module())


PROGRESS = re.compile(rb"\r(\d+) fichier\(s\), (\d+) conteneur\(s\), \d+ (?:o|Ko|Mo) lus, "
                      rb"(\d+) d\xc3\xa9tection\(s\), \d+:\d\d:\d\d, ([^\r]*)")


class ProgressLine(Collection):
    """The faults build's clock moves a second at each reading, so that the
    line is drawn at every file without a scan that lasts."""

    def setUp(self):
        super().setUp()
        self.env = dict(os.environ, BRASQUEL_FAULTS="clock:1000")
        self.report = self.path("rapport.json")

    def redirected(self, *words, keys=b""):
        with open(self.report, "wb") as output:
            screen, status = self.on_terminal(*words, stdout=output, binary=FAULTS_BINARY,
                                              env=self.env, keys=keys, after=b"O/N ")
        with open(self.report, "rb") as f:
            return screen, status, f.read()

    def test_shown_while_the_report_goes_elsewhere_then_erased(self):
        screen, status, out = self.redirected("--json", "JEUX", "UTIL")
        drawn = PROGRESS.findall(screen)
        self.assertTrue(drawn, screen)
        self.assertEqual(status, 1)
        # Its last drawing counts everything; the directories as walked.
        summary_object = json_lines(out)[-1]["summary"]
        files, containers, detections, _ = drawn[-1]
        self.assertEqual((int(files), int(containers), int(detections)),
                         (summary_object["files_checked"], 3, 3))
        # Never wider than the terminal (80 columns on a pseudo-terminal that
        # says none), a directory too long for it shown by its end.
        for line in PROGRESS.finditer(screen):
            text = line.group(0)[1:].decode()
            self.assertLess(columns(text), 80, text)
        shown = {directory.rstrip(b" ").decode() for *_, directory in drawn}
        for walked in ("JEUX", "JEUX/KEEN.ZIP\\SOUS", "UTIL"):
            self.assertTrue(any(walked == d or (d.startswith("\u2026") and walked.endswith(d[1:]))
                                for d in shown), (walked, shown))
        # Erased at the end: blanks over it, and the cursor back at its start.
        last = screen.rsplit(b"\r", 2)
        self.assertEqual((last[1].strip(b" "), last[2]), (b"", b""))
        # The report itself is untouched by it.
        self.assertEqual(out, self.run_scanner("--json", "JEUX", "UTIL")[0])

    def test_never_where_it_has_no_place(self):
        with open(self.report, "wb") as output:
            # --sans-progression, /DEL with the French report elsewhere (the
            # terminal holds the echo of the answers), and the report on the
            # terminal itself.
            for words, stdout in ((["--sans-progression", "JEUX"], output),
                                  (["JEUX/PROPRE.ZIP", "UTIL/NOTE.TXT", "/DEL"], output),
                                  (["JEUX"], None)):
                with self.subTest(words=words, redirected=stdout is not None):
                    screen, _ = self.on_terminal(*words, stdout=stdout, binary=FAULTS_BINARY,
                                                 env=self.env)
                    self.assertNotRegex(screen, PROGRESS)
                    if stdout is None:  # the faults build logs its tones there too
                        screen = re.sub(rb"\[tone \d+ \d+\]\r\n", b"", screen)
                        told = b"\nbrasquel: impossible d'explorer JEUX/VIEUX.TZT : " \
                            + NOT_READ.encode()
                        self.assertEqual(screen, screen_of(self.run_scanner("JEUX")[0].replace(
                            header("JEUX/VIEUX.TZT"), header("JEUX/VIEUX.TZT") + told)))
        # The error stream a pipe (CI, a script): nothing on it but messages.
        out, status, errors = self.run_scanner("JEUX", binary=FAULTS_BINARY, env=self.env)
        self.assertEqual(re.sub(rb"\[tone \d+ \d+\]\n", b"", errors),
                         ("brasquel: impossible d'explorer JEUX/VIEUX.TZT : %s\n"
                          % NOT_READ).encode())

    def test_a_question_is_never_drawn_over(self):
        screen, status, _ = self.redirected("--json", "UTIL", "/DEL", keys=b"n")
        question = "brasquel: UTIL/INFECT.COM : FICHIER CONTAMINE !   Voulez-vous l'effacer  " \
                   "O/N ".encode()
        self.assertIn(question, screen)
        # The status line is taken off the screen for the question, which
        # then gets the key typed and its line's end before it comes back.
        self.assertTrue(screen[:screen.index(question)].endswith(b"\r"), screen)
        after = screen[screen.index(question) + len(question):]
        self.assertTrue(after.startswith(b"n\r\n"), after)
        self.assertEqual(status, 1)


class Tones(Collection):
    """A tone for each detection when the report is on a terminal, none
    when it goes to a file or is JSON, unless asked; --sans-son silences it."""

    def test_when_a_detection_rings(self):
        cases = [
            (["UTIL", "JEUX/KEEN.ZIP"], False, 3),
            (["UTIL", "JEUX/KEEN.ZIP"], True, 0),
            (["--json", "UTIL", "JEUX/KEEN.ZIP"], False, 0),
            (["--json", "UTIL", "JEUX/KEEN.ZIP"], True, 0),
            (["--son", "UTIL", "JEUX/KEEN.ZIP"], True, 3),
            (["--son", "--json", "UTIL", "JEUX/KEEN.ZIP"], False, 3),
            (["--sans-son", "UTIL", "JEUX/KEEN.ZIP"], False, 0),
            (["--son", "--sans-son", "UTIL", "JEUX/KEEN.ZIP"], True, 0),
        ]
        for words, redirected, bells in cases:
            with self.subTest(words=words, redirected=redirected):
                with open(self.path("rapport"), "wb") as output:
                    screen, status = self.on_terminal(
                        *words, stdout=output if redirected else None)
                self.assertEqual((screen.count(b"\a"), status), (bells, 1))
                if not redirected:
                    pipe = self.run_scanner(*words)[0]
                    self.assertEqual(without_bells(screen), screen_of(pipe))


class ContainerRecords(TerminalRun):
    """Every container gets a record: not walked, or not complete, with why."""

    def test_records_of_containers_not_walked_or_not_complete(self):
        whole = zip_of([("A.COM", module()), ("B.TXT", clean(500))])
        write(self.path("c", "coupe.zip"), whole[:-30])
        damaged = bytearray(whole)
        second = damaged.index(b"PK\x03\x04", 4)
        damaged[second + 1] = 0  # the second member's local header
        write(self.path("c", "abime.zip"), bytes(damaged))
        write(self.path("c", "VIEUX.TZT"), CRUNCHED)
        inner = zip_of([("M.COM", module())])
        for level in range(16):
            inner = zip_of([("n%d.zip" % level, inner)])
        write(self.path("c", "profond.zip"), inner)
        write(self.path("m.com"), module())
        subprocess.run(["zip", "-q", "-P", "secret", self.path("c", "chiffre.zip"), "m.com"],
                       cwd=self.tmp, check=True)
        out, status, errors = self.run_scanner("--json", "c")
        objects = json_lines(out)
        containers = {item["container"]: item for item in objects if "container" in item}
        told = [re.match(r"brasquel: (.*?) (c/\S*) : (.*)", line).groups()
                for line in errors.decode().splitlines()]

        def said_of(path):
            """What the error stream said of the container `path` itself,
            then of each file in it that could not be read."""
            own = [reason for what, where, reason in told if where == path
                   and what in ("archive endommagée", "impossible d'explorer")]
            members = [where[len(path) + 1:] + " : " + reason for what, where, reason in told
                       if what == "impossible de lire" and where.startswith(path + "\\")]
            return own + members

        # What the readers say of the damaged and unusual ones, whatever the
        # words: each in the record of its container, the container not complete.
        for path, verdict, format in (("c/coupe.zip", "incomplete", "ZIP"),
                                      ("c/abime.zip", "incomplete", "ZIP"),
                                      ("c/chiffre.zip", "incomplete", "ZIP"),
                                      ("c/VIEUX.TZT", "not_walked", "CRUNCH")):
            with self.subTest(container=path):
                self.assertTrue(said_of(path), errors)
                self.assertEqual(containers[path], {"container": path, "format": format,
                                                    "verdict": verdict,
                                                    "reasons": said_of(path)})
        self.assertEqual(containers["c/VIEUX.TZT"]["reasons"], [NOT_READ])
        self.assertEqual(containers["c/chiffre.zip"]["reasons"], ["m.com : membre chiffré"])
        # Too deep: not walked, and each container around it not complete.
        deep = "c/profond.zip\\" + "\\".join("n%d.zip" % level for level in range(15, -1, -1))
        too_deep = "plus de 16 conteneurs imbriqués les uns dans les autres"
        self.assertEqual(containers[deep], {"container": deep, "format": "ZIP",
                                            "verdict": "not_walked", "reasons": [too_deep]})
        self.assertEqual(containers["c/profond.zip"], {
            "container": "c/profond.zip", "format": "ZIP", "verdict": "incomplete",
            "reasons": [deep[len("c/profond.zip\\"):] + " : " + too_deep]})
        self.assertEqual(containers["c/profond.zip\\n15.zip"]["verdict"], "incomplete")
        # Each record after what it holds.
        order = [item.get("path") or item.get("container") for item in objects[:-1]]
        for path in containers:
            inside = [i for i, p in enumerate(order) if p.startswith(path + "\\")]
            self.assertLess(max(inside, default=-1), objects.index(containers[path]), path)
        self.assertEqual(objects[-1]["summary"]["complete"], False)
        self.assertEqual(status, 1)


class MembersTyped(Collection):
    """A path through containers to a file member names that member alone,
    as a file of the host typed alone: its directory's header, its line,
    with /DEL the question where the removal can be done."""

    def setUp(self):
        super().setUp()
        inner = zip_of([("M.COM", module()), ("N.TXT", clean())])
        write(self.path("JEUX", "BOITE.ZIP"), zip_of([("DANS.ZIP", inner), ("A.TXT", clean())]))
        disk = Disk.floppy(self.path("JEUX", "DISQ.IMG"))
        disk.fill([("P.COM", module(), 0), ("ARCH.ZIP", zip_of([("Q.COM", module())]), 0),
                   "SOUS\\", ("SOUS\\R.TXT", clean(), 0)], self.path("scratch"))
        os.remove(self.path("scratch"))

    def test_every_json_path_typed_back_names_that_file_alone(self):
        out, status, _ = self.run_scanner("--json", "JEUX", "disque.img")
        objects = json_lines(out)
        containers = {item["container"] for item in objects if "container" in item}
        members = [item for item in objects if "path" in item and "\\" in item["path"]
                   and item["path"] not in containers]
        # Host archives, an archive in an archive, a disk image met and typed,
        # an archive in an image, a directory in an image.
        self.assertTrue({"JEUX/KEEN.ZIP\\SOUS\\CACHE.COM", "JEUX/BOITE.ZIP\\DANS.ZIP\\M.COM",
                         "JEUX/DISQ.IMG\\ARCH.ZIP\\Q.COM", "JEUX/DISQ.IMG\\SOUS\\R.TXT",
                         "disque.img\\JEUX\\B.TXT"} <= {m["path"] for m in members}, members)
        lines = {"ok": line_ok, "detected": line_detected}
        for item in members:
            for word in (item["path"], item["path"].replace("\\", "/")):
                with self.subTest(word=word):
                    # The header is the word as typed up to the member.
                    cut = max(word.rfind("\\"), word.rfind("/"))
                    name = item["path"][item["path"].rfind("\\") + 1:]
                    again, status, errors = self.run_scanner("--json", word)
                    self.assertEqual(json_lines(again)[0],
                                     dict(item, path=word[:cut] + "\\" + name))
                    detected = item["verdict"] == "detected"
                    self.assertEqual((status, errors), (int(detected), b""))
                    report, _, _ = self.run_scanner(word)
                    self.assertReport(report, BANNER + OPTION_ABSENT + header(word[:cut])
                                      + lines[item["verdict"]](name)
                                      + summary(1, int(detected)))

    def test_its_removal_where_it_can_be_done(self):
        cases = [
            # A member of a ZIP of the host: asked, and removed on o.
            ("JEUX/KEEN.ZIP\\INFKEEN.COM", b"n", PROMPT, True),
            # A file of a disk image of the host: asked, removed in place.
            ("JEUX/DISQ.IMG\\P.COM", b"n", PROMPT, True),
            # A member of an archive inside an archive: no question.
            ("JEUX/BOITE.ZIP\\DANS.ZIP\\M.COM", b"o", IMPOSSIBLE, False),
        ]
        for word, key, asked, removable in cases:
            with self.subTest(word=word):
                before = {name: open(self.path("JEUX", name), "rb").read()
                          for name in ("KEEN.ZIP", "DISQ.IMG", "BOITE.ZIP")}
                out, status, _ = self.run_scanner(word, "/DEL", stdin=key)
                directory, name = word.rsplit("\\", 1)
                self.assertReport(out, BANNER + OPTION_ON + header(directory)
                                  + line_detected(name) + asked + summary(1, 1))
                self.assertEqual(status, 1)
                for archive, data in before.items():
                    self.assertEqual(open(self.path("JEUX", archive), "rb").read(), data)
                if not removable:
                    continue
                # Answered o: the member goes, the rest of its archive stays.
                out, status, _ = self.run_scanner(word, "/DEL", stdin=b"o")
                self.assertIn(line_detected(name) + PROMPT + DESTROYED, out)
                again, status, _ = self.run_scanner(directory.split("\\")[0])
                self.assertNotIn(line_detected(name), again)
                self.assertEqual(status, 1)


class TheRoot(TerminalRun):
    def first_lines(self, *words, wanted):
        process = subprocess.Popen([BINARY, *words], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   cwd=self.tmp, start_new_session=True)
        seen = b""
        try:
            while not wanted(seen):
                chunk = os.read(process.stdout.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
        return seen

    def test_one_separator_below_the_root(self):
        seen = self.first_lines("/", wanted=lambda text: text.count("Répertoire".encode()) >= 2)
        second = re.findall("\n\nRépertoire : ([^\n]*)".encode(), seen)[1]
        self.assertRegex(second, rb"^/[^/]")
        seen = self.first_lines("--json", "//", wanted=lambda text: text.count(b"\n") >= 3)
        paths = [next(value for key, value in json.loads(line).items()
                      if key in ("path", "directory", "container"))
                 for line in seen.split(b"\n")[1:3]]
        self.assertTrue(all(re.match("^/[^/]", path) for path in paths), paths)


class OnTheTerminal(TerminalRun):
    def test_the_line_first_then_why_no_removal(self):
        write(self.path("t", "o.zip"), zip_of([("in.zip", zip_of([("M.COM", module())]))]))
        screen, status = self.on_terminal("t/o.zip", "/DEL")
        self.assertEqual((without_bells(screen), status), (screen_of(
            BANNER + OPTION_ON + header("t") + line_ok("o.zip") + header("t/o.zip")
            + line_ok("in.zip") + header("t/o.zip\\in.zip") + line_detected("M.COM")
            + IMPOSSIBLE + b"\nbrasquel: suppression impossible de t/o.zip\\in.zip\\M.COM : "
            + "membre d'un conteneur lui-même dans une archive : rien n'est modifié".encode()
            + summary(3, 1)), 1))

    def test_separators_inside_a_container_shown_as_they_are(self):
        write(self.path("a\\b", "z.zip"), zip_of([("IN/F.TXT", clean())]))
        screen, status = self.on_terminal("a\\b")
        self.assertEqual((screen, status), (screen_of(
            BANNER + OPTION_ABSENT + header("a\\\\b") + line_ok("z.zip")
            + header("a\\\\b/z.zip") + header("a\\\\b/z.zip\\IN") + line_ok("F.TXT")
            + summary(2, 0)), 0))


class TheTestsAndTheTerminal(unittest.TestCase):
    def test_no_program_of_the_tests_reaches_the_operators_terminal(self):
        """A process with a terminal of its own that imports the harness can
        no longer open /dev/tty, nor can anything it starts."""
        master, slave = os.openpty()
        script = ("import os, subprocess, harness\n"
                  "try:\n    os.close(os.open('/dev/tty', os.O_RDWR))\n    print('tty')\n"
                  "except OSError as error:\n    print(error.errno)\n"
                  "print(subprocess.run(['sh', '-c', 'if (: </dev/tty) 2>/dev/null; then echo tty;"
                  " else echo no; fi'], capture_output=True, text=True).stdout.strip())\n")
        result = subprocess.run([sys.executable, "-c", script], stdin=slave,
                                capture_output=True, text=True, preexec_fn=controlling_terminal,
                                cwd=os.path.dirname(__file__), timeout=60)
        os.close(slave)
        os.close(master)
        self.assertEqual(result.stdout.split(), ["6", "no"], result.stderr)  # ENXIO


class SplitCollection(Collection):
    """A collection scanned in parts, as on several machines, with GNU parallel;
    the merged streams hold what the scan of the whole holds."""

    @unittest.skipUnless(shutil.which("parallel") and shutil.which("jq"),
                         "GNU parallel and jq are not installed")
    def test_the_merged_parts_are_the_whole(self):
        for part in ("JEUX", "UTIL"):
            shutil.move(self.path(part), self.path("collection", part))
        os.mkdir(self.path("collection", "IMAGES"))
        shutil.move(self.path("disque.img"), self.path("collection", "IMAGES", "disque.img"))
        write(self.path("collection", "VRAC", "X.COM"), module(0x0200))
        parts = sorted(os.listdir(self.path("collection")))
        os.mkdir(self.path("scans"))

        def scanned_in_parts():
            subprocess.run(["parallel", "--halt", "never",
                            BINARY + " --json collection/{} > scans/{}.jsonl", ":::", *parts],
                           cwd=self.tmp, timeout=120, capture_output=True)
            return merged()

        def merged():
            out = subprocess.run(["jq", "-n", "-c", "-f", MERGE]
                                 + [os.path.join("scans", part + ".jsonl") for part in parts],
                                 cwd=self.tmp, check=True, capture_output=True).stdout
            return [json.loads(line) for line in out.splitlines()]

        def records(objects):
            return sorted(json.dumps(item, sort_keys=True) for item in objects)

        # With a cut archive (not complete), then without it (complete).
        for complete in (False, True):
            with self.subTest(complete=complete):
                whole, status, _ = self.run_scanner("--json", "collection")
                whole_objects = json_lines(whole)
                parts_objects = scanned_in_parts()
                self.assertEqual(parts_objects[0], SCHEMA)
                self.assertEqual(records(parts_objects[1:-1]), records(whole_objects[:-1]))
                self.assertEqual(parts_objects[-1], whole_objects[-1])
                self.assertEqual((status, whole_objects[-1]["summary"]["complete"]),
                                 (1, complete))
                os.remove(self.path("collection", "JEUX", "VIEUX.TZT")) if not complete else None
        # A part whose scan did not end (no summary) makes the merge incomplete.
        with open(self.path("scans", "UTIL.jsonl"), "rb") as f:
            cut = f.read().splitlines(keepends=True)[:-1]
        with open(self.path("scans", "UTIL.jsonl"), "wb") as f:
            f.writelines(cut)
        self.assertFalse(merged()[-1]["summary"]["complete"])

if __name__ == "__main__":
    unittest.main()
