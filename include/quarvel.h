/*
 * quarvel: smoothing of scattered data by local regression (loess).
 *
 * The library exports one function, quarveldll.  Every argument is an
 * address and every number a double, counts included, as a host that deals
 * only in double-precision matrices passes them.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QUARVEL_BUILDING)
#define QUARVEL_API __declspec(dllexport)
#else
#define QUARVEL_API __declspec(dllimport)
#endif
#else
#define QUARVEL_API __attribute__((visibility("default")))
#endif

/*
 * Fits a loess surface (span 0.75, local polynomials of degree 1, predictors
 * scaled by a trimmed standard deviation when there are two or more) to n
 * observations of p predictors and returns the fitted value at every
 * observation and the value of the surface at m new points.
 *
 *  1 x          (in)  n * p doubles, predictor-major: element j*n + i is
 *                     predictor j of observation i (0-based).
 *  2 y          (in)  n responses.
 *  3 n          (in)  number of observations.
 *  4 p          (in)  number of predictors (1 to 8).
 *  5 fitted     (out) n fitted values, in observation order.
 *  6 predicted  (out) m values of the surface at the new points.
 *  7 new_points (in/out) m * p doubles, predictor-major (element j*m + i is
 *                     predictor j of new point i).  On return each
 *                     coordinate has been divided by the scale of its
 *                     predictor; with p = 1 the array is unchanged.
 *  8 m          (in)  number of new points.
 *  9 unused     not read; any address, null included.
 * 10 degree     (in)  read but without effect: the degree is always 1.
 * 11 unused     not read; any address, null included.
 * 12 error      (out) written only on failure, with a status below; on
 *                     success it keeps what the host stored there, so preset
 *                     it to 0.
 *
 * Counts are converted by truncation toward zero (2.9 gives 2, -0.7 gives 0).
 * The function always returns 0.  On failure neither output array is written,
 * the new points are left as they were, x and y are never changed, and all
 * memory of the call is released.  Nothing is printed.
 *
 * Data of any finite magnitude are accepted: predictors and responses of
 * extreme size are fitted internally in units of a power of two, which is
 * exact, so the fit does not depend on the units of x and scales with y.
 *
 * New points are not checked: a new point with a NaN coordinate gets a NaN
 * value and the others are unaffected; points outside the bounding box of
 * the data are extrapolated by the cubic blending of the nearest cell.  Far
 * outside, where that cubic exceeds the largest double, the value is plus or
 * minus infinity; a new point of numbers never gets NaN.
 *
 * Status written to argument 12, in the order the checks are made:
 *   10  a required address is null: arguments 1 to 8, 10 and 12 (an array
 *       whose count is 0 may be null).  With argument 12 null nothing can be
 *       reported and the call returns without doing anything.
 *    4  p is not a finite number, is negative, or is above 8.
 *    3  p is 0: there is no predictor to smooth over.
 *    5  n is not a finite number or outside the int range, n < 1, or there are
 *       too few observations: the neighbourhood floor(0.75 n) holds fewer
 *       points than the local line has terms (p + 1), or, for p >= 2, the
 *       trimmed standard deviation has no positive divisor
 *       (n - 2 ceil(n / 10) - 1 <= 0).
 *    6  m is not a finite number, is negative, or is outside the int range.
 *    7  x or y holds a NaN or an infinite value.
 *    8  p >= 2 and a predictor's trimmed spread is 0, so the scaled data
 *       would be infinite.
 *   13  a fitted value lies beyond the largest double (responses near it
 *       whose local fits overshoot it), or p >= 2 and a predictor value
 *       divided by its trimmed spread does (an outlier more than about
 *       1e308 spreads away): the result cannot be represented.
 *    9  memory could not be allocated (or a size would overflow).  The
 *       engine's tables start at 32-bit indices, which limits n to about
 *       2^31 / (3p + 4 + 0.75 (p + 2)), 60 492 495 for p = 8; README.md
 *       lists the largest n per p on a 24 GB machine.
 *   12  an unexpected internal failure (not expected to occur).
 *   1, 2 are reserved for invalid combinations of degree and dropped squared
 *       terms, and 11 for an unrecognised option; none can occur through this
 *       entry, whose options are fixed.
 */
QUARVEL_API int quarveldll(const double* x, const double* y, const double* n, const double* p, double* fitted,
                           double* predicted, double* new_points, const double* m, const void* unused9,
                           const double* degree, const void* unused11, double* error);

/*
 * The type of quarveldll, for hosts that load the library at run time and
 * look the entry up by name (dlsym, GetProcAddress):
 *
 *   quarveldll_fn entry;
 *   void* address = dlsym(handle, "quarveldll");
 *   memcpy(&entry, &address, sizeof entry);
 */
typedef int (*quarveldll_fn)(const double* x, const double* y, const double* n, const double* p, double* fitted,
                             double* predicted, double* new_points, const double* m, const void* unused9,
                             const double* degree, const void* unused11, double* error);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */
