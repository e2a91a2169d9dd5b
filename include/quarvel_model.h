/*
 * quarvel model API: local regression (loess) with every option of the
 * engine, standard errors, intervals, an F test of two fits, span selection
 * and saving of fitted models.
 *
 * This is the header of libquarvel_model.so (quarvel_model.dll on Windows),
 * a shared library of its own beside libquarvel.so.  It is plain C, usable
 * from C, C++ and through dlopen/dlsym, ctypes or LoadLibrary.
 *
 * Conventions
 *  - Every function but quarvel_model_free, quarvel_status_message,
 *    quarvel_last_error and quarvel_version returns a status: 0 on success,
 *    else one of the QUARVEL_* numbers below.  The "Statuses" of each
 *    function list what it returns; besides them any of these functions may
 *    return 12, an unexpected internal failure.  On failure no output is
 *    written (output arrays, structs and handles keep what they held), and
 *    quarvel_last_error() gives the reason with the values involved.
 *  - Nothing is printed and no file or environment variable is read.
 *  - Arrays of points are predictor-major unless a layout says otherwise:
 *    with 0-based indices, element j*n + i of x is predictor j of
 *    observation i, so the n values of the first predictor come first, then
 *    the n values of the second, and so on (the layout of a column-major
 *    n x p matrix).  Where the caller's points are observation-major instead
 *    (element i*p + j is predictor j of observation i: a row-major n x p
 *    matrix, as C and NumPy lay one out), the options' `layout` of
 *    quarvel_fit and quarvel_select_span and the `layout` argument of
 *    quarvel_predict_layout say so, and the library reads them as they are.
 *    The caller's arrays are only read unless documented as outputs.  Arrays
 *    of doubles must be aligned as the C type double requires (8 bytes).
 *  - Counts of observations and points are int64_t; p is an int from 1 to
 *    QUARVEL_MAX_PREDICTORS.  The engine counts observations in 32 bits, so n
 *    and m are at most 2147483647.
 *  - A model's fit is immutable after quarvel_fit or quarvel_model_load:
 *    no call changes its results.  The one setting a call may change is how
 *    many threads later calls on it use (quarvel_model_set_threads), which
 *    changes their speed only.  Any number of threads may use one model at
 *    once (predictions, read-outs, intervals, saving, setting its threads);
 *    only quarvel_model_free must not overlap another use of the same model.
 *    Calls on different models never interfere.
 *  - Results are bitwise the same on every platform, for every setting of
 *    `threads` and for repeated calls.
 *  - Extensible structs begin with `size_t size`, which the caller sets to
 *    sizeof the struct as compiled (quarvel_options_init does it for the
 *    options).  A library reads and writes only the first `size` bytes, so
 *    programs built against an older header keep working with a newer
 *    library.  A struct larger than the library knows is accepted when the
 *    bytes it does not know are all zero (fields added later are 0 when
 *    unused), and refused with QUARVEL_BAD_OPTION otherwise.
 */
#ifndef QUARVEL_MODEL_H
#define QUARVEL_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QUARVEL_MODEL_BUILDING)
#define QUARVEL_MODEL_API __declspec(dllexport)
#else
#define QUARVEL_MODEL_API __declspec(dllimport)
#endif
#else
#define QUARVEL_MODEL_API __attribute__((visibility("default")))
#endif

/* Version of this header and of the library built from it.  The major
 * number changes only with an incompatible change of the API. */
#define QUARVEL_MODEL_VERSION_MAJOR 1
#define QUARVEL_MODEL_VERSION_MINOR 1
#define QUARVEL_MODEL_VERSION_PATCH 0
#define QUARVEL_MODEL_VERSION_STRING "1.1.0"

/* Most predictors a model can have. */
#define QUARVEL_MAX_PREDICTORS 8
/* Most robustness iterations a fit accepts. */
#define QUARVEL_MAX_ITERATIONS 100

/*
 * Statuses.  1 to 12 have the meaning they have for quarveldll (quarvel.h).
 */
#define QUARVEL_OK 0
/* degree is 1 and a squared term is dropped (a line has no squared terms) */
#define QUARVEL_DEGREE_ONE_DROPPED_SQUARE 1
/* p is 1 and its squared term is dropped */
#define QUARVEL_ONE_PREDICTOR_DROPPED_SQUARE 2
/* every predictor is conditionally parametric (also p = 0): nothing to smooth over */
#define QUARVEL_ALL_PARAMETRIC 3
/* p is negative or above QUARVEL_MAX_PREDICTORS */
#define QUARVEL_BAD_PREDICTOR_COUNT 4
/* n < 1, n too large, or too few observations: floor(n * span) is smaller
 * than the number of terms of the local polynomial, or, when two or more
 * predictors are normalized, n - 2 ceil(n / 10) - 1 <= 0 */
#define QUARVEL_TOO_FEW_OBSERVATIONS 5
/* m, the number of new points (or of intervals), is negative or too large */
#define QUARVEL_BAD_POINT_COUNT 6
/* x, y or weights holds a NaN or an infinite value */
#define QUARVEL_NOT_FINITE 7
/* two or more predictors are normalized and one has a trimmed spread of 0 */
#define QUARVEL_ZERO_SCALE 8
/* memory could not be allocated, or n is too large for p for the engine's
   32-bit work indices, or a quantity asked for needs more memory or work
   than the library takes on (exact statistics beyond the limits README.md
   lists under "Largest problems"; the reason names the quantity and what it
   would need); nothing is leaked */
#define QUARVEL_NO_MEMORY 9
/* a required address is null (an array of count 0 may be null) */
#define QUARVEL_NULL_ARGUMENT 10
/* an option outside its values or range (see quarvel_options), or an
 * options struct whose size the library cannot use */
#define QUARVEL_BAD_OPTION 11
/* an unexpected internal failure (not expected to occur) */
#define QUARVEL_INTERNAL_FAILURE 12
/* a result cannot be represented in double precision although the input is
 * finite (data of an extreme magnitude) */
#define QUARVEL_NOT_REPRESENTABLE 13
/* the progress callback returned nonzero: the call was cancelled */
#define QUARVEL_CANCELLED 14
/* a weight is negative, or every weight is 0 */
#define QUARVEL_BAD_WEIGHTS 15
/* an argument outside its range: a coverage not in (0, 1), an unknown
 * interval kind or selection criterion, an out-struct size the library
 * cannot use */
#define QUARVEL_BAD_ARGUMENT 16
/* the model does not hold what was asked: statistics "none" gives no
 * standard errors, intervals, F test or span scores; the operator diagonal
 * exists only where the fit computed it; pseudovalues only for robust fits */
#define QUARVEL_NOT_COMPUTED 17
/* two fits cannot be compared: different data (x, y or weights), or equal
 * residual degrees of freedom */
