"""windows_preservation_test.py: brasquel.exe under Wine reads the floppy
preservation images (IMD, Teledisk with advanced compression, CopyQM) and
tells the formats not read as the Linux program does: the same files, the
reports and error streams compared byte for byte, the separator of host
directories aside; a removal refused alike, nothing written."""
import unittest

import preservation_test
import windows_container_test
from harness import IMPOSSIBLE, header, line_detected, snapshot, write


class Preservation(windows_container_test.WineContainerTest):
    # One image a directory: Wine lists a directory in another order.
    IMAGES = (("imd", "disque.imd", "imd"), ("td0", "disque.td0", "td0aw"),
              ("cqm", "disque.cqm", "cqm"))

    def setUp(self):
        super().setUp()
        fixture = preservation_test.Fixture.get()
        for directory, name, kind in self.IMAGES:
            write(self.path(directory, name), fixture.images[kind])
        write(self.path("chd", "disque.chd"), preservation_test.NOT_READ[0][1])

    def test_the_images_walked_typed_back_and_refused_as_on_linux(self):
        for directory, name, _ in self.IMAGES:
            with self.subTest(image=name):
                top = directory + "/" + name
                out = self.assertSameAsLinux(directory)
                self.assertIn(header(top + "\\JEUX") + line_detected("JEU.COM"), out)
                self.assertSameAsLinux(top)
                self.assertSameAsLinux(top + "\\JEUX\\PACK.ZIP")
                self.assertSameAsLinux(top + "/jeux/sous", typed_with_slashes=True)
                before = snapshot(self.tmp)
                out = self.assertSameAsLinux(directory, "/DEL", stdin=b"oooooooo")
                self.assertIn(line_detected("PROG.COM") + IMPOSSIBLE, out)
                self.assertEqual(snapshot(self.tmp), before)
        self.assertSameAsLinux("chd")
        self.assertIn("format non lu (CHD, MAME)".encode(), self.linux("chd")[2])


if __name__ == "__main__":
    unittest.main()
