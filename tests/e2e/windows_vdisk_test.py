"""windows_vdisk_test.py: brasquel.exe under Wine reads virtual hard disks
(VHD, VHDX, VMDK, qcow, qcow2, VDI) as the Linux program does: the images
vdisk_test.py makes, in archives and in the host's tree beside their parents
and extents, each report and error stream compared byte for byte with the
Linux program's on the very same files; removals in place, and refused ones,
leave both copies the same bytes."""
import os
import shutil
import unittest

from harness import DESTROYED, line_ok
from vdisk_test import ALONE, EXTENSION, DiskImages
import vdisks
from windows_container_test import WineContainerTest


class VirtualDisks(DiskImages, WineContainerTest):
    def test_every_format_in_an_archive_as_on_linux(self):
        members = [("%s.%s" % (kind, EXTENSION[kind]), self.image(kind)) for kind in ALONE]
        self.make("zip0", "d/disques.zip", members)
        self.make("7z", "d/vhd.7z", [("disque.vhd", self.image("vhd-dynamic"))])
        out = self.assertSameAsLinux("d")
        # Every disk's two partitions were walked, on both.
        for name, _ in members:
            self.assertIn(b"d/disques.zip\\" + name.encode() + b"\\5\\OUTILS", out)

    def test_damaged_disks_are_told_as_on_linux(self):
        vhd = bytearray(self.image("vhd-dynamic"))
        vhd[512 + 36] ^= 1
        self.make("zip0", "d/abimes.zip", [("a.vhd", bytes(vhd)),
                                           ("b.qcow2", self.image("qcow2")[:70000]),
                                           ("c.vhdx", self.image("vhdx")[:100000])])
        out = self.assertSameAsLinux("d")
        self.assertIn(line_ok("a.vhd"), out)

    def test_disks_of_the_host_tree_walked_and_cleaned_as_on_linux(self):
        """A differencing VHD whose parent lies in the directory beside its
        own, that parent, a qcow2, a compressed qcow2, each alone in its
        directory (the hosts list a directory in orders of their own), and a
        flat VMDK typed beside its extent: walked, then cleaned with every
        module answered O (each written in place, or refused)."""
        def make(top):
            for kind, name in (("vhd-dynamic", "vhd/base.vhd"), ("qcow2", "qcow2/disque.qcow2"),
                               ("qcow2-compressed", "comp/compresse.qcow2")):
                os.makedirs(os.path.dirname(os.path.join(top, "d", name)))
                shutil.copy(self.images[kind], os.path.join(top, "d", name))
            source = os.path.dirname(self.images["vmdk-flat"])
            shutil.copytree(source, os.path.join(top, "d", "plat"))
            os.makedirs(os.path.join(top, "d", "enfant"))
            vdisks.differencing(os.path.join(top, "d", "vhd", "base.vhd"),
                                os.path.join(top, "d", "enfant", "jeu.vhd"), {1: bytes(512)},
                                locators=[(b"W2ru", vdisks.utf16("..\\vhd\\base.vhd", "le"))])
        # The child first: once its parent is cleaned, it holds no module.
        words = ("d/enfant", "d/vhd", "d/qcow2", "d/comp", "d/plat/disque.vmdk")
        make(self.path("lu"))
        out = self.assertSameAsLinux(*words, cwd=self.path("lu"))
        for disk in ("enfant/jeu.vhd", "vhd/base.vhd", "qcow2/disque.qcow2",
                     "comp/compresse.qcow2", "plat/disque.vmdk"):
            self.assertIn(b"d/" + disk.encode() + b"\\5\\OUTILS", out)
        out = self.assertSameCleaning(make, *words, "/DEL", keys=b"o" * 40)
        self.assertEqual(out.count(DESTROYED), 12)  # the parent's, the qcow2's, the VMDK's
        self.assertIn("secteur dans l'image parente".encode(), self.errors)
        self.assertIn("cluster compressé".encode(), self.errors)

if __name__ == "__main__":
    unittest.main()