#define QUARVEL_NOT_COMPARABLE 18
/* the caller's buffer is too small; the size needed has been written */
#define QUARVEL_BUFFER_TOO_SMALL 19
/* the bytes are not a saved quarvel model (wrong magic number) */
#define QUARVEL_NOT_A_MODEL 20
/* the saved model was written in a format version this library cannot read */
#define QUARVEL_UNSUPPORTED_FORMAT 21
/* the saved model is truncated or damaged: a size, count or checksum does
 * not agree, or a value is outside what a fit can produce */
#define QUARVEL_CORRUPT_MODEL 22

/* Kinds of pointwise interval (quarvel_intervals). */
#define QUARVEL_INTERVAL_CONFIDENCE 0 /* for the value of the surface */
#define QUARVEL_INTERVAL_PREDICTION 1 /* for a new observation at the point */

/* Layouts of the points of a call (quarvel_options.layout,
 * quarvel_predict_layout): element j*n + i, or element i*p + j, is predictor
 * j of point i of n. */
#define QUARVEL_LAYOUT_PREDICTOR_MAJOR 0
#define QUARVEL_LAYOUT_OBSERVATION_MAJOR 1

/* Criteria of span selection (quarvel_select_span). */
#define QUARVEL_CRITERION_AICC 0
#define QUARVEL_CRITERION_GCV 1

/*
 * Progress callback: called with done in [0, total], done never decreasing
 * within one call, on the thread that called the API function, and with the
 * `progress_user` pointer of the options.  Returning nonzero cancels: the
 * function returns QUARVEL_CANCELLED and writes no output.  The callback must
 * not call the API on the model being made.
 *
 * Both count local fits.  `total` is fixed when the call begins: the
 * number of local fits the call is estimated to make (from n, p, span and
 * cell, the surface and the robustness passes: the vertices of the tree, or
 * every observation under the direct surface, once per pass), a whole
 * number >= 1.  `done` is a whole number that counts the fits made and, in
 * the same units, the work around them (the surface's evaluation, the
 * scaling of the predictors; a fit weighed by its observations and by its
 * neighbourhood times the polynomial's terms, from span and degree), scaled
 * to the estimate: it never
 * decreases and never exceeds `total`, and it stays below `total` until the
 * call has ended, whatever the estimate's error; the last call has done =
 * total.
 *
 * quarvel_fit calls it once before the fit (done 0); while the fit runs, at
 * most once per 20 ms: as pieces of its work end (the local fits at the
 * vertices or points, the blocks of points the surface is evaluated at)
 * and, on several threads, while the calling thread waits for the others;
 * and once after it (done = total).  Cancelled during the fit, the work
 * stops once the pieces under way end.  quarvel_select_span's total is the
 * sum of its candidates' (each as quarvel_fit would give it), and each
 * candidate's fit reports as quarvel_fit does, after the totals of the
 * candidates before it; its last call has done = total.
 * quarvel_predict_progress calls it as quarvel_fit does: before (done 0),
 * while the prediction runs (the blocks of points, the local fits at the
 * points, the runs of observations over which a model's first standard
 * errors form the factor of its operator; its total is the work estimated
 * from the points, n and the operator's rows) and once after it (done =
 * total).  quarvel_predict and the other functions do not call it.
 */
typedef int (*quarvel_progress_fn)(double done, double total, void* user);

/*
 * Options of a fit.  Initialise with quarvel_options_init, then change
 * fields.  Strings are compared exactly (lower case); the library keeps no
 * pointer into the struct after a call returns.
 */
typedef struct quarvel_options {
  size_t size; /* sizeof(quarvel_options), set by quarvel_options_init */

  /* Fraction of the observations in each local neighbourhood: finite and
   * > 0.  Above 1 every observation is in every neighbourhood and the
   * neighbourhood radius grows by sqrt(span).  Default 0.75. */
  double span;
  /* Degree of the local polynomial: 0, 1 or 2.  Default 1.  The local
   * polynomial has at most 15 terms: degree 2 allows at most 4 predictors. */
  int degree;
  /* 1: with two or more predictors, divide each by its 10 %-trimmed
   * standard deviation before fitting; 0: use them as given.  Default 1. */
  int normalize;
  /* Per predictor, 1: conditionally parametric (the surface is a polynomial
   * of the degree in it, with its coefficients varying smoothly in the
   * others); 0: not.  At least one predictor must be nonparametric.
   * Default all 0; entries from p on are not read. */
  int parametric[QUARVEL_MAX_PREDICTORS];
  /* Per predictor, 1: leave its squared term out of a degree-2 polynomial;
   * 0: keep it.  Needs degree 0 or 2 and p >= 2.  Default all 0; entries
   * from p on are not read. */
  int drop_square[QUARVEL_MAX_PREDICTORS];
  /* "gaussian": least squares; "symmetric": robust fitting, with
   * `iterations` bisquare reweighting passes after the first fit.  Default
   * "gaussian". */
  const char* family;
  /* Robustness passes of family "symmetric": 0 to QUARVEL_MAX_ITERATIONS.
   * Read (and checked) only for family "symmetric".  Default 4. */
  int iterations;
  /* "interpolate": local fits at the vertices of a k-d tree, blended by
   * cubic Hermite interpolation; "direct": a local fit at every point.
   * Default "interpolate". */
  const char* surface;
  /* How the trace of the operator and the two delta statistics are had:
   * "approximate", "exact" or "none" (not at all: no standard errors,
   * intervals, F test or span scores from the model).  Default
   * "approximate".  "exact" under the interpolated surface comes from the
   * operator's low rank: L = A B with B the r x n weights of the responses
   * in the vertices' values and slopes (r = vertices x (p + 1)), so the
   * statistics need r x r products, about n r^2 operations and 3 r^2
   * doubles (the operator itself, n x n, where n <= r); refused (9) where r
   * exceeds 2048 and n exceeds r.  Under the direct surface delta2 needs the
   * n x n operator: 8 n^2 bytes and about n^3 operations, refused (9) for
   * n > 23170.  README.md ("Largest problems") lists the limits. */
  const char* statistics;
  /* Trace of the operator under the interpolated surface with approximate
   * statistics: "exact" (summed diagonal), "approximate" (from the
   * neighbourhood size) or "wait.to.decide" (exact below 500 observations,
   * approximate from 500 on).  The other combinations compute the trace
   * exactly or not at all; the model's options report "exact" for them.
   * Default "wait.to.decide". */
  const char* trace;
  /* Cell size of the k-d tree: a cell is cut while it holds more than
   * cell * span * n observations.  Finite and > 0.  Default 0.2. */
  double cell;
  /* 0: a new point outside the bounding box of the fit (the range of the
   * data, in normalized coordinates, widened by 0.5 % on each side) gets
   * NaN as its value and standard error, with either surface; 1: such a
   * point gets the value of the local fit at the point (what the direct
   * surface gives there, with the weights of the fit's last pass) and the
   * standard error of that fit's operator row (with the prior weights, as
   * the surface's standard errors).  Under the interpolated surface the
   * values are then not continuous at the box's edge: inside it they are
   * blended from the vertices, outside it fitted at each point (the
   * polynomial blending of the nearest cell, which quarveldll extends past
   * the box, heads off as a cubic).  Default 0. */
  int extrapolate;
  /* Most threads a call may use: 0 lets the library choose (as many as the
   * hardware has, for work large enough to gain from them), 1 keeps all
   * work on the caller's thread.  Must be >= 0.  Results do not depend on
   * it.  The setting of quarvel_fit also serves the later calls on its
   * model (a loaded model starts with 0); quarvel_model_set_threads changes
   * it for an existing model.  Default 0. */
  int threads;
  /* Progress callback (see quarvel_progress_fn) or null, and the pointer
   * handed to it.  Default null, null. */
  quarvel_progress_fn progress;
  void* progress_user;
  /* How the x of quarvel_fit and quarvel_select_span is laid out:
   * QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or QUARVEL_LAYOUT_OBSERVATION_MAJOR
   * (1).  The model keeps its data in a copy of its own, so the layout
   * belongs to the call, as the progress callback does: models report 0,
   * and their predictions take the layout of quarvel_predict_layout.
   * Added in version 1.1; a struct of version 1.0 (whose size ends before
   * it) reads as 0.  Default 0. */
  int layout;
} quarvel_options;

