"""Installs the package as the READMEs say, into a fresh virtual
environment, and tests what was installed; runs python/README.md's command
for the tests of a checkout too.

  check_install.py SOURCE_ROOT WORK_DIR LIBRARIES LIBRARY_DIR

1. the install commands of python/README.md (which README.md must print
   the same), as printed, with WORK_DIR/home as the home they name, the
   python3 running this script first on the PATH and pip kept from any
   index (PIP_NO_INDEX), so that the install is proved to need no download;
2. from a folder outside the checkout, with no QUARVEL_LIBRARY or
   PYTHONPATH: `import quarvel` must give the installed package, which
   must hold the LIBRARIES libraries the project builds (1: libquarvel.so;
   2: also libquarvel_model.so) and load them from its own folder;
3. the package's tests, run by the environment's interpreter against the
   installed package;
4. python/README.md's command for the tests of the checkout, as printed
   from SOURCE_ROOT (its library folder replaced by LIBRARY_DIR when that
   is another), on a few of them;
5. the install must leave no new untracked file in the checkout.
Exits non-zero at the first step that fails.
"""

import os
import pathlib
import re
import shlex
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


# The tests the README's command for the tests of a checkout runs here.
README_TESTS = "the_class_gives_the_c_library_s_doubles or dates_and_durations_in_every_form"


def readme_block(root, readme, pattern):
    """The command block of a README that holds `pattern`, as printed."""
    return subprocess.run(["bash", str(root / "tests" / "install" / "readme_block.sh"), str(root / readme), pattern],
                          check=True, capture_output=True, text=True).stdout


def run_block(block, cwd, environ):
    print("".join(f"$ {line}\n" for line in block.splitlines()), end="", flush=True)
    subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=cwd, env=environ, check=True)


def main():
    root, work = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    library_dir = pathlib.Path(sys.argv[4]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    before = untracked(root)

    install = readme_block(root, "python/README.md", "--no-build-isolation ./python")
    if readme_block(root, "README.md", "--no-build-isolation ./python") != install:
        sys.exit(f"README.md and python/README.md print different install commands:\n"
                 f"{readme_block(root, 'README.md', '--no-build-isolation ./python')}\n{install}")
    home = work / "home"
    home.mkdir()
    environ = {k: v for k, v in os.environ.items() if k not in ("QUARVEL_LIBRARY", "PYTHONPATH", "PYTHONHOME")}
    # "python3" in the commands is the Python under test.
    environ["PATH"] = os.path.dirname(sys.executable) + os.pathsep + environ.get("PATH", "")
    environ.update(HOME=str(home), PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PYTHONDONTWRITEBYTECODE="1")
    # The build shares the machine with the other tests.
    environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    run_block(install, root, environ)
    made = re.search(r"python3 -m venv .*?(\S+)$", install, re.MULTILINE)
    python = str(pathlib.Path(made.group(1).replace("~", str(home), 1)) / "bin" / "python")

    outside = work / "elsewhere"
    outside.mkdir()
    subprocess.run([python, "-c", CHECK_IMPORT, sys.argv[3]], cwd=outside, env=environ, check=True)
    subprocess.run([python, "-B", "-m", "pytest", "-q", "-ra", "-p", "no:cacheprovider", "--rootdir",
                    str(root / "python"), str(root / "python" / "tests")], cwd=outside, env=environ, check=True)

    # The tests of the checkout, by the command python/README.md prints.
    command = readme_block(root, "python/README.md", "python3 -m pytest python/tests").strip()
    printed = re.search(r"QUARVEL_LIBRARY=(\S+)", command).group(1)
    if (root / printed).resolve() != library_dir:
        command = command.replace(f"QUARVEL_LIBRARY={printed}", f"QUARVEL_LIBRARY={shlex.quote(str(library_dir))}")
    run_block(f"{command} -q -p no:cacheprovider -k {shlex.quote(README_TESTS)}", root, environ)

    after = untracked(root)
    if before is None:
        print("not a git checkout: the check for untracked files is left out")
    elif after - before:
        sys.exit("the install left untracked files in the checkout: " + ", ".join(sorted(after - before)))
    print("the installed package passes")


if __name__ == "__main__":
    main()
