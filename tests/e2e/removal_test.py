"""removal_test.py: the /DEL dialogue with answers on a pipe, and its failure paths."""
import os
import stat
import unittest

from harness import (BANNER, DESTROYED, FAULTS_BINARY, OPTION_ON, PROMPT, ScannerTest,
                     clean, failure_warning, header, line_detected, line_ok, module,
                     readdir_order, snapshot, summary, write)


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


if __name__ == "__main__":
    unittest.main()