/* Summary statistics of a fitted model. */
typedef struct quarvel_summary {
  size_t size;          /* set by the caller: sizeof(quarvel_summary) */
  int64_t n;            /* observations */
  int p;                /* predictors */
  /* The following are NaN under statistics "none"; residual_sd and
   * lookup_df also when the fit leaves no residual degrees of freedom
   * (delta1 below 1e-10 n: every local fit interpolates its neighbourhood),
   * and so are the standard errors and intervals of such a model. */
  double enp;           /* equivalent number of parameters: 2 trace + delta1 - n */
  double residual_sd;   /* residual standard error: sqrt(sum w r^2 / delta1), with
                           the pseudo-residuals of a robust fit */
  double trace;         /* trace of the operator matrix L */
  double delta1;        /* first delta: trace((I - L)'(I - L)) (exact or approximated) */
  double delta2;        /* second delta: trace(((I - L)'(I - L))^2) */
  double lookup_df;     /* look-up degrees of freedom: delta1^2 / delta2 */
} quarvel_summary;

/* The approximate F test of two fits (quarvel_compare_fits). */
typedef struct quarvel_comparison {
  double f_value;        /* the test statistic */
  double numerator_df;   /* (delta1 difference)^2 / |delta2 difference| */
  double denominator_df; /* look-up degrees of freedom of the larger fit */
  double p_value;        /* upper-tail probability of f_value, computed as
                            such: a tiny p-value keeps its relative accuracy
                            (it is 0 only where it underflows) */
} quarvel_comparison;

/* One row of a span selection (quarvel_select_span). */
typedef struct quarvel_span_score {
  double span;        /* the candidate */
  double enp;         /* equivalent number of parameters */
  double residual_sd; /* residual standard error */
  double trace;       /* trace of the operator */
  double rss;         /* residual sum of squares sum w_i r_i^2 (prior weights);
                         for family "symmetric" sum w_i rho_i r_i^2 with rho
                         the bisquare weights of the last pass, so that the
                         observations the robust fit sets aside do not
                         choose the span */
  double gcv;         /* n rss / (n - trace)^2; +inf when n - trace <= 0 */
  double aicc;        /* log(rss / n) + 1 + 2 (trace + 1) / (n - trace - 2);
                         +inf when n - trace - 2 <= 0 */
} quarvel_span_score;

/* A fitted model (opaque). */
typedef struct quarvel_model quarvel_model;

/*
 * quarvel_options_init: sets every option to its default.
 *   options (out)  the struct to fill
 *   size    (in)   sizeof(quarvel_options) as the caller compiled it; stored
 *                  in options->size.  Bytes beyond what the library knows
 *                  are set to 0.  The size of a struct of version 1.0 (which
 *                  ends before `layout`) is taken too: such a struct is
 *                  filled up to its end.
 * Statuses: 10 options is null; 11 size is smaller than the first released
 * struct, or ends inside a field.
 */
QUARVEL_MODEL_API int quarvel_options_init(quarvel_options* options, size_t size);

/*
 * quarvel_fit: fits a loess surface to n observations of p predictors.
 *   options (in)   the options, or null for the defaults
 *   n       (in)   number of observations
 *   p       (in)   number of predictors, 1 to QUARVEL_MAX_PREDICTORS
 *   x       (in)   n * p doubles, laid out as options->layout says
 *                  (predictor-major by default)
 *   y       (in)   n responses
 *   weights (in)   n prior weights (finite, >= 0, not all 0), or null for
 *                  weights of 1.  An observation of weight w has variance
 *                  sigma^2 / w; one of weight 0 does not influence the fit
 *                  (it still counts among the neighbours of a local fit).
 *   model   (out)  on success the new model, to be freed with
 *                  quarvel_model_free; untouched on failure
 * Every input is checked before any fitting, in this order, and the first
 * failure decides the status: 10 a null x, y or model; 4 p < 0 or p > 8;
 * 3 p = 0; 11 an option outside its range (the first found is named; flags
 * are read for the p predictors); 1, 2 a dropped square with degree 1 or
 * p = 1; 3 every predictor parametric; 11 more than 15 local terms; 5 n out
 * of range or too few observations; 7 a NaN or infinity in x, y or weights;
 * 15 a negative weight, or all weights 0; 8 a zero trimmed spread (the
 * values between the 10 % tails of a normalized predictor all equal).  The
 * progress callback is first called after these checks.  Then 9 out of
 * memory, 13 a result not representable (a fitted value not finite), 14
 * cancelled; 8 also when a trimmed spread overflows.
 */
QUARVEL_MODEL_API int quarvel_fit(const quarvel_options* options, int64_t n, int p, const double* x,
                                  const double* y, const double* weights, quarvel_model** model);

/*
 * quarvel_check_options: checks options for a fit of p predictors as
 * quarvel_fit does before it reads any data, so that a host can refuse
 * them before it has the data (a job planned now and fitted elsewhere).
 *   options (in)  the options, or null for the defaults
 *   p       (in)  number of predictors
 * Statuses, in quarvel_fit's order: 4 p < 0 or p > 8; 3 p = 0; 11 an option
 * outside its range (the first found is named); 1, 2 a dropped square with
 * degree 1 or p = 1; 3 every predictor parametric; 11 more than 15 local
 * terms.  A fit with these options can still fail on its data (5, 7, 15, 8
 * and those that follow them).
 */
