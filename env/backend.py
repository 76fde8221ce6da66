"""The build backend of pyproject.toml: vantor_env's wheel (and its source
archive), made with the standard library alone."""

import base64
import hashlib
import io
import tarfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
NAME, VERSION = "vantor_env", "1.0.0"
DIST = f"{NAME}-{VERSION}"
METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Games of a Vantor host as environments that a learner steps
Requires-Python: >=3.8
Requires-Dist: numpy
"""
WHEEL = """Wheel-Version: 1.0
Generator: vantor_env backend
Root-Is-Purelib: true
Tag: py3-none-any
"""


def _sources():
    return sorted(path for path in (HERE / NAME).glob("*.py"))


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel = f"{DIST}-py3-none-any.whl"
    files = [(f"{NAME}/{path.name}", path.read_bytes()) for path in _sources()]
    files += [(f"{DIST}.dist-info/METADATA", METADATA.encode()),
              (f"{DIST}.dist-info/WHEEL", WHEEL.encode())]
    record = [_record_line(name, data) for name, data in files] + [f"{DIST}.dist-info/RECORD,,"]
    files.append((f"{DIST}.dist-info/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(Path(wheel_directory) / wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            archive.writestr(name, data)
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    sdist = f"{DIST}.tar.gz"
    with tarfile.open(Path(sdist_directory) / sdist, "w:gz") as archive:
        for path in [HERE / "pyproject.toml", HERE / "backend.py", *_sources()]:
            archive.add(path, f"{DIST}/{path.relative_to(HERE)}")
        info = tarfile.TarInfo(f"{DIST}/PKG-INFO")
        info.size = len(METADATA.encode())
        archive.addfile(info, io.BytesIO(METADATA.encode()))
    return sdist
