"""Builds quarvel's sdist and a wheel that installs without a compiler.

  make_dist.py [--dist DIR] [--work DIR] [--jobs N]

1. The sdist, DIR/quarvel-<version>.tar.gz: the Python package with the
   library sources of the checkout in its folder library/ (setup.py).
2. A wheel built from that sdist by pip (offline, with the setuptools, CMake,
   compiler and BLAS of this machine): a Release build of libquarvel.so and
   libquarvel_model.so inside the package.
3. That wheel made self-contained, DIR/quarvel-<version>-py3-none-<platform>.whl:
   every library the two need, directly or through another, except the C
   and C++ runtime (C library, libm, libstdc++, libgcc_s, the loader), is
   copied beside them: the BLAS, and the threading runtime when the model
   library links one.  What is needed is read from `ldd` and `readelf -d` of
   the built libraries, not from a list.  Each copy gets a name of its own
   (libblas.so.3 -> libblas-<hash>.so.3, its SONAME too, and every reference
   to it), so that it never stands in for, or is replaced by, a library of
   the same name that the process has loaded already (NumPy's BLAS), and
   every library in the package gets the run path $ORIGIN (patchelf).  The
   platform tag is manylinux_X_Y_<machine>, where X.Y is the newest GLIBC_
   symbol version that any library in the package needs; the Python tag is
   py3-none, since the package is pure Python over ctypes.

Needs python3-pip, python3-setuptools, python3-wheel, cmake, a C++
compiler, libblas-dev, patchelf and binutils (readelf); installing the
wheel needs none of them.
"""

import argparse
import base64
import csv
import hashlib
import io
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

# The C and C++ runtime, which every Linux machine that runs Python has and
# which the common wheel tags take from the system.
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libutil.so.1",
    "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "linux-vdso.so.1",
}
LOADER_NAMES = re.compile(r"^(/.*/)?(ld-linux[^/]*\.so[.0-9]*|linux-vdso\.so\.1|linux-gate\.so\.1)$")


def run(command, **kwargs):
    print("+", " ".join(str(word) for word in command), flush=True)
    return subprocess.run([str(word) for word in command], check=True, **kwargs)


def output(command):
    return subprocess.run([str(word) for word in command], check=True, capture_output=True, text=True).stdout


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


# What a library needs ------------------------------------------------------

def ldd(path):
    """{name: resolved path, or None when not found} of every library that
    loading `path` brings in, directly or through another, as `ldd` reports
    them (the loader and the vDSO left out)."""
    found = {}
    for line in output(["ldd", path]).splitlines():
        line = line.strip()
        if "=>" in line:
            name, _, rest = line.partition("=>")
            name, rest = name.strip(), rest.strip()
            if LOADER_NAMES.match(name):
                continue
            found[name] = None if rest.startswith("not found") else rest.split(" (")[0].strip()
        elif line and not LOADER_NAMES.match(line.split(" (")[0].strip()):
            if line.startswith("statically linked"):
                continue
            raise SystemExit(f"make_dist: cannot read this line of ldd {path}: {line!r}")
    return found


def needed(path):
    """The NEEDED entries of `path`'s dynamic section, in order."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", output(["readelf", "-d", "--wide", path]))


def version_needs(path):
    """[(library, version name)] of `path`'s version needs (readelf -V): the
    symbol versions it requires of each library, e.g. ("libc.so.6",
    "GLIBC_2.14")."""
    needs, library = [], None
    in_needs = False
    for line in output(["readelf", "-V", "--wide", path]).splitlines():
        if line.startswith("Version needs section"):
            in_needs = True
            continue
        if line.startswith("Version") and not line.startswith("Version needs"):
            in_needs = False
        if not in_needs:
            continue
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            library = file_match.group(1)
            continue
        name_match = re.search(r"Name: (\S+)", line)
        if name_match and library is not None:
            needs.append((library, name_match.group(1)))
    return needs


def newest(versions, prefix):
    """The newest of the version names starting with `prefix` (e.g.
    "GLIBC_") as a tuple of ints, or None."""
    numbers = [tuple(int(part) for part in name[len(prefix):].split("."))
               for name in versions if re.fullmatch(re.escape(prefix) + r"[0-9]+(\.[0-9]+)*", name)]
    return max(numbers) if numbers else None


def bundled_name(name, path):
    """libblas.so.3 -> libblas-<first 8 hex digits of the file's SHA-256>.so.3."""
    digest = hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()[:8]
    stem, dot, rest = name.partition(".so")
    return f"{stem}-{digest}{dot}{rest}"


def bundle(package):
    """Copies into `package` every library that its libraries need beyond
    the system's C and C++ runtime, renamed (see the module comment), and
    sets the run path of every library in it to $ORIGIN.  Returns {original
    name: bundled name}."""
    own = sorted(path for path in package.iterdir() if path.is_file() and ".so" in path.name and is_elf(path))
    if not own:
        raise SystemExit(f"make_dist: no shared library in {package}")
    wanted = {}
    for library in own:
        for name, path in ldd(library).items():
            if name in SYSTEM_LIBRARIES:
                continue
            if path is None:
                raise SystemExit(f"make_dist: {library.name} needs {name}, which ldd does not find")
            wanted.setdefault(name, os.path.realpath(path))
    renamed = {}
    for name, path in sorted(wanted.items()):
        new_name = bundled_name(name, path)
        copy = package / new_name
        shutil.copyfile(path, copy)
        copy.chmod(0o755)
        run(["patchelf", "--set-soname", new_name, copy])
        renamed[name] = new_name
        print(f"bundled {name} ({path}) as {new_name}", flush=True)
    for library in own + [package / new_name for new_name in renamed.values()]:
        for name in needed(library):
            if name in renamed:
                run(["patchelf", "--replace-needed", name, renamed[name], library])
        run(["patchelf", "--set-rpath", "$ORIGIN", library])
    # What the package's libraries now resolve: their own folder for
    # everything but the system's runtime.
    for library in sorted(package.iterdir()):
        if library.is_file() and ".so" in library.name and is_elf(library):
            for name, path in ldd(library).items():
                if name not in SYSTEM_LIBRARIES and (path is None or
                                                     pathlib.Path(path).resolve().parent != package.resolve()):
                    raise SystemExit(f"make_dist: after bundling, {library.name} still takes {name} from {path}")
    return renamed