QUARVEL_MODEL_API int quarvel_check_options(const quarvel_options* options, int p);

/* Frees a model and everything it holds; a null model is ignored. */
QUARVEL_MODEL_API void quarvel_model_free(quarvel_model* model);

/*
 * quarvel_model_options: the options of the fit as used: family, surface and
 * statistics as given; `trace` as it was decided ("exact" or "approximate",
 * never "wait.to.decide"); `iterations` as given; `threads` as the model's
 * current setting (that of quarvel_fit, 0 for a loaded model, or the last
 * quarvel_model_set_threads).  `progress` and `progress_user` belong to
 * calls, not to models, and are reported as null and null.  The strings are the library's own constants, valid while
 * the library is loaded.
 *   options (in/out) options->size set by the caller (quarvel_options_init
 *                    sets it); only that many bytes are written
 * Statuses: 10 a null address; 11 options->size unusable.
 */
QUARVEL_MODEL_API int quarvel_model_options(const quarvel_model* model, quarvel_options* options);

/*
 * quarvel_model_summary: n, p and the summary statistics of the fit.
 *   summary (in/out) summary->size set by the caller to
 *                    sizeof(quarvel_summary); only that many bytes are written
 * Statuses: 10 a null address; 16 summary->size unusable.
 */
QUARVEL_MODEL_API int quarvel_model_summary(const quarvel_model* model, quarvel_summary* summary);

/*
 * Per-observation results of the fit; each writes n doubles (p for the
 * scales) in observation (predictor) order.
 *   quarvel_model_fitted              the fitted values
 *   quarvel_model_residuals           y minus the fitted values
 *   quarvel_model_robustness_weights  the bisquare weights of the last pass
 *                                     (all 1 for family "gaussian"), as the
 *                                     combined weight of the pass divided by
 *                                     the prior weight; 0 for an observation
 *                                     of prior weight 0
 *   quarvel_model_pseudovalues        the pseudovalues of a robust fit
 *                                     (17 for family "gaussian")
 *   quarvel_model_diagonal            the diagonal of the operator matrix at
 *                                     the data; computed under exact
 *                                     statistics, under the direct surface
 *                                     with approximate statistics, and under
 *                                     the interpolated surface with
 *                                     approximate statistics and trace
 *                                     "exact" (17 otherwise)
 *   quarvel_model_scales              the divisor applied to each predictor
 *                                     (1 when not normalized)
 * Statuses: 10 a null address; 17 not computed.
 */
QUARVEL_MODEL_API int quarvel_model_fitted(const quarvel_model* model, double* out);
QUARVEL_MODEL_API int quarvel_model_residuals(const quarvel_model* model, double* out);
QUARVEL_MODEL_API int quarvel_model_robustness_weights(const quarvel_model* model, double* out);
QUARVEL_MODEL_API int quarvel_model_pseudovalues(const quarvel_model* model, double* out);
QUARVEL_MODEL_API int quarvel_model_diagonal(const quarvel_model* model, double* out);
QUARVEL_MODEL_API int quarvel_model_scales(const quarvel_model* model, double* out);

/*
 * quarvel_model_set_threads: how many threads later calls on the model
 * (predictions, standard errors) may use: 0 lets the library choose (as many
 * as the hardware has, for work large enough to gain from them), 1 keeps all
 * work on the calling thread, n uses at most n.  Results are bitwise the same
 * for every setting, so only their speed changes.  Replaces the setting of
 * quarvel_fit (a loaded model starts with 0); quarvel_model_save does not
 * keep it.  Safe while other threads use the model: a call that has begun
 * keeps the setting it started with.
 *   model   (in/out) a fitted model
 *   threads (in)     >= 0
 * Statuses: 10 a null model; 11 threads < 0.
 */
QUARVEL_MODEL_API int quarvel_model_set_threads(quarvel_model* model, int threads);

/*
 * quarvel_predict: the surface at m new points, and optionally the standard
 * error of each value.
 *   model      (in)  a fitted model
 *   m          (in)  number of new points (0 writes nothing)
 *   new_points (in)  m * p doubles, predictor-major (element j*m + i is
 *                    predictor j of point i), in the units of the data; never
 *                    changed
 *   values     (out) m values
 *   se         (out) m standard errors, or null for none: s sqrt(sum_j
 *                    L_ij^2 / w_j) with s the model's residual_sd, L the
 *                    operator row at the point and w the prior weights (an
 *                    observation of weight 0 adds nothing); for a robust fit
 *                    L is the operator of its first, least-squares pass
 * A point with a coordinate that is not finite (NaN or infinite), or
 * outside the bounding box when extrapolate is 0, gets NaN as its value and
 * standard error; the other points are evaluated as if it were not there.
 * Standard errors need no m x n matrix.  Under the interpolated surface the
 * value at z is a(z)' B y (a(z) the weights the interpolation gives the
 * vertex values and slopes), so sum_j L_zj^2 / w_j = ||R a(z)||^2 with R
 * the triangular factor of W^-1/2 B': a model's first prediction with
 * standard errors forms R (about 2 n r^2 operations and r^2 doubles, r =
 * vertices x (p + 1); the model keeps it), every point then costs about r
 * times the vertices around it.  Where r exceeds 2048 the operator's rows at
 * the points are formed block by block of observations instead (about n r
 * operations per call plus n per point and vertex around it).  Under the
 * direct surface each point costs its local fit and its operator row.
 * Safe to call from many threads on one model at once.
 * Statuses: 10 a null address; 6 m < 0 or too large; 17 se requested under
 * statistics "none"; 9 out of memory.
 */
QUARVEL_MODEL_API int quarvel_predict(const quarvel_model* model, int64_t m, const double* new_points,
                                      double* values, double* se);

/*
 * quarvel_predict_progress: quarvel_predict with a progress callback (see
 * quarvel_progress_fn), for long predictions: it may be cancelled, and
 * then returns 14 and writes no output.  progress may be null.  The callback
 * must not call the API on the same model.
 * Statuses: those of quarvel_predict; 14 cancelled.
 */
QUARVEL_MODEL_API int quarvel_predict_progress(const quarvel_model* model, int64_t m, const double* new_points,
                                               double* values, double* se, quarvel_progress_fn progress,
                                               void* progress_user);

