"""removal_test.py: the /DEL dialogue with answers on a pipe, its failure paths, and
the interruptions that end a run (during a removal among others)."""
import hashlib
import json
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest
import zlib

from harness import (BANNER, DESTROYED, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON, PROMPT,
                     ScannerTest, clean, failure_warning, header, line_detected, line_ok,
                     line_open_error, module, readdir_order, snapshot, summary, write)


class AnswersOnAPipe(ScannerTest):
    def test_only_o_and_O_destroy(self):
        top = self.path("m")
        outside = self.path("dehors")
        os.mkdir(outside)
        answers = {"o1": b"o", "O2": b"O", "n3": b"n", "N4": b"N", "esc5": b"\x1b",
                   "blanc6": b" ", "lu7": b"o", ".cache": b"o", "long8": b"o",
                   "court9": b"o", "retour10": b"\r", "ctrlc11": b"\x03"}
        for name in answers:
            write(os.path.join(top, name), module())
        long_data = module(0x0140, 5000)
        long_data = long_data[:2048] + bytes(range(256)) * 11 + long_data[2048 + 2816:]
        write(os.path.join(top, "long8"), long_data)
        os.chmod(os.path.join(top, "lu7"), 0o444)
        os.link(os.path.join(top, "long8"), os.path.join(outside, "long8"))
        os.link(os.path.join(top, "court9"), os.path.join(outside, "court9"))
        write(os.path.join(top, "propre"), clean(3000), mode=0o640)
        before = snapshot(top)

        order = [name for name, _ in readdir_order(top)]
        stdin = b"".join(answers[name] for name in order if name in answers)
        out, status, _ = self.run_scanner("m", "/DEL", stdin=stdin)

        expected = BANNER + OPTION_ON + header("m")
        for name in order:
            if name not in answers:
                expected += line_ok(name)
                continue
            expected += line_detected(name) + PROMPT
            if answers[name] in (b"o", b"O"):
                expected += DESTROYED
        expected += summary(len(answers) + 1, len(answers))
        self.assertReport(out, expected)
        self.assertEqual(status, 1)

        after = snapshot(top)
        for path, contents in before.items():
            name = os.path.basename(path)
            if answers.get(name) in (b"o", b"O"):
                self.assertNotIn(path, after)
            else:
                self.assertEqual(after.get(path), contents, name)
        # What a hard link outside the tree still shows: the zeros, the tail.
        with open(os.path.join(outside, "long8"), "rb") as f:
            self.assertEqual(f.read(), bytes(2048) + long_data[2048:])
        with open(os.path.join(outside, "court9"), "rb") as f:
            self.assertEqual(f.read(), bytes(2048))

    def test_end_of_input_answers_no_at_once(self):
        for name in ("a", "b"):
            write(self.path("f", name), module())
        before = snapshot(self.path("f"))
        out, status, _ = self.run_scanner("f", "/DEL", stdin=b"")
        order = [name for name, _ in readdir_order(self.path("f"))]
        self.assertReport(out, BANNER + OPTION_ON + header("f") + b"".join(
            line_detected(name) + PROMPT for name in order) + summary(2, 2))
        self.assertEqual(snapshot(self.path("f")), before)
        self.assertEqual(status, 1)

    def test_a_link_to_a_module_is_refused_and_left_alone(self):
        write(self.path("cible"), module(), mode=0o444)
        os.mkdir(self.path("l"))
        os.symlink("../cible", self.path("l", "lien"))
        out, status, stderr = self.run_scanner("l", "/DEL", stdin=b"o",
                                               binary=FAULTS_BINARY)
        self.assertReport(out, BANNER + OPTION_ON + header("l") + line_detected("lien")
                          + PROMPT + failure_warning("lien") + summary(1, 1))
        self.assertEqual(stderr, b"[tone 1000 200]\n[tone 1500 600]\n")
        self.assertTrue(os.path.islink(self.path("l", "lien")))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("cible")).st_mode), 0o444)
        with open(self.path("cible"), "rb") as f:
            self.assertEqual(f.read(), module())


