"""Installs the wheel the way a user without a compiler does and checks it.

  check_wheel.py WHEEL_OR_FOLDER WORK_DIR SOURCE_ROOT

WHEEL_OR_FOLDER is the wheel, or the folder that holds the one wheel of
quarvel (python/make_dist.py's --dist).  In order:

1. The wheel holds no build step (no setup.py, pyproject.toml, CMake file or
   C/C++ source), is tagged py3-none-manylinux_X_Y_<machine> with X.Y at most
   this machine's glibc, its version is the CMake project's (SOURCE_ROOT's
   CMakeLists.txt), and its libraries are the build for users: not one call
   of the bounds checks' failure routine.
2. A fresh virtual environment (`python3 -m venv`, pip from Debian's bundled
   wheels) without the system's site-packages.  Its only other package is
   NumPy, the package's one requirement: Debian's, made visible through a
   .pth file naming a folder that holds nothing but NumPy and its metadata
   (no index is reachable, so pip could not fetch one).
3. `pip install --no-index` of the wheel, with a PATH that holds the
   environment's own bin folder only, on which the test first makes sure
   there is no cmake, make or C/C++ compiler.
4. ldd of every library of the installed package: each library it needs is
   the package's own copy (the BLAS among them, and the threading runtime
   when the model library uses one), except the C and C++ runtime, which
   comes from the system.
5. The Python example of python/README.md (and of README.md, if it has one)
   run by the environment's interpreter in a folder outside the checkout,
   with no QUARVEL_LIBRARY, PYTHONPATH or LD_LIBRARY_PATH; afterwards that
   process's own memory map must show the package's libraries, the BLAS
   included, loaded from the package's folder, and quarvel.__version__ must
   be the wheel's.
Exits non-zero at the first check that fails.
"""

import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import zipfile

# The C and C++ runtime, which the common Linux wheel tags take from the
# system (and the loader and the vDSO).
SYSTEM_RUNTIME = re.compile(r"^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|librt\.so\.1|libpthread\.so\.0|libutil\.so\.1|"
                            r"libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_]*\.so\.[0-9]+|linux-vdso\.so\.1)$")
THREADING_RUNTIMES = re.compile(r"^lib(gomp|omp|iomp5|tbb)[-.]")
BUILD_TOOLS = ("cmake", "make", "cc", "c++", "gcc", "g++", "clang", "clang++", "gfortran")

CHECK_PROCESS = r"""
import importlib.metadata, os, sys
import quarvel
package = os.path.dirname(os.path.realpath(quarvel.__file__))
assert package.startswith(sys.prefix), (package, sys.prefix)
assert quarvel.__version__ == importlib.metadata.version("quarvel") == sys.argv[1], (
    quarvel.__version__, importlib.metadata.version("quarvel"), sys.argv[1])
quarvel.Loess().fit([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 8.0, 7.0])
quarvel.smooth([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 8.0, 7.0])
loaded = {}
with open("/proc/self/maps") as maps:
    for line in maps:
        path = line.split()[-1] if len(line.split()) >= 6 else ""
        loaded.setdefault(os.path.basename(path), set()).add(os.path.dirname(os.path.realpath(path)))
for name in os.listdir(package):
    if ".so" in name:
        assert loaded.get(name) == {package}, (name, loaded.get(name))
print("loaded from the package:", ", ".join(sorted(n for n in os.listdir(package) if ".so" in n)))
"""


def fail(message):
    sys.exit("FAIL " + message)


