#include "support/reference_loess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "support/lapack.h"

namespace quarvel::testing {

namespace {

double tricube(double u) { return u >= 1 ? 0.0 : std::pow(1 - u * u * u, 3); }

// Row r of a weighted design of `rows` rows (column-major): 1, the centred
// predictors, then for degree 2 the squares and cross products, each
// times root.
template <class Centred>
void design_row(std::vector<double>& a, int rows, int r, double root, int degree, int p, Centred&& centred) {
  int c = 0;
  a[static_cast<size_t>(c++ * rows + r)] = root;
  if (degree >= 1)
    for (int j = 0; j < p; ++j) a[static_cast<size_t>(c++ * rows + r)] = root * centred(j);
  if (degree >= 2)
    for (int j = 0; j < p; ++j)
      for (int j2 = j; j2 < p; ++j2) a[static_cast<size_t>(c++ * rows + r)] = root * centred(j) * centred(j2);
}

}  // namespace

std::vector<double> reference_local_fit(const std::vector<double>& x, const std::vector<double>& y,
                                        const std::vector<double>& w, int n, int p, const double* z, double span,
                                        int degree) {
  std::vector<double> dist(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      const double t = x[static_cast<size_t>(j * n + i)] - z[j];
      dist[static_cast<size_t>(i)] += t * t;
    }
  int k = static_cast<int>(std::floor(n * span));
  if (k > n) k = n;
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return dist[size_t(a)] < dist[size_t(b)]; });
  const double rho = dist[static_cast<size_t>(order[static_cast<size_t>(k - 1)])] * std::max(1.0, span);

  // Columns: 1, (x_j - z_j), then for degree 2 the squares and cross products.
  std::vector<std::vector<double>> columns;
  auto centred = [&](int i, int j) { return x[static_cast<size_t>(j * n + i)] - z[j]; };
  const int cols = degree == 0 ? 1 : degree == 1 ? p + 1 : (p + 2) * (p + 1) / 2;
  std::vector<double> a(static_cast<size_t>(k * cols));
  std::vector<double> b(static_cast<size_t>(k));
  for (int r = 0; r < k; ++r) {
    const int i = order[static_cast<size_t>(r)];
    const double u = std::sqrt(dist[static_cast<size_t>(i)] / rho);
    const double root = std::sqrt(w[static_cast<size_t>(i)] * tricube(u));
    design_row(a, k, r, root, degree, p, [&](int j) { return centred(i, j); });
    b[static_cast<size_t>(r)] = root * y[static_cast<size_t>(i)];
  }
  std::vector<double> coef = lapack_least_squares(a, k, cols, b, 1e-13);
  coef.resize(static_cast<size_t>(degree >= 1 ? p + 1 : 1));
  return coef;
}

namespace {

// Whether the observations `members` hold `points` distinct points and
// values[j] distinct values of each predictor j.
bool enough(const std::vector<double>& x, int n, int p, const std::vector<int>& members, int points,
            const std::vector<int>& values) {
  std::set<std::vector<double>> distinct;
  for (int i : members) {
    std::vector<double> point(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) point[size_t(j)] = x[size_t(j * n + i)];
    distinct.insert(point);
  }
  if (static_cast<int>(distinct.size()) < points) return false;
  for (int j = 0; j < p; ++j) {
    std::set<double> v;
    for (int i : members) v.insert(x[size_t(j * n + i)]);
    if (static_cast<int>(v.size()) < values[size_t(j)]) return false;
  }
  return true;
}

int term_count(int p, int degree) { return degree == 0 ? 1 : degree == 1 ? p + 1 : (p + 2) * (p + 1) / 2; }

}  // namespace

