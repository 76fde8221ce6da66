"""What the farm runs: the seeds, and the versions, each an AI folder (as
it is, or as it was at a git revision) named by its folder and a hash of
its files, packed once with the run folder into the archive that its runs
are made from."""

import gzip
import hashlib
import io
import os
import re
import subprocess
import tarfile
from dataclasses import dataclass
from pathlib import Path

from .errors import FarmError

# Left out of hashes and archives: what running Python leaves behind.
SKIPPED_DIRS = {"__pycache__"}
SKIPPED_SUFFIXES = (".pyc", ".pyo")
HASH_DIGITS = 12
# Seeds at most: each is a run per version, and a line of the results.
MAX_SEEDS = 10_000_000


def parse_seeds(text):
    """"N" is the seeds 1 to N; otherwise a list of seeds and ranges,
    "3,7,10-20"; in the order given, each once."""
    seeds = []
    try:
        if text.strip().isdigit():
            seeds = range(1, int(text) + 1)
        else:
            for part in text.split(","):
                first, dash, last = part.strip().partition("-")
                more = [int(part)] if not (dash and first) else range(int(first), int(last) + 1)
                if len(seeds) + len(more) > MAX_SEEDS:
                    seeds = range(MAX_SEEDS + 1)
                    break
                seeds += more
    except ValueError:
        raise FarmError(f"--seeds {text}: not a number or a list of seeds like 1,5,10-20")
    if len(seeds) > MAX_SEEDS:
        raise FarmError(f"--seeds {text}: more than {MAX_SEEDS:,} seeds")
    unique = list(dict.fromkeys(seeds))
    if not unique:
        raise FarmError(f"--seeds {text}: no seeds")
    return unique


def files(folder, follow_links=False):
    """The relative paths of the files under folder, sorted, links
    followed (into folders once each), Python's caches left out. A link
    that leads out of folder is refused, named, unless follow_links: what
    it points at would be shipped with the folder."""
    root = os.path.realpath(folder)
    found, seen = [], set()
    for top, dirs, names in os.walk(folder, followlinks=True):
        real = os.path.realpath(top)
        if real in seen:
            dirs[:] = []
            continue
        seen.add(real)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in [] if follow_links else [*dirs, *names]:
            path = os.path.join(top, name)
            if os.path.islink(path) and os.path.commonpath([root, os.path.realpath(path)]) != root:
                raise FarmError(f"{os.path.join(folder, os.path.relpath(path, folder))} links to "
                                f"{os.readlink(path)}, out of {folder}: refused, since what it "
                                "points at would be shipped (--follow-links ships it)")
        for name in names:
            path = os.path.join(top, name)
            if not name.endswith(SKIPPED_SUFFIXES) and os.path.isfile(path):
                found.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(found)


def folder_hash(folder, follow_links=False):
    digest = hashlib.sha256()
    for relative in files(folder, follow_links):
        content = (Path(folder) / relative).read_bytes()
        digest.update(f"{relative}\0{len(content)}\0".encode())
        digest.update(content)
    return digest.hexdigest()[:HASH_DIGITS]


@dataclass
class Version:
    name: str
    hash: str
    folder: Path        # its files: the folder itself, or where a revision's were laid
    given: str = ""     # as the command line named it
    commit: str = ""    # the revision's commit, for FOLDER@REV
    archive: bytes = b""

    @property
    def key(self):
        """Names its archive, and the folder that a worker unpacks it to:
        the same files make the same key."""
        safe = re.sub(r"[^\w.@-]", "_", self.name)
        return f"{safe}-{hashlib.sha256(self.archive).hexdigest()[:HASH_DIGITS]}"


def _git(where, *args, given):
    """git's standard output (bytes) of a command run in the folder where,
    or None when git refuses."""
    try:
        done = subprocess.run(["git", "-C", str(where), *args], stdin=subprocess.DEVNULL,
                              capture_output=True)
    except FileNotFoundError:
        raise FarmError(f"{given}: a git revision, but there is no git on PATH")
    return done.stdout if done.returncode == 0 else None


