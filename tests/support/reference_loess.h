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
