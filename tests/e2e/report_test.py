"""report_test.py: the whole report, byte for byte, and the exit status, on generated trees."""
import errno
import os
import re
import socket
import unittest

from harness import (BANNER, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON, PROMPT, USAGE,
                     ScannerTest, clean, header, readdir_order, line_detected, line_ok,
                     line_open_error, line_read_error, module, nested_directories,
                     option_unknown, planted, summary, write)

HELP_START = b"Syntaxe : brasquel CHEMIN [/DEL]\n"


class CommandLine(ScannerTest):
    def test_no_word_gives_the_usage_text_alone(self):
        out, status, _ = self.run_scanner()
        self.assertReport(out, BANNER + USAGE)
        self.assertEqual(status, 2)

    def test_option_word(self):
        os.mkdir(self.path("vide"))
        # A second word alone that is neither /DEL nor a path is MS-DOS's
        # option not recognised: the same report, but never status 0, since
        # it may have been a path; with more words each is a path.
        missing = "brasquel: impossible d'explorer %s : n'existe pas\n"
        cases = [
            (["vide"], OPTION_ABSENT, ["vide"], 0),
            (["vide", "/DEL"], OPTION_ON, ["vide"], 0), (["vide", "/del"], OPTION_ON, ["vide"], 0),
            (["vide", "/Del"], OPTION_ON, ["vide"], 0), (["vide", "/dEL"], OPTION_ON, ["vide"], 0),
            (["vide", "/DELETE"], option_unknown("/DELETE"), ["vide"], 2),
            (["vide", "/DE"], option_unknown("/DE"), ["vide"], 2),
            (["vide", "DEL"], option_unknown("DEL"), ["vide"], 2),
            (["vide", "-DEL"], option_unknown("-DEL"), ["vide"], 2),
            (["vide", "x", "/DEL"], OPTION_ON, ["vide", "x"], 2),
            (["vide", "/DEL", "x", "y"], OPTION_ON, ["vide", "x", "y"], 2),
            (["vide", "vide", "/del"], OPTION_ON, ["vide", "vide"], 0),
            (["vide", "é\tz"], option_unknown("é\tz"), ["vide"], 2),
        ]
        for words, option_line, walked, expected_status in cases:
            with self.subTest(words=words):
                out, status, errors = self.run_scanner(*words)
                self.assertReport(out, BANNER + option_line
                                  + b"".join(header(path) for path in walked) + summary(0, 0))
                self.assertEqual(status, expected_status)
                self.assertEqual(errors, "".join(missing % path for path in walked
                                                 if path != "vide").encode())

    def test_del_first_is_the_top_path(self):
        out, status, _ = self.run_scanner("/DEL")
        self.assertReport(out, BANNER + OPTION_ABSENT + header("/DEL") + summary(0, 0))
        self.assertEqual(status, 2)
        out, status, _ = self.run_scanner("/DEL", "a:")
        self.assertReport(out, BANNER + option_unknown("a:") + header("/DEL") + summary(0, 0))
        self.assertEqual(status, 2)


