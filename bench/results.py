"""results.py: what the benches share in writing bench/RESULTS.md: the processor's name,
and one section put in place, keeping the others."""
import os
import subprocess

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")


def cpu_model():
    """The processor's name, as the first line of /proc/cpuinfo that gives one says it."""
    return subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"],
                          capture_output=True, text=True).stdout.strip()


def replace_section(title, lines):
    """The section that begins with the heading `title` replaced by `lines`,
    moved to the end of the file (added there if it was not in it)."""
    with open(RESULTS) as f:
        text = f.read()
    start = text.find(title)
    if start >= 0:
        end = text.find("\n## ", start + 1)
        text = text[:start] + text[end + 1:] if end >= 0 else text[:start]
    text = text.rstrip("\n") + "\n\n" + "\n".join(lines)
    with open(RESULTS, "w") as f:
        f.write(text)
