"""Finding and loading libquarvel.so.

The library is looked for, in this order, at
  1. the path given by the caller (the `library` argument),
  2. the path in the QUARVEL_LIBRARY environment setting,
  3. this package's own folder (libquarvel.so.0, then libquarvel.so),
  4. the system's search path (ctypes.util.find_library("quarvel"), then a
     plain dlopen of "libquarvel.so.0", which honours LD_LIBRARY_PATH, the
     loader cache and the standard folders).
A path given in 1 or 2 is taken as the caller's choice: when it names no
loadable library the search stops there with an error instead of quietly
using some other copy.  When 3 and 4 find nothing, the error names every
place that was looked at.
"""

import ctypes
import ctypes.util
import os
import threading

ENVIRONMENT_VARIABLE = "QUARVEL_LIBRARY"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
PACKAGE_NAMES = ("libquarvel.so.0", "libquarvel.so")
SYSTEM_NAME = "libquarvel.so.0"

_double_p = ctypes.POINTER(ctypes.c_double)
# quarveldll takes twelve addresses: doubles everywhere except the two
# arguments it never reads.
ENTRY_ARGTYPES = [_double_p] * 8 + [ctypes.c_void_p, _double_p, ctypes.c_void_p, _double_p]


class LibraryError(OSError):
    """libquarvel.so could not be found or loaded, or lacks quarveldll."""


_lock = threading.Lock()
_cache = {}  # (library argument, environment value, package folder) -> entry


def _open(path, origin):
    """The quarveldll of the library at `path`, typed; raises LibraryError
    naming `origin` when the file cannot be loaded or has no entry."""
    try:
        handle = ctypes.CDLL(path)
    except OSError as exc:
        raise LibraryError(f"cannot load libquarvel from {origin} ({path}): {exc}") from None
    try:
        entry = handle.quarveldll
    except AttributeError:
        raise LibraryError(f"{path} (from {origin}) has no function quarveldll") from None
    entry.argtypes = ENTRY_ARGTYPES
    entry.restype = ctypes.c_int
    return entry


def _search(library, environment_value, package_dir):
    """The entry of the first library found (see the module comment)."""
    if library is not None:
        return _open(os.fspath(library), "the library argument")
    if environment_value:
        return _open(environment_value, ENVIRONMENT_VARIABLE)

    looked = ["the library argument (not given)", f"{ENVIRONMENT_VARIABLE} (not set)"]
    for name in PACKAGE_NAMES:
        path = os.path.join(package_dir, name)
        if os.path.exists(path):
            return _open(path, "the package folder")
    looked.append(f"the package folder {package_dir} (no {' or '.join(PACKAGE_NAMES)})")

    found = ctypes.util.find_library("quarvel")
    if found is not None:
        return _open(found, "the system's search path")
    try:
        ctypes.CDLL(SYSTEM_NAME)
    except OSError as exc:
        looked.append(f"the system's search path (find_library('quarvel') found nothing; {exc})")
        raise LibraryError("libquarvel.so not found; looked at " + "; ".join(looked)) from None
    return _open(SYSTEM_NAME, "the system's search path")


def load_entry(library=None, *, environ=None, package_dir=None):
    """quarveldll of the library found as the module comment describes.

    library      a path (str or os.PathLike) or None
    environ      the environment to read QUARVEL_LIBRARY from (os.environ)
    package_dir  the folder searched third (this package's own)
    The library found for one combination of these is loaded once and kept.
    """
    environ = os.environ if environ is None else environ
    package_dir = PACKAGE_DIR if package_dir is None else package_dir
    key = (None if library is None else os.fspath(library), environ.get(ENVIRONMENT_VARIABLE) or None, package_dir)
    with _lock:
        entry = _cache.get(key)
        if entry is None:
            entry = _search(key[0], key[1], package_dir)
            _cache[key] = entry
        return entry