grown_fit reference_grown_fit(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w,
                              int n, int p, const double* z, double span, int degree) {
  std::vector<double> dist(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      const double t = x[static_cast<size_t>(j * n + i)] - z[j];
      dist[static_cast<size_t>(i)] += t * t;
    }
  std::vector<int> positive;
  for (int i = 0; i < n; ++i)
    if (w[size_t(i)] > 0) positive.push_back(i);
  // The degree the data determine, and what each predictor needs.
  while (degree > 0 && !enough(x, n, p, positive, term_count(p, degree), std::vector<int>(size_t(p), 0))) --degree;
  std::vector<int> values(static_cast<size_t>(p), 0);
  for (int j = 0; j < p && degree > 0; ++j) {
    std::set<double> v;
    for (int i : positive) v.insert(x[size_t(j * n + i)]);
    values[size_t(j)] = std::min(degree == 2 ? 3 : 2, static_cast<int>(v.size()));
  }
  const int points = term_count(p, degree);

  int k = static_cast<int>(std::floor(n * span));
  if (k > n) k = n;
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return dist[size_t(a)] < dist[size_t(b)]; });
  double rho = dist[static_cast<size_t>(order[static_cast<size_t>(k - 1)])] * std::max(1.0, span);
  std::vector<int> rows(order.begin(), order.begin() + k);
  bool grown = false;
  auto carrying = [&](double radius) {
    std::vector<int> c;
    for (int i : positive)
      if (dist[size_t(i)] < radius) c.push_back(i);
    return c;
  };
  if (!positive.empty() && !enough(x, n, p, carrying(rho), points, values)) {
    for (int s = 0; s < n; ++s) {
      const double last = dist[size_t(order[size_t(s)])];
      std::vector<int> within;
      for (int i : positive)
        if (dist[size_t(i)] <= last) within.push_back(i);
      if (!enough(x, n, p, within, points, values)) continue;
      double beyond = std::numeric_limits<double>::infinity();
      for (int i = 0; i < n; ++i)
        if (dist[size_t(i)] > last) beyond = std::min(beyond, dist[size_t(i)]);
      rho = std::isinf(beyond) ? (last > 0 ? 4 * last : beyond) : beyond;
      rows.clear();
      for (int i = 0; i < n; ++i)
        if (dist[size_t(i)] <= last) rows.push_back(i);
      grown = true;
      break;
    }
  }

  grown_fit out;
  out.degree = degree;
  out.grown = grown;
  const int m = static_cast<int>(rows.size()), cols = term_count(p, degree);
  std::vector<double> a(static_cast<size_t>(m * cols)), b(static_cast<size_t>(m));
  auto centred = [&](int i, int j) { return x[static_cast<size_t>(j * n + i)] - z[j]; };
  bool any = false;
  for (int r = 0; r < m; ++r) {
    const int i = rows[static_cast<size_t>(r)];
    const double u = std::sqrt(dist[static_cast<size_t>(i)] / rho);
    const double root = std::sqrt(w[static_cast<size_t>(i)] * tricube(u));
    if (root > 0) {
      const double v = y[size_t(i)];
      out.lowest = any ? std::min(out.lowest, v) : v;
      out.highest = any ? std::max(out.highest, v) : v;
      any = true;
    }
    design_row(a, m, r, root, degree, p, [&](int j) { return centred(i, j); });
    b[static_cast<size_t>(r)] = root * y[static_cast<size_t>(i)];
  }
  out.value = lapack_least_squares(a, m, cols, b, 1e-13)[0];
  std::vector<double> scaled = a;
  for (int c = 0; c < cols; ++c) {
    double norm = 0;
    for (int r = 0; r < m; ++r) norm += scaled[size_t(c * m + r)] * scaled[size_t(c * m + r)];
    norm = std::sqrt(norm);
    for (int r = 0; r < m && norm > 0; ++r) scaled[size_t(c * m + r)] /= norm;
  }
  const std::vector<double> sigma = lapack_singular_values(scaled, m, cols);
  out.near_singular = m < cols || !(sigma.back() > 1e-8 * sigma.front());
  return out;
}

std::vector<double> trimmed_scales(const std::vector<double>& x, int n, int p) {
  std::vector<double> scales(static_cast<size_t>(p));
  // Cut from each end of the sorted values: n = 25 drops 3 and 3, leaving 19 with divisor 18 for
  // the variance. More than one value must remain. Only the scales are returned; x is not divided.
  const int trim = static_cast<int>(std::ceil(0.1 * n));
  for (int j = 0; j < p; ++j) {
    std::vector<double> v(x.begin() + j * n, x.begin() + (j + 1) * n);
    std::sort(v.begin(), v.end());
    double mean = 0;
    for (int i = trim; i < n - trim; ++i) mean += v[static_cast<size_t>(i)];
    mean /= (n - 2 * trim);
    double ss = 0;
    for (int i = trim; i < n - trim; ++i) ss += (v[size_t(i)] - mean) * (v[size_t(i)] - mean);
    scales[static_cast<size_t>(j)] = std::sqrt(ss / (n - 2 * trim - 1));
  }
  return scales;
}

smooth_data make_smooth_data(int n, int p, double noise, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  smooth_data d;
  d.x.resize(static_cast<size_t>(n * p));
  d.y.resize(static_cast<size_t>(n));
  // All of x is drawn before any noise, so changing only the noise size leaves x the same for a
  // given seed.
  for (auto& v : d.x) v = unif(gen);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < p; ++j) {
      const double t = d.x[static_cast<size_t>(j * n + i)];
      s += (j % 2 == 0) ? std::sin(3.0 * t + j) : (t - 0.5) * (t - 0.5) * 2.0;
    }
    d.y[static_cast<size_t>(i)] = s + noise * normal(gen);
  }
  return d;
}

}  // namespace quarvel::testing
