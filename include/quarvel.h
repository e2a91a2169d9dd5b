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
 * Counts are converted by truncation toward zero.  The function returns 0.
 * On failure neither output array is written.
 *
 * Status (argument 12):
 *   1, 2  invalid combination of degree and dropped squares (cannot occur
 *         through this entry)
 *   3     p is 0: there is no predictor to smooth over
 */
QUARVEL_API int quarveldll(const double* x, const double* y, const double* n, const double* p, double* fitted,
                           double* predicted, double* new_points, const double* m, const void* unused9,
                           const double* degree, const void* unused11, double* error);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */
