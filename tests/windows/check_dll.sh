#!/usr/bin/env bash
# Checks the export and import tables of a DLL of quarvel:
#  - the export table names exactly the expected functions, undecorated
#    (quarveldll for quarvel.dll; the second argument lists them otherwise);
#  - every imported DLL is a Windows system DLL (no libstdc++, libgcc or
#    winpthread DLL: those runtimes are linked in statically).
#   tests/windows/check_dll.sh path/to/quarvel.dll ["name name ..."]
set -euo pipefail
dll=${1:?usage: check_dll.sh path/to/quarvel.dll [expected exports]}
expected=$(printf '%s\n' ${2:-quarveldll} | sort)
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
table=$("$objdump" -p "$dll")
failed=0

# The name table follows the line "[Ordinal/Name Pointer] Table" up to the
# next blank line; each entry reads "[   0] name".
exports=$(printf '%s\n' "$table" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort)
if [ "$exports" != "$expected" ]; then
  echo "FAIL exports: expected exactly $(echo $expected), found: $(echo ${exports:-nothing})" >&2
  failed=1
else
  echo "ok   exports: $(echo $exports)"
fi

imports=$(printf '%s\n' "$table" | awk '/DLL Name:/ {print $3}')
if [ -z "$imports" ]; then
  echo "FAIL imports: no import table found" >&2
  failed=1
fi
for name in $imports; do
  # KERNEL32 and the C runtime (msvcrt, or the universal CRT and its API sets).
  if printf '%s\n' "$name" | grep -Eqi '^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'; then
    echo "ok   import:  $name"
  else
    echo "FAIL import:  $name is not a system DLL" >&2
    failed=1
  fi
done
exit $failed
