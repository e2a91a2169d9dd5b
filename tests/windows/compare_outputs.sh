#!/usr/bin/env bash
# Compares two smoke outputs of the host programs ("case quantity index
# value" per line): the same lines in the same order, and every value equal
# within a relative tolerance (default 1e-12), measured against the larger
# magnitude of the two, but never against less than a thousandth of the
# largest magnitude of that case and quantity (values near zero).
#   tests/windows/compare_outputs.sh expected.txt actual.txt [tolerance]
set -euo pipefail
expected=${1:?usage: compare_outputs.sh expected actual [tolerance]}
actual=${2:?usage: compare_outputs.sh expected actual [tolerance]}
tolerance=${3:-1e-12}

if [ ! -s "$expected" ] || [ ! -s "$actual" ]; then
  echo "FAIL: empty output ($expected, $actual)" >&2
  exit 1
fi

awk -v tol="$tolerance" -v expected="$expected" -v actual="$actual" '
  function abs(v) { return v < 0 ? -v : v }
  # Only finite decimal numbers are compared numerically; anything else
  # (nan, inf) must match as text.
  function numeric(s) { return s ~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ }
  FNR == NR { exp_line[FNR] = $0; exp_count = FNR; next }
  {
    act_count = FNR
    split(exp_line[FNR], e, " ")
    if (e[1] != $1 || e[2] != $2 || e[3] != $3) {
      printf "FAIL line %d: expected \"%s\", got \"%s\"\n", FNR, exp_line[FNR], $0
      bad++
      next
    }
    key = $1 " " $2
    ev[FNR] = e[4]; av[FNR] = $4; keyof[FNR] = key
    if (numeric(e[4]) && numeric($4)) {
      m = abs(e[4] + 0) > abs($4 + 0) ? abs(e[4] + 0) : abs($4 + 0)
      if (m > scale[key]) scale[key] = m
    }
  }
  END {
    if (exp_count != act_count) {
      printf "FAIL: %s has %d lines, %s has %d\n", expected, exp_count, actual, act_count
      bad++
    }
    worst = 0
    for (i = 1; i <= act_count; i++) {
      if (!(i in ev)) continue
      if (!(numeric(ev[i]) && numeric(av[i]))) {
        if (ev[i] != av[i]) { printf "FAIL line %d: %s vs %s\n", i, ev[i], av[i]; bad++ }
        continue
      }
      x = ev[i] + 0; y = av[i] + 0
      m = abs(x) > abs(y) ? abs(x) : abs(y)
      floor = 1e-3 * scale[keyof[i]]
      if (m < floor) m = floor
      d = abs(x - y)
      r = m > 0 ? d / m : 0
      if (r > worst) worst = r
      if (r > tol) {
        printf "FAIL line %d (%s %d): %s vs %s, relative difference %.3g\n", i, keyof[i], i, ev[i], av[i], r
        bad++
      }
    }
    if (bad) { printf "%d mismatches\n", bad; exit 1 }
    printf "ok   %d values agree (largest relative difference %.3g, tolerance %s)\n", act_count, worst, tol
  }
' "$expected" "$actual"