def project_version(root):
    text = (root / "CMakeLists.txt").read_text()
    return re.search(r"^\s*project\s*\(\s*quarvel\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE).group(1)


def the_wheel(path):
    if path.is_dir():
        wheels = sorted(path.glob("quarvel-*.whl"))
        if len(wheels) != 1:
            fail(f"{path} holds {len(wheels)} quarvel wheels, not one: {[w.name for w in wheels]}")
        return wheels[0]
    return path


def check_the_wheel(wheel, version, work):
    """Step 1."""
    name, wheel_version, python_tag, abi_tag, platform_tag = wheel.name[: -len(".whl")].split("-")
    if (name, wheel_version) != ("quarvel", version):
        fail(f"{wheel.name}: expected quarvel {version}, the CMake project's version")
    if (python_tag, abi_tag) != ("py3", "none"):
        fail(f"{wheel.name}: the package is pure Python over ctypes, tagged py3-none, not {python_tag}-{abi_tag}")
    tag = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", platform_tag)
    if tag is None or tag.group(3) != platform.machine():
        fail(f"{wheel.name}: platform tag {platform_tag} is not manylinux_X_Y_{platform.machine()}")
    libc, libc_version = platform.libc_ver()
    if libc != "glibc" or tuple(map(int, tag.groups()[:2])) > tuple(map(int, libc_version.split(".")[:2])):
        fail(f"{wheel.name}: tagged for glibc {tag.group(1)}.{tag.group(2)}, this machine has {libc} {libc_version}")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(f"quarvel-{version}.dist-info/METADATA").decode()
        archive.extractall(work / "unpacked")
    build_steps = [n for n in names if re.search(r"(^|/)(setup\.py|setup\.cfg|pyproject\.toml|CMakeLists\.txt)$|"
                                                 r"\.(c|cc|cpp|h|cmake)$", n)]
    if build_steps:
        fail(f"{wheel.name} holds a build step or sources: {build_steps}")
    if f"\nVersion: {version}\n" not in metadata:
        fail(f"{wheel.name}: METADATA does not give Version: {version}")
    # The build for users: no bounds checks (their failure routine is there,
    # called from nowhere).
    for library in ("libquarvel.so.0", "libquarvel_model.so.1"):
        path = work / "unpacked" / "quarvel" / library
        if not path.is_file():
            fail(f"{wheel.name} has no quarvel/{library}")
        code = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(path)], check=True, capture_output=True,
                              text=True).stdout
        if not re.search(r"<_ZN7quarvel14bounds_failureEPKci>:", code):
            fail(f"{library}: the bounds checks' failure routine is not among its symbols: cannot tell whether "
                 f"it checks bounds")
        calls = len(re.findall(r"\s(call|jmp)\s.*<_ZN7quarvel14bounds_failureEPKci", code))
        if calls:
            fail(f"{library} is built with the bounds checks ({calls} calls of their failure routine)")
    print(f"ok   {wheel.name}: {len(names)} files, no build step, no bounds checks")


def numpy_only_folder(folder):
    """A folder holding links to this interpreter's NumPy and its metadata
    only."""
    import importlib.metadata

    import numpy

    folder.mkdir()
    (folder / "numpy").symlink_to(os.path.dirname(numpy.__file__))
    distribution = importlib.metadata.distribution("numpy")
    metadata_dir = pathlib.Path(distribution._path)
    (folder / metadata_dir.name).symlink_to(metadata_dir)
    return folder


def site_packages(python):
    return subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], check=True,
                          capture_output=True, text=True).stdout.strip()


def readme_examples(root):
    """The Python example of python/README.md, and README.md's if it has
    one: the first indented block of each that imports quarvel."""
    examples = []
    for readme in (root / "python" / "README.md", root / "README.md"):
        text = readme.read_text()
        for block in re.findall(r"(?:^|\n\n)((?:    [^\n]*\n|\n)+)", text):
            code = "\n".join(line[4:] for line in block.splitlines())
            if re.search(r"^import quarvel$", code, re.MULTILINE):
                examples.append((readme, code.strip() + "\n"))
                break
        else:
            if readme == root / "python" / "README.md":
                fail(f"{readme} has no indented Python example that imports quarvel")
    return examples