def platform_tag(package):
    """manylinux_X_Y_<machine> for the newest GLIBC_ version any library in
    `package` needs; prints what they need of the C++ runtime too."""
    versions = {}
    for library in sorted(package.iterdir()):
        if library.is_file() and ".so" in library.name and is_elf(library):
            for name, version in version_needs(library):
                versions.setdefault(version, set()).add(library.name)
    glibc = newest(versions, "GLIBC_")
    if glibc is None:
        raise SystemExit(f"make_dist: no library in {package} needs a GLIBC_ symbol version: cannot tag it")
    for prefix in ("GLIBC_", "GLIBCXX_", "CXXABI_"):
        top = newest(versions, prefix)
        if top is not None:
            name = prefix + ".".join(map(str, top))
            print(f"newest {prefix[:-1]} version needed: {name} (by {', '.join(sorted(versions[name]))})")
    machine = platform.machine()
    return f"manylinux_{glibc[0]}_{glibc[1] if len(glibc) > 1 else 0}_{machine}"


# Wheels --------------------------------------------------------------------

def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def pack_wheel(tree, destination):
    """Zips the unpacked wheel `tree` into `destination` with a new RECORD:
    the dist-info folder last, entries sorted, fixed times, file modes
    kept."""
    dist_info = next(tree.glob("*.dist-info"))
    record_path = dist_info / "RECORD"
    files = sorted(path for path in tree.rglob("*") if path.is_file() and path != record_path)
    files.sort(key=lambda path: path.is_relative_to(dist_info))
    rows = io.StringIO()
    writer = csv.writer(rows, lineterminator="\n")
    for path in files:
        data = path.read_bytes()
        writer.writerow([path.relative_to(tree).as_posix(), record_hash(data), len(data)])
    writer.writerow([record_path.relative_to(tree).as_posix(), "", ""])
    record_path.write_text(rows.getvalue())
    with zipfile.ZipFile(destination, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in files + [record_path]:
            info = zipfile.ZipInfo(path.relative_to(tree).as_posix(), date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | (path.stat().st_mode & 0o777)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, path.read_bytes())


def retag(tree, tag):
    """Sets the WHEEL file's tags to `tag` (e.g. py3-none-manylinux_2_34_x86_64)."""
    wheel_file = next(tree.glob("*.dist-info")) / "WHEEL"
    lines = [line for line in wheel_file.read_text().splitlines() if line and not line.startswith("Tag:")]
    lines.append(f"Tag: {tag}")
    wheel_file.write_text("\n".join(lines) + "\n")


def make_sdist(dist):
    """Builds the sdist into `dist` with setuptools' own backend; returns its path."""
    script = "import sys, setuptools.build_meta as b; print(b.build_sdist(sys.argv[1]))"
    name = run([sys.executable, "-c", script, dist], cwd=HERE, capture_output=True, text=True).stdout
    return dist / name.strip().splitlines()[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dist", type=pathlib.Path, default=ROOT / "dist")
    parser.add_argument("--work", type=pathlib.Path, default=ROOT / "build" / "wheel")
    parser.add_argument("--jobs", default=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2))
    args = parser.parse_args()
    dist, work = args.dist.resolve(), args.work.resolve()
    for tool in ("patchelf", "readelf", "ldd"):
        if shutil.which(tool) is None:
            raise SystemExit(f"make_dist: {tool} is needed (Debian: apt-get install patchelf binutils libc-bin)")
    dist.mkdir(parents=True, exist_ok=True)
    for old in list(dist.glob("quarvel-*.whl")) + list(dist.glob("quarvel-*.tar.gz")):
        old.unlink()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    sdist = make_sdist(dist)
    print(f"sdist: {sdist}", flush=True)

    # The build for users as setup.py configures it, with no configuration
    # of the machine's pip (an index, extra folders of wheels).
    environ = {key: value for key, value in os.environ.items() if not key.startswith("PIP_")}
    environ.pop("QUARVEL_CMAKE_ARGS", None)
    environ.update(CMAKE_BUILD_PARALLEL_LEVEL=str(args.jobs), PIP_CONFIG_FILE=os.devnull,
                   PIP_DISABLE_PIP_VERSION_CHECK="1")
    raw = work / "raw"
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "--no-cache-dir", "--wheel-dir", raw, sdist], env=environ)
    (built,) = raw.glob("quarvel-*.whl")

    tree = work / "tree"
    with zipfile.ZipFile(built) as archive:
        archive.extractall(tree)
    for path in tree.rglob("*.so*"):
        path.chmod(0o755)
    bundle(tree / "quarvel")
    tag = "py3-none-" + platform_tag(tree / "quarvel")
    retag(tree, tag)
    name, version = built.name.split("-")[:2]
    wheel = dist / f"{name}-{version}-{tag}.whl"
    pack_wheel(tree, wheel)
    print(f"wheel: {wheel}")


if __name__ == "__main__":
    main()
