"""Where the package looks for libquarvel.so, and what it says when the
library is missing or is not the right one."""

import ctypes.util
import os
import subprocess
import sys

import pytest

import quarvel
from quarvel import _library

ABSENT = "/nonexistent/libquarvel.so.0"


def test_the_argument_comes_before_the_environment(library_path, tmp_path):
    entry = quarvel.load_entry(library_path, environ={"QUARVEL_LIBRARY": ABSENT}, package_dir=str(tmp_path))
    assert entry.__name__ == "quarveldll"


def test_the_environment_is_used_without_an_argument(library_path, tmp_path):
    entry = quarvel.load_entry(environ={"QUARVEL_LIBRARY": library_path}, package_dir=str(tmp_path))
    assert entry.__name__ == "quarveldll"


def test_the_package_folder_is_searched_after_the_environment(library_path, tmp_path):
    (tmp_path / "libquarvel.so.0").symlink_to(os.path.abspath(library_path))
    entry = quarvel.load_entry(environ={"QUARVEL_LIBRARY": ""}, package_dir=str(tmp_path))
    assert entry.__name__ == "quarveldll"


# A path the caller named is not silently replaced by another copy.
NAMED_BUT_ABSENT = {
    "argument": (ABSENT, {"QUARVEL_LIBRARY": ""}, "the library argument"),
    "environment": (None, {"QUARVEL_LIBRARY": ABSENT}, "QUARVEL_LIBRARY"),
}


@pytest.mark.parametrize("library, environ, origin", NAMED_BUT_ABSENT.values(), ids=NAMED_BUT_ABSENT.keys())
def test_a_named_library_that_is_absent_is_an_error_naming_it(library, environ, origin, tmp_path):
    (tmp_path / "libquarvel.so.0").write_text("a package copy that must not be reached")
    with pytest.raises(quarvel.LibraryError) as caught:
        quarvel.load_entry(library, environ=environ, package_dir=str(tmp_path))
    assert origin in str(caught.value) and ABSENT in str(caught.value)


def test_a_file_in_the_package_folder_is_tried_before_the_system(tmp_path):
    (tmp_path / "libquarvel.so").write_text("not a shared library")
    with pytest.raises(quarvel.LibraryError, match="the package folder"):
        quarvel.load_entry(environ={}, package_dir=str(tmp_path))


def test_a_library_without_the_entry_is_refused(tmp_path):
    libm = ctypes.util.find_library("m")
    assert libm is not None
    with pytest.raises(quarvel.LibraryError, match="has no function quarveldll"):
        quarvel.load_entry(environ={"QUARVEL_LIBRARY": libm}, package_dir=str(tmp_path))


def test_when_nothing_has_it_the_message_names_every_place(tmp_path, monkeypatch):
    monkeypatch.setattr(_library.ctypes.util, "find_library", lambda name: None)
    monkeypatch.setattr(_library, "SYSTEM_NAME", "libquarvel-absent-for-this-test.so.0")
    with pytest.raises(quarvel.LibraryError) as caught:
        quarvel.load_entry(environ={}, package_dir=str(tmp_path))
    message = str(caught.value)
    for place in ("the library argument (not given)", "QUARVEL_LIBRARY (not set)", str(tmp_path),
                  "the system's search path", "libquarvel-absent-for-this-test.so.0"):
        assert place in message


def test_the_system_search_path_is_searched_last(library_path, tmp_path):
    # The loader reads LD_LIBRARY_PATH when a process starts: try it in a
    # fresh interpreter whose only way to the library is that path.
    lib_dir = tmp_path / "lib"
    lib_dir.mkdir()
    (lib_dir / "libquarvel.so.0").symlink_to(os.path.abspath(library_path))
    empty = tmp_path / "package"
    empty.mkdir()
    environ = {k: v for k, v in os.environ.items() if k != "QUARVEL_LIBRARY"}
    environ["LD_LIBRARY_PATH"] = str(lib_dir)
    environ["PYTHONPATH"] = os.path.dirname(os.path.dirname(quarvel.__file__))
    script = f"import quarvel; print(quarvel.load_entry(package_dir={str(empty)!r}).__name__)"
    result = subprocess.run([sys.executable, "-c", script], env=environ, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "quarveldll"


def folder_with(tmp_path, library_path, model_library_path, kinds):
    """A folder holding links to the libraries named in `kinds`."""
    folder = tmp_path / "libraries"
    folder.mkdir()
    if "entry" in kinds:
        (folder / "libquarvel.so.0").symlink_to(os.path.abspath(library_path))
    if "model" in kinds:
        (folder / "libquarvel_model.so.1").symlink_to(os.path.abspath(model_library_path))
    return folder


@pytest.mark.parametrize("named", ["the folder", "libquarvel.so", "libquarvel_model.so"])
def test_quarvel_library_may_name_the_folder_or_either_library(named, library_path, model_library_path,
                                                                tmp_path):
    folder = folder_with(tmp_path, library_path, model_library_path, ("entry", "model"))
    value = {"the folder": folder, "libquarvel.so": folder / "libquarvel.so.0",
             "libquarvel_model.so": folder / "libquarvel_model.so.1"}[named]
    environ = {"QUARVEL_LIBRARY": str(value)}
    empty = tmp_path / "package"
    empty.mkdir()
    for kind, file_name in ((_library.ENTRY, "libquarvel.so.0"), (_library.MODEL, "libquarvel_model.so.1")):
        handle = _library.load_library(kind, environ=environ, package_dir=str(empty))
        assert handle._name == str(folder / file_name)
    assert quarvel.load_entry(environ=environ, package_dir=str(empty)).__name__ == "quarveldll"


def test_a_named_folder_without_the_model_library_is_an_error_naming_both(library_path, model_library_path,
                                                                        tmp_path):
    folder = folder_with(tmp_path, library_path, model_library_path, ("entry",))
    for value in (folder, folder / "libquarvel.so.0"):
        with pytest.raises(quarvel.LibraryError) as caught:
            _library.load_library(_library.MODEL, environ={"QUARVEL_LIBRARY": str(value)},
                                  package_dir=str(tmp_path))
        assert str(folder) in str(caught.value) and "libquarvel_model.so" in str(caught.value)
