"""Finding and loading the filter module: the default search relative to the package, the
BITMORPH_MODULE variable, bitmorph.load(); module_info() and cpu() against the bitmorph
program's --list and --cpu."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import bitmorph
from conftest import HOST, MODULE, WRONG_API_MODULE

PACKAGE = pathlib.Path(bitmorph.__file__).resolve().parent

# Run in a fresh interpreter: prints the module's path, or the error's class and text.
PROBE = """
import bitmorph, numpy as np
try:
    info = bitmorph.module_info()
    assert bitmorph.erode(np.ones((3, 3), bool)).all()
    print("path", info["path"])
except bitmorph.ModuleError as e:
    print("error", isinstance(e, OSError), isinstance(e, RuntimeError), e)
"""


def probe(pythonpath, module_variable=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "BITMORPH_MODULE"}
    env["PYTHONPATH"] = str(pythonpath)
    if module_variable is not None:
        env["BITMORPH_MODULE"] = module_variable
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                          timeout=120, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def package_copy(root, package_folder):
    """The built package copied to root/package_folder/bitmorph; returns the path to import
    from."""
    target = root / package_folder / "bitmorph"
    shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__"))
    return root / package_folder


def test_default_module_of_the_build_tree():
    assert probe(PACKAGE.parent) == f"path {pathlib.Path(MODULE).resolve()}"


@pytest.mark.parametrize("layout,package_folder,module_folder", [
    ("installed", "lib/python3/dist-packages", "lib/bitmorph"),
    ("build tree", "python", "plugin"),
])
def test_default_module_beside_a_moved_package(tmp_path, layout, package_folder, module_folder):
    # The module is found relative to the extension's own file, wherever the tree lies.
    path = package_copy(tmp_path, package_folder)
    (tmp_path / module_folder).mkdir(parents=True)
    shutil.copy(MODULE, tmp_path / module_folder / "libbitmorph.so")
    assert probe(path) == f"path {tmp_path / module_folder / 'libbitmorph.so'}"


def test_no_module_found_names_the_folders_searched(tmp_path):
    path = package_copy(tmp_path, "lib/python3/dist-packages")
    answer = probe(path)
    assert answer.startswith("error True True no module libbitmorph.so found (searched ")
    assert str(tmp_path / "lib" / "bitmorph") in answer
    assert "BITMORPH_MODULE" in answer


def test_the_variable_wins_over_the_default(tmp_path):
    other = tmp_path / "other.so"
    shutil.copy(MODULE, other)
    assert probe(PACKAGE.parent, str(other)) == f"path {other}"
    # Empty is as good as unset.
    assert probe(PACKAGE.parent, "") == f"path {pathlib.Path(MODULE).resolve()}"


@pytest.mark.parametrize("kind", ["missing", "not a library", "wrong API version"])
def test_a_module_that_does_not_load_is_a_module_error(tmp_path, kind):
    if kind == "missing":
        path = tmp_path / "nowhere" / "libbitmorph.so"
        reason = "cannot load module"
    elif kind == "not a library":
        path = tmp_path / "libbitmorph.so"
        path.write_text("not an ELF file\n")
        reason = "cannot load module"
    else:
        if WRONG_API_MODULE is None:
            pytest.skip("no wrong-API module in this build")
        path = pathlib.Path(WRONG_API_MODULE)
        reason = "module API version"
    answer = probe(PACKAGE.parent, str(path))
    assert answer.startswith(f"error True True {path}: {reason}"), answer
    # The import itself never fails: the module is loaded on first use.
    with pytest.raises(bitmorph.ModuleError, match=reason) as error:
        bitmorph.load(path)
    assert str(path) in str(error.value)


def test_load_replaces_the_module_in_use(tmp_path):
    other = tmp_path / "copy.so"
    shutil.copy(MODULE, other)
    try:
        info = bitmorph.load(other)
        assert info["path"] == str(other) == bitmorph.module_info()["path"]
        assert bitmorph.dilate(np.eye(3, dtype=bool)).all()
        # A failed load leaves the module in use as it was.
        with pytest.raises(bitmorph.ModuleError):
            bitmorph.load(tmp_path / "missing.so")
        assert bitmorph.module_info()["path"] == str(other)
    finally:
        bitmorph.load(MODULE)
    assert bitmorph.module_info()["path"] == MODULE


@pytest.mark.parametrize("form", ["bare name", "dot slash", "folder"])
def test_a_relative_path_is_a_file_under_the_working_folder(monkeypatch, form):
    # Without a slash too: the library path is never searched.
    module = pathlib.Path(MODULE).resolve()
    relative = {"bare name": module.name, "dot slash": f"./{module.name}",
                "folder": f"{module.parent.name}/{module.name}"}[form]
    folder = module.parent.parent if form == "folder" else module.parent
    monkeypatch.chdir(folder)
    try:
        info = bitmorph.load(relative)
        assert info["path"] == relative == bitmorph.module_info()["path"]
        assert bitmorph.dilate(np.eye(3, dtype=bool)).all()
    finally:
        bitmorph.load(MODULE)
    assert probe(PACKAGE.parent, relative, cwd=folder) == f"path {relative}"


def test_a_relative_path_is_looked_for_where_the_working_folder_is_now(monkeypatch, tmp_path):
    module = pathlib.Path(MODULE).resolve()
    monkeypatch.chdir(module.parent)
    try:
        bitmorph.load(module.name)
        # Loaded once from there, the same name elsewhere is another file: here none.
        monkeypatch.chdir(tmp_path)
        with pytest.raises(bitmorph.ModuleError) as error:
            bitmorph.load(module.name)
        assert str(error.value) == (f"{module.name}: cannot load module: cannot open shared "
                                    "object file: No such file or directory")
        assert bitmorph.module_info()["path"] == module.name
    finally:
        bitmorph.load(MODULE)


def host_report(*options):
    if HOST is None:
        pytest.skip("no bitmorph program in this build")
    done = subprocess.run([HOST, *options], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_module_info_is_what_the_program_lists():
    info = bitmorph.load(MODULE)
    listing = host_report("--list")
    path = pathlib.Path(MODULE).resolve()
    assert listing.startswith(f"{path}\n")
    fields = dict(line.strip().split(":", 1) for line in listing.splitlines()[1:] if ":" in line)
    fields = {k.strip(): v.strip() for k, v in fields.items()}
    assert info["name"] == fields["name"]
    assert info["group"] == fields["group"]
    assert str(info["version"]) == fields["version"]
    assert str(info["api_version"]) == fields["API version"] == "1020000"
    assert info["localizable"] is (fields["localizable"] == "yes")
    assert fields["formats"] == "packed 1-bit, 1 channel, in and out"
    for pin, name in (("InputImage0", "Input"), ("OutputImage0", "Output")):
        assert info["formats"][pin] == {"name": name, "packed": 1, "interleaved": 1,
                                        "channels": 1, "bits_per_pixel": 1}


def test_version_is_the_projects():
    # The CMake project's version, major.minor.patch.
    assert re.fullmatch(r"\d+\.\d+\.\d+", bitmorph.__version__)


def test_cpu_is_what_the_program_reports():
    report = dict(line.split(":", 1) for line in host_report("--cpu").splitlines())
    report = {k.strip(): v.strip() for k, v in report.items()}
    cpu = bitmorph.cpu()
    assert (cpu["processor"] or "(no brand name reported)") == report["processor"]
    for feature in ("mmx", "sse", "sse2", "sse3"):
        assert cpu[feature] is (report[feature.upper()] == "yes")
