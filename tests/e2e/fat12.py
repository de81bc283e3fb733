"""fat12.py: reads a FAT12 floppy image directly, so that tests need not trust
mtools or DOSBox for what is on it: directory order, attributes, clusters."""
import struct


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        self.sector = struct.unpack_from("<H", d, 11)[0]
        self.cluster_sectors = d[13]
        reserved = struct.unpack_from("<H", d, 14)[0]
        fats = d[16]
        self.root_entries = struct.unpack_from("<H", d, 17)[0]
        fat_sectors = struct.unpack_from("<H", d, 22)[0]
        self.fat_offset = reserved * self.sector
        self.root_offset = (reserved + fats * fat_sectors) * self.sector
        self.data_offset = self.root_offset + self.root_entries * 32
        self.cluster_size = self.cluster_sectors * self.sector

    def fat_entry(self, cluster):
        offset = self.fat_offset + cluster * 3 // 2
        value = struct.unpack_from("<H", self.data, offset)[0]
        return value >> 4 if cluster & 1 else value & 0xFFF

    def chain(self, first):
        clusters = []
        while 2 <= first < 0xFF8 and len(clusters) < 4096:
            clusters.append(first)
            first = self.fat_entry(first)
        return clusters

    def cluster_bytes(self, clusters):
        return b"".join(self.data[self.data_offset + (c - 2) * self.cluster_size:
                                  self.data_offset + (c - 1) * self.cluster_size]
                        for c in clusters)

    def _entries(self, raw):
        for i in range(0, len(raw), 32):
            e = raw[i:i + 32]
            if e[0] == 0:
                return
            if e[0] == 0xE5 or e[11] == 0x0F:  # deleted, or a long-name piece
                continue
            base = e[0:8].rstrip(b" ")
            ext = e[8:11].rstrip(b" ")
            name = (base + (b"." + ext if ext else b"")).decode("ascii")
            yield name, e[11], struct.unpack_from("<H", e, 26)[0], struct.unpack_from("<I", e, 28)[0]

    def listing(self, clusters=None):
        """(name, attribute, first cluster, size) in directory order."""
        if clusters is None:
            raw = self.data[self.root_offset:self.data_offset]
        else:
            raw = self.cluster_bytes(clusters)
        return list(self._entries(raw))

    def files(self, path="", clusters=None):
        """Every file below a directory: {path: (attribute, clusters, contents)}."""
        out = {}
        for name, attribute, first, size in self.listing(clusters):
            if attribute & 0x08 or name in (".", ".."):
                continue
            full = path + "\\" + name
            chain = self.chain(first)
            if attribute & 0x10:
                out.update(self.files(full, chain))
            else:
                out[full] = (attribute, chain, self.cluster_bytes(chain)[:size])
        return out
