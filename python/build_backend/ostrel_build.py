"""Build backend of the ostrel package (PEP 517 and PEP 660), in the
standard library alone: no setuptools, no wheel package, nothing to
download, so `pip wheel ./python` and `pip install ./python` work offline,
with or without build isolation, on any Python 3.9 or later.

A wheel of the package alone is pure (py3-none-any): it finds the kit's
libraries at run time. Given the folder of an installed or built kit
(`pip wheel -C libraries=DIR ./python`, or OSTREL_WHEEL_LIBRARIES=DIR, or
`python3 ostrel_build.py --libraries DIR --out DIR`), the wheel carries the
kit's libraries in ostrel/lib and is tagged for this machine's platform
(py3-none-linux_x86_64 on x86-64 Linux): built here, against this system's
C and C++ runtimes and libusb, and claiming no wider compatibility
(no manylinux tag)."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import sysconfig
import tarfile
import zipfile
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the folder of pyproject.toml
NAME = "ostrel"

# The kit's libraries a wheel carries: the nine, the listing library, the
# result table and the standard operations, and on Linux the platform layer
# and the virtual camera library that it loads.
KIT = ("OSTREL_cmd", "OSTREL_GetCamDataGrp5", "OSTREL_GetCamDataGrp4", "OSTREL_GetCamStatus2",
       "OSTREL_GetCamCanSetInfo5", "OSTREL_GetPictFileInfo2", "OSTREL_GetCamViewFrame",
       "OSTREL_GetPartialMovieFile", "OSTREL_ClearImageDBSingle", "ostrel_devices", "ostrel_results",
       "ostrel_ptp")
SUPPORT = ("ostrel_standin", "ostrel_virtual_camera")


def _project() -> Dict[str, str]:
    """Name, version, summary and Python requirement from pyproject.toml
    (read by pattern: tomllib is not in Python 3.9 or 3.10)."""
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    fields = dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', section, re.M))
    return fields


def _version() -> str:
    return _project()["version"]


def _metadata() -> str:
    p = _project()
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nLicense: MIT\nRequires-Python: %s\n"
            "Classifier: Programming Language :: Python :: 3\nClassifier: License :: OSI Approved :: MIT License\n"
            "Description-Content-Type: text/markdown\n\n%s"
            % (NAME, p["version"], p["description"], p["requires-python"], readme))


def _package_files() -> List[Tuple[str, bytes]]:
    folder = os.path.join(HERE, NAME)
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(folder, name), "rb") as f:
                out.append(("%s/%s" % (NAME, name), f.read()))
    return out


def _library_files(folder: str) -> List[Tuple[str, bytes]]:
    """The kit's libraries in `folder`, each once under the name the others
    and the package load it by (on Linux its SONAME, lib<name>.so.<major>)."""
    major = _version().split(".")[0]
    out = []
    for library in KIT + SUPPORT:
        if sys.platform == "win32":
            names = [library + ".dll"]
        else:
            names = ["lib%s.so.%s" % (library, major)]
        path = os.path.join(folder, names[0])
        if not os.path.exists(path):
            if library in KIT:
                raise FileNotFoundError("the kit's library %s is not in %s" % (names[0], folder))
            continue  # the Linux platform layer and virtual camera: not on Windows
        with open(os.path.realpath(path), "rb") as f:
            out.append(("%s/lib/%s" % (NAME, names[0]), f.read()))
    return out


def _platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(directory: str, files: List[Tuple[str, bytes]], tag: str, pure: bool) -> str:
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-%s.whl" % (NAME, version, tag)
    meta = [
        ("%s/METADATA" % dist_info, _metadata().encode("utf-8")),
        ("%s/WHEEL" % dist_info, ("Wheel-Version: 1.0\nGenerator: ostrel_build\nRoot-Is-Purelib: %s\nTag: %s\n"
                                   % ("true" if pure else "false", tag)).encode("ascii")),
        ("%s/top_level.txt" % dist_info, b"ostrel\n"),
    ]
    for license_path in (os.path.join(HERE, "LICENSE"), os.path.join(HERE, "..", "LICENSE")):
        if os.path.exists(license_path):
            with open(license_path, "rb") as f:
                meta.append(("%s/LICENSE" % dist_info, f.read()))
            break
    entries = files + meta
    record_name = "%s/RECORD" % dist_info
    record = "".join(_record_line(n, d) + "\n" for n, d in entries) + record_name + ",,\n"
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, wheel_name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries + [(record_name, record.encode("utf-8"))]:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            # Libraries executable, everything else readable.
            info.external_attr = (0o755 if "/lib/" in name else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return wheel_name


def _libraries_folder(config_settings: Optional[Dict[str, str]]) -> Optional[str]:
    folder = (config_settings or {}).get("libraries") or os.environ.get("OSTREL_WHEEL_LIBRARIES")
    return os.path.abspath(folder) if folder else None


# ------------------------------------------------------------ PEP 517 hooks


def get_requires_for_build_wheel(config_settings=None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings=None) -> List[str]:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    files = _package_files()
    folder = _libraries_folder(config_settings)
    if folder is None:
        return _write_wheel(wheel_directory, files, "py3-none-any", pure=True)
    return _write_wheel(wheel_directory, files + _library_files(folder), "py3-none-" + _platform_tag(), pure=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # A path file that puts this source folder on sys.path.
    files = [("__editable__.%s.pth" % NAME, (HERE + "\n").encode("utf-8"))]
    return _write_wheel(wheel_directory, files, "py3-none-any", pure=True)


def build_sdist(sdist_directory, config_settings=None) -> str:
    base = "%s-%s" % (NAME, _version())
    os.makedirs(sdist_directory, exist_ok=True)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        def add(arcname: str, data: bytes) -> None:
            info = tarfile.TarInfo("%s/%s" % (base, arcname))
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1767225600
            tar.addfile(info, io.BytesIO(data))

        add("PKG-INFO", _metadata().encode("utf-8"))
        for root, dirs, names in os.walk(HERE):
            dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", "build", "dist") and not d.startswith("."))
            for n in sorted(names):
                if n.endswith((".pyc", ".whl")):
                    continue
                path = os.path.join(root, n)
                with open(path, "rb") as f:
                    add(os.path.relpath(path, HERE).replace(os.sep, "/"), f.read())
    return name


def main(argv: List[str]) -> int:
    import argparse

    parser = argparse.ArgumentParser(description="Builds the ostrel wheel.")
    parser.add_argument("--libraries", help="the kit's library folder: a wheel that carries the libraries")
    parser.add_argument("--out", required=True, help="folder for the wheel")
    args = parser.parse_args(argv)
    print(os.path.join(args.out, build_wheel(args.out, {"libraries": args.libraries} if args.libraries else None)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
