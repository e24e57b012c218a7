"""Installing the package and finding the library, as a user meets them."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PYTHON_DIR
from tonebeacon import _library

PROBE = "import tonebeacon; print(tonebeacon.__file__); print(tonebeacon.LIBRARY_PATH); " \
        "print(tonebeacon.duration(20))"


def library_file() -> Path:
    return Path(os.environ["TONEBEACON_LIBRARY"])


def run_python(code: str, cwd: Path, path: Path = None, library: str = None):
    """A fresh interpreter that sees only what the arguments give it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TONEBEACON_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    if path is not None:
        env["PYTHONPATH"] = str(path)
    if library is not None:
        env["TONEBEACON_LIBRARY"] = library
    return subprocess.run([sys.executable, "-c", code], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=120)


def copy_sources(target: Path) -> Path:
    shutil.copytree(PYTHON_DIR, target, ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info", "tests"))
    return target


def test_pip_installs_offline_without_a_compiler(tmp_path):
    source = copy_sources(tmp_path / "source")
    target = tmp_path / "site"
    pip = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--disable-pip-version-check", "--root-user-action=ignore", "--target",
         str(target), str(source)], capture_output=True, text=True, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    assert sorted(p.name for p in (target / "tonebeacon").iterdir()
                  if p.suffix != ".pyc" and p.name != "__pycache__") == \
        ["__init__.py", "_layouts.py", "_library.py", "_version.py", "py.typed"]
    run = run_python(PROBE, tmp_path, path=target, library=str(library_file()))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(target / "tonebeacon" / "__init__.py"),
                                  str(library_file()), "0.84"]


def test_make_install_installs_both_and_the_package_finds_the_library(tmp_path):
    prefix = tmp_path / "prefix"
    for extra in ([], ["--component", "python"]):
        install = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)]
                                 + extra, capture_output=True, text=True, timeout=300)
        assert install.returncode == 0, install.stdout + install.stderr
    packages = list(prefix.glob("lib/python3*/*-packages/tonebeacon/__init__.py"))
    assert len(packages) == 1
    run = run_python(PROBE, tmp_path, path=packages[0].parent.parent)
    assert run.returncode == 0, run.stderr
    found = Path(run.stdout.split()[1])
    assert found.parent == prefix / "lib" and found.name.startswith("libtonebeacon.so")


def test_library_beside_the_package(tmp_path):
    package = tmp_path / "site" / "tonebeacon"
    shutil.copytree(PYTHON_DIR / "tonebeacon", package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library_file(), package / "libtonebeacon.so")
    run = run_python(PROBE, tmp_path, path=tmp_path / "site")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[1] == str(package / "libtonebeacon.so")


def test_a_named_library_that_does_not_load(tmp_path):
    run = run_python("import tonebeacon", tmp_path, path=PYTHON_DIR,
                     library=str(tmp_path / "missing.so"))
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("tonebeacon._library.LibraryNotFoundError: TONEBEACON_LIBRARY=")
    assert str(tmp_path / "missing.so") in last


def test_no_library_found_says_where_it_looked(tmp_path, monkeypatch):
    # Nothing in the places looked at: an empty package folder and prefix, and a
    # loader name that nothing answers to.
    monkeypatch.delenv("TONEBEACON_LIBRARY")
    monkeypatch.setattr(_library, "PACKAGE_DIR", tmp_path / "lib" / "site" / "tonebeacon")
    monkeypatch.setattr(_library, "DEFAULT_PREFIX", tmp_path / "usr-local")
    monkeypatch.setattr(_library, "LIBRARY_NAMES", ("libtonebeacon.so", "libnothing-here.so.0"))
    with pytest.raises(ImportError) as raised:
        _library.find_library()
    message = str(raised.value)
    for looked in ("TONEBEACON_LIBRARY is not set", str(tmp_path / "lib" / "site" / "tonebeacon"),
                   str(tmp_path / "lib"), str(tmp_path / "usr-local" / "lib"),
                   "system's loader (libnothing-here.so.0)", "make install"):
        assert looked in message
    assert "\n" not in message and message.count(". ") == 0 and message.endswith(".")


def test_version_is_the_projects(command):
    import re

    import tonebeacon
    from tonebeacon._version import VERSION
    header = (PYTHON_DIR.parent / "include" / "tonebeacon.h").read_text()
    project = ".".join(re.search(r"#define TONEBEACON_VERSION_%s (\d+)" % part, header).group(1)
                       for part in ("MAJOR", "MINOR", "PATCH"))
    assert VERSION == project
    assert tonebeacon.__version__ == _library.LIB.TonebeaconVersion().decode() == project
    printed = subprocess.run([str(command), "--version"], capture_output=True, text=True)
    assert printed.stdout.split()[-1] == project
