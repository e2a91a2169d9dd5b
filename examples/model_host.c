/*
 * A host for the model library that loads it at run time (LoadLibraryA on
 * Windows, dlopen elsewhere), fits the smoke data (examples/smoke_data.h)
 * under several option sets, and prints the fitted values, the summary, the
 * predictions with standard errors and intervals, and the predictions of the
 * model saved and loaded again, one "case quantity index value" line each
 * (%.17g; hexadecimal bits for the checksum of the saved bytes); then a
 * larger fit on one and on every thread (run_large).  `./run
 * windows` requires the outputs of quarvel_model.dll under wine and of
 * libquarvel_model.so to be identical.
 *
 *   model_host path-to-library
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string.h>

#include "quarvel_model.h"
/* The data of the entry's smoke hosts; their runner is not used here. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include "smoke_data.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* The functions used, resolved by name. */
struct api {
  int (*options_init)(quarvel_options*, size_t);
  int (*fit)(const quarvel_options*, int64_t, int, const double*, const double*, const double*, quarvel_model**);
  void (*model_free)(quarvel_model*);
  int (*model_fitted)(const quarvel_model*, double*);
  int (*model_summary)(const quarvel_model*, quarvel_summary*);
  int (*predict)(const quarvel_model*, int64_t, const double*, double*, double*);
  int (*intervals)(const quarvel_model*, int64_t, const double*, const double*, double, int, double*, double*);
  int (*model_save)(const quarvel_model*, void*, size_t*);
  int (*model_load)(const void*, size_t, quarvel_model**);
  const char* (*version)(void);
};

static void* symbol(void* module, const char* name) {
#if defined(_WIN32)
  FARPROC f = GetProcAddress((HMODULE)module, name);
  void* p;
  memcpy(&p, &f, sizeof p);
  return p;
#else
  return dlsym(module, name);
#endif
}

#define RESOLVE(field, name)                                    \
  do {                                                          \
    void* p_ = symbol(module, name);                            \
    if (p_ == NULL) {                                           \
      fprintf(stderr, "the library does not export %s\n", name); \
      return 1;                                                 \
    }                                                           \
    memcpy(&a->field, &p_, sizeof p_);                          \
  } while (0)

static int resolve(void* module, struct api* a) {
  RESOLVE(options_init, "quarvel_options_init");
  RESOLVE(fit, "quarvel_fit");
  RESOLVE(model_free, "quarvel_model_free");
  RESOLVE(model_fitted, "quarvel_model_fitted");
  RESOLVE(model_summary, "quarvel_model_summary");
  RESOLVE(predict, "quarvel_predict");
  RESOLVE(intervals, "quarvel_intervals");
  RESOLVE(model_save, "quarvel_model_save");
  RESOLVE(model_load, "quarvel_model_load");
  RESOLVE(version, "quarvel_version");
  return 0;
}

struct option_set {
  const char* name;
  const char* surface;
  const char* family;
  const char* statistics;
  int degree;
  double span;
  int weighted;
};

static const struct option_set option_sets[] = {
    {"interpolate", "interpolate", "gaussian", "approximate", 1, 0.5, 0},
    {"interpolate_exact_weights", "interpolate", "gaussian", "exact", 2, 0.4, 1},
    {"interpolate_robust", "interpolate", "symmetric", "approximate", 2, 0.3, 0},
    {"direct_weights", "direct", "gaussian", "approximate", 1, 0.6, 1},
    {"direct_robust", "direct", "symmetric", "exact", 2, 0.5, 0},
};

static void print_values(const char* c, const char* s, const char* q, const double* v, int count) {
  int i;
  for (i = 0; i < count; ++i) printf("%s/%s %s %d %.17g\n", c, s, q, i, v[i]);
}

/* One smoke case under one option set; returns 0 on success. */
static int run(const struct api* a, const struct smoke_case* c, const struct option_set* s) {
  enum { most = 400 };
  static double x[2 * most], y[most], w[most], fitted[most], z[2 * 64], value[64], se[64], lower[64], upper[64];
  const int n = c->n, p = c->p, m = c->m;
  uint64_t state = c->seed, h = 14695981039346656037u;
  quarvel_options o;
  quarvel_summary sum;
  quarvel_model *model = NULL, *loaded = NULL;
  unsigned char* bytes = NULL;
  size_t size = 0, k;
  double t[2];
  int i, j, status;
  for (i = 0; i < n; ++i) {
    for (j = 0; j < p; ++j) x[j * n + i] = t[j] = smoke_uniform(&state);
    y[i] = smoke_surface(t, p) + smoke_noise(&state, 0.1);
    w[i] = 0.5 + (double)(i % 4);
  }
  /* New points: a grid over the data and a little beyond it. */
  for (i = 0; i < m; ++i) {
    z[i] = -0.05 + 1.1 * (double)i / (double)(m - 1);
    if (p == 2) z[m + i] = 0.1 + 0.8 * (double)((i * 7) % m) / (double)m;
  }
  a->options_init(&o, sizeof o);
  o.surface = s->surface;
  o.family = s->family;
  o.statistics = s->statistics;
  o.degree = s->degree;
  o.span = s->span;
  status = a->fit(&o, n, p, x, y, s->weighted ? w : NULL, &model);
  printf("%s/%s status 0 %d\n", c->name, s->name, status);
  if (status != 0) return 1;
  a->model_fitted(model, fitted);
  print_values(c->name, s->name, "fitted", fitted, n);
  sum.size = sizeof sum;
  a->model_summary(model, &sum);
  printf("%s/%s summary 0 %.17g\n%s/%s summary 1 %.17g\n%s/%s summary 2 %.17g\n", c->name, s->name, sum.enp,
         c->name, s->name, sum.residual_sd, c->name, s->name, sum.trace);
  printf("%s/%s summary 3 %.17g\n%s/%s summary 4 %.17g\n", c->name, s->name, sum.delta1, c->name, s->name,
         sum.delta2);
  status = a->predict(model, m, z, value, se);
  if (status == 0) status = a->intervals(model, m, value, se, 0.95, QUARVEL_INTERVAL_PREDICTION, lower, upper);
  if (status != 0) goto done;
  print_values(c->name, s->name, "value", value, m);
  print_values(c->name, s->name, "se", se, m);
  print_values(c->name, s->name, "lower", lower, m);
  print_values(c->name, s->name, "upper", upper, m);
  /* Saved and loaded again: the same bytes on every platform, the same
   * predictions. */
  a->model_save(model, NULL, &size);
  bytes = (unsigned char*)malloc(size);
  status = bytes == NULL ? 1 : a->model_save(model, bytes, &size);
  if (status == 0) status = a->model_load(bytes, size, &loaded);
  if (status == 0) status = a->predict(loaded, m, z, value, se);
  if (status != 0) goto done;
  for (k = 0; k < size; ++k) {
    h ^= bytes[k];
    h *= 1099511628211u;
  }
  printf("%s/%s saved 0 %lu\n%s/%s saved 1 %08lx%08lx\n", c->name, s->name, (unsigned long)size, c->name, s->name,
         (unsigned long)(h >> 32), (unsigned long)(h & 0xffffffffu));
  print_values(c->name, s->name, "loaded_value", value, m);
  print_values(c->name, s->name, "loaded_se", se, m);
done:
  free(bytes);
  a->model_free(loaded);
  a->model_free(model);
  return status != 0;
}

