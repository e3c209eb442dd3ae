"""The package's wheels, built as a user without network builds them: pure
(the package alone), offline, with and without build isolation and with no
build requirement installed; and one that carries the kit's libraries,
installed alone and run with no OSTREL_LIBRARY_PATH."""

import os
import subprocess
import sys
import sysconfig
import zipfile

import pytest

SOURCE = os.path.join(os.environ["OSTREL_SOURCE_DIR"], "python")
LIBRARIES = os.environ["OSTREL_LIBRARIES"]


def pip_wheel(out, *options):
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-index", "-q", "-w", str(out)]
                   + list(options) + [SOURCE], check=True)
    (wheel,) = out.iterdir()
    return wheel


@pytest.mark.parametrize("options", [[], ["--no-build-isolation"]])
def test_the_package_builds_offline(tmp_path, options):
    wheel = pip_wheel(tmp_path, *options)
    assert wheel.name == "ostrel-%s-py3-none-any.whl" % version()
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        assert {"ostrel/__init__.py", "ostrel/py.typed"} <= names
        assert not [n for n in names if "/lib/" in n]
        assert z.testzip() is None


def version():
    with open(os.path.join(SOURCE, "pyproject.toml"), encoding="utf-8") as f:
        return next(line.split('"')[1] for line in f if line.startswith("version"))


def test_a_wheel_with_the_kit_works_alone(tmp_path):
    wheel = pip_wheel(tmp_path / "wheel", "--config-settings", "libraries=" + LIBRARIES)
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.name == "ostrel-%s-py3-none-%s.whl" % (version(), platform)
    with zipfile.ZipFile(wheel) as z:
        wheel_info = z.read("ostrel-%s.dist-info/WHEEL" % version()).decode()
        assert "Root-Is-Purelib: false" in wheel_info and "Tag: py3-none-%s" % platform in wheel_info
        assert "ostrel/lib/libOSTREL_cmd.so.0" in z.namelist()
    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index", "-q", "--target", str(site),
                    str(wheel)], check=True)
    serial = "PYWHEEL%017d" % os.getpid()
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREL_LIBRARY_PATH", "PYTHONPATH")}
    env.update(PYTHONPATH=str(site), OSTREL_VIRTUAL_CAMERAS=serial)
    script = ("import ostrel\n"
              "with ostrel.open() as camera:\n"  # the only camera, through the wheel's listing library
              "    assert camera.files()\n"
              "print(ostrel.load_kit().folder)\n")
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True,
                         cwd=str(tmp_path)).stdout
    assert out.strip() == str(site / "ostrel" / "lib")
