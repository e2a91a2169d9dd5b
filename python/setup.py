"""Builds quarvel's shared libraries with CMake and puts them inside the package.

`python3 -m pip install --no-build-isolation ./python`, run from the root of
a checkout, configures the checkout's CMake project in python/build/cmake
(a Release build: no bounds checks), builds the library targets
(libquarvel.so and, where the checkout has it, libquarvel_model.so) and
copies them, under the names the package loads, into the built package.
Nothing is downloaded: the build uses the setuptools, CMake, compiler and
BLAS already on the machine.

The CMake project is the parent folder of this one in a checkout.  An sdist
(`python3 -m build --sdist`, or the sdist that `./run wheel` makes) carries
a copy of the project's library sources in its folder `library/`, and builds
from that copy the same way.  The version of the package is the CMake
project's (its `project(quarvel VERSION ...)`), the one libquarvel.so
carries; the build writes it into quarvel/_version.py.

QUARVEL_CMAKE_ARGS (split like a shell line) adds arguments to the configure
step, for example -DBLA_VENDOR=OpenBLAS; CMAKE_BUILD_PARALLEL_LEVEL sets the
build's jobs (default: the number of processors).
"""

import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = pathlib.Path(__file__).resolve().parent
# The library sources an sdist carries, else those of the checkout.
SDIST_LIBRARY = "library"
SOURCE_ROOT = HERE / SDIST_LIBRARY if (HERE / SDIST_LIBRARY / "CMakeLists.txt").is_file() else HERE.parent
CMAKE_BUILD = HERE / "build" / "cmake"
# The CMake targets of the two libraries: the entry's is always there; the
# model library's is built when the checkout defines it.
REQUIRED_TARGET, OPTIONAL_TARGETS = "quarvel", ("quarvel_model",)
CODEMODEL_QUERY = CMAKE_BUILD / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
# What of the checkout an sdist needs to build the libraries: patterns
# relative to the checkout's root (no tests, benchmarks or data).
LIBRARY_SOURCES = ("CMakeLists.txt", "cmake/*", "include/*", "src/**/*", "examples/*.c", "examples/*.h")


def project_version(root):
    """The version in the CMake project's `project(quarvel VERSION x.y.z ...)`."""
    text = (root / "CMakeLists.txt").read_text()
    match = re.search(r"^\s*project\s*\(\s*quarvel\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    if match is None:
        raise SystemExit(f"quarvel: {root / 'CMakeLists.txt'} names no project(quarvel VERSION ...)")
    return match.group(1)


def run(command):
    print(" ".join(shlex.quote(str(word)) for word in command), flush=True)
    subprocess.run([str(word) for word in command], check=True)


def shared_library_targets():
    """{target name: path of its built file} for the shared libraries of the
    configured project, read from the reply of CMake's file API (so that no
    output folder or file name is assumed here)."""
    reply = CMAKE_BUILD / ".cmake" / "api" / "v1" / "reply"
    index = max(reply.glob("index-*.json"))
    codemodel = json.loads(index.read_text())["reply"]["codemodel-v2"]
    configuration = json.loads((reply / codemodel["jsonFile"]).read_text())["configurations"][0]
    found = {}
    for entry in configuration["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        if target.get("type") == "SHARED_LIBRARY" and target.get("artifacts"):
            path = pathlib.Path(target["artifacts"][0]["path"])
            found[target["name"]] = path if path.is_absolute() else CMAKE_BUILD / path
    return found


def package_name(path):
    """The name a library goes under in the package: its file name up to the
    major version (libquarvel.so.0.1.0 -> libquarvel.so.0), the name it is
    loaded by."""
    match = re.match(r"^(.*?\.so(\.\d+)?)(\.\d+)*$", path.name)
    return match.group(1) if match else path.name


def build_libraries():
    """Configures the CMake project, builds the library targets and returns
    the paths of the built libraries."""
    if not (SOURCE_ROOT / "CMakeLists.txt").is_file():
        raise SystemExit(f"quarvel: no CMakeLists.txt in {SOURCE_ROOT}: install from a checkout of quarvel "
                         "(python3 -m pip install --no-build-isolation ./python, run from its root)")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("quarvel: cmake is needed to build the libraries (Debian: apt-get install cmake g++ "
                         "make libblas-dev); a wheel (./run wheel) installs without them")
    CODEMODEL_QUERY.parent.mkdir(parents=True, exist_ok=True)
    CODEMODEL_QUERY.touch()
    configure = [cmake, "-S", SOURCE_ROOT, "-B", CMAKE_BUILD, "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_SHARED=ON"]
    configure += shlex.split(os.environ.get("QUARVEL_CMAKE_ARGS", ""))
    run(configure)
    targets = shared_library_targets()
    if REQUIRED_TARGET not in targets:
        raise SystemExit(f"quarvel: the CMake project in {SOURCE_ROOT} has no shared library target "
                         f"{REQUIRED_TARGET}")
    wanted = [REQUIRED_TARGET] + [name for name in OPTIONAL_TARGETS if name in targets]
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    run([cmake, "--build", CMAKE_BUILD, "-j", jobs, "--target", *wanted])
    for name in wanted:
        if not targets[name].exists():
            raise SystemExit(f"quarvel: the CMake build made no {targets[name]} (target {name})")
    return [targets[name] for name in wanted]


class BuildWithLibraries(build_py):
    """build_py that also builds the shared libraries and copies them, as
    regular files named by their SONAME, into the built package, and writes
    the package's version into quarvel/_version.py."""

    def run(self):
        # A fresh copy each time: files left by an earlier build would
        # otherwise go into the package.
        target = pathlib.Path(self.build_lib) / "quarvel"
        shutil.rmtree(target, ignore_errors=True)
        super().run()
        target.mkdir(parents=True, exist_ok=True)
        (target / "_version.py").write_text(f'"""Written by setup.py."""\n\n__version__ = "{VERSION}"\n')
        for path in build_libraries():
            destination = target / package_name(path.resolve())
            if destination.exists() or destination.is_symlink():
                destination.unlink()
            # The SONAME link resolved: a wheel holds no symbolic links.
            shutil.copyfile(path.resolve(), destination)


class SdistWithLibrarySources(sdist):
    """sdist that also carries the library sources of the checkout in
    library/, so that it builds without the checkout."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        copied = 0
        for pattern in LIBRARY_SOURCES:
            for path in sorted(SOURCE_ROOT.glob(pattern)):
                if path.is_file():
                    destination = pathlib.Path(base_dir) / SDIST_LIBRARY / path.relative_to(SOURCE_ROOT)
                    destination.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(path, destination)
                    copied += 1
        if not (pathlib.Path(base_dir) / SDIST_LIBRARY / "CMakeLists.txt").is_file():
            raise SystemExit(f"quarvel: the sdist got no library sources from {SOURCE_ROOT}")
        print(f"copied {copied} library source files into {SDIST_LIBRARY}/", flush=True)


class BinaryDistribution(Distribution):
    """The package holds compiled libraries: its wheel is for this platform
    only."""

    def has_ext_modules(self):
        return True


VERSION = project_version(SOURCE_ROOT)
setup(version=VERSION, cmdclass={"build_py": BuildWithLibraries, "sdist": SdistWithLibrarySources},
      distclass=BinaryDistribution)