class GnuWords(ScannerTest):
    def test_help_and_version_as_the_first_word(self):
        help_text, status, errors = self.run_scanner("--help")
        self.assertEqual((status, errors), (0, b""))
        self.assertTrue(help_text.startswith(HELP_START), help_text)
        for needed in ("/DEL", "man brasquel", "--version", "IMAGE[:N]", "\n  0  ", "\n  1  ",
                       "\n  2  "):
            self.assertIn(needed.encode(), help_text)
        self.assertNotIn(b"BRASQUEL  V", help_text)  # no scan, no banner
        for words in (["-h"], ["--help", "/DEL"], ["-h", "x", "y"]):
            with self.subTest(words=words):
                self.assertEqual(self.run_scanner(*words), (help_text, 0, b""))

        version = re.search(rb"BRASQUEL  V ([0-9.]+)", BANNER).group(1)
        self.assertEqual(self.run_scanner("--version"), (b"brasquel " + version + b"\n", 0, b""))

    def other_word_cases(self):
        """(words, the option line, the top path, the status[, walked]): the
        top path holds one clean file when it is walked (by default when the
        status is 0), or is nothing."""
        return [
            (["./--help"], OPTION_ABSENT, "./--help", 0),
            (["./-h", "/DEL"], OPTION_ON, "./-h", 0),
            (["./--version"], OPTION_ABSENT, "./--version", 0),
            (["-H"], OPTION_ABSENT, "-H", 2),
            (["-help"], OPTION_ABSENT, "-help", 2),
            # An option word not recognised: the walk, but never status 0.
            (["./-h", "--aide"], option_unknown("--aide"), "./-h", 2, True),
            (["./-h", "-v"], option_unknown("-v"), "./-h", 2, True),
        ]

    def test_other_words_keep_their_meaning(self):
        for name in ("--help", "-h", "--version"):
            write(self.path(name, "f"), clean())
        for case in self.other_word_cases():
            words, option_line, top, expected_status = case[:4]
            walked = case[4] if len(case) > 4 else expected_status == 0
            with self.subTest(words=words):
                out, status, _ = self.run_scanner(*words)
                walk = header(top) + line_ok("f") + summary(1, 0) if walked \
                    else header(top) + summary(0, 0)
                self.assertReport(out, BANNER + option_line + walk)
                self.assertEqual(status, expected_status)
        # After the first path, a word that names a directory is a path too,
        # whatever it looks like.
        out, status, _ = self.run_scanner(*self.second_path_case())
        self.assertReport(out, BANNER + OPTION_ABSENT + header(self.second_path_case()[0])
                          + line_ok("f") + header("--help") + line_ok("f") + summary(2, 0))
        self.assertEqual(status, 0)

    def second_path_case(self):
        return ["./-h", "--help"]


class ErrorStream(ScannerTest):
    def test_messages_name_the_path_as_typed_in_french(self):
        write(self.path("fichier"), clean())
        os.symlink("boucle", self.path("boucle"))
        os.makedirs(self.path("d"))
        explore = "brasquel: impossible d'explorer %s : %s\n"
        cases = [
            ("absent", explore % ("absent", "n'existe pas")),
            ("absent/", explore % ("absent/", "n'existe pas")),
            ("d/absent", explore % ("d/absent", "n'existe pas")),
            ("fichier/", explore % ("fichier/", "n'est pas un répertoire")),
            ("boucle", explore % ("boucle", "trop de niveaux de liens symboliques")),
            (b"abs\x1b[2K\xffent", b"brasquel: impossible d'explorer abs\x1b[2K\xffent : "
             b"n'existe pas\n"),  # not a terminal: the bytes as they are
        ]
        for top, message in cases:
            with self.subTest(top=top):
                out, status, errors = self.run_scanner(top)
                self.assertReport(out, BANNER + OPTION_ABSENT + header(top) + summary(0, 0))
                self.assertEqual(errors, message if isinstance(message, bytes)
                                 else message.encode())
                self.assertEqual(status, 2)


