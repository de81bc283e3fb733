"""hostile_test.py: hostile trees, races and faults: nothing lost, nothing
outside the tree touched, every fault told and survived."""
import hashlib
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import unittest

from harness import (BANNER, BINARY, DESTROYED, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON,
                     PROMPT, ScannerTest, b, clean, failure_warning, header, line_detected,
                     line_ok, line_open_error, module, readdir_order, snapshot, summary, write)

IS_ROOT = os.geteuid() == 0


def checksums(top):
    """Every file below `top`, links not followed: a digest of its bytes, and its mode."""
    return {path: (hashlib.sha256(data).hexdigest(), mode)
            for path, (data, mode) in snapshot(top).items()}


def destroyed(answer):
    return answer in (b"o", b"O")


class HostileTree(ScannerTest):
    """One tree of every kind of entry that must neither be followed nor read."""

    def build(self):
        top, out = self.path("h"), self.path("dehors")
        write(os.path.join(out, "cible.com"), module())
        write(os.path.join(out, "jumeau"), b"")  # becomes a hard link below
        write(os.path.join(top, "m.com"), module())
        write(os.path.join(top, "lie.com"), module(0x0200))
        os.unlink(os.path.join(out, "jumeau"))
        os.link(os.path.join(top, "lie.com"), os.path.join(out, "jumeau"))
        write(os.path.join(top, "propre"), clean(100))
        long_name = "n" * 255
        write(os.path.join(top, long_name), module())
        bad_utf8 = b"\xff\xfe-\xe9t\xe9"
        write(os.path.join(os.fsencode(top), bad_utf8), module())
        os.mkfifo(os.path.join(top, "tube"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(top, "prise"))
        self.addCleanup(sock.close)
        if IS_ROOT:
            os.mknod(os.path.join(top, "peripherique"), stat.S_IFCHR | 0o600, os.makedev(1, 5))
        links = {"racine": "/", "parent": "..", "ancetre": self.tmp,
                 "vers-dehors": os.path.join(out, "cible.com"), "moi": "moi",
                 "pendant": "nulle-part"}
        for name, target in links.items():
            os.symlink(target, os.path.join(top, name))
        os.makedirs(os.path.join(top, "sous"))
        os.symlink("../..", os.path.join(top, "sous", "boucle"))
        self.detected = {"m.com", "lie.com", long_name, os.fsdecode(bad_utf8), "vers-dehors"}
        self.open_errors = {"moi", "pendant"}

    def verdict(self, _, name):
        if name in self.detected:
            return line_detected(name)
        if name in self.open_errors:
            return line_open_error(name)
        return line_ok(name)

    def test_report_without_removal(self):
        self.build()
        outside = checksums(self.path("dehors"))
        inside = checksums(self.path("h"))
        out, status, _ = self.run_scanner("h")
        walk, count = self.expected_walk("h", self.verdict)
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(count, len(self.detected)))
        self.assertIn(b"\n" + b"n" * 255 + b" FICHIER CONTAMINE !", out)
        self.assertEqual(status, 1)
        self.assertEqual(checksums(self.path("dehors")), outside)
        self.assertEqual(checksums(self.path("h")), inside)

    def test_removal_touches_nothing_outside_the_tree(self):
        self.build()
        outside_before = checksums(self.path("dehors"))
        order = [name for name, _ in readdir_order(self.path("h"))]
        modules = [name for name in order if name in self.detected]
        stdin = b"o" * len(modules)
        words = ["h", "/DEL"]

        def after(name):
            if name == "vers-dehors":
                return PROMPT + failure_warning(name)  # a link: never destroyed
            return PROMPT + DESTROYED

        walk, count = self.expected_walk("h", lambda p, name: self.verdict(p, name) + (
            after(name) if name in self.detected else b""))
        trace = self.path("trace")
        if shutil.which("strace"):
            command = ["strace", "-f", "-y", "-qq", "-o", trace,
                       "-e", "trace=openat,open,unlinkat,unlink,fchmod,chmod,fchmodat,truncate,rename,renameat",
                       BINARY]
            # LeakSanitizer cannot run under ptrace: the other tests have it.
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
            result = subprocess.run(command + words, input=stdin, capture_output=True,
                                    cwd=self.tmp, start_new_session=True, timeout=60, env=env)
            out, status = result.stdout, result.returncode
        else:
            out, status, _ = self.run_scanner(*words, stdin=stdin)
        self.assertReport(out, BANNER + OPTION_ON + walk + summary(count, len(self.detected)))
        self.assertEqual(status, 1)

        outside_after = checksums(self.path("dehors"))
        jumeau = self.path("dehors", "jumeau")
        self.assertEqual(outside_after.pop(jumeau)[0], hashlib.sha256(bytes(2048)).hexdigest())
        del outside_before[jumeau]
        self.assertEqual(outside_after, outside_before)
        self.assertTrue(os.path.islink(self.path("h", "vers-dehors")))

        if os.path.exists(trace):
            self.check_trace(trace, os.path.realpath(self.path("h")))

    def check_trace(self, trace, tree):
        """Every change strace saw the scanner make lies inside `tree`."""
        with open(trace, errors="replace") as f:
            calls = [line.split(None, 1)[1] for line in f if " = -1 " not in line
                     and not line.split(None, 1)[1].startswith("+++")]
        changed = []
        for call in calls:
            if call.startswith("openat(") and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", call):
                changed.append(re.search(r"= \d+<([^>]*)>", call).group(1))
            elif call.startswith("unlinkat("):
                directory, name = re.match(r'unlinkat\(\d+<([^>]*)>, "([^"]*)"', call).groups()
                changed.append(directory + "/" + name)
            elif call.startswith("fchmod("):
                changed.append(re.match(r"fchmod\(\d+<([^>]*)>", call).group(1))
            elif re.match(r"(unlink|chmod|fchmodat|truncate|rename|renameat)\(", call):
                self.fail("changed by path: " + call)
        self.assertTrue(changed)
        for path in changed:
            if path != "/dev/tty":  # the echo and the bell
                self.assertTrue(path.startswith(tree + "/"), path)


