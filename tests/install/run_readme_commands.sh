#!/usr/bin/env bash
# Runs the commands README.md prints for users of the C libraries, as
# printed: the build and install for users, then the build of the model
# API's example program against that install through pkg-config, and the
# program.  They run in a copy of the checkout (its tracked files and the
# untracked ones git does not ignore, as they are in the working tree), with
# a home of their own for the "~" they name.
#   run_readme_commands.sh CHECKOUT WORK_DIR EXAMPLE_C
set -euo pipefail
usage="usage: run_readme_commands.sh CHECKOUT WORK_DIR EXAMPLE_C"
root=$(cd "${1:?$usage}" && pwd)
work=${2:?$usage}
example=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/checkout" "$work/home"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -C "$work/checkout" -xf -
else
  tar -C "$root" --exclude=./build --exclude=./python/build -cf - . | tar -C "$work/checkout" -xf -
fi
cp "$example" "$work/checkout/example.c"

export HOME="$work/home"
# The build shares the machine with the other tests.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
cd "$work/checkout"
for pattern in "cmake --install build/release" "pkg-config --cflags --libs quarvel_model"; do
  block=$("$here/readme_block.sh" "$root/README.md" "$pattern")
  printf '%s\n' "$block" | sed 's/^/$ /'
  bash -euo pipefail -c "$block"
done