def split(given):
    """(folder, revision) of a version as given: FOLDER@REV is FOLDER at the
    git revision REV, anything else a folder as it is, with the revision
    None. Folders and revisions may both hold @ (me@home/game/AI@HEAD@{1}):
    the @ that ends the folder comes after the longest part of the path
    that is a folder there, and is the first such @ whose folder is there,
    else the first."""
    text = str(given)
    if "@" not in text or os.path.isdir(text):
        return Path(text), None
    known = 0
    for end in (i for i, c in enumerate(text) if c == "/"):
        if os.path.isdir(text[:end + 1]):
            known = end + 1
    ats = [i for i in range(known, len(text)) if text[i] == "@"]
    if not ats:
        return Path(text), None
    at = next((i for i in ats if os.path.isdir(text[:i])), ats[0])
    folder, revision = text[:at], text[at + 1:]
    if not folder or not revision:
        raise FarmError(f"{given}: give a version as FOLDER or FOLDER@REVISION")
    return Path(folder), revision


def _real(path):
    """The absolute path without links, for a path that need not be there:
    its nearest folder that is there resolved, and the rest as given."""
    path = Path(os.path.abspath(path))
    rest = []
    while not path.is_dir():
        rest.insert(0, path.name)
        path = path.parent
    return path.resolve().joinpath(*rest), path


def _extract(tar_bytes, destination, given):
    """A tar from git archive unpacked: folders, files with their modes as
    git keeps them (rw-r--r-- or rwxr-xr-x) and links that stay inside."""
    root = os.path.realpath(destination)
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        for member in tar:
            if member.type in (tarfile.XGLTYPE, tarfile.XHDTYPE):
                continue
            path = os.path.join(root, *member.name.rstrip("/").split("/"))
            if member.isdir():
                os.makedirs(path, exist_ok=True)
            elif member.isreg():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(tar.extractfile(member).read())
                os.chmod(path, 0o755 if member.mode & 0o100 else 0o644)
            elif member.issym():
                target = os.path.normpath(os.path.join(os.path.dirname(path), member.linkname))
                if os.path.isabs(member.linkname) or os.path.commonpath([root, target]) != root:
                    raise FarmError(f"{given}: {member.name} links to {member.linkname}, "
                                    "outside the folder")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(member.linkname, path)


def _lay_revision(folder, revision, destination, given):
    real, there = _real(folder)
    top = _git(there, "rev-parse", "--show-toplevel", given=given)
    if top is None:
        raise FarmError(f"{given}: {folder} is in no git repository")
    top = Path(os.fsdecode(top.rstrip(b"\n"))).resolve()
    try:
        inside = real.relative_to(top).as_posix()
    except ValueError:
        raise FarmError(f"{given}: {folder} is outside its repository {top}")
    commit = _git(top, "rev-parse", "--verify", "--quiet", "--end-of-options",
                  f"{revision}^{{commit}}", given=given)
    if commit is None:
        shallow = _git(top, "rev-parse", "--is-shallow-repository", given=given) == b"true\n"
        raise FarmError(f"{given}: " + (
            f"no revision {revision} in this shallow clone (git fetch --unshallow brings the rest)"
            if shallow else f"git knows no revision {revision} in {top}"))
    commit = commit.decode().strip()
    abbreviated = _git(top, "rev-parse", "--short", commit, given=given).decode().strip()
    tree = f"{commit}:{inside}" if inside != "." else f"{commit}^{{tree}}"
    if _git(top, "cat-file", "-t", tree, given=given) != b"tree\n":
        raise FarmError(f"{given}: no folder {inside} at {revision} ({commit[:7]})")
    packed = _git(top, "archive", "--format=tar", tree, given=given)
    if packed is None:
        raise FarmError(f"{given}: git archive of {inside} at {revision} failed")
    os.makedirs(destination, exist_ok=True)
    _extract(packed, destination, given)
    return abbreviated