class SwapAtThePrompt(ScannerTest):
    """The answer comes long after the probe: meanwhile the name changes."""

    def setup_tree(self):
        write(self.path("t", "m.com"), module())
        write(self.path("dehors", "m.com"), module(0x0300))
        os.link(self.path("t", "m.com"), self.path("original"))
        self.expected = (BANNER + OPTION_ON + header("t") + line_detected("m.com") + PROMPT
                         + failure_warning("m.com") + summary(1, 1))

    def check_untouched(self, *paths):
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            self.assertIn(data, (module(), module(0x0300)), path)

    def test_name_replaced_by_another_file(self):
        self.setup_tree()
        write(self.path("autre"), module(0x0300))
        out, status = self.prompt_then(lambda: os.rename(self.path("autre"), self.path("t", "m.com")))
        self.assertReport(out, self.expected)
        self.assertEqual(status, 1)
        self.check_untouched(self.path("t", "m.com"), self.path("original"))

    def test_name_replaced_by_a_link_outside(self):
        self.setup_tree()

        def swap():
            os.unlink(self.path("t", "m.com"))
            os.symlink(self.path("dehors", "m.com"), self.path("t", "m.com"))
        out, status = self.prompt_then(swap)
        self.assertReport(out, self.expected)
        self.check_untouched(self.path("dehors", "m.com"), self.path("original"))
        self.assertTrue(os.path.islink(self.path("t", "m.com")))

    def test_directory_replaced_by_a_link_outside(self):
        self.setup_tree()

        def swap():
            os.rename(self.path("t"), self.path("ailleurs"))
            os.symlink(self.path("dehors"), self.path("t"))
        out, status = self.prompt_then(swap)
        self.assertReport(out, self.expected)
        self.check_untouched(self.path("dehors", "m.com"), self.path("ailleurs", "m.com"))


