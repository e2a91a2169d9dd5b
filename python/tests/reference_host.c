/*
 * A second host for the Python package's tests: reads a smoothing job as
 * text, lays the data out for quarveldll itself, calls the library through
 * dlopen and prints what the call wrote, every number with 17 significant
 * digits (enough to read back the same double).
 *
 *   reference_host LIBRARY JOB
 *
 * JOB holds "n p m", then n lines "x_1 ... x_p y" (one observation per
 * line), then m lines "z_1 ... z_p".  The output is "error E", then
 * "fitted" and n values, "predicted" and m values, and "points" and m lines
 * of p values: the new points as the call left them.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "quarvel.h"

static double* allocate(long count) { return calloc(count > 0 ? (size_t)count : 1, sizeof(double)); }

static int read_value(FILE* f, double* v) { return fscanf(f, "%lf", v) == 1; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: reference_host LIBRARY JOB\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  quarveldll_fn entry = NULL;
  /* The POSIX way to take a function from dlsym without an object-to-function cast. */
  *(void**)(&entry) = dlsym(handle, "quarveldll");
  FILE* f = fopen(argv[2], "r");
  long n = 0, p = 0, m = 0;
  if (entry == NULL || f == NULL || fscanf(f, "%ld %ld %ld", &n, &p, &m) != 3 || n < 0 || p < 0 || m < 0) {
    fprintf(stderr, "cannot read the job %s\n", argv[2]);
    return 1;
  }
  double *x = allocate(n * p), *y = allocate(n), *z = allocate(m * p);
  double *fitted = allocate(n), *predicted = allocate(m);
  /* Observation i, predictor j goes to element j*n + i (j*m + i for new points). */
  int ok = 1;
  for (long i = 0; i < n && ok; ++i) {
    for (long j = 0; j < p && ok; ++j) ok = read_value(f, &x[j * n + i]);
    ok = ok && read_value(f, &y[i]);
  }
  for (long i = 0; i < m && ok; ++i)
    for (long j = 0; j < p && ok; ++j) ok = read_value(f, &z[j * m + i]);
  fclose(f);
  if (!ok) {
    fprintf(stderr, "the job %s is short\n", argv[2]);
    return 1;
  }

  const double dn = (double)n, dp = (double)p, dm = (double)m, degree = 1;
  double error = 0;
  entry(x, y, &dn, &dp, fitted, predicted, z, &dm, NULL, &degree, NULL, &error);

  printf("error %.17g\nfitted\n", error);
  for (long i = 0; i < n; ++i) printf("%.17g\n", fitted[i]);
  printf("predicted\n");
  for (long i = 0; i < m; ++i) printf("%.17g\n", predicted[i]);
  printf("points\n");
  for (long i = 0; i < m; ++i)
    for (long j = 0; j < p; ++j) printf("%.17g%c", z[j * m + i], j + 1 < p ? ' ' : '\n');
  free(x);
  free(y);
  free(z);
  free(fitted);
  free(predicted);
  dlclose(handle);
  return 0;
}
