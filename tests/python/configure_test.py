"""What configuring the kit decides, and how the installed Python package
finds the kit's libraries: warnings as errors only when asked
(OSTREL_WERROR, on in the presets); the Python package's folder, the one the
interpreter the kit is installed for reads (not the first python3 on the
PATH); no _location.py for the system prefix and no machine's architecture
in it elsewhere; a package reached through a link to its folder."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCE = os.environ["OSTREL_SOURCE_DIR"]
LIBRARIES = os.environ["OSTREL_LIBRARIES"]
SYSTEM_PYTHON = "/usr/bin/python3"


def configure(tmp_path, name, *options, path_python=None):
    """Configures the kit's libraries alone in a folder of their own; with
    `path_python`, a python3 first on the PATH that prints it for any
    question (as an interpreter of pyenv's or a venv's answers for itself)."""
    env = dict(os.environ)
    if path_python:
        bin_dir = tmp_path / (name + "-bin")
        bin_dir.mkdir()
        fake = bin_dir / "python3"
        fake.write_text("#!/bin/sh\necho %s\n" % path_python)
        fake.chmod(0o755)
        env["PATH"] = str(bin_dir) + os.pathsep + env["PATH"]
    build = tmp_path / name
    subprocess.run(["cmake", "-S", SOURCE, "-B", str(build), "-G", "Ninja", "-DOSTREL_BUILD_TESTS=OFF",
                    "-DOSTREL_BUILD_CLI=OFF", "-DOSTREL_BUILD_VIRTUAL_CAMERA=OFF", "-DOSTREL_BUILD_BENCHMARKS=OFF"]
                   + list(options), check=True, capture_output=True, env=env)
    cache = (build / "CMakeCache.txt").read_text()
    folder = re.search(r"^OSTREL_INSTALL_PYTHONDIR:STRING=(.*)$", cache, re.M).group(1)
    location = build / "python" / "ostrel" / "_location.py"
    installs_location = "_location.py" in (build / "cmake_install.cmake").read_text()
    return folder, (location.read_text() if installs_location else None)


def compile_flags(tmp_path, name, *options):
    """The flags of the command library's compilation in a fresh configure."""
    configure(tmp_path, name, *options)
    with open(tmp_path / name / "compile_commands.json", encoding="utf-8") as f:
        commands = json.load(f)
    return next(c["command"] for c in commands if c["file"].endswith(os.path.join("cmd", "src", "open.cpp")))


def test_warnings_are_errors_only_when_asked(tmp_path):
    # Off by default: a distribution's newer compiler is not stopped by a
    # warning this tree has not met.
    flags = compile_flags(tmp_path, "default")
    assert "-Wall" in flags and "-Werror" not in flags
    assert "-Werror" in compile_flags(tmp_path, "werror", "-DOSTREL_WERROR=ON")
    with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    for name, preset in presets.items():
        while "OSTREL_WERROR" not in preset.get("cacheVariables", {}) and "inherits" in preset:
            preset = presets[preset["inherits"]]
        assert preset.get("cacheVariables", {}).get("OSTREL_WERROR") == "ON", name


def system_version():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          check=True, capture_output=True, text=True).stdout.strip()


@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason="no system python3")
def test_the_folder_is_the_one_the_interpreter_of_the_prefix_reads(tmp_path):
    debian = subprocess.run([SYSTEM_PYTHON, "-c", "import sysconfig; print('deb_system' in sysconfig.get_scheme_names())"],
                            check=True, capture_output=True, text=True).stdout.strip() == "True"
    kind = "dist-packages" if debian else "site-packages"
    # A prefix of the system is for its python3, whatever comes first on the PATH.
    folder, location = configure(tmp_path, "local", "-DCMAKE_INSTALL_PREFIX=/usr/local",
                                 path_python="lib/python3.99/site-packages")
    assert folder == "lib/python%s/%s" % (system_version(), kind)
    assert location is not None and "PREFIX = \"../../../..\"" in location
    # /usr: the folder every Debian python3 reads, and no _location.py (the
    # system's loader finds the libraries).
    folder, location = configure(tmp_path, "usr", "-DCMAKE_INSTALL_PREFIX=/usr",
                                 path_python="lib/python3.99/site-packages")
    assert folder == ("lib/python3/dist-packages" if debian else "lib/python%s/site-packages" % system_version())
    assert location is None
    # The interpreter given is the one.
    venv = tmp_path / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True)
    folder, _ = configure(tmp_path, "given", "-DCMAKE_INSTALL_PREFIX=/usr/local",
                          "-DPython3_EXECUTABLE=%s" % (venv / "bin" / "python3"))
    assert folder == "lib/python%s/site-packages" % system_version()


def test_the_location_names_no_architecture(tmp_path):
    triplet = "lib/x86_64-linux-gnu"
    _, location = configure(tmp_path, "multiarch", "-DCMAKE_INSTALL_PREFIX=/opt/ostrel",
                            "-DCMAKE_INSTALL_LIBDIR=" + triplet)
    assert location is not None and "x86_64" not in location
    assert re.search(r'^LIBRARY_FOLDER = ""$', location, re.M)
    _, location = configure(tmp_path, "own", "-DCMAKE_INSTALL_PREFIX=/opt/ostrel", "-DCMAKE_INSTALL_LIBDIR=lib/ostrel")
    assert re.search(r'^LIBRARY_FOLDER = "lib/ostrel"$', location, re.M)


def installed_prefix(root, library_folder):
    """A prefix as the install leaves it: the package under lib/pythonX.Y,
    its _location.py, the kit's libraries in `library_folder`."""
    package = root / "lib" / "python3.99" / "site-packages" / "ostrel"
    package.mkdir(parents=True)
    for name in ("__init__.py", "py.typed"):
        shutil.copy(os.path.join(SOURCE, "python", "ostrel", name), package / name)
    (package / "_location.py").write_text('PREFIX = "../../../.."\nLIBRARY_FOLDER = ""\n')
    libraries = root / library_folder
    libraries.mkdir(parents=True, exist_ok=True)
    for name in os.listdir(LIBRARIES):
        if re.match(r"lib(OSTREL|ostrel)_\w+\.so\.\d+$", name):
            shutil.copy(os.path.join(LIBRARIES, name), libraries / name)
    return package, libraries


@pytest.mark.parametrize("library_folder", ["lib", "lib/" + (sysconfig.get_config_var("MULTIARCH") or "none")])
def test_the_package_finds_its_prefix_also_through_a_link_to_its_folder(tmp_path, library_folder):
    package, libraries = installed_prefix(tmp_path / "prefix", library_folder)
    linked = tmp_path / "elsewhere"
    linked.mkdir()
    (linked / "ostrel").symlink_to(package, target_is_directory=True)
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREL_LIBRARY_PATH", "PYTHONPATH")}
    env.update(PYTHONPATH=str(linked), OSTREL_USB="0")
    out = subprocess.run([sys.executable, "-c", "import ostrel; print(ostrel.load_kit().folder)"], env=env,
                         capture_output=True, text=True, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(libraries)