/*
 * quarvel_predict_layout: quarvel_predict_progress with the new points laid
 * out as `layout` says: QUARVEL_LAYOUT_PREDICTOR_MAJOR (as quarvel_predict
 * reads them) or QUARVEL_LAYOUT_OBSERVATION_MAJOR (element i*p + j is
 * predictor j of point i, a row-major m x p matrix, read where it lies).  The
 * values and standard errors are those of quarvel_predict at the same
 * points, bit for bit.  progress may be null.  Added in version 1.1.
 * Statuses: those of quarvel_predict_progress; 16 an unknown layout.
 */
QUARVEL_MODEL_API int quarvel_predict_layout(const quarvel_model* model, int64_t m, const double* new_points,
                                             int layout, double* values, double* se, quarvel_progress_fn progress,
                                             void* progress_user);

/*
 * quarvel_intervals: pointwise intervals at a coverage level from values and
 * standard errors of quarvel_predict, with the Student t quantile t at
 * 1 - (1 - coverage) / 2 on the model's look-up degrees of freedom.
 *   model            (in)  the model that made the predictions
 *   m                (in)  number of values
 *   values, se       (in)  m values and their standard errors
 *   coverage         (in)  in (0, 1), e.g. 0.95
 *   kind             (in)  QUARVEL_INTERVAL_CONFIDENCE: value -+ t se (for
 *                          the surface); QUARVEL_INTERVAL_PREDICTION: value -+
 *                          t sqrt(s^2 + se^2), s the model's residual_sd (for a
 *                          new observation of weight 1)
 *   lower, upper     (out) m limits each; NaN where a value or se is NaN
 * Statuses: 10 a null address (se included: intervals need standard
 * errors); 6 m < 0; 16 coverage not in (0, 1) or an unknown kind;
 * 17 statistics "none".
 */
QUARVEL_MODEL_API int quarvel_intervals(const quarvel_model* model, int64_t m, const double* values,
                                        const double* se, double coverage, int kind, double* lower,
                                        double* upper);

/*
 * quarvel_compare_fits: the approximate F test of two fits of the same data
 * (for example a smaller span against a larger, or degree 2 against 1).
 * The fit with more equivalent parameters supplies the denominator (b on a
 * tie); the statistic compares the residual sums of squares s^2 delta1.
 *   a, b   (in)  models fitted to the same x, y and weights
 *   result (out) the test
 * Statuses: 10 a null address; 17 a model has statistics "none"; 18 the
 * data differ, a fit has no residual degrees of freedom, or the fits have
 * the same delta1 or delta2 (no degrees of freedom to test).
 */
QUARVEL_MODEL_API int quarvel_compare_fits(const quarvel_model* a, const quarvel_model* b,
                                           quarvel_comparison* result);

/*
 * quarvel_default_spans: the default candidates of span selection: the
 * multiples of 0.05 from the smallest one that leaves enough neighbours for
 * the local polynomial (floor(n * span) >= its number of terms) up to 1.
 *   options (in)     the options of the fits (null: defaults)
 *   n, p    (in)     the size of the data
 *   spans   (out)    *count spans, or null to ask for the count only
 *   count   (in/out) in: room in spans (ignored when spans is null);
 *                    out: the number of candidates
 * Statuses: 10 count null; 11, 4, 3, 1, 2, 5 as for quarvel_fit (5 when no
 * multiple of 0.05 up to 1 is enough); 19 spans has too little room
 * (*count then holds the number needed).
 */
QUARVEL_MODEL_API int quarvel_default_spans(const quarvel_options* options, int64_t n, int p, double* spans,
                                            int64_t* count);

/*
 * quarvel_select_span: fits each candidate span with the other options
 * fixed and scores it; the best has the smallest criterion, ties going to
 * the larger span.  The criteria take the rss of the score (robustness
 * weighted for family "symmetric") and the trace of the model: for a robust
 * fit that of its first pass, the least-squares operator with the prior
 * weights (exact or approximate as the options ask).
 *   options, n, p, x, y, weights (in) as for quarvel_fit (options->span is
 *                    not used)
 *   spans     (in)   count candidate spans (each finite and > 0), e.g. from
 *                    quarvel_default_spans
 *   count     (in)   number of candidates, >= 1
 *   criterion (in)   QUARVEL_CRITERION_AICC or QUARVEL_CRITERION_GCV
 *   scores    (out)  count rows, in the order of spans
 *   best      (out)  0-based index of the best candidate
 * Statuses: 10 a null spans, scores or best; 6 count < 1; 16 an unknown
 * criterion; 11 options unusable (as for quarvel_fit); 17 statistics "none";
 * 11 a candidate span not finite and > 0 (the first is named); then those
 * of quarvel_fit for the first candidate that fails (the message names it);
 * 14 cancelled.
 */
QUARVEL_MODEL_API int quarvel_select_span(const quarvel_options* options, int64_t n, int p, const double* x,
                                          const double* y, const double* weights, const double* spans,
                                          int64_t count, int criterion, quarvel_span_score* scores,
                                          int64_t* best);

/*
 * quarvel_model_save: writes a model into the caller's buffer.  The format
 * holds the options, the data, the prior and robustness weights, the
 * scales, the saved tree, the statistics and (interpolated surface with
 * statistics) the solution maps of the vertex fits: everything predictions
 * and standard errors need.  A model assembled from parts
 * (quarvel_model_assemble) is saved without data: its options, n, the
 * units of its responses and weights, the scales, the tree, the statistics
 * and the maps and the operator's factor it was given, some kB whatever n.
 * It is versioned, little-endian with 64-bit counts on every platform, and
 * ends in a checksum.
 *   buffer (out)    the bytes, or null to ask for the size only
 *   size   (in/out) in: room in buffer (ignored when buffer is null);
 *                   out: the number of bytes of the saved model
 * Statuses: 10 model or size null; 19 buffer too small (*size then holds
 * the size needed, nothing is written).
 */
QUARVEL_MODEL_API int quarvel_model_save(const quarvel_model* model, void* buffer, size_t* size);

/*
 * quarvel_model_load: rebuilds a saved model; it predicts bitwise as the
 * original, standard errors included, on every platform.
 *   buffer (in)  size bytes of quarvel_model_save
 *   size   (in)  their number
 *   model  (out) on success the new model; untouched on failure
 * Every size is checked against the buffer's length and every count against
 * the engine's limits before anything is allocated: a truncated, damaged or
 * hostile buffer gives a status, never a crash or a huge allocation.  Every
 * field of the saved fit must be one a fit of the saved data with the saved
 * options gives it: the scales, the tree's box and cuts, the fitted values
 * of an interpolated surface and the approximated statistics are computed
 * again and compared bitwise, the other statistics must keep the relations
 * every fit keeps, the solution maps must be those of vertex fits (and give
 * the saved vertex values from the responses when the fit had one pass);
 * quarvel_last_error names the first field refused.  Bytes of the first
 * format (without the maps) still load: the maps are then made from the
 * saved data as the fit made them (a pass of vertex fits), and the model
 * saves in the current format.  A model saved without data gets the checks
 * of quarvel_model_assemble (those that need no data).
 * Statuses: 10 a null address; 20 not a saved model; 21 a format version
 * this library cannot read; 22 truncated or damaged; 9 out of memory.
 */