class FailedSteps(ScannerTest):
    """Each refusal of the removal's table, on a read-only module of 76 bytes
    with a hard link outside the tree to show what happened to its data."""

    # faults, report after the prompt, then the file: exists, owner-writable, data
    CASES = [
        ("getattr:m", "warning", (True, False, "original")),
        ("setattr:m", "warning", (True, False, "original")),
        ("openwrite:m", "destroyed", (False, None, "original")),
        ("delete:m", "warning", (True, True, "zeros")),
        ("openwrite:m,delete:m", "warning", (True, True, "original")),
        ("write:m", "destroyed", (False, None, "original")),
    ]

    def test_outcome_table(self):
        for faults, outcome, (exists, writable, data) in self.CASES:
            with self.subTest(faults=faults):
                top = self.path(faults.replace(":", "_").replace(",", "+"))
                write(os.path.join(top, "m"), module(), mode=0o444)
                link = top + ".lien"
                os.link(os.path.join(top, "m"), link)
                env = dict(os.environ, BRASQUEL_FAULTS=faults)
                out, status, stderr = self.run_scanner(
                    os.path.basename(top), "/DEL", stdin=b"o", binary=FAULTS_BINARY, env=env)

                after = failure_warning("m") if outcome == "warning" else DESTROYED
                self.assertReport(out, BANNER + OPTION_ON + header(os.path.basename(top))
                                  + line_detected("m") + PROMPT + after + summary(1, 1))
                self.assertEqual(status, 1)
                tones = b"[tone 1000 200]\n" + (
                    b"[tone 1500 600]\n" if outcome == "warning" else b"")
                self.assertEqual(stderr, tones)

                self.assertEqual(os.path.exists(os.path.join(top, "m")), exists)
                st = os.stat(link)
                if writable is not None:
                    self.assertEqual(bool(st.st_mode & stat.S_IWUSR), writable)
                    self.assertEqual(stat.S_IMODE(st.st_mode) & ~stat.S_IWUSR, 0o444)
                with open(link, "rb") as f:
                    self.assertEqual(f.read(), module() if data == "original" else bytes(2048))


IS_ROOT = os.geteuid() == 0
# Root writes everywhere: a real refusal needs another account.
AS_NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups") if IS_ROOT else ()


def interrupted(cause):
    return ("brasquel: recherche interrompue : %s\n" % cause).encode()


def undeleted(path, how, reason="permission refusée"):
    """The message that follows the destruction warning of a file whose
    deletion failed, `how` the zeros' part ("" when none were written)."""
    return ("brasquel: destruction inachevée de %s : %sil n'a pas pu être supprimé : %s\n"
            % (path, how, reason)).encode()


ZEROED = "ses 2 048 premiers octets ont été remplacés par des zéros, mais "


def sparse_zip(path, size):
    """A ZIP of m.com (a module) and big.bin, `size` zero bytes stored and
    written sparse: quick to make, long to write again."""
    members = []
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        def local(name, crc, length, data):
            members.append((name, crc, length, f.tell()))
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0, crc, length,
                                length, len(name), 0) + name)
            if data is None:
                f.seek(length, os.SEEK_CUR)
            else:
                f.write(data)
        local(b"m.com", zlib.crc32(module()), len(module()), module())
        crc, block = 0, bytes(1 << 20)
        for _ in range(size >> 20):
            crc = zlib.crc32(block, crc)
        local(b"big.bin", crc, size, None)
        start = f.tell()
        for name, crc, length, at in members:
            f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0, crc,
                                length, length, len(name), 0, 0, 0, 0, 0, at) + name)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members),
                            f.tell() - start, start, 0))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def nameless_copy(pid, directory):
    """The size of a file without a name in `directory` that the process
    `pid` holds open (O_TMPFILE's), or None."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds) if os.path.isdir(fds) else ():
        try:
            target, status = os.readlink(os.path.join(fds, fd)), os.stat(os.path.join(fds, fd))
        except OSError:
            continue
        if status.st_nlink == 0 and target.startswith(directory + "/"):
            return status.st_size
    return None


def named_copy(directory):
    """The size of a rewrite's named copy in `directory`, or None."""
    for name in os.listdir(directory):
        if ".brasquel-copie-" in name:
            try:
                return os.stat(os.path.join(directory, name)).st_size
            except OSError:
                pass
    return None


