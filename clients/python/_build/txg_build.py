"""A build backend (PEP 517, and PEP 660 for editable installs) for the one
pure-Python package txgleaner_client, in the standard library only: the wheel
is a zip of the package and its metadata, the sdist a tar of the sources."""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "txgleaner_client"
NAME = "txgleaner-client"
TAG = "py3-none-any"


def _version():
    with open(os.path.join(ROOT, PACKAGE, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            f"Name: {NAME}\n"
            f"Version: {_version()}\n"
            "Summary: Client of the txgleaner query API (standard library only)\n"
            "Requires-Python: >=3.8\n").encode()


def _dist_info_files():
    return {
        "METADATA": _metadata(),
        "WHEEL": (f"Wheel-Version: 1.0\nGenerator: txg_build\nRoot-Is-Purelib: true\nTag: {TAG}\n").encode(),
        "top_level.txt": (PACKAGE + "\n").encode(),
    }


def _package_files():
    files = {}
    top = os.path.join(ROOT, PACKAGE)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(filenames):
            if name.endswith(".py"):
                full = os.path.join(dirpath, name)
                with open(full, "rb") as f:
                    files[os.path.relpath(full, ROOT).replace(os.sep, "/")] = f.read()
    return files


def _write_wheel(directory, files):
    """Writes the wheel of `files` (archive path -> bytes) with its dist-info
    and RECORD; returns the wheel's file name."""
    dist_info = f"{PACKAGE}-{_version()}.dist-info"
    entries = dict(files)
    for name, data in _dist_info_files().items():
        entries[f"{dist_info}/{name}"] = data
    record = []
    for path, data in entries.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel_name = f"{PACKAGE}-{_version()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries.items():
            z.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = f"{PACKAGE}-{_version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, data in _dist_info_files().items():
        with open(os.path.join(metadata_directory, dist_info, name), "wb") as f:
            f.write(data)
    return dist_info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts the source folder on sys.path.
    return _write_wheel(wheel_directory, {f"{PACKAGE}.pth": (ROOT + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    base = f"{PACKAGE}-{_version()}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        def add(path, data):
            info = tarfile.TarInfo(f"{base}/{path}")
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))
        for path in ("pyproject.toml", "_build/txg_build.py", "README.md"):
            full = os.path.join(ROOT, path)
            if os.path.exists(full):
                with open(full, "rb") as f:
                    add(path, f.read())
        for path, data in _package_files().items():
            add(path, data)
        add("PKG-INFO", _metadata())
    return name