QUARVEL_MODEL_API int quarvel_model_load(const void* buffer, size_t size, quarvel_model** model);

/*
 * Fits over data held in parts.
 *
 * A fit whose observations no single process holds (the partitions of a
 * cluster) is made in passes.  Each pass maps every part to a small summary
 * (counts, a few order statistics, the T x T triangle of each local fit's
 * weighted design, T <= 15), and the host that runs the fit combines the
 * summaries in the order of the parts; no observation leaves its part.  The
 * functions below do the arithmetic of those passes that must be the fit's
 * own: the predictors in the fit's coordinates, the squared distances of
 * the neighbour searches, the weighted designs of the local fits (centred
 * and scaled as a fit forms them), their factorisation and rank decisions,
 * the robustness weights and the pseudovalues.  quarvel_model_assemble then
 * makes a model of the parts that holds no observations.  The host chooses
 * what to ask the parts for (the medians of the tree's cells and the radii
 * of the neighbourhoods by exact selection over counts per part, the
 * passes' order); the Python package's quarvel.dask.fit is such a host.
 *
 * The fit they give agrees with quarvel_fit of the same data to rounding:
 * sums over parts are formed in another order (the triangles of the parts
 * are stacked and factored once more), so that results are not bitwise
 * those of quarvel_fit, but every decision (the tree's cuts, the radii, the
 * neighbourhoods that grow, the fits solved by the pseudoinverse) is made
 * from the same numbers.
 *
 * Coordinates.  A fit works in its own coordinates: predictor j divided by
 * its scale, the predictors in the fit's order (those not conditionally
 * parametric first, in their given order, then the parametric ones in
 * reverse order); the squared distances sum over the leading
 * non-parametric coordinates.  Points of fits (vertices, centres) are given
 * point by point: coordinate k of point i at points[i * p + k].
 */

/* What fixes the arithmetic of a fit over parts: its options and the
 * numbers of the whole data that every part needs. */
typedef struct quarvel_frame {
  size_t size;                    /* sizeof(quarvel_frame) */
  const quarvel_options* options; /* the options of the fit, or null for the
                                     defaults; checked as quarvel_fit checks them */
  int p;                          /* predictors, 1 to QUARVEL_MAX_PREDICTORS */
  int64_t n;                      /* observations of the whole fit */
  const double* scales;           /* p divisors of the predictors, as
                                     quarvel_model_scales gives them (the
                                     trimmed standard deviations, or the
                                     predictors' unit); null: all 1 */
  double largest_response;        /* the largest |y| of the whole fit */
  double largest_weight;          /* the largest prior weight (1 without weights) */
  /* The polynomial the data determine: settle_count points (fit
   * coordinates) that hold the distinct points and values of the
   * observations of positive weight in the pass (QUARVEL_SUMS_WITNESSES over
   * every part, with radius +inf).  The degree drops where they do not
   * determine the polynomial of the options, as in quarvel_fit.  Null
   * (count 0): the polynomial of the options. */
  int64_t settle_count;
  const double* settle_points;
} quarvel_frame;

/* Per-row work of a part (quarvel_part_rows). */
#define QUARVEL_ROWS_COORDINATES 0 /* out: m x p, predictor-major: the rows in
                                      the fit's coordinates */
#define QUARVEL_ROWS_DISTANCES 1   /* out: count x m: the squared distance of
                                      row r to point i at out[i * m + r] */
#define QUARVEL_ROWS_RESIDUALS 2   /* reads y, weights, fitted; out: 3 x m: the
                                      residuals y - fitted, their weighted
                                      squares w r^2 and sqrt(w) |r| (the keys of
                                      the pseudovalues' median), in the fit's
                                      units */
#define QUARVEL_ROWS_ROBUSTNESS 3  /* reads the residuals (fitted: those of
                                      QUARVEL_ROWS_RESIDUALS) and scalars[0],
                                      scalars[1]: the h-th and (h - 1)-th
                                      smallest |r| of the whole fit, h =
                                      floor(n / 2) + 1; out: m bisquare weights */
#define QUARVEL_ROWS_PSEUDO_FACTORS 4 /* reads y, weights, fitted, robustness;
                                      scalars[0], [1]: the h-th and (h - 1)-th
                                      smallest sqrt(w) |r|, [2]: the sum of
                                      the prior weights of the whole fit; out:
                                      m correction factors, whose sum over
                                      the whole fit is scalars[3] below */
#define QUARVEL_ROWS_PSEUDOVALUES 5 /* as QUARVEL_ROWS_PSEUDO_FACTORS, and
                                      scalars[3] the sum of their factors;
                                      out: m pseudovalues */

/*
 * quarvel_part_rows: per-row work on one part of m rows.
 *   frame      (in)  the fit
 *   task       (in)  a QUARVEL_ROWS_* code (above)
 *   x          (in)  m * p, predictor-major, as for quarvel_fit
 *   y, weights (in)  m responses and prior weights (weights null: all 1),
 *                    read where the task says
 *   fitted     (in)  m fitted values of the pass (quarvel_predict of its
 *                    model at x), or the residuals for the robustness weights
 *   robustness (in)  m robustness weights of the pass, or null (all 1)
 *   scalars    (in)  the task's numbers of the whole fit
 *   count, points (in) the points of the distances (count x p)
 *   out        (out) as the task says
 * Statuses: 10 a null address the task reads; 11 options unusable; 4, 3, 1,
 * 2 as quarvel_fit; 5 n too small; 16 an unknown task, a scale not finite
 * and > 0, largest_response or largest_weight not finite (a weight also
 * <= 0), m < 0 or count < 0.
 */
QUARVEL_MODEL_API int quarvel_part_rows(const quarvel_frame* frame, int task, int64_t m, const double* x,
                                        const double* y, const double* weights, const double* fitted,
                                        const double* robustness, const double* scalars, int count,
                                        const double* points, double* out);

/* Per-fit-point sums of a part (quarvel_part_sums). */
#define QUARVEL_SUMS_DESIGN 0    /* everything below, over the rows strictly
                                    inside the radius */
#define QUARVEL_SUMS_BEYOND 1    /* the witnesses of the rows inside the
                                    radius, then those of the rows beyond it,
                                    nearest first (for a neighbourhood that
                                    must grow) */
#define QUARVEL_SUMS_WITNESSES 2 /* the witnesses of the rows inside the
                                    radius alone (radius +inf: every row) */
