// An independent, brute-force local regression used as a reference by the
// tests: full sort for the neighbours and a LAPACK least-squares solve for
// each local fit.
#pragma once

#include <vector>

namespace quarvel::testing {

// The locally weighted polynomial (degree 0, 1 or 2, all squares and cross
// products for degree 2) at the point z (p coordinates), from n observations
// x (predictor-major n * p), y and weights w: the nearest floor(n * span)
// observations (n for span >= 1) by squared Euclidean distance, tricube
// weights against the radius (enlarged by sqrt(span) for span > 1).
// Returns the fitted value and, for degree >= 1, the p slopes.
std::vector<double> reference_local_fit(const std::vector<double>& x, const std::vector<double>& y,
                                        const std::vector<double>& w, int n, int p, const double* z, double span,
                                        int degree);

// The local fit of a neighbourhood grown until it determines its
// polynomial, written out by brute force: the same polynomial as
// reference_local_fit (all p predictors in the distance).  The
// observations that carry the fit are those of positive weight strictly
// inside the radius; they must hold as many distinct points as the
// polynomial has terms and, along each predictor, 2 distinct values (3 for
// degree 2), no more than all observations of positive weight hold (which
// lower the degree until they hold enough points).  Short of that, the
// radius becomes the next distance of any observation beyond the nearest
// one that makes them enough (4 times its distance when none lies beyond),
// and every observation inside it is a row.  Returns the fitted value and
// the rows' smallest and largest response of positive weight strictly
// inside the radius.
struct grown_fit {
  double value = 0.0;
  double lowest = 0.0, highest = 0.0;
  int degree = 0;              // the degree fitted
  bool near_singular = false;  // the column-scaled design's condition exceeds 1e8
  bool grown = false;          // the radius moved beyond the k-th nearest
};
grown_fit reference_grown_fit(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w,
                              int n, int p, const double* z, double span, int degree);

// Divides each predictor by its 10 %-trimmed standard deviation (p >= 2).
std::vector<double> trimmed_scales(const std::vector<double>& x, int n, int p);

// Deterministic smooth-plus-noise data: x uniform on [0, 1]^p (a fixed
// generator), y = sum of smooth terms + noise of the given size.
struct smooth_data {
  std::vector<double> x;  // n * p, predictor-major
  std::vector<double> y;
};
smooth_data make_smooth_data(int n, int p, double noise, unsigned seed);

}  // namespace quarvel::testing