class Vanishing(ScannerTest):
    def test_entries_that_vanish_after_they_were_listed(self):
        """While the prompt waits, a file listed with the module and a
        subdirectory go: the file cannot be opened when its turn comes (or
        was probed already), the subdirectory's header stands alone."""
        write(self.path("v", "m.com"), module())
        write(self.path("v", "autre"), clean())
        write(self.path("v", "sous", "f"), clean())
        order = [name for name, is_dir in readdir_order(self.path("v")) if not is_dir]

        def vanish():
            os.unlink(self.path("v", "autre"))
            shutil.rmtree(self.path("v", "sous"))
        out, status = self.prompt_then(vanish, ("v", "/DEL"))
        expected = BANNER + OPTION_ON + header("v")
        for name in order:
            if name == "m.com":
                expected += line_detected(name) + PROMPT + DESTROYED
            elif order.index(name) < order.index("m.com"):
                expected += line_ok(name)
            else:
                expected += line_open_error(name)
        expected += header("v/sous") + summary(2, 1)
        self.assertReport(out, expected)
        self.assertEqual(status, 1)


class Faults(ScannerTest):
    def test_unreadable_directory_and_file(self):
        os.chmod(self.tmp, 0o755)
        write(self.path("u", "ferme", "m.com"), module())
        write(self.path("u", "illisible"), module(), mode=0o000)
        write(self.path("u", "lisible"), clean())
        os.chmod(self.path("u", "ferme"), 0o000)
        command = [BINARY, "u"]
        if IS_ROOT:  # root reads everything: drop to nobody for a real refusal
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        result = subprocess.run(command, capture_output=True, cwd=self.tmp,
                                start_new_session=True, timeout=60)
        walk = header("u")
        for name, is_dir in readdir_order(self.path("u")):
            if not is_dir:
                walk += line_open_error(name) if name == "illisible" else line_ok(name)
        self.assertReport(result.stdout, BANNER + OPTION_ABSENT + walk + header("u/ferme")
                          + summary(2, 0))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"u/ferme", result.stderr)
        # The file's reason, under its line.
        self.assertIn("brasquel: impossible d'ouvrir u/illisible : permission refusée\n".encode(),
                      result.stderr)

    def test_standard_output_that_fails(self):
        for i in range(60):
            write(self.path("g", "fichier-%03d" % i), clean(10))
        write(self.path("g", "m.com"), module())
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BINARY, "g", "/DEL"], input=b"o", stdout=full,
                                    stderr=subprocess.PIPE, cwd=self.tmp, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"sortie standard", result.stderr)
        self.assertTrue(os.path.exists(self.path("g", "m.com")))  # no prompt seen, no removal

        for ignored in (False, True):
            with self.subTest(sigpipe_ignored=ignored):
                def closed_pipe():
                    if ignored:
                        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
                reader, writer = os.pipe()
                os.close(reader)
                result = subprocess.run([BINARY, "g"], stdout=writer, stderr=subprocess.PIPE,
                                        cwd=self.tmp, timeout=60, preexec_fn=closed_pipe)
                os.close(writer)
                self.assertEqual(result.returncode, 2 if ignored else -signal.SIGPIPE)

    def test_memory_that_cannot_be_had(self):
        # Requests in order: the top level's record (1) and path buffer (2),
        # a node per subdirectory (3, 4), then each subdirectory's record
        # and buffer (5, 6, then 7, 8).
        write(self.path("a", "f"), clean())
        for sub in ("s1", "s2"):
            write(self.path("a", sub, "g"), clean())
        order = readdir_order(self.path("a"))
        subs = [name for name, is_dir in order if is_dir]
        no_level = "\n\tmémoire insuffisante, répertoire non exploré".encode()

        def top(node_refused=None):
            out = header("a")
            for name, is_dir in order:
                if not is_dir:
                    out += line_ok(name)
                elif name == node_refused:
                    out += ("\n\tmémoire insuffisante, sous-répertoire %s non exploré" % name).encode()
            return out

        def level(sub, refused=False):
            return header("a/" + sub) + (no_level if refused else line_ok("g"))

        cases = {  # the walk's report, and the files it counts
            "alloc:1": (header("a") + no_level, 0),
            "alloc:2": (header("a") + no_level, 0),
            "alloc:3": (top(subs[0]) + level(subs[1]), 2),
            "alloc:5": (top() + level(subs[0], True) + level(subs[1]), 2),
            "alloc:8": (top() + level(subs[0]) + level(subs[1], True), 2),
            "alloc:9": (top() + level(subs[0]) + level(subs[1]), 3),  # nothing refused
        }
        for faults, (walk, checked) in cases.items():
            with self.subTest(faults=faults):
                env = dict(os.environ, BRASQUEL_FAULTS=faults)
                out, status, _ = self.run_scanner("a", binary=FAULTS_BINARY, env=env)
                self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(checked, 0))
                self.assertEqual(status, 0 if faults == "alloc:9" else 2)


