"""Builds quarvel's shared libraries with CMake and puts them inside the package.

`python3 -m pip install --no-build-isolation ./python`, run from the root of
a checkout, configures the checkout's CMake project in python/build/cmake,
builds it (tests and examples off) and copies libquarvel.so and
libquarvel_model.so, under the names the package loads, into the built
package.  Nothing is downloaded: the build uses the setuptools, CMake,
compiler and BLAS already on the machine.

The CMake project is the parent folder of this one.  QUARVEL_CMAKE_ARGS
(split like a shell line) adds arguments to the configure step, for example
-DBLA_VENDOR=OpenBLAS; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs
(default: the number of processors).
"""

import os
import pathlib
import shlex
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent
CMAKE_BUILD = HERE / "build" / "cmake"
# The libraries as the package loads them (the file under its SONAME), each
# with the header that declares it: a checkout with the header must build it.
LIBRARIES = (("libquarvel.so.0", "quarvel.h"), ("libquarvel_model.so.0", "quarvel_model.h"))


def run(command):
    print(" ".join(shlex.quote(str(word)) for word in command), flush=True)
    subprocess.run([str(word) for word in command], check=True)


def build_libraries():
    """Configures and builds the CMake project; returns the paths of the
    built libraries."""
    if not (SOURCE_ROOT / "CMakeLists.txt").is_file():
        raise SystemExit(f"quarvel: no CMakeLists.txt in {SOURCE_ROOT}: install from a checkout of quarvel "
                         "(python3 -m pip install --no-build-isolation ./python, run from its root)")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("quarvel: cmake is needed to build the libraries (Debian: apt-get install cmake g++ "
                         "make libblas-dev)")
    configure = [cmake, "-S", SOURCE_ROOT, "-B", CMAKE_BUILD, "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_SHARED=ON"]
    configure += shlex.split(os.environ.get("QUARVEL_CMAKE_ARGS", ""))
    run(configure)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    run([cmake, "--build", CMAKE_BUILD, "-j", jobs])
    built = []
    for name, header in LIBRARIES:
        path = CMAKE_BUILD / name
        if path.exists():
            built.append(path)
        elif (SOURCE_ROOT / "include" / header).exists():
            raise SystemExit(f"quarvel: the CMake build made no {name} in {CMAKE_BUILD}")
    return built


class BuildWithLibraries(build_py):
    """build_py that also builds the shared libraries and copies them, as
    regular files named by their SONAME, into the built package."""

    def run(self):
        # A fresh copy each time: files left by an earlier build would
        # otherwise go into the package.
        target = pathlib.Path(self.build_lib) / "quarvel"
        shutil.rmtree(target, ignore_errors=True)
        super().run()
        target.mkdir(parents=True, exist_ok=True)
        for path in build_libraries():
            destination = target / path.name
            if destination.exists() or destination.is_symlink():
                destination.unlink()
            # The SONAME link resolved: a wheel holds no symbolic links.
            shutil.copyfile(path.resolve(), destination)


class BinaryDistribution(Distribution):
    """The package holds compiled libraries: its wheel is for this platform
    only."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=BinaryDistribution)
