"""The results file: one line of JSON per finished run, appended as the
runs end, read back to see what is done."""

import fcntl
import json
import os

from .errors import FarmError


def parse(path, content):
    """The lines of a results file's whole lines (bytes); a line that is
    not one of the farm's, or whose version, hash, seed or status is not
    of its kind, refuses the file, named with its number."""
    lines = []
    for number, text in enumerate(content.splitlines(), 1):
        if not text.strip():
            continue
        try:
            line = json.loads(text)
        except ValueError:
            line = None
        if not isinstance(line, dict) or not all(key in line for key in ("version", "hash", "seed", "status")):
            raise FarmError(f"{path}:{number}: not a line of vantor-farm's results")
        wrong = [f"its {key} {json.dumps(line[key])} is not {kind}" for key, kind, ok in (
            ("version", "a string", isinstance(line["version"], str)),
            ("hash", "a string", isinstance(line["hash"], str)),
            ("seed", "a whole number", type(line["seed"]) is int),
            ("status", "a string", isinstance(line["status"], str))) if not ok]
        if wrong:
            raise FarmError(f"{path}:{number}: not a line of vantor-farm's results: {wrong[0]}")
        lines.append(line)
    return lines


def read(path):
    """The lines of a results file, read without taking the file from a
    farm that may be writing it; a last line cut short is left out."""
    try:
        with open(path, "rb") as stream:
            content = stream.read()
    except OSError as error:
        raise FarmError(f"cannot read the results file {path}: {error.strerror}")
    return parse(path, content[:content.rfind(b"\n") + 1])


class Results:
    """The file, held open for appending and locked against a second farm
    on it. A last line cut short (a crash while writing) is dropped, so
    that its run is made again."""

    def __init__(self, path):
        self.path = str(path)
        self.lines = []
        self.latest = {}  # the last line of each (version, hash, seed)
        self.dropped = False
        try:
            self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o644)
        except OSError as error:
            raise FarmError(f"cannot write the results file {self.path}: {error.strerror}")
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(self._fd)
            raise FarmError(f"{self.path} is in use by another vantor-farm")
        self._read()

    def _read(self):
        with open(self._fd, "rb", closefd=False) as stream:
            stream.seek(0)
            content = stream.read()
        whole = content.rfind(b"\n") + 1
        if whole < len(content):
            os.ftruncate(self._fd, whole)
            self.dropped = True
        for line in parse(self.path, content[:whole]):
            self.lines.append(line)
            self.latest[line["version"], line["hash"], line["seed"]] = line

    def others(self, versions):
        """The runs kept of these versions' names with other files: the
        versions as they were before their files changed."""
        hashes = {version.name: version.hash for version in versions}
        return sum(1 for key, line in self.latest.items()
                   if key[0] in hashes and key[1] != hashes[key[0]])

    def append(self, line):
        # the file first: the answer counts only what the file holds
        os.write(self._fd, (json.dumps(line, sort_keys=True) + "\n").encode())
        self.lines.append(line)
        self.latest[line["version"], line["hash"], line["seed"]] = line

    def close(self):
        os.close(self._fd)