class Running:
    """A run of the scanner that a test watches and interrupts: its output
    read as it comes."""

    def __init__(self, test, command, stdin=b"", env=None, cwd=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=cwd or test.tmp, env=env,
                                        start_new_session=True)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.stderr.close)
        self.test = test
        self.out = self.err = b""
        if stdin:
            self.process.stdin.write(stdin)
            self.process.stdin.flush()

    def pump(self, timeout):
        """Reads what the run has written within `timeout` seconds."""
        streams = [s for s in (self.process.stdout, self.process.stderr) if not s.closed]
        for stream in select.select(streams, [], [], timeout)[0]:
            chunk = os.read(stream.fileno(), 65536)
            if stream is self.process.stdout:
                self.out += chunk
            else:
                self.err += chunk

    def ended(self):
        """The report, the status and the error stream of a run that ended."""
        out, err = self.process.communicate(timeout=60)
        return self.out + out, self.process.returncode, self.err + err

    def wait_until(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            self.test.assertLess(time.monotonic(), deadline, "waited for %s: %r %r"
                                 % (what, self.out, self.err))
            self.test.assertIsNone(self.process.poll(), "ended before %s: %r %r"
                                   % (what, self.out, self.err))
            self.pump(0.001)

    def finish(self, timeout=60):
        """Waits for the end, standard input left open (an answer waited for
        must see no end of input), and returns the report, the status and
        the error stream."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            self.test.assertLess(time.monotonic(), deadline, "never ended: %r %r"
                                 % (self.out, self.err))
            self.pump(0.05)
        return self.ended()


class Interruptions(ScannerTest):
    """Ctrl-C (SIGINT), SIGTERM and SIGHUP end a run as BRASQUEL.COM's
    Ctrl-Break does: the report written out, the interruption told, status
    1 when a module was found, 2 otherwise, and nothing left half done."""

    def test_during_the_rewrite_of_a_large_zip_nothing_is_left(self):
        """At any point of the copy the original stays as it was and no
        copy is left under any name; a kill -9 leaves none either: the
        copy has no name until it is complete (O_TMPFILE), or, where the
        file system refuses that, the interruption removes it."""
        cases = [  # signal, faults, where the copy grows, its cause
            (signal.SIGINT, "", nameless_copy, "Ctrl-C"),
            (signal.SIGTERM, "", nameless_copy, "signal SIGTERM"),
            (signal.SIGHUP, "", nameless_copy, "terminal fermé (SIGHUP)"),
            (signal.SIGKILL, "", nameless_copy, None),
            (signal.SIGINT, "tmpfile:.", lambda pid, d: named_copy(d), "Ctrl-C"),
        ]
        archive = self.path("t", "r.zip")
        sparse_zip(archive, 128 << 20)
        before, inode = digest(archive), os.stat(archive).st_ino
        for ending, faults, copy, cause in cases:
            with self.subTest(signal=ending, faults=faults):
                env = dict(os.environ, BRASQUEL_FAULTS=faults)
                run = Running(self, [FAULTS_BINARY if faults else self.binary(), "t", "/DEL"],
                              stdin=b"o", env=env)
                run.wait_until(lambda: (copy(run.process.pid, self.path("t")) or 0) > 1 << 20,
                               "the copy")
                run.process.send_signal(ending)
                out, status, err = run.finish()
                self.assertReport(out, BANNER + OPTION_ON + header("t") + line_ok("r.zip")
                                  + header("t/r.zip") + line_detected("m.com") + PROMPT)
                self.assertEqual(status, -ending if cause is None else 1)
                tones = b"[tone 1000 200]\n" if faults else b""
                self.assertEqual(err, tones + (interrupted(cause) if cause else b""))
                self.assertEqual(os.listdir(self.path("t")), ["r.zip"])
                self.assertEqual((digest(archive), os.stat(archive).st_ino), (before, inode))

    def test_at_a_question_and_during_a_walk(self):
        write(self.path("q", "a.com"), module())
        write(self.path("q", "b.com"), module(0x0200))
        for name in ("x.txt", "y.txt", "z.txt"):
            write(self.path("w", name), clean())
        write(self.path("w", "m.com"), module())
        asked = [n for n, _ in readdir_order(self.path("q"))]
        walked = [n for n, _ in readdir_order(self.path("w"))]
        pause = walked[1]  # the walk stops as it opens the second file
        seen = walked[:walked.index(pause) + 1]
        lines = b"".join(line_detected(n) if n == "m.com" else line_ok(n) for n in seen)
        found = 1 if "m.com" in seen else 2  # the status

        def after_prompt(run):
            return PROMPT in run.out

        def at_pause(run):
            return ("[pause %s]" % pause).encode() in run.err
        cases = [  # what, words, faults, waited for, signal, report, status, error stream
            ("a question answered from a pipe, SIGINT", ("q", "/DEL"), "", after_prompt,
             signal.SIGINT, OPTION_ON + header("q") + line_detected(asked[0]) + PROMPT, 1,
             interrupted("Ctrl-C")),
            ("a question answered from a pipe, SIGHUP", ("q", "/DEL"), "", after_prompt,
             signal.SIGHUP, OPTION_ON + header("q") + line_detected(asked[0]) + PROMPT, 1,
             interrupted("terminal fermé (SIGHUP)")),
            ("the walk, SIGINT", ("w",), "pause:" + pause, at_pause, signal.SIGINT,
             OPTION_ABSENT + header("w") + lines, found,
             ("[pause %s]\n" % pause).encode() + interrupted("Ctrl-C")),
            ("the walk, SIGTERM", ("w",), "pause:" + pause, at_pause, signal.SIGTERM,
             OPTION_ABSENT + header("w") + lines, found,
             ("[pause %s]\n" % pause).encode() + interrupted("signal SIGTERM")),
        ]
        for what, words, faults, waited, ending, report, status, errors in cases:
            with self.subTest(what):
                run = Running(self, [FAULTS_BINARY if faults else self.binary(), *words],
                              env=dict(os.environ, BRASQUEL_FAULTS=faults))
                run.wait_until(lambda: waited(run), what)
                run.process.send_signal(ending)
                out, got_status, err = run.finish()
                self.assertReport(out, BANNER + report)
                self.assertEqual((got_status, err.replace(b"[tone 1000 200]\n", b"")),
                                 (status, errors))
                for name in asked:
                    with open(self.path("q", name), "rb") as f:
                        self.assertIn(f.read(), (module(), module(0x0200)))

        # JSON Lines: the records so far, then a summary that says so.
        run = Running(self, [FAULTS_BINARY, "--json", "w"],
                      env=dict(os.environ, BRASQUEL_FAULTS="pause:" + pause))
        run.wait_until(lambda: at_pause(run), "the pause")
        run.process.send_signal(signal.SIGINT)
        out, got_status, err = run.finish()
        records = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(records[-1], {"summary": {"files_checked": len(seen),
                                                   "files_contaminated": 2 - found,
                                                   "complete": False}})
        self.assertEqual(records[0], {"schema": 2, "program": "brasquel 1.0"})
        self.assertEqual([r["path"] for r in records[1:-1]], ["w/" + n for n in seen])
        self.assertEqual(got_status, found)

    def test_a_deletion_refused_after_the_zeros_is_told(self):
        """The order stays (zeros, then the deletion), and what the zeros
        did is told after the warning, with the deletion's reason."""
        cases = [  # what, faults, as nobody in a protected directory, told, data after
            ("refused after the zeros", "unlink:m", False, ZEROED, bytes(2048)),
            ("refused, no zeros written", "write:m,unlink:m", False, "", module()),
            ("a directory without a write bit", "", True, ZEROED, bytes(2048)),
        ]
        for what, faults, protected, how, data in cases:
            with self.subTest(what):
                top = self.path("d")
                write(os.path.join(top, "m"), module())
                command = [FAULTS_BINARY if faults else self.binary(), "d", "/DEL"]
                if protected:  # the file the account's own, its directory not
                    os.chmod(self.tmp, 0o755)
                    if IS_ROOT:
                        os.chown(os.path.join(top, "m"), 65534, 65534)
                    os.chmod(top, 0o555)
                    command = [*AS_NOBODY, *command]
                env = dict(os.environ, BRASQUEL_FAULTS=faults)
                result = subprocess.run(command, input=b"o", capture_output=True, cwd=self.tmp,
                                        env=env, start_new_session=True, timeout=60)
                self.assertReport(result.stdout, BANNER + OPTION_ON + header("d")
                                  + line_detected("m") + PROMPT + failure_warning("m")
                                  + summary(1, 1))
                tones = (b"[tone 1000 200]\n", b"[tone 1500 600]\n") if faults else (b"", b"")
                self.assertEqual(result.stderr, tones[0] + undeleted("d/m", how) + tones[1])
                self.assertEqual(result.returncode, 1)
                with open(os.path.join(top, "m"), "rb") as f:
                    self.assertEqual(f.read(), data)
                os.chmod(top, 0o755)
                shutil.rmtree(top)


class Leftovers(ScannerTest):
    """A file that a rewrite left beside its archive (only a kill or a power
    cut can) is known by its name: never read, never "ok", never asked
    about; the error stream says what it is and how to get the archive back."""
    separator = "/"

    def told(self, text):
        """The error stream's bytes for `text`, as this program writes them."""
        return text.encode()

    def test_left_by_a_rewrite_is_told_never_read(self):
        copy = ("copie laissée par une suppression interrompue dans « r.zip » : l'archive "
                "n'a pas été modifiée, cette copie peut être supprimée")
        lost = ("copie laissée par une suppression interrompue dans « r.zip », qui n'est "
                "plus à sa place : renommez « r.zip » l'ancienne archive mise de côté, "
                "puis supprimez cette copie")
        aside = ("ancienne archive « r.zip », mise de côté par une suppression interrompue : "
                 "« r.zip » est la nouvelle, celle-ci peut être supprimée")
        alone = ("ancienne archive « r.zip », mise de côté par une suppression interrompue : "
                 "renommez-la « r.zip » pour retrouver l'archive telle qu'elle était")
        archive = module() + b"PK\x05\x06" + bytes(18)  # a module, an empty ZIP at that
        cases = [  # the leftover's name, the archive beside it, the reason
            (".r.zip.brasquel-copie-4242-17", True, copy),
            (".r.zip.brasquel-copie-4242-17", False, lost),
            (".r.zip.brasquel-ancienne-4242-17", True, aside),
            (".r.zip.brasquel-ancienne-4242-17", False, alone),
        ]
        for name, beside, reason in cases:
            with self.subTest(name=name, beside=beside):
                top = self.path("l")
                write(os.path.join(top, name), archive)
                if beside:
                    write(os.path.join(top, "r.zip"), clean())
                before = snapshot(top)
                out, status, err = self.run_scanner("l", "/DEL", stdin=b"o")
                walk, count = self.expected_walk("l", lambda _, n: line_open_error(n)
                                                 if n == name else line_ok(n))
                self.assertReport(out, BANNER + OPTION_ON + walk + summary(count, 0))
                self.assertEqual(status, 2)
                self.assertEqual(err, self.told("brasquel: fichier non examiné l%s%s : %s\n"
                                                % (self.separator, name, reason)))
                self.assertEqual(snapshot(top), before)
                shutil.rmtree(top)

        # A name like them but for its process and number is an ordinary file.
        for name in (".r.zip.brasquel-copie-", ".r.zip.brasquel-copie-12", "r.zip.brasquel-copie-1-2",
                     ".brasquel-copie-1-2", ".r.zip.brasquel-copie-1-2x"):
            with self.subTest(name=name):
                write(self.path("n", name), module())
                out, status, err = self.run_scanner("n")
                self.assertReport(out, BANNER + OPTION_ABSENT + header("n")
                                  + line_detected(name) + summary(1, 1))
                self.assertEqual((status, err), (1, b""))
                shutil.rmtree(self.path("n"))


if __name__ == "__main__":
    unittest.main()