class Probe(ScannerTest):
    # name, contents, detected
    CASES = [
        ("vide", b"", False),
        ("court31", planted(0x0104, 31, 4), False),   # a module but for its last byte
        ("juste32", planted(0x0104, 32, 4), True),
        ("adr00FF", planted(0x00FF, 100, 32), False),  # 32: where a failed seek leaves it
        ("adr0100", planted(0x0100, 64, 32), False),   # the block is the header again
        ("adr0140", module(0x0140), True),
        ("adr80FF", module(0x80FF), True),
        ("adr8100", planted(0x8100, 32768 + 12, 32768, 32), False),
        ("adrFFFF", planted(0xFFFF, 100, 32), False),
        ("bloc12", planted(0x0200, 0x100 + 12, 0x100), True),
        ("bloc11", planted(0x0200, 0x100 + 11, 0x100), False),
        ("au-dela", planted(0x0200, 0x100, 32), False),
        ("sans1", module(marker=bytes([0x00, 0x19, 0x14, 0xD3])), False),
        ("sans2", module(marker=bytes([0x63, 0x00, 0x14, 0xD3])), False),
        ("sans3", module(marker=bytes([0x63, 0x19, 0x00, 0xD3])), False),
        ("sans4", module(marker=bytes([0x63, 0x19, 0x14, 0x00])), False),
        ("grand", module(0x0140, 300000), True),
        ("texte", clean(5000), False),
    ]

    def test_boundaries(self):
        top = self.path("t")
        for name, data, _ in self.CASES:
            write(os.path.join(top, name), data)
        verdicts = {name: detected for name, _, detected in self.CASES}

        out, status, _ = self.run_scanner("t")
        walk, count = self.expected_walk("t", lambda _, name: (
            line_detected(name) if verdicts[name] else line_ok(name)))
        detected = sum(verdicts.values())
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(count, detected))
        self.assertEqual(count, len(self.CASES))
        self.assertEqual(status, 1)

    def test_verdict_column_by_name_length(self):
        # name, blanks before its verdict: up to column 15, and one at least
        cases = [
            ("A", 14),
            ("ABCDEFGH.COM", 3),
            ("NOM-DE-14-COL", 2),
            ("NOM-DE-14-COLS", 1),
            ("NOM-DE-15-COLON", 1),
            ("NOM-DE-16-COLONN", 1),
            ("nom-de-quarante-colonnes-bien-plus-longs", 1),
            ("漢字漢字漢.tx", 2),      # 13 columns
            ("漢字漢字漢字.t", 1),      # 14
            ("漢字漢字漢字.tx", 1),     # 15
            ("漢字漢字漢字漢字.txt", 1),  # 20
        ]
        self.assertEqual(len(cases[6][0]), 40)
        for i, (name, _) in enumerate(cases):
            write(self.path("n", "d%d" % i, name), module() if i % 2 else clean())
        out, status, _ = self.run_scanner("n")
        detected = {name for i, (name, _) in enumerate(cases) if i % 2}
        walk, count = self.expected_walk("n", lambda _, name: (
            line_detected(name) if name in detected else line_ok(name)))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(len(cases), 5))
        self.assertEqual(status, 1)
        # The blanks themselves, stated once more without the helpers (wide
        # names again in the test below, which the Windows run leaves out).
        for name, count in cases:
            verdict = b"FICHIER CONTAMINE !" if name in detected else b"ok"
            if name.isascii():
                self.assertIn(b"\n" + name.encode() + b" " * count + verdict, out)


    def test_verdict_column_counts_characters_not_bytes(self):
        # name, its width on the screen
        cases = [
            ("été.txt", 7),
            ("漢字.txt", 8),                   # wide: two columns a character
            ("日本語のファイル名.txt", 22),
            ("ＡＢＣ", 6),                     # fullwidth forms
            ("漢字漢字漢字.t", 14),
            ("漢字漢字漢字.tx", 15),
            ("漢字漢字漢字漢字.txt", 20),
            ("😀.com", 6),
            ("éééééééééééééé.", 15),
            ("Ünïcødé-ñamé-long", 17),
            ("e\u0301", 1),                    # a combining accent takes no column
            ("e\u0301te\u0301-a\u0300-ça.txt", 12),  # accents written as combining marks
            ("\u0301x", 1),                    # a mark with nothing before it
            ("abc\u202egpj.exe", 10),          # a format character: no column
            (b"\xff\xfe\xe9t\xe9", 5),            # not UTF-8: one column a byte
            (b"a\xe6\xbc.b", 5),                # a sequence cut short
            (b"\xc0\xaf\xed\xa0\x80", 5),          # overlong, surrogate: bytes
        ]
        top = os.fsencode(self.path("u"))
        for i, (name, _) in enumerate(cases):
            write(os.path.join(top, b"d%d" % i, os.fsencode(name)),
                  module() if i % 3 == 0 else clean())
        out, status, _ = self.run_scanner("u")
        detected = {os.fsdecode(name) for i, (name, _) in enumerate(cases) if i % 3 == 0}
        walk, count = self.expected_walk("u", lambda _, name: (
            line_detected(name) if name in detected else line_ok(name)))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(len(cases), len(detected)))
        self.assertEqual(status, 1)
        for name, width in cases:
            verdict = b"FICHIER CONTAMINE !" if os.fsdecode(name) in detected else b"ok"
            self.assertIn(b"\n" + os.fsencode(name) + b" " * max(15 - width, 1) + verdict, out)


