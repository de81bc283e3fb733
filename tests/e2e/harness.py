"""harness.py: runs the built scanner and states, independently, what its report must be."""
import fcntl
import io
import os
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import unicodedata
import unittest
import zipfile


def _leave_the_terminal():
    """Nothing the tests start may reach the operator's terminal (ring it,
    echo keys on it, read it): this process leaves its session, so that
    /dev/tty cannot be opened by it nor by any program it starts. A test
    that needs a terminal gives the program a pseudo-terminal of its own.
    A process that leads its group (started by an interactive shell) cannot
    leave it: it then waits, passing on the signals that would end it, for
    a child that has left it and goes on in its place."""
    try:
        os.setsid()
        return
    except PermissionError:
        pass
    child = os.fork()
    if child == 0:
        os.setsid()
        return
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: os.kill(child, number))
    while True:
        try:
            _, status = os.waitpid(child, 0)
            break
        except InterruptedError:
            continue
    os._exit(os.waitstatus_to_exitcode(status))


_leave_the_terminal()

BINARY = os.path.abspath(os.environ.get("BRASQUEL", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "brasquel")))

MARKER = bytes([0x63, 0x19, 0x14, 0xD3])

BANNER = b"\nBRASQUEL  V 1.0\nProgramme de recherche des modules de test issus de Morvelan."
OPTION_ABSENT = "\n\nOption /DEL absente, suppression désactivée.".encode()
OPTION_ON = "\n\nOption suppression activée.".encode()
USAGE = ("\n\nSyntaxe : BRASQUEL [drive:]|[chemin] [/DEL]\n"
         " drive: = nom du drive (A:, B:, C:, ...)\n"
         " chemin = chemin des fichiers à vérifier\n"
         " /DEL = le programme vous propose la suppression des fichiers contaminés\n\n"
         "Exemple : BRASQUEL a: /DEL\trecherche sur le drive A:\n"
         "          BRASQUEL c:chemin\trecherche dans un répertoire de C:\n"
         "          BRASQUEL c:\t\trecherche tous fichiers disque C:\n\n").encode()


def b(text):
    return text if isinstance(text, bytes) else os.fsencode(text)


def option_unknown(word):
    return b"\n\nOption " + b(word) + b" non reconnue"


def summary(checked, detected):
    return ("\n\nNombre de fichiers contrôlés : %4d dont %4d fichier(s) contaminé(s)\n"
            "\nFin de recherche.\n" % (checked, detected)).encode()


def header(path):
    return "\n\nRépertoire : ".encode() + b(path)


