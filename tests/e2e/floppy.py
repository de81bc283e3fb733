"""floppy.py: what the DOS suites share: FAT12 images made with mtools, and
the report of a floppy's walk stated from the image itself."""
import os
import shutil
import subprocess
import tempfile
import unittest

from fat12 import Image
from harness import blanks, header

COM = os.path.abspath(os.environ.get("BRASQUEL_COM", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "BRASQUEL.COM")))

READ_ONLY, HIDDEN, SYSTEM, DIRECTORY, LABEL = 0x01, 0x02, 0x04, 0x10, 0x08


def dos(report):
    """A report as the DOS console writes it: code page 437, CR LF."""
    return report.decode("utf-8").encode("cp437").replace(b"\n", b"\r\n")


def line(name, verdict):
    return b"\n" + name.encode() + blanks(name) + verdict


def status_batch(command):
    """Batch lines that run `command` and write its exit status to STATUS.TXT."""
    return [command, "IF ERRORLEVEL 2 GOTO DEUX", "IF ERRORLEVEL 1 GOTO UN",
            "ECHO 0 > STATUS.TXT", "GOTO FIN",
            ":DEUX", "ECHO 2 > STATUS.TXT", "GOTO FIN",
            ":UN", "ECHO 1 > STATUS.TXT", ":FIN"]


class FloppyTest(unittest.TestCase):
    kilobytes = 1440  # of the images that make_image writes

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-dos-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.image = os.path.join(self.tmp, "a.img")
        self.env = dict(os.environ, HOME=self.tmp, SDL_VIDEODRIVER="dummy",
                        SDL_AUDIODRIVER="dummy", MTOOLS_SKIP_CHECK="1")

    def mtools(self, *command):
        return subprocess.run([*command], check=True, env=self.env,
                              capture_output=True).stdout

    def make_image(self, entries, image=None):
        """entries, in the order they are written (which is directory order):
        a path ending in a backslash is a directory, else (path, data, attributes)."""
        image = image or self.image
        if os.path.exists(image):
            os.remove(image)
        subprocess.run(["mkfs.fat", "-C", "-n", "DISQUETTE", image, str(self.kilobytes)],
                       check=True, capture_output=True)
        for entry in entries:
            if isinstance(entry, str):
                self.mtools("mmd", "-i", image, "::" + entry.rstrip("\\").replace("\\", "/"))
                continue
            path, data, attributes = entry
            source = os.path.join(self.tmp, "source")
            with open(source, "wb") as f:
                f.write(data)
            self.mtools("mcopy", "-i", image, source, "::" + path.replace("\\", "/"))
            flags = [flag for bit, flag in ((READ_ONLY, "+r"), (HIDDEN, "+h"), (SYSTEM, "+s"))
                     if attributes & bit]
            if flags:
                self.mtools("mattrib", "-i", image, *flags, "::" + path.replace("\\", "/"))

    def expected_walk(self, image, path, clusters, verdict):
        """What the walk of `path` must print, from the image's own directory order."""
        out, count, subdirectories = header(path), 0, []
        for name, attribute, first, _ in image.listing(clusters):
            if attribute & LABEL:
                continue  # never delivered by the search
            if not attribute & DIRECTORY:
                out += verdict(name)
                count += 1
            elif not name.startswith("."):
                subdirectories.append((name, image.chain(first)))
        for name, chain in subdirectories:
            sub, sub_count = self.expected_walk(image, path + "\\" + name, chain, verdict)
            out += sub
            count += sub_count
        return out, count

    def left_on_image(self, image=None):
        """The names in the image's root, as mtools reads them."""
        listing = subprocess.run(["mdir", "-b", "-i", image or self.image, "::"], env=self.env,
                                 capture_output=True, text=True, check=True).stdout
        return {entry.rsplit("/", 1)[-1].upper() for entry in listing.split()}

    def report_of_walk(self, path, detected):
        """The walk of `path` on the image, each file ok or detected by name."""
        return self.expected_walk(Image(self.image), path, None, lambda name: line(
            name, b"FICHIER CONTAMINE !" if name in detected else b"ok"))