def proc_mem_fails():
    """Whether a read at address 0 of a process's own memory fails with EIO,
    as Linux's /proc/PID/mem does: a real input/output error on any machine."""
    try:
        descriptor = os.open("/proc/self/mem", os.O_RDONLY)
    except OSError:
        return False
    try:
        os.pread(descriptor, 32, 0)
        return False
    except OSError as error:
        return error.errno == errno.EIO
    finally:
        os.close(descriptor)


class ReadErrors(ScannerTest):
    """A read that fails is no end of file: the file is never called clean."""

    def test_failed_reads_are_verdicts_of_their_own(self):
        top = self.path("t")
        write(os.path.join(top, "mod"), module())
        write(os.path.join(top, "propre"), clean())
        write(os.path.join(top, "court"), clean(10))
        # faults, lines that differ from a sound run, status
        cases = [
            ("", {}, 1),
            ("read:propre", {"propre": line_read_error}, 1),  # a detection wins
            ("read:court", {"court": line_read_error}, 1),
            ("blockread:court", {}, 1),  # 10 bytes: no second read to fail
            ("blockread:propre", {"propre": line_read_error}, 1),
            ("read:mod", {"mod": line_read_error}, 2),
            ("blockread:mod", {"mod": line_read_error}, 2),
            ("blockread:mod,read:propre", {"mod": line_read_error, "propre": line_read_error}, 2),
        ]
        for faults, lines, status in cases:
            for words, stdin in ((["t"], b""), (["t", "/DEL"], b"n")):
                with self.subTest(faults=faults, words=words):
                    env = dict(os.environ, BRASQUEL_FAULTS=faults)
                    out, got, err = self.run_scanner(*words, stdin=stdin,
                                                     binary=FAULTS_BINARY, env=env)

                    def line(_, name):
                        if name in lines:
                            return lines[name](name)
                        if name != "mod":
                            return line_ok(name)
                        return line_detected(name) + (PROMPT if "/DEL" in words else b"")
                    walk, count = self.expected_walk("t", line)
                    option = OPTION_ON if "/DEL" in words else OPTION_ABSENT
                    detected = 0 if "mod" in lines else 1
                    self.assertReport(out, BANNER + option + walk + summary(count, detected))
                    self.assertEqual(got, status)
                    self.assertEqual(err.replace(b"[tone 1000 200]\n", b""), b"")

    @unittest.skipUnless(proc_mem_fails(), "no /proc/PID/mem that fails a read here")
    def test_an_input_output_error_is_told_on_the_error_stream(self):
        write(self.path("t", "propre"), clean())
        os.symlink("/proc/self/mem", self.path("t", "memoire"))  # probed through
        message = "brasquel: impossible de lire t/memoire : erreur d'entrée/sortie\n".encode()
        for extra, status in ((None, 2), ("mod", 1)):
            with self.subTest(module=extra):
                if extra:
                    write(self.path("t", extra), module())
                out, got, err = self.run_scanner("t")
                walk, count = self.expected_walk("t", lambda _, name: (
                    line_read_error(name) if name == "memoire" else
                    line_detected(name) if name == "mod" else line_ok(name)))
                self.assertReport(out, BANNER + OPTION_ABSENT + walk
                                  + summary(count, 1 if extra else 0))
                self.assertEqual((got, err), (status, message))


