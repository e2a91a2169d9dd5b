/*
 * A program built against an installed libquarvel_model.so: fits a loess
 * surface to exactly linear data with prior weights, predicts with standard
 * errors, forms 95 % intervals, and checks that the plane is reproduced and
 * that every interval holds its value.  README.md shows its core.
 */
#include <math.h>
#include <stdio.h>

#include "quarvel_model.h"

enum { N = 60, M = 5 };

static double line(double u) { return 2.0 + 3.0 * u; }

int main(void) {
  double x[N], y[N], w[N];
  for (int i = 0; i < N; ++i) {
    x[i] = (i * 37 % N) / (double)N;
    y[i] = line(x[i]) + 0.01 * ((i % 5) - 2); /* a little noise */
    w[i] = 1.0 + i % 3;
  }
  double z[M] = {0.1, 0.3, 0.5, 0.7, 0.9}, value[M], se[M], lower[M], upper[M];

  quarvel_options options;
  quarvel_options_init(&options, sizeof options);
  options.span = 0.5;
  options.degree = 1;
  quarvel_model* model = NULL;
  int status = quarvel_fit(&options, N, 1, x, y, w, &model);
  if (status != QUARVEL_OK) {
    fprintf(stderr, "fit: %s (%s)\n", quarvel_status_message(status), quarvel_last_error());
    return 1;
  }
  status = quarvel_predict(model, M, z, value, se);
  if (status == QUARVEL_OK)
    status = quarvel_intervals(model, M, value, se, 0.95, QUARVEL_INTERVAL_CONFIDENCE, lower, upper);
  if (status != QUARVEL_OK) {
    fprintf(stderr, "predict: %s (%s)\n", quarvel_status_message(status), quarvel_last_error());
    quarvel_model_free(model);
    return 1;
  }
  int failures = 0;
  for (int k = 0; k < M; ++k) {
    printf("%.2f  %.6f  +- %.6f  [%.6f, %.6f]\n", z[k], value[k], se[k], lower[k], upper[k]);
    if (!(fabs(value[k] - line(z[k])) < 0.02) || !(lower[k] < value[k] && value[k] < upper[k])) ++failures;
  }
  quarvel_model_free(model);
  printf("quarvel_model %s\n", quarvel_version());
  return failures == 0 ? 0 : 1;
}
