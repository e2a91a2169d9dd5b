// Small dense column-major matrices for the tests: random fills, products
// and the norms of the scaled residual checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quarvel::testing {

// rows x cols matrix stored column by column with leading dimension ld >= rows.
struct dense {
  int rows = 0;
  int cols = 0;
  int ld = 0;
  std::vector<double> data;

  dense() = default;
  dense(int r, int c, int lead = 0, double fill = 0.0)
      : rows(r), cols(c), ld(std::max({lead, r, 1})), data(static_cast<size_t>(ld) * std::max(c, 1), fill) {}

  // 1-based element (i, j).
  double& operator()(int i, int j) { return data[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * ld]; }
  double operator()(int i, int j) const { return data[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * ld]; }
  double* ptr() { return data.data(); }
  // The rows x cols block packed with leading dimension rows (for LAPACK).
  std::vector<double> packed() const {
    std::vector<double> out(static_cast<size_t>(rows) * cols);
    for (int j = 1; j <= cols; ++j)
      for (int i = 1; i <= rows; ++i)
        out[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * rows] = (*this)(i, j);
    return out;
  }
};

inline constexpr double eps = std::numeric_limits<double>::epsilon();

// Entries uniform in [-1, 1) from a fixed seed.
inline dense random_dense(int rows, int cols, unsigned seed, int ld = 0) {
  dense a(rows, cols, ld);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i) a(i, j) = dist(gen);
  return a;
}

inline std::vector<double> random_vector(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> y(static_cast<size_t>(n));
  for (double& v : y) v = dist(gen);
  return y;
}

inline dense identity(int n) {
  dense a(n, n);
  for (int i = 1; i <= n; ++i) a(i, i) = 1.0;
  return a;
}

// a * b, or a' * b when transpose_a.
inline dense multiply(const dense& a, const dense& b, bool transpose_a = false) {
  const int m = transpose_a ? a.cols : a.rows;
  const int k = transpose_a ? a.rows : a.cols;
  dense c(m, b.cols);
  for (int j = 1; j <= b.cols; ++j)
    for (int l = 1; l <= k; ++l)
      for (int i = 1; i <= m; ++i) c(i, j) += (transpose_a ? a(l, i) : a(i, l)) * b(l, j);
  return c;
}

inline std::vector<double> multiply(const dense& a, const std::vector<double>& x, bool transpose_a = false) {
  dense xm(static_cast<int>(x.size()), 1);
  std::copy(x.begin(), x.end(), xm.data.begin());
  dense c = multiply(a, xm, transpose_a);
  return std::vector<double>(c.data.begin(), c.data.begin() + c.rows);
}

// Frobenius norm of the rows x cols block of a - b.
inline double frobenius_difference(const dense& a, const dense& b) {
  double s = 0.0;
  for (int j = 1; j <= a.cols; ++j)
    for (int i = 1; i <= a.rows; ++i) s += (a(i, j) - b(i, j)) * (a(i, j) - b(i, j));
  return std::sqrt(s);
}

inline double frobenius(const dense& a) { return frobenius_difference(a, dense(a.rows, a.cols)); }

inline double norm2(const std::vector<double>& x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return std::sqrt(s);
}

inline double difference2(const std::vector<double>& x, const std::vector<double>& y) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) s += (x[i] - y[i]) * (x[i] - y[i]);
  return std::sqrt(s);
}

// |I - Q'Q| / (n eps) for the columns of q: the LAPACK orthogonality ratio.
inline double orthogonality_ratio(const dense& q) {
  const dense qtq = multiply(q, q, true);
  return frobenius_difference(qtq, identity(q.cols)) / (std::max(q.rows, 1) * eps);
}

}  // namespace quarvel::testing
