"""wine.py: runs brasquel.exe under Wine and states what its report must be on Windows.

CTest sets WINEPREFIX (one prefix for the whole suite, made by
wine_prefix.sh) and the rest of Wine's environment; BRASQUEL_EXE and
BRASQUEL_FAULTS_EXE name the two programs of the Windows build (the tests'
helper beside them)."""
import os

from harness import FAULTS_BINARY, ScannerTest, expected_walk, readdir_order

EXE = os.path.abspath(os.environ.get("BRASQUEL_EXE", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "windows", "brasquel.exe")))
FAULTS_EXE = os.path.abspath(os.environ.get("BRASQUEL_FAULTS_EXE", os.path.join(
    os.path.dirname(EXE), "brasquel-faults.exe")))
WINE = os.environ.get("WINE", "wine")
# The tests' second Windows program (tests/windows/helper.cpp): console
# control events sent to a program, a file held locked while it runs.
HELPER_EXE = os.path.join(os.path.dirname(EXE), "brasquel-test-helper.exe")


def built_with_containers():
    """What cmake/windows.cmake found: the archive libraries for MinGW-w64."""
    try:
        with open(os.path.join(os.path.dirname(EXE), "containers.txt")) as f:
            return f.read().strip() == "ON"
    except OSError:
        return False


def windows_order(directory):
    """Wine delivers a directory's entries sorted by their names in capitals."""
    return sorted(readdir_order(directory), key=lambda entry: entry[0].upper())


def windows_bytes(report):
    """A report as brasquel.exe writes it redirected with no console: CR LF
    line ends, in the OEM code page (437 under Wine), "?" for a letter it
    lacks."""
    return report.decode("utf-8").replace("\n", "\r\n").encode("cp437", errors="replace")


class WineScannerTest(ScannerTest):
    """The POSIX tests' checks, made against brasquel.exe: the expected
    reports are stated as on POSIX and turned into Windows bytes."""
    runner = (WINE,)

    def binary(self):
        return EXE

    def run_scanner(self, *words, stdin=b"", cwd=None, binary=None, env=None):
        binary = FAULTS_EXE if binary == FAULTS_BINARY else binary or EXE
        out, status, stderr = super().run_scanner(*words, stdin=stdin, cwd=cwd,
                                                  binary=binary, env=env)
        # The faults build logs its tones through the C runtime's text mode.
        return out, status, stderr.replace(b"\r\n", b"\n")

    def expected_walk(self, path, verdict):
        return expected_walk(self.tmp, path, verdict, windows_order, "\\")

    def assertReport(self, actual, expected):
        super().assertReport(actual, windows_bytes(expected))
