"""make_seeds.py: writes the fuzz targets' seed corpora: the probe's boundary
cases and the command-tail rules, one file each."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import module, planted  # noqa: E402

out = sys.argv[1]
probe = {
    "vide": b"", "court31": planted(0x0104, 31, 4), "juste32": planted(0x0104, 32, 4),
    "adr00FF": planted(0x00FF, 100, 32), "adr0100": planted(0x0100, 64, 32),
    "adr0140": module(0x0140), "adr80FF": module(0x80FF),
    "adr8100": planted(0x8100, 32768 + 12, 32768, 32), "adrFFFF": planted(0xFFFF, 100, 32),
    "bloc12": planted(0x0200, 0x100 + 12, 0x100), "bloc11": planted(0x0200, 0x100 + 11, 0x100),
    "sans4": module(marker=bytes([0x63, 0x19, 0x14, 0x00])),
}
tails = {
    "vide": b"", "blancs": b" \t \t", "deux": b" a: /DEL\r", "guillemets": b'"c:\\mon rep" /del',
    "colle": b'ab"cd ef"gh', "paire": b'a "" b', "echappe": b'a\\"b "c\\" d"',
    "ouvert": b'"sans fin', "barre": b"c:\\jeux\\ x\\",
}
for corpus, seeds in (("probe", probe), ("command_tail", tails)):
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)
