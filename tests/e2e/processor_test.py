"""processor_test.py: BRASQUEL.COM's first instructions, up to the verdict of
its processor check, are 8086 code, so that an 8086, an 80186 or a 286 runs
them as written and gets the refusal instead of running astray."""
import os
import re
import subprocess
import unittest

BUILD = os.path.abspath(os.environ.get("BRASQUEL_BUILD", os.path.join(
    os.path.dirname(__file__), "..", "..", "build")))

# First bytes that the 8086 does not have: 186 and 286 additions (0Fh,
# 60h-63h, 68h-6Fh, C0h, C1h, C8h, C9h) and the 386's prefixes (64h-67h).
NOT_8086 = {0x0F, 0xC0, 0xC1, 0xC8, 0xC9} | set(range(0x60, 0x70))
JUMP = re.compile(r"^(j[a-z]+|call|loop[a-z]*)\s+0x([0-9a-f]+)$")


class ProcessorCheck(unittest.TestCase):
    def symbols(self):
        out = subprocess.run(["nm", os.path.join(BUILD, "BRASQUEL.elf")], check=True,
                             capture_output=True, text=True).stdout
        return {name: int(value, 16) for value, _, name in
                (line.split() for line in out.splitlines() if len(line.split()) == 3)}

    def test_the_check_is_8086_code_up_to_its_verdict(self):
        symbols = self.symbols()
        origin = 0x100
        self.assertEqual(symbols["_start"], origin)  # the check is the entry
        end = symbols["cpu_refusal"] - origin        # the refusal's text follows the code
        passed = symbols["cpu_386"] - origin         # where a 386 goes on
        listing = subprocess.run(
            ["objdump", "-D", "-b", "binary", "-m", "i8086", "--start-address=0",
             "--stop-address=%d" % end, os.path.join(BUILD, "BRASQUEL.COM")],
            check=True, capture_output=True, text=True).stdout
        instructions = []
        for text in listing.splitlines():
            fields = text.split("\t")
            if len(fields) < 3 or not fields[0].strip().endswith(":"):
                continue
            code = bytes.fromhex(fields[1].replace(" ", ""))
            instructions.append((int(fields[0].strip()[:-1], 16), code, fields[2].strip()))
        self.assertGreater(len(instructions), 10, listing)
        self.assertEqual(sum(len(code) for _, code, _ in instructions), end)
        mnemonics = [text.split()[0] for _, _, text in instructions]
        self.assertIn("pushf", mnemonics)
        self.assertIn("popf", mnemonics)
        for address, code, text in instructions:
            self.assertNotIn(code[0], NOT_8086, "%04x: %s (%s)" % (address, text, code.hex()))
            jump = JUMP.match(text)
            if jump:  # nothing leaves the check but the way on for a 386
                target = int(jump.group(2), 16)
                self.assertTrue(0 <= target < end or target == passed, text)
        # The refusal ends the program: its last instructions are the exit.
        self.assertEqual([text for _, _, text in instructions[-2:]],
                         ["mov    $0x4c02,%ax", "int    $0x21"])
        with open(os.path.join(BUILD, "BRASQUEL.COM"), "rb") as f:
            refusal = f.read()[end:passed]
        self.assertEqual(refusal, "BRASQUEL : il faut un processeur 386 ou plus récent\r\n"
                         .encode("cp437"))


if __name__ == "__main__":
    unittest.main()
