/*
 * Smoke data for the host programs that load quarvel as a shared library
 * (examples/windows_host.c, examples/linux_host.c).  Both build their data
 * here and print the results the same way, so that the outputs of the Windows
 * DLL (under wine) and of the Linux shared library can be compared line by
 * line.
 *
 * The data are made with additions, multiplications and divisions of doubles
 * only (no library functions), which IEEE arithmetic rounds the same way on
 * every platform: both hosts feed the library bit-identical inputs.
 */
#ifndef QUARVEL_SMOKE_DATA_H
#define QUARVEL_SMOKE_DATA_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "quarvel.h"

/* A 64-bit linear congruential generator; uniform doubles in [0, 1) from its
 * top 53 bits. */
static double smoke_uniform(uint64_t* state) {
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  return (double)(*state >> 11) * (1.0 / 9007199254740992.0);
}

/* Roughly normal noise with standard deviation `sd` (sum of four uniforms). */
static double smoke_noise(uint64_t* state, double sd) {
  double sum = 0.0;
  int k;
  for (k = 0; k < 4; ++k) sum += smoke_uniform(state);
  /* The sum has mean 2 and variance 1/3. */
  return (sum - 2.0) * 1.7320508075688772 * sd;
}

/* The smooth part of the response at predictor vector t (p = 1 or 2). */
static double smoke_surface(const double* t, int p) {
  const double u = t[0];
  if (p == 1) return 16.0 * u * u * (1.0 - u) * (1.0 - u) + 0.5 * u;
  {
    const double v = t[1];
    return u * v + (u - 0.5) * (u - 0.5) - 0.5 * v * v * v + 0.25 * (v - 0.3) * (u - 0.7);
  }
}

struct smoke_case {
  const char* name;
  int n, p, m;
  uint64_t seed;
};

static const struct smoke_case smoke_cases[] = {
    {"curve", 300, 1, 25, 20240611u},
    {"surface", 400, 2, 30, 77u},
};

/* Runs one case through `fn` and prints every input count, output value and
 * the error code, one "case quantity index value" line each, with %.17g.
 * Returns 0, or 1 when memory runs out. */
static int smoke_run_case(quarveldll_fn fn, const struct smoke_case* c, FILE* out) {
  const int n = c->n, p = c->p, m = c->m;
  double* x = (double*)malloc(sizeof(double) * (size_t)(n * p));
  double* y = (double*)malloc(sizeof(double) * (size_t)n);
  double* fitted = (double*)malloc(sizeof(double) * (size_t)n);
  double* predicted = (double*)malloc(sizeof(double) * (size_t)m);
  double* new_points = (double*)malloc(sizeof(double) * (size_t)(m * p));
  double dn = n, dp = p, dm = m, degree = 1.0, error = 0.0, t[2];
  uint64_t state = c->seed;
  int i, j, status = 1;
  if (x == NULL || y == NULL || fitted == NULL || predicted == NULL || new_points == NULL) goto done;

  /* Observations: uniform predictors (predictor-major), smooth response
   * plus noise. */
  for (i = 0; i < n; ++i) {
    for (j = 0; j < p; ++j) x[j * n + i] = t[j] = smoke_uniform(&state);
    y[i] = smoke_surface(t, p) + smoke_noise(&state, 0.1);
  }
  /* New points on a regular grid inside the data, predictor-major. */
  for (i = 0; i < m; ++i) {
    if (p == 1) {
      new_points[i] = 0.02 + 0.96 * (double)i / (double)(m - 1);
    } else {
      new_points[i] = 0.1 + 0.16 * (double)(i % 6);
      new_points[m + i] = 0.1 + 0.2 * (double)(i / 6);
    }
  }
  for (i = 0; i < n; ++i) fitted[i] = -1.0;
  for (i = 0; i < m; ++i) predicted[i] = -1.0;

  fn(x, y, &dn, &dp, fitted, predicted, new_points, &dm, NULL, &degree, NULL, &error);

  fprintf(out, "%s error 0 %.17g\n", c->name, error);
  for (i = 0; i < n; ++i) fprintf(out, "%s fitted %d %.17g\n", c->name, i, fitted[i]);
  for (i = 0; i < m; ++i) fprintf(out, "%s predicted %d %.17g\n", c->name, i, predicted[i]);
  for (i = 0; i < m * p; ++i) fprintf(out, "%s new_points %d %.17g\n", c->name, i, new_points[i]);
  status = 0;
done:
  free(x);
  free(y);
  free(fitted);
  free(predicted);
  free(new_points);
  return status;
}

/* Runs every smoke case; returns the number of cases that could not run. */
static int smoke_run_all(quarveldll_fn fn, FILE* out) {
  int failures = 0;
  size_t k;
  for (k = 0; k < sizeof smoke_cases / sizeof smoke_cases[0]; ++k) failures += smoke_run_case(fn, &smoke_cases[k], out);
  return failures;
}

#endif /* QUARVEL_SMOKE_DATA_H */