/* FNV-1a over the bits of count doubles. */
static uint64_t hash_values(const double* v, size_t count) {
  uint64_t h = 14695981039346656037u, bits;
  size_t i, b;
  for (i = 0; i < count; ++i) {
    memcpy(&bits, &v[i], sizeof bits);
    for (b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 1099511628211u;
    }
  }
  return h;
}

/* A fit large enough to be spread over threads (40 000 observations, two
 * predictors, predictions at as many points), on one thread and on every
 * hardware thread: the hashes of the fitted values and predictions, the
 * summary and a few values.  Both thread counts must agree bit for bit. */
static int run_large(const struct api* a) {
  enum { n = 40000, m = 40000 };
  static double x[2 * n], y[n], z[2 * m], fitted[2][n], value[2][m];
  static const int thread_counts[2] = {1, 0};
  uint64_t state = 20261222u, hashes[2][2];
  double t[2];
  quarvel_options o;
  quarvel_summary sum;
  int i, j, r, status = 0;
  for (i = 0; i < n; ++i) {
    for (j = 0; j < 2; ++j) x[j * n + i] = t[j] = smoke_uniform(&state);
    y[i] = smoke_surface(t, 2) + smoke_noise(&state, 0.1);
  }
  for (i = 0; i < 2 * m; ++i) z[i] = 0.02 + 0.96 * smoke_uniform(&state);
  for (r = 0; r < 2 && status == 0; ++r) {
    quarvel_model* model = NULL;
    a->options_init(&o, sizeof o);
    o.span = 0.3;
    o.degree = 2;
    o.threads = thread_counts[r];
    status = a->fit(&o, n, 2, x, y, NULL, &model);
    if (status == 0) status = a->model_fitted(model, fitted[r]);
    if (status == 0) status = a->predict(model, m, z, value[r], NULL);
    sum.size = sizeof sum;
    if (status == 0) status = a->model_summary(model, &sum);
    a->model_free(model);
    if (status != 0) break;
    hashes[r][0] = hash_values(fitted[r], n);
    hashes[r][1] = hash_values(value[r], m);
    printf("large/threads%d hashes 0 %08lx%08lx\n", thread_counts[r], (unsigned long)(hashes[r][0] >> 32),
           (unsigned long)(hashes[r][0] & 0xffffffffu));
    printf("large/threads%d hashes 1 %08lx%08lx\n", thread_counts[r], (unsigned long)(hashes[r][1] >> 32),
           (unsigned long)(hashes[r][1] & 0xffffffffu));
    printf("large/threads%d summary 0 %.17g\nlarge/threads%d summary 1 %.17g\n", thread_counts[r], sum.enp,
           thread_counts[r], sum.residual_sd);
    for (i = 0; i < n; i += 9973) printf("large/threads%d fitted %d %.17g\n", thread_counts[r], i, fitted[r][i]);
  }
  printf("large status 0 %d\n", status);
  if (status != 0) return 1;
  if (hashes[0][0] != hashes[1][0] || hashes[0][1] != hashes[1][1]) {
    fprintf(stderr, "the large fit differs between one and every thread\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct api a;
  size_t c, s;
  int failures = 0;
#if defined(_WIN32)
  void* module = argc > 1 ? (void*)LoadLibraryA(argv[1]) : NULL;
#else
  void* module = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
#endif
  if (module == NULL) {
    fprintf(stderr, "usage: model_host path-to-library (it could not be loaded)\n");
    return 1;
  }
  if (resolve(module, &a) != 0) return 1;
  printf("version 0 0 %s\n", a.version());
  for (c = 0; c < sizeof smoke_cases / sizeof smoke_cases[0]; ++c)
    for (s = 0; s < sizeof option_sets / sizeof option_sets[0]; ++s) failures += run(&a, &smoke_cases[c], &option_sets[s]);
  failures += run_large(&a);
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
