"""The results file: one line of JSON per finished run, appended as the
runs end, read back to see what is done."""

import fcntl
import json
import os

from .errors import FarmError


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
        for number, text in enumerate(content[:whole].splitlines(), 1):
            if not text.strip():
                continue
            try:
                line = json.loads(text)
                line["version"], line["hash"], line["seed"], line["status"]
            except (ValueError, TypeError, KeyError):
                raise FarmError(f"{self.path}:{number}: not a line of vantor-farm's results")
            self.lines.append(line)
            self.latest[line["version"], line["hash"], line["seed"]] = line

    def others(self, versions):
        """The runs kept of these versions' names with other files: the
        versions as they were before their files changed."""
        hashes = {version.name: version.hash for version in versions}
        return sum(1 for key, line in self.latest.items()
                   if key[0] in hashes and key[1] != hashes[key[0]])

    def append(self, line):
        self.lines.append(line)
        self.latest[line["version"], line["hash"], line["seed"]] = line
        os.write(self._fd, (json.dumps(line, sort_keys=True) + "\n").encode())

    def close(self):
        os.close(self._fd)