/* Most witnesses a record holds: rows that add a distinct point (up to 15)
 * or a distinct value of a coordinate (up to 3 for each of 8). */
#define QUARVEL_WITNESSES 39
/* The doubles of one record of quarvel_part_sums for p predictors and t
 * terms (those of the options' polynomial). */
#define QUARVEL_SUMS_STRIDE(p, t) (4 + 2 * (p) + QUARVEL_WITNESSES * ((p) + 1) + (t) * ((t) + 2))

/*
 * quarvel_part_sums: for each of count fit points, the sums of one part's
 * rows that a local fit at the point needs; the records of all the parts,
 * stacked in part order, are what quarvel_parts_solve combines.  A row is
 * in the neighbourhood of point i when its squared distance is below
 * radii[i] (every row when radii[i] is +inf); its root weight is that of
 * the tricube kernel at that radius times the square root of its combined
 * weight (prior times robustness weight).
 *   frame, m, x, y, weights, robustness (in) as for quarvel_part_rows
 *   task      (in)  a QUARVEL_SUMS_* code
 *   count     (in)  fit points
 *   points    (in)  count x p: the fit points (the distances' origin)
 *   centres   (in)  count x p: the points about which the designs are
 *                   centred (the fit points, or a neighbourhood's centroid
 *                   for a fit solved about it), or null: the fit points
 *   radii     (in)  count squared radii (> 0; QUARVEL_SUMS_BEYOND and
 *                   QUARVEL_SUMS_WITNESSES also 0)
 *   out       (out) count records of QUARVEL_SUMS_STRIDE(p, t) doubles:
 *     [0] the rows inside the radius; [1] 1 when a root weight is
 *     positive, + 2 when one is not a number; [2] the sum of the squared
 *     root weights; [3] w, the witnesses recorded; [4, 4 + p) the first row
 *     inside (in row order); [4 + p, 4 + 2p) the sum of each squared root
 *     weight times the row's offset from that first row; then
 *     QUARVEL_WITNESSES witnesses of p + 1 doubles, the squared distance and
 *     the coordinates of a row of positive weight that adds a distinct point
 *     or value (first w used); then the design's triangle (t x t,
 *     column-major, its rows stacked with those of the other parts' give the
 *     triangle of the whole design), its rotated weighted responses (t) and
 *     the sums of squares of its columns (t).  Entries a task does not
 *     compute are 0.
 * Statuses: those of quarvel_part_rows; 16 also a radius not > 0 or NaN.
 */
QUARVEL_MODEL_API int quarvel_part_sums(const quarvel_frame* frame, int task, int64_t m, const double* x,
                                        const double* y, const double* weights, const double* robustness,
                                        int count, const double* points, const double* centres,
                                        const double* radii, double* out);

/* What quarvel_parts_solve does. */
#define QUARVEL_SOLVE_FIT 0  /* the local fits from QUARVEL_SUMS_DESIGN records */
#define QUARVEL_SOLVE_GROW 1 /* the grown radii from QUARVEL_SUMS_BEYOND records */
/* The doubles of a vertex's solution map (its squared radius, then (p + 1)
 * x t: quarvel_model_parts) and per point of quarvel_parts_solve's output,
 * for p predictors and t terms (those of the options' polynomial). */
#define QUARVEL_MAP_STRIDE(p, t) (1 + ((p) + 1) * (t))
#define QUARVEL_SOLVE_STRIDE(p, t) (4 + 2 * (p) + QUARVEL_MAP_STRIDE(p, t))

/*
 * quarvel_parts_solve: combines the records of all parts for each of count
 * fit points, as a local fit of the whole data decides and solves.
 *   frame           (in)  the fit
 *   task            (in)  QUARVEL_SOLVE_FIT or QUARVEL_SOLVE_GROW
 *   count           (in)  fit points
 *   points, centres, radii (in) as given to quarvel_part_sums
 *   parts           (in)  the number of parts
 *   sums            (in)  count x parts records of quarvel_part_sums: the
 *                         record of part j for point i at (i * parts + j) *
 *                         QUARVEL_SUMS_STRIDE(p, t)
 *   out             (out) count x QUARVEL_SOLVE_STRIDE(p, t) doubles per point:
 *     QUARVEL_SOLVE_FIT: [0] 0 solved; 1 the observations of positive
 *     weight inside the radius do not determine the polynomial (the
 *     neighbourhood grows: QUARVEL_SUMS_BEYOND, then QUARVEL_SOLVE_GROW);
 *     2 the design is rank-deficient with slopes: solve again about the
 *     centroid at [4 + p, 4 + 2p) (QUARVEL_SUMS_DESIGN with that centre);
 *     3 no positive weight (the value and slopes are 0); [1] the
 *     reciprocal condition number; [2] 1 when solved by the pseudoinverse;
 *     [3, 4 + p) the value and the p slopes at the point; from 4 + 2p, the
 *     fit's solution map (QUARVEL_MAP_STRIDE(p, t) doubles, as
 *     quarvel_model_parts takes them): the squared radius, then the
 *     (p + 1) x t' matrix M (column-major, t' the terms of the polynomial
 *     the data determine, the rest 0) whose product with a row's design
 *     about the point and squared root weight gives that row's weights in
 *     the value and slopes: M = V (Sigma+)^2 V' of the scaled design's
 *     SVD, its rows those of the value and slopes (moved to the point for a
 *     fit solved about the centroid).
 *     QUARVEL_SOLVE_GROW: [0] 0 found, 1 the data cannot determine the
 *     polynomial; [1] the smallest squared distance within which the
 *     observations of positive weight determine it (the neighbourhood's
 *     radius becomes the next squared distance of any observation beyond
 *     it, or 4 times it when none lies beyond, +inf when it is 0).
 * Statuses: those of quarvel_part_rows; 16 parts < 1 or a record that no
 * part gives (its counts out of range).
 */
QUARVEL_MODEL_API int quarvel_parts_solve(const quarvel_frame* frame, int task, int count, const double* points,
                                          const double* centres, const double* radii, int parts,
                                          const double* sums, double* out);

/*
 * quarvel_parts_tree: the box and the vertices of a k-d tree from the range
 * of the data and the cuts, as quarvel_fit draws and numbers them.
 *   frame      (in)  the fit
 *   ranges     (in)  2p: the smallest, then the largest value of each
 *                    coordinate over the whole data (fit coordinates)
 *   cells      (in)  cells of the tree (1: the box alone)
 *   cut_dimensions, cut_values (in) per cell in creation order (cell 1 the
 *                    box, each cut appending its lower and upper child): the
 *                    cut coordinate (1-based; 0 for a leaf) and value
 *   box        (out) 2p: the box's lower corner, then its upper corner
 *   vertices   (out) the number of vertices
 *   room       (in)  rows of coordinates
 *   coordinates (out) room x p: the vertices in their numbering, point by
 *                    point (written when room >= *vertices)
 * Statuses: those of quarvel_part_rows; 16 a range or cut that no fit makes;
 * 19 room too small (*vertices then holds the count).
 */