def main():
    wheel = the_wheel(pathlib.Path(sys.argv[1]).resolve())
    work, root = pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    version = project_version(root)
    check_the_wheel(wheel, version, work)

    # 2. The environment.
    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    (pathlib.Path(site_packages(python)) / "numpy-only.pth").write_text(str(numpy_only_folder(work / "numpy-only"))
                                                                         + "\n")
    bin_only = str(venv / "bin")
    present = [tool for tool in BUILD_TOOLS if shutil.which(tool, path=bin_only)]
    if present:
        fail(f"the install's PATH {bin_only} has build tools: {present}")
    environ = {key: value for key, value in os.environ.items()
               if not key.startswith(("PIP_", "QUARVEL_", "PYTHON")) and key not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    # No configuration of the machine's pip (an index, extra folders of wheels).
    environ.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    # The checks' own tools (ldd, readelf) run with the machine's PATH.
    tools_environ = dict(environ)
    environ["PATH"] = bin_only

    # 3. The install.
    installed = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(wheel)],
                               env=environ, capture_output=True, text=True)
    print(installed.stdout, installed.stderr, sep="")
    if installed.returncode != 0:
        fail(f"pip install --no-index {wheel.name} failed")
    if re.search(r"Building wheel|setup\.py|Running command", installed.stdout + installed.stderr):
        fail("pip built something while installing the wheel")

    # 4. What the installed libraries load.
    package = pathlib.Path(site_packages(python)) / "quarvel"
    libraries = sorted(path for path in package.iterdir() if ".so" in path.name)
    own = {}
    for library in libraries:
        lines = subprocess.run(["ldd", str(library)], check=True, capture_output=True, text=True,
                               env=tools_environ).stdout.splitlines()
        for line in lines:
            line = line.strip()
            name, arrow, rest = line.partition(" => ")
            name = name.split(" (")[0].strip()
            if SYSTEM_RUNTIME.match(os.path.basename(name)):
                continue
            path = rest.split(" (")[0].strip() if arrow else ""
            if not path or pathlib.Path(path).resolve().parent != package.resolve():
                fail(f"{library.name} takes {name} from {path or 'nowhere'}, not from the package {package}:\n"
                     + "\n".join(lines))
            own.setdefault(library.name, []).append(name)
    everything = sorted({name for names in own.values() for name in names})
    if not any(re.match(r"^lib[a-z]*blas", name) for name in own.get("libquarvel_model.so.1", [])):
        fail(f"libquarvel_model.so.1 takes no BLAS from the package: {everything}")
    needed = subprocess.run(["readelf", "-d", str(package / "libquarvel_model.so.1")], check=True,
                            capture_output=True, text=True).stdout
    for runtime in re.findall(r"Shared library: \[([^\]]+)\]", needed):
        if THREADING_RUNTIMES.match(runtime) and runtime not in own.get("libquarvel_model.so.1", []):
            fail(f"the threading runtime {runtime} is not the package's copy")
    print(f"ok   the installed libraries take {', '.join(everything)} from {package}; the rest is the C and C++ "
          f"runtime")

    # 5. The README's example, from another folder.
    elsewhere = work / "elsewhere"
    elsewhere.mkdir()
    for readme, example in readme_examples(root):
        script = elsewhere / f"example_{readme.parent.name}.py"
        script.write_text(example)
        ran = subprocess.run([python, script.name], cwd=elsewhere, env=environ, capture_output=True, text=True)
        if ran.returncode != 0:
            fail(f"the example of {readme} failed in the installed environment:\n{ran.stdout}\n{ran.stderr}")
        print(f"ok   the example of {readme.relative_to(root)} runs ({len(ran.stdout.splitlines())} lines printed)")
    ran = subprocess.run([python, "-c", CHECK_PROCESS, version], cwd=elsewhere, env=environ, capture_output=True,
                         text=True)
    if ran.returncode != 0:
        fail(f"the installed package does not load its own libraries:\n{ran.stdout}\n{ran.stderr}")
    print("ok  ", ran.stdout.strip())
    print("the wheel installs and runs without a compiler")


if __name__ == "__main__":
    main()
