"""windows_vdisk_test.py: brasquel.exe under Wine reads virtual hard disks
(VHD, VHDX, VMDK, qcow, qcow2, VDI) as the Linux program does: the images
vdisk_test.py makes, in archives, each report and error stream compared byte
for byte with the Linux program's on the very same files."""
import unittest

from harness import line_ok
from vdisk_test import ALONE, EXTENSION, DiskImages
from windows_container_test import WineContainerTest


class VirtualDisks(DiskImages, WineContainerTest):
    def test_every_format_in_an_archive_as_on_linux(self):
        members = [("%s.%s" % (kind, EXTENSION[kind]), self.image(kind)) for kind in ALONE]
        self.make("zip0", "d/disques.zip", members)
        self.make("7z", "d/vhd.7z", [("disque.vhd", self.image("vhd-dynamic"))])
        out = self.assertSameAsLinux("d")
        # Every disk's two partitions were walked, on both.
        for name, _ in members:
            self.assertIn(b"d/disques.zip\\" + name.encode() + b"\\2\\OUTILS", out)

    def test_damaged_disks_are_told_as_on_linux(self):
        vhd = bytearray(self.image("vhd-dynamic"))
        vhd[512 + 36] ^= 1
        self.make("zip0", "d/abimes.zip", [("a.vhd", bytes(vhd)),
                                           ("b.qcow2", self.image("qcow2")[:70000]),
                                           ("c.vhdx", self.image("vhdx")[:100000])])
        out = self.assertSameAsLinux("d")
        self.assertIn(line_ok("a.vhd"), out)


if __name__ == "__main__":
    unittest.main()
