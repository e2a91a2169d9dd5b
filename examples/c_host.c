/*
 * A small C host: loads libquarvel.so with dlopen, as a program that deals
 * only in double matrices would, and smooths Engel's food expenditure against
 * household income.
 *
 *   c_host [path/to/libquarvel.so] [path/to/engel.csv]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "quarvel.h"

#define MAX_ROWS 10000

static int read_pairs(const char* path, double* a, double* b, int max_rows) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  int rows = 0;
  if (fgets(line, sizeof line, f) == NULL) { /* header */
    fclose(f);
    return -1;
  }
  while (rows < max_rows && fgets(line, sizeof line, f) != NULL) {
    char* end = NULL;
    double u = strtod(line, &end);
    if (end == line || *end != ',') continue;
    char* rest = end + 1;
    double v = strtod(rest, &end);
    if (end == rest) continue;
    a[rows] = u;
    b[rows] = v;
    ++rows;
  }
  fclose(f);
  return rows;
}

int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : "./libquarvel.so";
  const char* data = argc > 2 ? argv[2] : "engel.csv";
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  /* The POSIX way to turn the address dlsym returns into a function pointer. */
  quarveldll_fn smooth;
  *(void**)(&smooth) = dlsym(handle, "quarveldll");
  if (smooth == NULL) {
    fprintf(stderr, "no quarveldll in %s\n", library);
    return 1;
  }

  static double income[MAX_ROWS], food[MAX_ROWS], fitted[MAX_ROWS];
  const int rows = read_pairs(data, income, food, MAX_ROWS);
  if (rows < 3) {
    fprintf(stderr, "cannot read %s\n", data);
    return 1;
  }

  /* A grid of incomes between the smallest and the largest. */
  enum { GRID = 9 };
  double lo = income[0], hi = income[0];
  for (int i = 1; i < rows; ++i) {
    if (income[i] < lo) lo = income[i];
    if (income[i] > hi) hi = income[i];
  }
  double grid[GRID], predicted[GRID];
  for (int g = 0; g < GRID; ++g) grid[g] = lo + (hi - lo) * g / (GRID - 1);

  const double n = rows, p = 1, m = GRID, degree = 1;
  double error = 0;
  smooth(income, food, &n, &p, fitted, predicted, grid, &m, NULL, &degree, NULL, &error);
  if (error != 0) {
    fprintf(stderr, "quarveldll failed with status %g\n", error);
    return 1;
  }

  printf("Engel's food expenditure against household income (%d households)\n\n", rows);
  printf("%10s %10s %10s\n", "income", "food", "smoothed");
  for (int i = 0; i < rows; i += rows / 12) printf("%10.1f %10.1f %10.1f\n", income[i], food[i], fitted[i]);
  printf("\nThe smooth surface on a grid of incomes\n\n%10s %10s\n", "income", "smoothed");
  for (int g = 0; g < GRID; ++g) printf("%10.1f %10.1f\n", grid[g], predicted[g]);
  dlclose(handle);
  return 0;
}
