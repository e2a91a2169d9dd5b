#!/usr/bin/env bash
# Prints the command block of a README that holds PATTERN (a fixed string),
# without its indentation, so that the install tests run the commands the
# README prints.  A command block is a paragraph whose every line is
# indented by at least four spaces; exactly one may hold PATTERN.
#   readme_block.sh README PATTERN
set -euo pipefail
readme=${1:?usage: readme_block.sh README PATTERN}
pattern=${2:?usage: readme_block.sh README PATTERN}
awk -v pattern="$pattern" -v readme="$readme" '
  BEGIN { RS = ""; found = 0 }
  {
    n = split($0, lines, "\n")
    indent = -1
    for (i = 1; i <= n; i++) {
      match(lines[i], /^ */)
      if (RLENGTH < 4) next
      if (indent < 0 || RLENGTH < indent) indent = RLENGTH
    }
    if (index($0, pattern) == 0) next
    found++
    for (i = 1; i <= n; i++) block = block substr(lines[i], indent + 1) "\n"
  }
  END {
    if (found != 1) {
      printf "%d command blocks of %s hold \"%s\"; exactly one must\n", found, readme, pattern > "/dev/stderr"
      exit 1
    }
    printf "%s", block
  }' "$readme"