class Walk(ScannerTest):
    def test_files_before_subdirectories_dot_directories_skipped(self):
        top = self.path("arbre")
        for i in range(6):
            write(os.path.join(top, "f%d" % i), module() if i == 3 else clean(i * 40))
            os.makedirs(os.path.join(top, "d%d" % i))
            write(os.path.join(top, "d%d" % i, "g%d" % i), clean(64))
        os.makedirs(os.path.join(top, "d2", "profond", "plus"))
        write(os.path.join(top, "d2", "profond", "plus", "PROG.COM"), module(0x0300))
        os.makedirs(os.path.join(top, ".cache"))
        write(os.path.join(top, ".cache", "dedans"), module())  # never walked
        write(os.path.join(top, ".cache-fichier"), module())   # a file: probed
        os.makedirs(os.path.join(top, "d4", "vide"))

        out, status, _ = self.run_scanner("arbre")
        detected = {"f3", "PROG.COM", ".cache-fichier"}
        walk, count = self.expected_walk("arbre", lambda _, name: (
            line_detected(name) if name in detected else line_ok(name)))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(14, 3))
        self.assertEqual(count, 14)
        self.assertNotIn(b"dedans", out)
        self.assertIn(header("arbre/d4/vide") + header("arbre/d5")
                      if out.index(b"arbre/d4") < out.index(b"arbre/d5") else b"", out)
        self.assertEqual(status, 1)

    def test_links_fifos_and_sockets_are_files_never_followed(self):
        top = self.path("l")
        write(os.path.join(top, "cible.com"), module())
        os.symlink("cible.com", os.path.join(top, "lien"))       # probed through
        os.symlink(".", os.path.join(top, "boucle"))             # never walked
        os.symlink("..", os.path.join(top, "parent"))
        os.symlink("/", os.path.join(top, "racine"))
        os.symlink("nulle-part", os.path.join(top, "pendant"))   # cannot be opened
        os.mkfifo(os.path.join(top, "tube"))                     # never read, never waited on
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(top, "prise"))
        self.addCleanup(s.close)

        out, status, _ = self.run_scanner("l")
        lines = {"cible.com": line_detected, "lien": line_detected,
                 "pendant": line_open_error, }
        walk, count = self.expected_walk("l", lambda _, name: lines.get(name, line_ok)(name))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(8, 2))
        self.assertEqual(status, 1)

    def test_missing_top_path_gives_its_header_alone(self):
        out, status, _ = self.run_scanner("absent")
        self.assertReport(out, BANNER + OPTION_ABSENT + header("absent") + summary(0, 0))
        self.assertEqual(status, 2)

    def test_trailing_separator_is_kept_as_typed(self):
        write(self.path("s", "sous", "f"), clean())
        write(self.path("s", "g"), clean())
        out, status, _ = self.run_scanner("s/")
        self.assertReport(out, BANNER + OPTION_ABSENT + header("s/") + line_ok("g")
                          + header("s//sous") + line_ok("f") + summary(2, 0))
        self.assertEqual(status, 0)

    def test_open_error_counts_and_sets_the_status(self):
        write(self.path("e", "bon"), clean())
        os.symlink("absent", self.path("e", "casse"))
        out, status, _ = self.run_scanner("e")
        walk, count = self.expected_walk("e", lambda _, name: (
            line_open_error(name) if name == "casse" else line_ok(name)))
        self.assertReport(out, BANNER + OPTION_ABSENT + walk + summary(2, 0))
        self.assertEqual(status, 2)

    def test_paths_that_do_not_fit_are_told_and_the_walk_goes_on(self):
        # Sixteen nested 250-byte names make a 4015-byte path; PATH_MAX is 4096.
        long_name = "r" * 250
        fd = nested_directories(self.tmp, long_name, 16)
        fits, too_long = "a" * 79, "b" * 80      # joined: 4095 and 4096 bytes
        pattern_too_long = "c" * 76              # its path fits, its pattern does not
        for name in (fits, too_long):
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.mkdir(pattern_too_long, dir_fd=fd)
        os.mkdir(long_name, dir_fd=fd)           # its path does not fit at all
        os.close(fd)

        out, status, _ = self.run_scanner(long_name)
        deepest = "/".join([long_name] * 16)
        expected = BANNER + OPTION_ABSENT
        for level in range(1, 16):
            expected += header("/".join([long_name] * level))
        expected += header(deepest)
        not_walked = "\n\tchemin trop long, répertoire non exploré".encode()
        directories = []
        for name, is_dir in readdir_order(self.path(deepest)):
            if is_dir:
                directories.append(name)
            elif name == fits:
                expected += line_ok(name)
            else:
                expected += b"\n" + name.encode() + b"\t\tchemin trop long !"
        for name in directories:
            expected += header(deepest + "/" + name) + not_walked
        expected += summary(2, 0)
        self.assertReport(out, expected)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
