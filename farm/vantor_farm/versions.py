"""What the farm runs: the seeds, and the versions, each an AI folder named
by its folder and a hash of its files, packed once with the run folder
into the archive that its runs are made from."""

import gzip
import hashlib
import io
import os
import tarfile
from dataclasses import dataclass
from pathlib import Path

from .errors import FarmError

# Left out of hashes and archives: what running Python leaves behind.
SKIPPED_DIRS = {"__pycache__"}
SKIPPED_SUFFIXES = (".pyc", ".pyo")
HASH_DIGITS = 12


def parse_seeds(text):
    """"N" is the seeds 1 to N; otherwise a list of seeds and ranges,
    "3,7,10-20"; in the order given, each once."""
    seeds = []
    try:
        if text.strip().isdigit():
            seeds = list(range(1, int(text) + 1))
        else:
            for part in text.split(","):
                first, dash, last = part.strip().partition("-")
                if dash and first:
                    seeds.extend(range(int(first), int(last) + 1))
                else:
                    seeds.append(int(part))
    except ValueError:
        raise FarmError(f"--seeds {text}: not a number or a list of seeds like 1,5,10-20")
    unique = list(dict.fromkeys(seeds))
    if not unique:
        raise FarmError(f"--seeds {text}: no seeds")
    return unique


def files(folder):
    """The relative paths of the files under folder, sorted, links
    followed (into folders once each), Python's caches left out."""
    found, seen = [], set()
    for top, dirs, names in os.walk(folder, followlinks=True):
        real = os.path.realpath(top)
        if real in seen:
            dirs[:] = []
            continue
        seen.add(real)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in names:
            path = os.path.join(top, name)
            if not name.endswith(SKIPPED_SUFFIXES) and os.path.isfile(path):
                found.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(found)


def folder_hash(folder):
    digest = hashlib.sha256()
    for relative in files(folder):
        content = (Path(folder) / relative).read_bytes()
        digest.update(f"{relative}\0{len(content)}\0".encode())
        digest.update(content)
    return digest.hexdigest()[:HASH_DIGITS]


@dataclass
class Version:
    name: str
    hash: str
    folder: Path
    archive: bytes = b""

    @property
    def key(self):
        """Names its archive: the same files make the same key."""
        return f"{self.name}-{hashlib.sha256(self.archive).hexdigest()[:HASH_DIGITS]}"


def versions(run_folder, ai_folders):
    """The versions to compare: each AI folder (by default the run
    folder's own AI), named for its folder. Two of one name are refused."""
    run_folder = Path(run_folder)
    if not (run_folder / "host.lua").is_file():
        raise FarmError(f"no host.lua in the run folder {run_folder}")
    folders = [Path(f) for f in ai_folders] or [run_folder / "AI"]
    found, named = [], {}
    for folder in folders:
        if not folder.is_dir():
            raise FarmError(f"no such AI folder: {folder}")
        name = folder.resolve().name
        if name in named:
            raise FarmError(f"two versions named {name}: {named[name]} and {folder}; "
                            "give one folder another name")
        named[name] = folder
        found.append(Version(name, folder_hash(folder), folder))
    return found


def _add_tree(tar, folder, prefix, skip_top=()):
    for relative in files(folder):
        if relative.split("/", 1)[0] in skip_top:
            continue
        path = Path(folder) / relative
        info = tarfile.TarInfo(f"{prefix}/{relative}")
        content = path.read_bytes()
        info.size = len(content)
        info.mode = 0o755 if os.access(path, os.X_OK) else 0o644
        tar.addfile(info, io.BytesIO(content))


def pack(run_folder, version):
    """The archive of the version's runs: run/ is the run folder with the
    version's files as its AI, lib/ the lib folder beside the run folder,
    when there is one (the module looks there too)."""
    run_folder = Path(run_folder)
    buffer = io.BytesIO()
    # times of 0 and sorted names: the same files make the same archive
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w") as tar:
        _add_tree(tar, run_folder, "run", skip_top={"AI"})
        _add_tree(tar, version.folder, "run/AI")
        lib = run_folder.resolve().parent / "lib"
        if lib.is_dir():
            _add_tree(tar, lib, "lib")
    version.archive = buffer.getvalue()
    return version
