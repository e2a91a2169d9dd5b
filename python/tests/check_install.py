"""Installs the package the documented way into a fresh virtual environment
and tests what was installed.

  check_install.py SOURCE_ROOT WORK_DIR LIBRARIES

1. `python3 -m venv --system-site-packages WORK_DIR/venv`;
2. `python -m pip install --no-build-isolation ./python` from SOURCE_ROOT,
   with --no-index so that the install is proved to need no download;
3. from a folder outside the checkout, with no QUARVEL_LIBRARY or
   PYTHONPATH: `import quarvel` must give the installed package, which
   must hold the LIBRARIES libraries the project builds (1: libquarvel.so;
   2: also libquarvel_model.so) and load them from its own folder;
4. the package's tests, run by the environment's interpreter against the
   installed package;
5. the install must leave no new untracked file in the checkout.
Exits non-zero at the first step that fails.
"""

import os
import pathlib
import shutil
import subprocess
import sys

CHECK_IMPORT = r"""
import os, sys
import numpy as np
import quarvel
from quarvel import _library
package = os.path.dirname(os.path.abspath(quarvel.__file__))
assert package.startswith(sys.prefix), (package, sys.prefix)
for kind in (_library.ENTRY, _library.MODEL)[: int(sys.argv[1])]:
    found = _library._in_folder(package, kind)
    assert found is not None, (kind.title, os.listdir(package))
    loaded = _library.load_library(kind)._name
    assert os.path.dirname(os.path.abspath(loaded)) == package, (kind.title, loaded)
x = np.linspace(0.0, 1.0, 40)
fitted = quarvel.smooth(x, 3.0 * x + 1.0)
assert np.allclose(fitted, 3.0 * x + 1.0, atol=1e-12), fitted
print("installed:", package)
"""


def untracked(root):
    """The untracked, not ignored files of the checkout, or None when it is
    not a git checkout."""
    if not (root / ".git").exists() or shutil.which("git") is None:
        return None
    out = subprocess.run(["git", "-C", str(root), "ls-files", "--others", "--exclude-standard"], check=True,
                         capture_output=True, text=True).stdout
    return set(out.splitlines())


def main():
    root, work = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    before = untracked(root)

    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    environ = {k: v for k, v in os.environ.items() if k not in ("QUARVEL_LIBRARY", "PYTHONPATH", "PYTHONHOME")}
    environ["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    # The build shares the machine with the other tests.
    environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                    "./python"], cwd=root, env=environ, check=True)

    outside = work / "elsewhere"
    outside.mkdir()
    subprocess.run([python, "-c", CHECK_IMPORT, sys.argv[3]], cwd=outside, env=environ, check=True)
    subprocess.run([python, "-B", "-m", "pytest", "-q", "-ra", "-p", "no:cacheprovider", "--rootdir",
                    str(root / "python"), str(root / "python" / "tests")], cwd=outside, env=environ, check=True)

    after = untracked(root)
    if before is None:
        print("not a git checkout: the check for untracked files is left out")
    elif after - before:
        sys.exit("the install left untracked files in the checkout: " + ", ".join(sorted(after - before)))
    print("the installed package passes")


if __name__ == "__main__":
    main()