class NothingLost(ScannerTest):
    def test_random_tree_random_answers(self):
        rng = random.Random(20261220)
        top = self.path("r")
        modules = set()
        for i in range(3000):
            depth = rng.randint(0, 3)
            directory = os.path.join(top, *["d%d" % rng.randint(0, 4) for _ in range(depth)])
            name = "f%04d" % i
            if rng.random() < 0.05:
                data = module(rng.randint(0x0100, 0x0400), rng.choice([None, 3000, 40000]))
                modules.add(name)
            else:
                data = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 300)))
            write(os.path.join(directory, name), data, mode=rng.choice([0o644, 0o444, 0o600]))
        # Some random files happen to be modules too: the oracle decides.
        before = snapshot(top)

        def is_module(data):
            if len(data) < 32:
                return False
            address = data[2] | data[3] << 8
            offset = address - 256
            return 0 <= offset < 0x8000 and len(data) >= offset + 12 and \
                data[offset:offset + 4] == bytes([0x63, 0x19, 0x14, 0xD3])

        answers = {}
        choices = [b"o", b"O", b"n", b"N", b"\x1b", b" ", b"\r", b"x"]

        def verdict(path, name):
            data = before[os.path.join(self.tmp, path)][0]
            if not is_module(data):
                return line_ok(name)
            answers[path] = rng.choice(choices)
            return line_detected(name) + PROMPT + (DESTROYED if destroyed(answers[path]) else b"")

        walk, count = self.expected_walk("r", verdict)
        stdin = b"".join(answers.values())  # in walk order: dicts keep it
        out, status, _ = self.run_scanner("r", "/DEL", stdin=stdin)
        self.assertReport(out, BANNER + OPTION_ON + walk + summary(count, len(answers)))
        self.assertGreater(len(answers), 100)
        self.assertTrue(modules <= {os.path.basename(p) for p in answers})

        after = snapshot(top)
        for path, contents in before.items():
            relative = os.path.relpath(path, self.tmp)
            if destroyed(answers.get(relative)):
                self.assertNotIn(path, after)
            else:
                self.assertEqual(after.get(path), contents, relative)


class Size(ScannerTest):
    def test_a_directory_of_200000_entries_in_bounded_memory(self):
        top = self.path("grand")
        os.mkdir(top)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(200000):
            os.close(os.open("e%06d" % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.close(fd)
        write(os.path.join(top, "zz.com"), module())
        walk, count = self.expected_walk("grand", lambda _, name: (
            line_detected(name) if name == "zz.com" else line_ok(name)))
        out, status, _ = self.run_scanner("grand")
        self.assertEqual(status, 1)
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(200001, 1))
        # Peak memory, measured by time(1): a child of this large process
        # would count the pages it shared before its exec.
        if shutil.which("time") or os.path.exists("/usr/bin/time"):
            measure = self.path("rss")
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", measure, BINARY, "grand"],
                           stdout=subprocess.DEVNULL, cwd=self.tmp, timeout=120)
            with open(measure) as f:
                peak_kib = int(f.read().split()[-1])
            sanitized = os.environ.get("BRASQUEL_SANITIZED") == "1"
            limit = 8 * 1024 if not sanitized else 64 * 1024
            self.assertLess(peak_kib, limit)


if __name__ == "__main__":
    unittest.main()
