/*
 * A C host of the model library for the Python package's tests: reads a
 * job as text, sets the options itself, fits, reads the results out,
 * predicts with standard errors and intervals, and prints every number with
 * 17 significant digits (enough to read the same double back).
 *
 *   model_host LIBRARY JOB
 *
 * JOB holds, separated by white space:
 *   n p m
 *   span degree normalize family iterations surface statistics trace cell extrapolate threads
 *   p parametric flags, p drop_square flags
 *   has_weights (0 or 1)
 *   n lines "x_1 ... x_p y [w]"
 *   m lines "z_1 ... z_p"
 *   level kind           (kind 0: confidence, 1: prediction)
 * The output is "status S" and, on success, the sections "fitted",
 * "residuals", "robust" (n values each), "summary" (enp residual_sd trace
 * delta1 delta2 lookup_df), "values" (m values) and, unless statistics is
 * "none", "se", "lower" and "upper" (m values each), then "end".  A failed
 * call prints its status and the library's reason.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarvel_model.h"

/* The functions used, taken from the library by name. */
static int (*options_init)(quarvel_options*, size_t);
static int (*fit)(const quarvel_options*, int64_t, int, const double*, const double*, const double*,
                  quarvel_model**);
static void (*model_free)(quarvel_model*);
static int (*model_summary)(const quarvel_model*, quarvel_summary*);
static int (*model_fitted)(const quarvel_model*, double*);
static int (*model_residuals)(const quarvel_model*, double*);
static int (*model_robust)(const quarvel_model*, double*);
static int (*predict)(const quarvel_model*, int64_t, const double*, double*, double*);
static int (*intervals)(const quarvel_model*, int64_t, const double*, const double*, double, int, double*, double*);
static const char* (*last_error)(void);

static int take(void* handle, const char* name, void* slot) {
  void* address = dlsym(handle, name);
  if (address == NULL) {
    fprintf(stderr, "no %s in the library\n", name);
    return 0;
  }
  /* The POSIX way to turn the address dlsym returns into a function pointer. */
  memcpy(slot, &address, sizeof address);
  return 1;
}

static double* allocate(long count) { return calloc(count > 0 ? (size_t)count : 1, sizeof(double)); }

static void print_section(const char* name, const double* v, long count) {
  printf("%s\n", name);
  for (long i = 0; i < count; ++i) printf("%.17g\n", v[i]);
}

static int failed(int status) {
  printf("status %d\n%s\n", status, last_error());
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: model_host LIBRARY JOB\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  if (!(take(handle, "quarvel_options_init", &options_init) && take(handle, "quarvel_fit", &fit) &&
        take(handle, "quarvel_model_free", &model_free) && take(handle, "quarvel_model_summary", &model_summary) &&
        take(handle, "quarvel_model_fitted", &model_fitted) &&
        take(handle, "quarvel_model_residuals", &model_residuals) &&
        take(handle, "quarvel_model_robustness_weights", &model_robust) &&
        take(handle, "quarvel_predict", &predict) && take(handle, "quarvel_intervals", &intervals) &&
        take(handle, "quarvel_last_error", &last_error)))
    return 1;

  FILE* f = fopen(argv[2], "r");
  long n = 0, p = 0, m = 0;
  if (f == NULL || fscanf(f, "%ld %ld %ld", &n, &p, &m) != 3 || n < 0 || p < 1 || p > 8 || m < 0) {
    fprintf(stderr, "cannot read the job %s\n", argv[2]);
    return 1;
  }
  quarvel_options options;
  options_init(&options, sizeof options);
  /* The strings are kept here for the whole call. */
  static char family[32], surface[32], statistics[32], trace[32];
  int ok = fscanf(f, "%lf %d %d %31s %d %31s %31s %31s %lf %d %d", &options.span, &options.degree,
                  &options.normalize, family, &options.iterations, surface, statistics, trace, &options.cell,
                  &options.extrapolate, &options.threads) == 11;
  options.family = family;
  options.surface = surface;
  options.statistics = statistics;
  options.trace = trace;
  for (long j = 0; j < p && ok; ++j) ok = fscanf(f, "%d", &options.parametric[j]) == 1;
  for (long j = 0; j < p && ok; ++j) ok = fscanf(f, "%d", &options.drop_square[j]) == 1;
  int has_weights = 0;
  ok = ok && fscanf(f, "%d", &has_weights) == 1;
  double *x = allocate(n * p), *y = allocate(n), *w = has_weights ? allocate(n) : NULL, *z = allocate(m * p);
  /* Observation i, predictor j goes to element j*n + i (j*m + i for new points). */
  for (long i = 0; i < n && ok; ++i) {
    for (long j = 0; j < p && ok; ++j) ok = fscanf(f, "%lf", &x[j * n + i]) == 1;
    ok = ok && fscanf(f, "%lf", &y[i]) == 1;
    if (has_weights) ok = ok && fscanf(f, "%lf", &w[i]) == 1;
  }
  for (long i = 0; i < m && ok; ++i)
    for (long j = 0; j < p && ok; ++j) ok = fscanf(f, "%lf", &z[j * m + i]) == 1;
  double level = 0;
  int kind = 0;
  ok = ok && fscanf(f, "%lf %d", &level, &kind) == 2;
  fclose(f);
  if (!ok) {
    fprintf(stderr, "the job %s is short\n", argv[2]);
    return 1;
  }

  quarvel_model* model = NULL;
  int status = fit(&options, n, (int)p, x, y, w, &model);
  if (status != 0) return failed(status);
  double *fitted = allocate(n), *residuals = allocate(n), *robust = allocate(n);
  double *values = allocate(m), *se = allocate(m), *lower = allocate(m), *upper = allocate(m);
  quarvel_summary summary;
  summary.size = sizeof summary;
  if ((status = model_fitted(model, fitted)) != 0 || (status = model_residuals(model, residuals)) != 0 ||
      (status = model_robust(model, robust)) != 0 || (status = model_summary(model, &summary)) != 0)
    return failed(status);
  const int with_se = strcmp(statistics, "none") != 0;
  if ((status = predict(model, m, z, values, with_se ? se : NULL)) != 0) return failed(status);
  if (with_se && (status = intervals(model, m, values, se, level, kind, lower, upper)) != 0) return failed(status);

  printf("status 0\n");
  print_section("fitted", fitted, n);
  print_section("residuals", residuals, n);
  print_section("robust", robust, n);
  printf("summary\n%.17g %.17g %.17g %.17g %.17g %.17g\n", summary.enp, summary.residual_sd, summary.trace,
         summary.delta1, summary.delta2, summary.lookup_df);
  print_section("values", values, m);
  if (with_se) {
    print_section("se", se, m);
    print_section("lower", lower, m);
    print_section("upper", upper, m);
  }
  printf("end\n");
  model_free(model);
  free(x);
  free(y);
  free(w);
  free(z);
  free(fitted);
  free(residuals);
  free(robust);
  free(values);
  free(se);
  free(lower);
  free(upper);
  dlclose(handle);
  return 0;
}
