"""The wheel's bundling (python/make_dist.py) on a library with a chain of
needs: Debian's LAPACK, which needs the BLAS and the Fortran runtime, which
needs libquadmath (with OpenBLAS selected, LAPACK is OpenBLAS's and needs
it in place of the reference BLAS).  The built wheel (check_wheel.py) only has the first link
of such a chain when the BLAS is the reference one."""

import ctypes.util
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
import make_dist  # noqa: E402

LAPACK = ctypes.util.find_library("lapack")


def ldd(path):
    """{name: resolved path} as ldd prints them, read here independently of
    make_dist."""
    found = {}
    for line in subprocess.run(["ldd", str(path)], check=True, capture_output=True, text=True).stdout.splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


@pytest.fixture
def package(tmp_path):
    """A package folder holding a copy of the system's LAPACK as if it were
    one of the package's own libraries."""
    if LAPACK is None:
        pytest.skip("no liblapack.so.3 on this machine (Debian: liblapack3)")
    folder = tmp_path / "quarvel"
    folder.mkdir()
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    system_copy = re.search(r"^\s*" + re.escape(LAPACK) + r" \(.*\) => (\S+)$", cache, re.MULTILINE).group(1)
    shutil.copyfile(pathlib.Path(system_copy).resolve(), folder / "liblapack.so.3")
    return folder


def test_every_link_of_the_chain_is_bundled_renamed_and_found_in_the_package(package):
    before = ldd(package / "liblapack.so.3")
    renamed = make_dist.bundle(package)
    # Everything the library needed beyond the C and C++ runtime, the needs
    # of its needs included, and nothing else.
    expected = {name for name in before if name not in make_dist.SYSTEM_LIBRARIES}
    # The BLAS is whichever the system's alternatives give LAPACK: the
    # reference one, or OpenBLAS, whose LAPACK is its own library.
    assert {"libgfortran.so.5", "libquadmath.so.0"} <= expected
    assert expected & {"libblas.so.3", "libopenblas.so.0"}
    assert set(renamed) == expected
    for name, new_name in renamed.items():
        stem = name.split(".so")[0]
        assert re.fullmatch(re.escape(stem) + r"-[0-9a-f]{8}\.so" + re.escape(name.split(".so")[1]), new_name)
        soname = subprocess.run(["readelf", "-d", str(package / new_name)], check=True, capture_output=True,
                                text=True).stdout
        assert f"Library soname: [{new_name}]" in soname
    # Every library in the folder, the bundled ones too (libgfortran takes
    # libquadmath), now resolves its needs to the folder, except the
    # runtime; no original name is left.
    for library in package.iterdir():
        resolved = ldd(library)
        for name, path in resolved.items():
            if name in make_dist.SYSTEM_LIBRARIES:
                assert pathlib.Path(path).resolve().parent != package
            else:
                assert name in renamed.values(), (library.name, name)
                assert pathlib.Path(path).resolve().parent == package.resolve(), (library.name, name, path)
        dynamic = subprocess.run(["readelf", "-d", str(library)], check=True, capture_output=True, text=True).stdout
        assert "Library runpath: [$ORIGIN]" in dynamic


def test_the_platform_tag_is_the_newest_glibc_version_needed(package):
    make_dist.bundle(package)
    # The newest GLIBC_ version among the undefined symbols, by another tool.
    newest = (0, 0)
    for library in package.iterdir():
        symbols = subprocess.run(["objdump", "-T", str(library)], check=True, capture_output=True, text=True).stdout
        for major, minor in re.findall(r"\*UND\*\s+\S+\s+\(GLIBC_(\d+)\.(\d+)", symbols):
            newest = max(newest, (int(major), int(minor)))
    assert newest > (2, 2)
    tag = make_dist.platform_tag(package)
    assert tag == f"manylinux_{newest[0]}_{newest[1]}_{make_dist.platform.machine()}"