def pieces(text):
    """`text` as a UTF-8 terminal meets it: (bytes, character or None), a
    character for each shortest run of bytes that decodes strictly to one,
    None for a byte that belongs to no such run."""
    text, i = b(text), 0
    while i < len(text):
        for n in range(1, 5):
            try:
                character = text[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(character) == 1:
                yield text[i:i + n], character
                break
        else:
            n, character = 1, None
            yield text[i:i + 1], None
        i += n


def escaped(character):
    return character is None or ord(character) < 0x20 or 0x7F <= ord(character) <= 0x9F


# Format characters that reorder or hide the text around them.
HIDING = {0x061C, 0x180E, *range(0x200B, 0x2010), *range(0x2028, 0x202F),
          *range(0x2060, 0x2070), 0xFEFF, *range(0xFFF9, 0xFFFC), 0xE0001,
          *range(0xE0020, 0xE0080)}


def is_mark(character):
    return unicodedata.category(character) in ("Mn", "Me")


def shown(text):
    """What a terminal must be sent for a name: control characters and bytes
    that are not UTF-8 as \\xHH, a backslash as \\\\, a format character
    that hides or reorders text, and a combining mark with no character
    shown before it, as \\u{hhhh}."""
    out, after_character = [], False
    for piece, character in pieces(text):
        if escaped(character):
            out.append(b"".join(b"\\x%02x" % byte for byte in piece))
        elif character == "\\":
            out.append(b"\\\\")
        elif ord(character) in HIDING or (is_mark(character) and not after_character):
            out.append(b"\\u{%04x}" % ord(character))
        else:
            out.append(piece)
            after_character = True
            continue
        after_character = False
    return b"".join(out)


def columns(text, terminal=False):
    """The name's width on the screen: wide East Asian characters take two
    (for assigned characters: Python calls some unassigned ones wide),
    combining marks and hiding format characters none."""
    if terminal:
        text = shown(text)

    def width(character):
        if character is None:
            return 1
        if is_mark(character) or ord(character) in HIDING:
            return 0
        return 2 if unicodedata.east_asian_width(character) in "WF" else 1
    return sum(width(character) for _, character in pieces(text))


def blanks(name, terminal=False):
    """Up to the verdict column, or one blank after a name that reaches it."""
    return b" " * max(15 - columns(name, terminal), 1)


def line_ok(name):
    return b"\n" + b(name) + blanks(name) + b"ok"


def line_detected(name):
    return b"\n" + b(name) + blanks(name) + b"FICHIER CONTAMINE !"


def line_open_error(name):
    return b"\n" + b(name) + b"\t\terreur d'ouverture !"


def line_read_error(name):
    return b"\n" + b(name) + b"\t\terreur de lecture !"


def is_module(data):
    """The verdict, stated from the file's bytes alone."""
    if len(data) < 32:
        return False
    offset = ((data[2] | data[3] << 8) - 256) & 0xFFFF
    if offset >= 0x8000:
        return False
    return len(data) - offset >= 12 and data[offset:offset + 4] == MARKER


def planted(address, size, *marker_offsets, marker=MARKER):
    """`size` bytes with the marker address at offset 2 and the marker at
    each of `marker_offsets` (cut off where the file ends)."""
    data = bytearray(size + 4)
    data[2] = address & 0xFF
    data[3] = address >> 8
    for offset in marker_offsets:
        data[offset:offset + 4] = marker
    return bytes(data[:size])


def module(address=0x0140, size=None, marker=MARKER):
    """A file the generator would write: the marker block at address - 256."""
    offset = address - 256
    return planted(address, offset + 12 if size is None else size, offset, marker=marker)


def clean(size=100, fill=0x41):
    return bytes([fill]) * size


def controlling_terminal():
    """Run in the child (preexec_fn): a session of its own, whose
    controlling terminal is the pseudo-terminal on its standard input."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def zip_of(members):
    """A ZIP archive of (name, data) members, stored, in that order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def readdir_order(directory):
    """Names in the order the file system delivers them, as the scanner sees them."""
    with os.scandir(directory) as entries:
        return [(e.name, e.is_dir(follow_symlinks=False)) for e in entries]


def expected_walk(root, path, verdict, order=readdir_order, separator="/"):
    """The report of the walk of `path` (relative to `root`): files first,
    then subdirectories in the order found, directories named with a leading
    full stop left out. `verdict(full_path, name)` gives each file's line.
    `order` lists a directory as the scanner's system does; the headers join
    with `separator`."""
    pieces = []
    count = _walk(root, path, verdict, pieces, order, separator)
    return b"".join(pieces), count


def _walk(root, path, verdict, pieces, order, separator, shown=None):
    pieces.append(header(shown or path))
    subdirectories = []
    count = 0
    for name, is_dir in order(os.path.join(root, path)):
        if not is_dir:
            count += 1
            pieces.append(verdict(path + "/" + name, name))
        elif not name.startswith("."):
            subdirectories.append(name)
    for name in subdirectories:
        count += _walk(root, path + "/" + name, verdict, pieces, order, separator,
                       (shown or path) + separator + name)
    return count


def nested_directories(top, name, levels):
    """`levels` directories `name` one in the other below `top`, made through
    descriptors (the path soon passes PATH_MAX); the deepest one's descriptor."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir(name, dir_fd=fd)
        child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    return fd


class ScannerTest(unittest.TestCase):
    runner = ()  # what the binary runs under (an emulator), before its name

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-")
        self.addCleanup(self._remove_tmp)

    def _remove_tmp(self):
        for _, dirs, _, fd in os.fwalk(self.tmp):
            for d in dirs:
                if stat.S_ISDIR(os.stat(d, dir_fd=fd, follow_symlinks=False).st_mode):
                    os.chmod(d, 0o755, dir_fd=fd)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def expected_walk(self, path, verdict):
        return expected_walk(self.tmp, path, verdict)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run_scanner(self, *words, stdin=b"", cwd=None, binary=None, env=None):
        """Runs without a controlling terminal, so tones are silent and instant."""
        result = subprocess.run([*self.runner, binary or BINARY, *words], input=stdin,
                                capture_output=True, cwd=cwd or self.tmp,
                                start_new_session=True, timeout=120, env=env)
        return result.stdout, result.returncode, result.stderr

    def prompt_then(self, swap, words=("t", "/DEL")):
        """Runs until the first prompt, calls `swap`, then answers o."""
        process = subprocess.Popen([*self.runner, self.binary(), *words], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.tmp, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        seen = b""
        while PROMPT not in seen:
            ready, _, _ = select.select([process.stdout], [], [], 20)
            self.assertTrue(ready, "no prompt: %r" % seen)
            chunk = os.read(process.stdout.fileno(), 4096)
            self.assertTrue(chunk, "ended before the prompt: %r" % seen)
            seen += chunk
        swap()
        out, _ = process.communicate(b"o", timeout=30)
        return seen + out, process.returncode

    def binary(self):
        return BINARY

    def assertReport(self, actual, expected):
        if actual != expected:
            self.fail("report differs\n--- expected\n%r\n--- actual\n%r" % (expected, actual))


FAULTS_BINARY = os.path.abspath(os.environ.get("BRASQUEL_FAULTS_BINARY", os.path.join(
    os.path.dirname(BINARY), "brasquel-faults")))

PROMPT = b"   Voulez-vous l'effacer  O/N "
DESTROYED = "   Détruit !".encode()
# In place of the question, where no removal can be done.
IMPOSSIBLE = b"   suppression impossible"


def failure_warning(name):
    return b"\n\tATTENTION ! PROBLEME de DESTRUCTION du fichier : " + b(name) + b"\n"


def snapshot(top):
    """Every file below `top` (links not followed): its bytes and its mode."""
    files = {}
    for root, _, names, fd in os.fwalk(top):
        for name in names:
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISREG(st.st_mode):
                with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
                    files[os.path.join(root, name)] = (f.read(), stat.S_IMODE(st.st_mode))
    return files