QUARVEL_MODEL_API int quarvel_parts_tree(const quarvel_frame* frame, const double* ranges, int cells,
                                         const int* cut_dimensions, const double* cut_values, double* box,
                                         int* vertices, int room, double* coordinates);

/* The parts of a model (quarvel_model_assemble). */
typedef struct quarvel_model_parts {
  size_t size;                  /* sizeof(quarvel_model_parts) */
  const quarvel_frame* frame;   /* the fit (its options and data's numbers) */
  const double* ranges;         /* 2p, as for quarvel_parts_tree */
  int cells;                    /* the tree, as for quarvel_parts_tree */
  const int* cut_dimensions;
  const double* cut_values;
  int vertices;                 /* vertices of the tree */
  const double* vertex_values;  /* (p + 1) x vertices: per vertex its value and
                                   p slopes, in the fit's units and coordinates */
  double residual_squares;      /* sum w r^2 over the whole fit in the fit's
                                   units (QUARVEL_ROWS_RESIDUALS), of the
                                   pseudovalue fit's residuals for a robust fit */
  /* The solution maps of the first pass's vertex fits (vertices x
   * QUARVEL_MAP_STRIDE(p, t), from quarvel_parts_solve), or null: a model
   * without them gives no standard errors. */
  const double* maps;
  /* The operator's parts of every part of the data (parts x
   * QUARVEL_OPERATOR_DOUBLES(r, what), from quarvel_part_operator with a
   * model assembled with the maps, every part's of the same what), or null:
   * with the factor's triangles the model gives standard errors; the exact
   * statistics (statistics "exact", or the exact trace) need the products. */
  int operator_parts;
  const double* operators;
} quarvel_model_parts;

/* What quarvel_part_operator forms: the triangle behind the factor R of
 * standard errors, the products behind the exact statistics, or both (the
 * sum of the two). */
#define QUARVEL_OPERATOR_FACTOR 1
#define QUARVEL_OPERATOR_PRODUCTS 2

/* The doubles of quarvel_part_operator's output for an operator of r rows
 * (r = vertices x (p + 1)). */
#define QUARVEL_OPERATOR_DOUBLES(r, what) \
  (3 + (((what) & QUARVEL_OPERATOR_FACTOR) ? (r) * ((r) + 1) : 0) + (((what) & QUARVEL_OPERATOR_PRODUCTS) ? 3 * (r) * (r) : 0))

/*
 * quarvel_part_operator: one part's share of the operator of a model
 * assembled with its first pass's maps: with B (r x n) the weights of the
 * responses in the vertices' values and slopes, a_i the weights the surface
 * gives them at row i and W the prior weights, the triangle of W^-1/2 B'
 * over the part's rows (QUARVEL_OPERATOR_FACTOR), and the sums C = sum
 * B(:, i) a_i', F = sum a_i a_i', H = sum B(:, i) B(:, i)' and the trace sum
 * a_i' B(:, i) (QUARVEL_OPERATOR_PRODUCTS).  quarvel_model_assemble combines
 * the parts in part order (the triangles stacked and factored) into the
 * factor R behind standard errors (Var(z) = s^2 ||R a(z)||^2) and the exact
 * statistics (trace C, delta1 = n - 2 trace C + trace F H, and delta2 from
 * the same products).  The triangle costs about 2 m r'^2 operations, r' the
 * rows of B a row is in (all r from span 0.5 on), the products as much
 * again.
 *   model   (in)  a model assembled from parts with their maps
 *   what    (in)  QUARVEL_OPERATOR_FACTOR, QUARVEL_OPERATOR_PRODUCTS or both
 *   m, x, weights (in) the part's rows, as for quarvel_part_rows
 *   out     (out) QUARVEL_OPERATOR_DOUBLES(r, what): [0] r, [1] what, [2]
 *                 the trace sum (0 without the products); with the factor R
 *                 (r x r, row by row) and the last column of each row of R
 *                 that can be non-zero (r); with the products C, F (r x r
 *                 each, column-major) and H (its lower triangle)
 * Statuses: 10 a null address; 17 the model holds no maps or its own
 * data; 16 what not 1 to 3, m < 0 or r above 2048; 7, 15 as for
 * quarvel_part_rows.
 */
QUARVEL_MODEL_API int quarvel_part_operator(const quarvel_model* model, int what, int64_t m, const double* x,
                                            const double* weights, double* out);

/*
 * quarvel_model_assemble: a model from its parts, which holds no
 * observations.  It predicts, gives its summary and options, saves (without
 * data) and loads; what needs the observations is refused with status 17
 * and a reason that says so: the per-observation read-outs (fitted values,
 * residuals, robustness weights, pseudovalues, the operator diagonal) and
 * quarvel_compare_fits.  Standard errors need the operator's factor, which
 * the parts give with their maps and operators (17 without).  The
 * statistics are those of quarvel_fit's method: the approximations from n,
 * p and the options, or the exact ones from the operators, and the residual
 * sd sqrt(residual_squares / delta1).  The surface "direct" and extrapolate
 * 1 need the observations: refused (11); so are statistics "exact" and the
 * exact trace without the operators.  Every part is checked as quarvel_model_load checks a saved model
 * (the options and n as quarvel_fit's; the box that of the ranges; the
 * cuts inside their cells, replaying into the given cells and vertices;
 * finite vertex values; the statistics); the reason names the first part
 * refused.
 *   parts (in)  the parts
 *   model (out) on success the new model; untouched on failure
 * Statuses: 10 a null address; 11, 4, 3, 1, 2, 5 the options or n as for
 * quarvel_fit; 16 a part refused; 9 out of memory.
 */
QUARVEL_MODEL_API int quarvel_model_assemble(const quarvel_model_parts* parts, quarvel_model** model);

/* A short text for a status ("unknown status" for other numbers); a
 * constant string. */
QUARVEL_MODEL_API const char* quarvel_status_message(int status);

/* The reason of the most recent failed call on this thread, with the values
 * involved (for example "span 0 is not in (0, +inf)"); "" when no call on
 * this thread has failed.  Valid until the next call of this API on this
 * thread. */
QUARVEL_MODEL_API const char* quarvel_last_error(void);

/* The version of the loaded library, e.g. "1.0.0" (QUARVEL_MODEL_VERSION_STRING
 * of the header it was built from). */
QUARVEL_MODEL_API const char* quarvel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_MODEL_H */
