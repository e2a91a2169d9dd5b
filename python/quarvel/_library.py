"""Finding and loading quarvel's two shared libraries.

libquarvel.so holds the entry `quarveldll` (used by `smooth`);
libquarvel_model.so holds the model API (used by `Loess` and the functions
around it).  Each is looked for, in this order, at
  1. the path given by the caller (the `library` argument),
  2. the path in the QUARVEL_LIBRARY environment setting,
  3. this package's own folder (where `pip install` puts both),
  4. the system's search path (ctypes.util.find_library, then a plain
     dlopen of the SONAME, which honours LD_LIBRARY_PATH, the loader cache
     and the standard folders).
A path in 1 or 2 may name a folder that holds the libraries, or a library
file: a file named libquarvel_model.so* is the model library, any other
file is taken as libquarvel.so, and the other library is looked for in
that file's folder.  A path given in 1 or 2 is the caller's choice: when
it leads to no loadable library the search stops there with an error
instead of quietly using some other copy.  When 3 and 4 find nothing, the
error names every place that was looked at.
"""

import collections
import ctypes
import ctypes.util
import os
import re
import threading

ENVIRONMENT_VARIABLE = "QUARVEL_LIBRARY"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

Kind = collections.namedtuple("Kind", "title file_names find_name soname symbol")
Kind.__doc__ = """One of the two libraries: how it is named and which function it must have."""

ENTRY = Kind("libquarvel.so", ("libquarvel.so.0", "libquarvel.so"), "quarvel", "libquarvel.so.0", "quarveldll")
MODEL = Kind("libquarvel_model.so", ("libquarvel_model.so.1", "libquarvel_model.so"), "quarvel_model",
             "libquarvel_model.so.1", "quarvel_version")
# Kept under their former names for callers of this module.
PACKAGE_NAMES = ENTRY.file_names
SYSTEM_NAME = ENTRY.soname

_double_p = ctypes.POINTER(ctypes.c_double)
# quarveldll takes twelve addresses: doubles everywhere except the two
# arguments it never reads.
ENTRY_ARGTYPES = [_double_p] * 8 + [ctypes.c_void_p, _double_p, ctypes.c_void_p, _double_p]


class LibraryError(OSError):
    """A quarvel library could not be found or loaded, lacks its functions,
    or is of another version than the package."""


_lock = threading.Lock()
_cache = {}  # (kind, library argument, environment value, package folder) -> CDLL


def _open(path, origin, kind):
    """The library at `path`, checked to have the function of `kind`; raises
    LibraryError naming `origin` when it cannot be loaded or lacks it."""
    try:
        handle = ctypes.CDLL(path)
    except OSError as exc:
        raise LibraryError(f"cannot load {kind.title} from {origin} ({path}): {exc}") from None
    if not hasattr(handle, kind.symbol):
        raise LibraryError(f"{path} (from {origin}) has no function {kind.symbol}")
    return handle


def _in_folder(folder, kind):
    """The first of kind's file names present in `folder`, or None."""
    for name in kind.file_names:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


def _named(path, origin, kind):
    """The library of `kind` that a path named by the caller leads to."""
    if os.path.isdir(path):
        found = _in_folder(path, kind)
        if found is None:
            raise LibraryError(f"{origin} names the folder {path}, which holds no {' or '.join(kind.file_names)}")
        return _open(found, origin, kind)
    if os.path.basename(path).startswith("libquarvel_model") == (kind is MODEL):
        return _open(path, origin, kind)
    # A path to the other library: this one is looked for beside it.
    folder = os.path.dirname(os.path.abspath(path))
    found = _in_folder(folder, kind)
    if found is None:
        raise LibraryError(f"{origin} names the file {path}, and its folder {folder} holds no "
                           f"{' or '.join(kind.file_names)}: name the folder that holds both libraries")
    return _open(found, origin, kind)


def _search(kind, library, environment_value, package_dir):
    """The first library of `kind` found (see the module comment)."""
    if library is not None:
        return _named(library, "the library argument", kind)
    if environment_value:
        return _named(environment_value, ENVIRONMENT_VARIABLE, kind)

    looked = ["the library argument (not given)", f"{ENVIRONMENT_VARIABLE} (not set)"]
    found = _in_folder(package_dir, kind)
    if found is not None:
        return _open(found, "the package folder", kind)
    looked.append(f"the package folder {package_dir} (no {' or '.join(kind.file_names)})")

    # Looked up at call time, so that tests can point the search elsewhere.
    soname = SYSTEM_NAME if kind is ENTRY else kind.soname
    found = ctypes.util.find_library(kind.find_name)
    if found is not None:
        return _open(found, "the system's search path", kind)
    try:
        ctypes.CDLL(soname)
    except OSError as exc:
        looked.append(f"the system's search path (find_library({kind.find_name!r}) found nothing; {exc})")
        raise LibraryError(f"{kind.title} not found; looked at " + "; ".join(looked)) from None
    return _open(soname, "the system's search path", kind)


def load_library(kind, library=None, *, environ=None, package_dir=None):
    """The ctypes handle of the library of `kind` (ENTRY or MODEL), found as
    the module comment describes.

    library      a path (str or os.PathLike: a file or a folder) or None
    environ      the environment to read QUARVEL_LIBRARY from (os.environ)
    package_dir  the folder searched third (this package's own)
    The library found for one combination of these is loaded once and kept.
    """
    environ = os.environ if environ is None else environ
    package_dir = PACKAGE_DIR if package_dir is None else package_dir
    key = (kind, None if library is None else os.fspath(library), environ.get(ENVIRONMENT_VARIABLE) or None,
           package_dir)
    with _lock:
        handle = _cache.get(key)
        if handle is None:
            handle = _search(kind, key[1], key[2], package_dir)
            _cache[key] = handle
        return handle


def load_entry(library=None, *, environ=None, package_dir=None):
    """quarveldll of libquarvel.so, typed; arguments as for load_library."""
    handle = load_library(ENTRY, library, environ=environ, package_dir=package_dir)
    entry = handle.quarveldll
    entry.argtypes = ENTRY_ARGTYPES
    entry.restype = ctypes.c_int
    return entry


def checkout_version(package_dir=PACKAGE_DIR):
    """The version of the CMake project of the checkout that holds this
    package's folder (python/quarvel), for the package used from a checkout
    without being built; "unknown" elsewhere."""
    try:
        with open(os.path.join(package_dir, os.pardir, os.pardir, "CMakeLists.txt")) as file:
            text = file.read()
    except OSError:
        return "unknown"
    match = re.search(r"^\s*project\s*\(\s*quarvel\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    return match.group(1) if match else "unknown"
