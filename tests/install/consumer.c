/*
 * A program built against an installed quarvel: links libquarvel.so, calls
 * quarveldll on exactly linear data in two predictors and checks that the
 * fitted values and the predictions reproduce the plane.
 */
#include <math.h>
#include <stdio.h>

#include "quarvel.h"

enum { N = 60, M = 5 };

static double plane(double u, double v) { return 2.0 + 3.0 * u - 0.5 * v; }

int main(void) {
  double x[2 * N], y[N], fitted[N], z[2 * M], predicted[M];
  for (int i = 0; i < N; ++i) {
    x[i] = (i * 37 % N) / (double)N;       /* predictor 1 of observation i */
    x[N + i] = 10.0 * ((i * 11) % 13) / 13; /* predictor 2, on another scale */
    y[i] = plane(x[i], x[N + i]);
  }
  for (int k = 0; k < M; ++k) {
    z[k] = 0.1 + 0.15 * k;
    z[M + k] = 1.0 + 1.5 * k;
  }
  double truth[M];
  for (int k = 0; k < M; ++k) truth[k] = plane(z[k], z[M + k]);

  const double n = N, p = 2, m = M, degree = 1;
  double error = 0;
  quarveldll(x, y, &n, &p, fitted, predicted, z, &m, NULL, &degree, NULL, &error);
  if (error != 0) {
    fprintf(stderr, "quarveldll failed with status %g\n", error);
    return 1;
  }
  double worst = 0;
  for (int i = 0; i < N; ++i) worst = fmax(worst, fabs(fitted[i] - y[i]));
  for (int k = 0; k < M; ++k) worst = fmax(worst, fabs(predicted[k] - truth[k]));
  printf("largest departure from the plane: %.3g\n", worst);
  return worst <= 1e-10 ? 0 : 1;
}