def lay(given, destination, follow_links=False):
    """Lays a version's files into the folder destination (made if need
    be): a folder's files as files() finds them, modes kept, or FOLDER@REV's
    as git has them at that revision, taken from the repository that holds
    the folder without touching its working tree. Returns the commit's
    short hash, or "" for a folder."""
    folder, revision = split(given)
    if revision is not None:
        return _lay_revision(folder, revision, destination, given)
    if not folder.is_dir():
        raise FarmError(f"no such AI folder: {given}")
    for relative in files(folder, follow_links):
        source, target = folder / relative, Path(destination) / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(source.read_bytes())
        target.chmod(0o755 if os.access(source, os.X_OK) else 0o644)
    return ""


def _names(paths, suffixes):
    """Each version's name: its folder's name and suffix, or where others
    have the same, as many of its folder's last path parts as tell them
    apart (paths differ where suffixes are the same)."""
    names = [f"{path.name}{suffix}" for path, suffix in zip(paths, suffixes)]
    for name in set(names):
        group = [i for i, other in enumerate(names) if other == name]
        if len(group) < 2:
            continue
        for count in range(2, max(len(paths[i].parts) for i in group) + 1):
            tried = ["/".join(paths[i].parts[-count:]).lstrip("/") + suffixes[i] for i in group]
            if len(set(tried)) == len(group):
                for i, longer in zip(group, tried):
                    names[i] = longer
                break
    return names


def versions(run_folder, given, scratch, script="host.lua", follow_links=False):
    """The versions to compare, each as given (a folder or FOLDER@REV; by
    default the run folder's own AI): a revision's files laid into a folder
    of its own under scratch. Named for their folders, told apart by their
    paths where their folders' names are the same; one given twice is
    refused."""
    run_folder = Path(run_folder)
    if not (run_folder / script).is_file():
        raise FarmError(f"no {script} in the run folder {run_folder}")
    given = [str(g) for g in given] or [str(run_folder / "AI")]
    found, seen = [], {}
    for number, text in enumerate(given):
        folder, revision = split(text)
        if revision is None:
            if not folder.is_dir():
                raise FarmError(f"no such AI folder: {text}")
            laid, commit = folder, ""
        else:
            laid = Path(scratch) / f"version-{number}"
            commit = lay(text, laid, follow_links)
        where = (_real(folder)[0], commit)
        if where in seen:
            raise FarmError(f"{seen[where]} and {text} are one version: give it once")
        seen[where] = text
        found.append(Version("", folder_hash(laid, follow_links), laid, text, commit))
    names = _names([path for path, _ in seen], [f"@{commit}" if commit else ""
                                                for _, commit in seen])
    for version, name in zip(found, names):
        version.name = name
    return found


def _add_tree(tar, folder, prefix, skip_top=(), follow_links=False):
    for relative in files(folder, follow_links):
        if relative.split("/", 1)[0] in skip_top:
            continue
        path = Path(folder) / relative
        info = tarfile.TarInfo(f"{prefix}/{relative}")
        content = path.read_bytes()
        info.size = len(content)
        info.mode = 0o755 if os.access(path, os.X_OK) else 0o644
        tar.addfile(info, io.BytesIO(content))


def pack(run_folder, version, follow_links=False):
    """The archive of the version's runs: run/ is the run folder with the
    version's files as its AI, lib/ the lib folder beside the run folder,
    when there is one (the module looks there too)."""
    run_folder = Path(run_folder)
    buffer = io.BytesIO()
    # times of 0 and sorted names: the same files make the same archive
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w") as tar:
        _add_tree(tar, run_folder, "run", {"AI"}, follow_links)
        _add_tree(tar, version.folder, "run/AI", (), follow_links)
        lib = run_folder.resolve().parent / "lib"
        if lib.is_dir():
            _add_tree(tar, lib, "lib", (), follow_links)
    version.archive = buffer.getvalue()
    return version
