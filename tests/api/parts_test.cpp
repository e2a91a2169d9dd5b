// Fits over data held in parts, through the exported functions in process:
// a host of a few lines (the tree's cuts taken from the in-memory fit, the
// radii by sorting, the parts in order) whose vertex fits from the parts'
// records must be those of the in-memory fit, with the same rank decisions
// at every vertex; the model assembled from the parts predicts as the fit
// does, saves without data, and refuses what needs the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/nearest.h"
#include "front/pass_model.h"
#include "localfit/local_fit.h"
#include "quarvel_model.h"
#include "support/reference_loess.h"
#include "support/saved_layout.h"

namespace {

using quarvel::testing::get_f64;
using quarvel::testing::layout_of;

constexpr double inf = std::numeric_limits<double>::infinity();

struct model_ptr {
  quarvel_model* m = nullptr;
  ~model_ptr() { quarvel_model_free(m); }
};

std::vector<unsigned char> saved(const quarvel_model* m) {
  size_t size = 0;
  EXPECT_EQ(quarvel_model_save(m, nullptr, &size), 0);
  std::vector<unsigned char> b(size);
  EXPECT_EQ(quarvel_model_save(m, b.data(), &size), 0);
  return b;
}

// One case: options and data, and where the parts begin.
struct parts_case {
  const char* name;
  int n, p, degree;
  double span;
  bool weights;
  const char* shape;  // "smooth", "collinear" (x2 = x1), "ties" (x1 on 4 values)
  int parametric, dropped;  // a parametric predictor / a dropped square (-1: none)
};

// The rows first..last - 1 of predictor-major x (n rows) as a part's own.
std::vector<double> rows_of(const std::vector<double>& x, int n, int p, int first, int last) {
  std::vector<double> out;
  for (int j = 0; j < p; ++j) out.insert(out.end(), x.begin() + j * n + first, x.begin() + j * n + last);
  return out;
}

struct host {
  quarvel_options o;
  int n, p, t;
  std::vector<double> x, y, w, scales;
  std::vector<int> starts;  // part boundaries
  quarvel_frame frame{};
  std::vector<double> settle;
  int stride() const { return QUARVEL_SUMS_STRIDE(p, t); }
  int parts() const { return static_cast<int>(starts.size()) - 1; }

  void set_frame() {
    frame.size = sizeof frame;
    frame.options = &o;
    frame.p = p;
    frame.n = n;
    frame.scales = scales.data();
    double ly = 0, lw = 0;
    for (double v : y) ly = std::max(ly, std::fabs(v));
    for (double v : w) lw = std::max(lw, v);
    frame.largest_response = ly;
    frame.largest_weight = lw;
    frame.settle_count = static_cast<int64_t>(settle.size() / p);
    frame.settle_points = settle.empty() ? nullptr : settle.data();
  }

  // The records of every part for the points (vertex, then part).
  std::vector<double> sums(int task, const std::vector<double>& points, const std::vector<double>* centres,
                           const std::vector<double>& radii) {
    const int count = static_cast<int>(radii.size());
    std::vector<double> stacked(static_cast<size_t>(count) * parts() * stride());
    for (int j = 0; j < parts(); ++j) {
      const int first = starts[j], last = starts[j + 1], m = last - first;
      const std::vector<double> xp = rows_of(x, n, p, first, last);
      std::vector<double> out(static_cast<size_t>(count) * stride());
      EXPECT_EQ(quarvel_part_sums(&frame, task, m, xp.data(), y.data() + first, w.data() + first, nullptr, count,
                                  points.data(), centres ? centres->data() : nullptr, radii.data(), out.data()),
                0)
          << quarvel_last_error();
      for (int i = 0; i < count; ++i)
        std::copy(out.begin() + i * stride(), out.begin() + (i + 1) * stride(),
                  stacked.begin() + (static_cast<size_t>(i) * parts() + j) * stride());
    }
    return stacked;
  }

  std::vector<double> solve(int task, const std::vector<double>& points, const std::vector<double>* centres,
                            const std::vector<double>& radii, const std::vector<double>& records) {
    const int count = static_cast<int>(radii.size());
    std::vector<double> out(static_cast<size_t>(count) * QUARVEL_SOLVE_STRIDE(p, t));
    EXPECT_EQ(quarvel_parts_solve(&frame, task, count, points.data(), centres ? centres->data() : nullptr,
                                  radii.data(), parts(), records.data(), out.data()),
              0)
        << quarvel_last_error();
    return out;
  }

  std::vector<double> distances(const double* point) {
    std::vector<double> d(n);
    EXPECT_EQ(quarvel_part_rows(&frame, QUARVEL_ROWS_DISTANCES, n, x.data(), nullptr, nullptr, nullptr, nullptr,
                                nullptr, 1, point, d.data()),
              0);
    return d;
  }
};

parts_case cases[] = {
    {"lines_p1", 600, 1, 1, 0.75, false, "smooth", -1, -1},
    {"quadratic_p2_weights", 800, 2, 2, 0.5, true, "smooth", -1, -1},
    {"collinear_p2", 700, 2, 1, 0.4, false, "collinear", -1, -1},
    {"ties_p2_quadratic", 700, 2, 2, 0.15, false, "ties", -1, -1},
    {"parametric_dropped_p3", 900, 3, 2, 0.6, false, "smooth", 2, 1},
    {"constants_p2", 600, 2, 0, 0.3, true, "smooth", -1, -1},
};

class PartsFit : public testing::TestWithParam<parts_case> {};

TEST_P(PartsFit, VertexFitsAreThoseOfTheWholeData) {
  const parts_case c = GetParam();
  host h;
  quarvel_options_init(&h.o, sizeof h.o);
  h.o.degree = c.degree;
  h.o.span = c.span;
  h.o.threads = 1;
  if (c.parametric >= 0) h.o.parametric[c.parametric] = 1;
  if (c.dropped >= 0) h.o.drop_square[c.dropped] = 1;
  h.n = c.n;
  h.p = c.p;
  quarvel::testing::smooth_data d = quarvel::testing::make_smooth_data(c.n, c.p, 0.3, 11);
  h.x = d.x;
  h.y = d.y;
  if (std::string(c.shape) == "collinear")
    for (int i = 0; i < c.n; ++i) h.x[c.n + i] = 2.0 * h.x[i] + 1.0;
  if (std::string(c.shape) == "ties")
    for (int i = 0; i < c.n; ++i) h.x[i] = std::floor(4.0 * h.x[i]);
  h.w.assign(c.n, 1.0);
  if (c.weights)
    for (int i = 0; i < c.n; ++i) h.w[i] = i % 17 == 0 ? 0.0 : 0.5 + (i % 5) * 0.5;
  // The in-memory fit, its scales and tree.
  model_ptr fitted;
  ASSERT_EQ(quarvel_fit(&h.o, c.n, c.p, h.x.data(), h.y.data(), h.w.data(), &fitted.m), 0) << quarvel_last_error();
  h.scales.assign(c.p, 0.0);
  ASSERT_EQ(quarvel_model_scales(fitted.m, h.scales.data()), 0);
  const std::vector<unsigned char> bytes = saved(fitted.m);
  const quarvel::testing::saved_layout l = layout_of(bytes);
  const int cells = static_cast<int>(l.cells), vertices = static_cast<int>(l.vertices);
  std::vector<int> dims(cells);
  std::vector<double> cut(cells);
  for (int cell = 0; cell < cells; ++cell) {
    dims[cell] = bytes[l.cut_of(cell)];
    cut[cell] = get_f64(bytes, l.cut_of(cell) + 1);
  }
  h.t = c.degree == 0 ? 1 : c.degree == 1 ? c.p + 1 : (c.p + 2) * (c.p + 1) / 2 - (c.dropped >= 0 ? 1 : 0);
  h.starts = {0, c.n / 10, c.n / 10, c.n / 2, c.n};
  h.set_frame();

  // The ranges in the fit's coordinates; the box and vertices of the cuts.
  std::vector<double> coords(static_cast<size_t>(c.n) * c.p);
  ASSERT_EQ(quarvel_part_rows(&h.frame, QUARVEL_ROWS_COORDINATES, c.n, h.x.data(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, 0, nullptr, coords.data()),
            0);
  std::vector<double> ranges(2 * c.p);
  for (int k = 0; k < c.p; ++k) {
    ranges[k] = *std::min_element(coords.begin() + k * c.n, coords.begin() + (k + 1) * c.n);
    ranges[c.p + k] = *std::max_element(coords.begin() + k * c.n, coords.begin() + (k + 1) * c.n);
  }
  std::vector<double> box(2 * c.p), points(static_cast<size_t>(vertices) * c.p);
  int count = 0;
  ASSERT_EQ(quarvel_parts_tree(&h.frame, ranges.data(), cells, dims.data(), cut.data(), box.data(), &count, vertices,
                               points.data()),
            0)
      << quarvel_last_error();
  ASSERT_EQ(count, vertices);
  for (int k = 0; k < 2 * c.p; ++k) EXPECT_EQ(box[k], get_f64(bytes, l.box + 8 * k)) << k;

  // The radii: the k-th smallest squared distance, widened above span 1.
  const int k = std::min(c.n, static_cast<int>(std::floor(c.n * c.span)));
  std::vector<double> radii(vertices);
  for (int v = 0; v < vertices; ++v) {
    std::vector<double> dist = h.distances(points.data() + v * c.p);
    std::nth_element(dist.begin(), dist.begin() + (k - 1), dist.end());
    radii[v] = dist[k - 1] * std::max(1.0, c.span);
  }

  // The polynomial the data determine, then the vertex fits from the parts.
  const std::vector<double> witnesses = h.sums(QUARVEL_SUMS_WITNESSES, std::vector<double>(c.p, 0.0), nullptr, {inf});
  for (int j = 0; j < h.parts(); ++j) {
    const double* rec = witnesses.data() + static_cast<size_t>(j) * h.stride();
    for (int s = 0; s < static_cast<int>(rec[3]); ++s)
      h.settle.insert(h.settle.end(), rec + 4 + 2 * c.p + s * (c.p + 1) + 1, rec + 4 + 2 * c.p + (s + 1) * (c.p + 1));
  }
  h.set_frame();
  std::vector<double> solved = h.solve(QUARVEL_SOLVE_FIT, points, nullptr, radii,
                                       h.sums(QUARVEL_SUMS_DESIGN, points, nullptr, radii));
  const int stride = QUARVEL_SOLVE_STRIDE(c.p, h.t);
  int grown = 0, centred = 0;
  for (int v = 0; v < vertices; ++v) {
    double* out = solved.data() + v * stride;
    std::vector<double> point(points.begin() + v * c.p, points.begin() + (v + 1) * c.p), radius{radii[v]};
    if (out[0] == 1) {
      ++grown;
      const std::vector<double> g = h.solve(QUARVEL_SOLVE_GROW, point, nullptr, radius,
                                            h.sums(QUARVEL_SUMS_BEYOND, point, nullptr, radius));
      ASSERT_EQ(g[0], 0);
      const double last = g[1];
      double next = inf;
      for (double dv : h.distances(point.data()))
        if (dv > last) next = std::min(next, dv);
      radius[0] = std::isfinite(next) ? next : (last > 0 ? 4 * last : inf);
      std::copy_n(h.solve(QUARVEL_SOLVE_FIT, point, nullptr, radius, h.sums(QUARVEL_SUMS_DESIGN, point, nullptr,
                                                                            radius)).begin(), stride, out);
      radii[v] = radius[0];
    }
    if (out[0] == 2) {
      ++centred;
      const std::vector<double> centre(out + 4 + c.p, out + 4 + 2 * c.p);
      const std::vector<double> again =
          h.solve(QUARVEL_SOLVE_FIT, point, &centre, radius, h.sums(QUARVEL_SUMS_DESIGN, point, &centre, radius));
      // Its value, slopes and solution map (the rank decision stays the
      // first factorization's, as the in-memory account keeps it).
      std::copy(again.begin() + 3, again.begin() + 4 + c.p, out + 3);
      std::copy(again.begin() + 4 + 2 * c.p, again.begin() + stride, out + 4 + 2 * c.p);
      out[0] = again[0];
    }
    ASSERT_EQ(out[0], 0) << "vertex " << v;
  }
  if (std::string(c.shape) == "collinear") {
    EXPECT_GT(centred, 0);
  }
  if (std::string(c.shape) == "ties") {
    EXPECT_GT(grown, 0);
  }

  // The rank decisions of the in-memory vertex fits (each listing its
  // neighbourhood in observation order, as the model API's fits do; with
  // one predictor they run over the observations sorted by it, equal
  // values in observation order, and find their neighbourhoods along it).
  std::vector<double> ordered(coords), response(h.y), prior(h.w);
  if (c.p == 1) {
    std::vector<int> by_value(c.n);
    for (int i = 0; i < c.n; ++i) by_value[i] = i;
    std::stable_sort(by_value.begin(), by_value.end(), [&](int a, int b) { return coords[a] < coords[b]; });
    for (int s = 0; s < c.n; ++s) {
      ordered[s] = coords[by_value[s]];
      response[s] = h.y[by_value[s]];
      prior[s] = h.w[by_value[s]];
    }
  }
  quarvel::model_options mo;
  mo.degree = c.degree;
  for (int j = 0; j < c.p; ++j) {
    mo.parametric[j] = h.o.parametric[j];
    mo.square_dropped[j] = h.o.drop_square[j];
  }
  const quarvel::predictor_ordering ordering = quarvel::order_predictors(mo, c.p);
  quarvel::local_model model;
  model.n = c.n;
  model.d = c.p;
  model.k = k;
  model.span = c.span;
  model.x = quarvel::mat1<const double>(ordered.data(), c.n, c.p);
  model.y = quarvel::vec1<const double>(response.data(), c.n);
  model.weights = quarvel::vec1<const double>(prior.data(), c.n);
  model.distance_dims = ordering.nonparametric_count;
  model.fit_degree = c.degree;
  model.term_degree = quarvel::vec1<const int>(ordering.term_degree.data(), c.p);
  model.sorted_along = c.p == 1;
  quarvel::settle_polynomial(model);
  std::vector<int> order(c.n);
  std::vector<double> distance(c.n), wy(c.n), design(static_cast<size_t>(c.n) * 15), root(c.n), conditions;
  for (int v = 0; v < vertices; ++v) {
    quarvel::local_work work{quarvel::vec1<int>(order.data(), c.n), quarvel::vec1<double>(distance.data(), c.n),
                             quarvel::vec1<double>(wy.data(), c.n),
                             quarvel::vec1<double>(design.data(), static_cast<quarvel::index_t>(design.size())),
                             quarvel::vec1<double>(root.data(), c.n)};
    quarvel::fit_scratch scratch;
    scratch.chained_selection = false;
    scratch.deferred_accounting = true;
    int tc = h.t;
    double rc = 1;
    int pinv = 0;
    std::vector<double> coefficients(c.p + 1);
    quarvel::fit_context ctx;
    quarvel::local_fit(ctx, model, quarvel::vec1<const double>(points.data() + v * c.p, c.p), work, scratch, tc, {rc, pinv},
                       quarvel::vec0<double>(coefficients.data(), c.p + 1));
    EXPECT_EQ(coefficients[0], get_f64(bytes, l.vertex_of(v, 0))) << "the reference is the fit's own, vertex " << v;
    EXPECT_EQ(solved[v * stride + 2] == 1.0, scratch.near_singular) << "vertex " << v;
    // The same neighbourhood: the radius, grown or not, to the bit.
    EXPECT_EQ(radii[v], scratch.squared_radius) << "vertex " << v;
    conditions.push_back(scratch.reciprocal_condition);
  }

  // Values and slopes: the saved ones of the in-memory fit, to rounding.
  // A least-squares fit whose design is ill-conditioned is determined only
  // to about eps / rcond^2 of its scale, whatever the order of its sums (a
  // neighbourhood grown until its third distinct value of a quadratic's
  // predictor lies just inside the new radius, with a tiny weight: rcond
  // 1e-8 and slopes that two orders of the same sums give 0.05 apart).
  // Such fits are compared to that bound (100 eps / rcond^2), besides their
  // neighbourhoods and rank decisions above; the others, and those solved
  // by the pseudoinverse (whose truncation leaves a well-conditioned
  // problem), to 1e-12.
  double largest = 0;
  for (int v = 0; v < vertices; ++v)
    for (int t = 0; t <= c.p; ++t) largest = std::max(largest, std::fabs(get_f64(bytes, l.vertex_of(v, t))));
  for (int v = 0; v < vertices; ++v) {
    const double rc = conditions[static_cast<std::size_t>(v)];
    const double bound = solved[v * stride + 2] == 1.0 ? 0.0 : 100 * std::numeric_limits<double>::epsilon() / (rc * rc);
    for (int t = 0; t <= c.p; ++t)
      EXPECT_NEAR(solved[v * stride + 3 + t], get_f64(bytes, l.vertex_of(v, t)), std::max(1e-12, bound) * largest)
          << "vertex " << v << " entry " << t << " reciprocal condition " << rc;
  }

  // The model of the parts with the vertices' maps and the parts'
  // operators: its standard errors and exact statistics are those of the
  // in-memory fit, to rounding.
  const int map_stride = QUARVEL_MAP_STRIDE(c.p, h.t);
  std::vector<double> maps(static_cast<size_t>(vertices) * map_stride), values;
  for (int v = 0; v < vertices; ++v) {
    std::copy_n(solved.begin() + v * stride + 4 + 2 * c.p, map_stride, maps.begin() + v * map_stride);
    values.insert(values.end(), solved.begin() + v * stride + 3, solved.begin() + v * stride + 4 + c.p);
  }
  std::vector<double> residuals(c.n);
  ASSERT_EQ(quarvel_model_residuals(fitted.m, residuals.data()), 0);
  double rss = 0;
  for (int i = 0; i < c.n; ++i) rss += h.w[i] * residuals[i] * residuals[i];
  quarvel_model_parts parts{};
  parts.size = sizeof parts;
  parts.frame = &h.frame;
  parts.ranges = ranges.data();
  parts.cells = cells;
  parts.cut_dimensions = dims.data();
  parts.cut_values = cut.data();
  parts.vertices = vertices;
  parts.vertex_values = values.data();
  parts.residual_squares = rss;
  parts.maps = maps.data();
  model_ptr with_maps;
  ASSERT_EQ(quarvel_model_assemble(&parts, &with_maps.m), 0) << quarvel_last_error();
  const int r = vertices * (c.p + 1);
  auto operators_of = [&](int what) {
    std::vector<double> all;
    for (int j = 0; j < h.parts(); ++j) {
      const int first = h.starts[j], m = h.starts[j + 1] - first;
      const std::vector<double> xp = rows_of(h.x, c.n, c.p, first, h.starts[j + 1]);
      std::vector<double> out(QUARVEL_OPERATOR_DOUBLES(r, what));
      EXPECT_EQ(quarvel_part_operator(with_maps.m, what, m, xp.data(), h.w.data() + first, out.data()), 0)
          << quarvel_last_error();
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const std::vector<double> operators = operators_of(QUARVEL_OPERATOR_FACTOR | QUARVEL_OPERATOR_PRODUCTS);
  parts.operator_parts = h.parts();
  parts.operators = operators.data();
  // A vertex fit of reciprocal condition below 1e-4 that the pseudoinverse
  // did not solve: the in-memory fit lists its neighbourhood's weights (the
  // orthogonal factor applied), a model without data keeps the product form,
  // whose error grows as 1 / rcond^2 (listed_condition, operator_maps.h):
  // such cases are compared for their values alone.
  bool product_forms_accurate = true;
  for (int v = 0; v < vertices; ++v)
    product_forms_accurate = product_forms_accurate && (conditions[v] >= 1e-4 || solved[v * stride + 2] == 1.0);
  for (const char* statistics : {"approximate", "exact"}) {
    quarvel_options o = h.o;
    o.statistics = statistics;
    h.frame.options = &o;
    model_ptr assembled, reference;
    ASSERT_EQ(quarvel_model_assemble(&parts, &assembled.m), 0) << quarvel_last_error();
    ASSERT_EQ(quarvel_fit(&o, c.n, c.p, h.x.data(), h.y.data(), h.w.data(), &reference.m), 0);
    quarvel_summary sa{}, sb{};
    sa.size = sb.size = sizeof sa;
    ASSERT_EQ(quarvel_model_summary(assembled.m, &sa), 0);
    ASSERT_EQ(quarvel_model_summary(reference.m, &sb), 0);
    if (!product_forms_accurate) {
      EXPECT_TRUE(std::isfinite(sa.delta1) && std::isfinite(sa.delta2)) << statistics;
      continue;
    }
    for (const auto& [a, b] : {std::pair(sa.trace, sb.trace), std::pair(c.n - sa.delta1, c.n - sb.delta1),
                               std::pair(c.n - sa.delta2, c.n - sb.delta2)})
      EXPECT_NEAR(a, b, 1e-10 * std::fabs(b)) << statistics;
    // Standard errors at points of the box, against the fit's.
    const int m = 40;
    std::vector<double> z(static_cast<size_t>(m) * c.p);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < c.p; ++j)
        z[static_cast<size_t>(j) * m + i] = ranges[j] * h.scales[j] + (ranges[c.p + j] - ranges[j]) * h.scales[j] *
                                                                          ((i * 7 + j * 3) % m + 0.5) / m;
    std::vector<double> va(m), ea(m), vb(m), eb(m);
    ASSERT_EQ(quarvel_predict(assembled.m, m, z.data(), va.data(), ea.data()), 0) << quarvel_last_error();
    ASSERT_EQ(quarvel_predict(reference.m, m, z.data(), vb.data(), eb.data()), 0);
    double top = 0;
    for (double e : eb) top = std::max(top, e);
    for (int i = 0; i < m; ++i)
      EXPECT_NEAR(ea[i] / sa.residual_sd, eb[i] / sb.residual_sd, 1e-10 * top / sb.residual_sd)
          << statistics << " point " << i;
  }
  // The factor and the products apart give what they give together: the
  // same standard errors from the triangles alone, the same statistics from
  // the products alone (no standard errors), and the exact statistics are
  // refused without the products.
  quarvel_options o = h.o;
  o.statistics = "exact";
  h.frame.options = &o;
  model_ptr together;
  ASSERT_EQ(quarvel_model_assemble(&parts, &together.m), 0) << quarvel_last_error();
  const std::vector<double> factor = operators_of(QUARVEL_OPERATOR_FACTOR);
  const std::vector<double> products = operators_of(QUARVEL_OPERATOR_PRODUCTS);
  std::vector<double> z(c.p);
  for (int j = 0; j < c.p; ++j) z[j] = 0.5 * (ranges[j] + ranges[c.p + j]) * h.scales[j];
  double value, se, value_apart, se_apart;
  ASSERT_EQ(quarvel_predict(together.m, 1, z.data(), &value, &se), 0) << quarvel_last_error();
  parts.operators = products.data();
  model_ptr statistics_alone;
  ASSERT_EQ(quarvel_model_assemble(&parts, &statistics_alone.m), 0) << quarvel_last_error();
  quarvel_summary st{}, sp{};
  st.size = sp.size = sizeof st;
  ASSERT_EQ(quarvel_model_summary(together.m, &st), 0);
  ASSERT_EQ(quarvel_model_summary(statistics_alone.m, &sp), 0);
  EXPECT_EQ(st.trace, sp.trace);
  EXPECT_EQ(st.delta1, sp.delta1);
  EXPECT_EQ(st.delta2, sp.delta2);
  EXPECT_EQ(quarvel_predict(statistics_alone.m, 1, z.data(), &value_apart, &se_apart), 17);
  parts.operators = factor.data();
  model_ptr refused;
  EXPECT_EQ(quarvel_model_assemble(&parts, &refused.m), 11);
  EXPECT_NE(std::strstr(quarvel_last_error(), "exact statistics"), nullptr) << quarvel_last_error();
  o.statistics = "approximate";
  model_ptr errors_alone;
  ASSERT_EQ(quarvel_model_assemble(&parts, &errors_alone.m), 0) << quarvel_last_error();
  ASSERT_EQ(quarvel_predict(errors_alone.m, 1, z.data(), &value_apart, &se_apart), 0);
  quarvel_summary se_summary{};
  se_summary.size = sizeof se_summary;
  ASSERT_EQ(quarvel_model_summary(errors_alone.m, &se_summary), 0);
  EXPECT_EQ(value_apart, value);
  EXPECT_NEAR(se_apart / se_summary.residual_sd, se / st.residual_sd, 1e-15 * se / st.residual_sd);
  h.frame.options = &h.o;
  parts.operators = operators.data();
}

INSTANTIATE_TEST_SUITE_P(Cases, PartsFit, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<parts_case>& info) { return std::string(info.param.name); });

// The parts of an in-memory fit assembled again: the model predicts as the
// fit, bitwise, and keeps its statistics; saved without data it loads as
// itself; it refuses what needs the data.
struct fitted_parts {
  fitted_parts() { make(); }
  fitted_parts(const fitted_parts&) = delete;
  fitted_parts& operator=(const fitted_parts&) = delete;
  void make() {
    quarvel_options_init(&o, sizeof o);
    o.span = 0.5;
    o.threads = 1;
    d = quarvel::testing::make_smooth_data(n, 2, 0.2, 5);
    EXPECT_EQ(quarvel_fit(&o, n, 2, d.x.data(), d.y.data(), nullptr, &fitted.m), 0);
    scales.assign(2, 0.0);
    EXPECT_EQ(quarvel_model_scales(fitted.m, scales.data()), 0);
    bytes = saved(fitted.m);
    const quarvel::testing::saved_layout l = layout_of(bytes);
    cells = static_cast<int>(l.cells);
    vertices = static_cast<int>(l.vertices);
    for (int c = 0; c < cells; ++c) {
      dims.push_back(bytes[l.cut_of(c)]);
      cut.push_back(get_f64(bytes, l.cut_of(c) + 1));
    }
    for (int v = 0; v < vertices; ++v)
      for (int t = 0; t <= 2; ++t) values.push_back(get_f64(bytes, l.vertex_of(v, t)));
    for (int k = 0; k < 2; ++k) {
      const double* col = d.x.data() + k * n;
      ranges.push_back(*std::min_element(col, col + n) / scales[k]);
    }
    for (int k = 0; k < 2; ++k) {
      const double* col = d.x.data() + k * n;
      ranges.push_back(*std::max_element(col, col + n) / scales[k]);
    }
    std::vector<double> residuals(n);
    EXPECT_EQ(quarvel_model_residuals(fitted.m, residuals.data()), 0);
    rss = 0;
    for (double r : residuals) rss += r * r;
    frame.size = sizeof frame;
    frame.options = &o;
    frame.p = 2;
    frame.n = n;
    frame.scales = scales.data();
    frame.largest_weight = 1;
    for (double v : d.y) frame.largest_response = std::max(frame.largest_response, std::fabs(v));
    parts.size = sizeof parts;
    parts.frame = &frame;
    parts.ranges = ranges.data();
    parts.cells = cells;
    parts.cut_dimensions = dims.data();
    parts.cut_values = cut.data();
    parts.vertices = vertices;
    parts.vertex_values = values.data();
    parts.residual_squares = rss;
  }
  static constexpr int n = 700;
  quarvel_options o;
  quarvel::testing::smooth_data d;
  model_ptr fitted;
  std::vector<double> scales, cut, values, ranges;
  std::vector<int> dims;
  std::vector<unsigned char> bytes;
  int cells = 0, vertices = 0;
  double rss = 0;
  quarvel_frame frame{};
  quarvel_model_parts parts{};
};

TEST(AssembledModel, PredictsAsTheFitAndKeepsItsStatistics) {
  fitted_parts f;
  model_ptr assembled;
  ASSERT_EQ(quarvel_model_assemble(&f.parts, &assembled.m), 0) << quarvel_last_error();
  // Points inside the box and outside it (NaN for both).
  std::vector<double> points;
  const int m = 50;
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < m; ++i) points.push_back(-0.1 + 1.2 * i / (m - 1.0) + 0.01 * k);
  std::vector<double> a(m), b(m);
  ASSERT_EQ(quarvel_predict(f.fitted.m, m, points.data(), a.data(), nullptr), 0);
  ASSERT_EQ(quarvel_predict(assembled.m, m, points.data(), b.data(), nullptr), 0);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), m * sizeof(double)), 0);
  EXPECT_TRUE(std::isnan(b[0]) && std::isfinite(b[m / 2]));
  quarvel_summary sa{}, sb{};
  sa.size = sb.size = sizeof sa;
  ASSERT_EQ(quarvel_model_summary(f.fitted.m, &sa), 0);
  ASSERT_EQ(quarvel_model_summary(assembled.m, &sb), 0);
  EXPECT_EQ(sa.trace, sb.trace);
  EXPECT_EQ(sa.delta1, sb.delta1);
  EXPECT_EQ(sa.delta2, sb.delta2);
  EXPECT_EQ(sa.enp, sb.enp);
  EXPECT_NEAR(sa.residual_sd, sb.residual_sd, 1e-14 * sa.residual_sd);

  // Saved without data and loaded: the same model.
  const std::vector<unsigned char> without = saved(assembled.m);
  EXPECT_LT(without.size(), f.bytes.size() / 10);
  model_ptr loaded;
  ASSERT_EQ(quarvel_model_load(without.data(), without.size(), &loaded.m), 0) << quarvel_last_error();
  std::vector<double> c2(m);
  ASSERT_EQ(quarvel_predict(loaded.m, m, points.data(), c2.data(), nullptr), 0);
  EXPECT_EQ(std::memcmp(a.data(), c2.data(), m * sizeof(double)), 0);
  EXPECT_EQ(saved(loaded.m), without);
}

TEST(AssembledModel, RefusesWhatNeedsTheData) {
  fitted_parts f;
  const int n = fitted_parts::n;
  model_ptr assembled;
  ASSERT_EQ(quarvel_model_assemble(&f.parts, &assembled.m), 0);
  std::vector<double> out(n);
  using readout = int (*)(const quarvel_model*, double*);
  for (readout f : {quarvel_model_fitted, quarvel_model_residuals, quarvel_model_robustness_weights,
                    quarvel_model_pseudovalues, quarvel_model_diagonal}) {
    EXPECT_EQ(f(assembled.m, out.data()), QUARVEL_NOT_COMPUTED);
    EXPECT_NE(std::string(quarvel_last_error()).find("holds none"), std::string::npos) << quarvel_last_error();
  }
  ASSERT_EQ(quarvel_model_scales(assembled.m, out.data()), 0);
  EXPECT_EQ(out[0], f.scales[0]);
  double point[2] = {0.5, 0.5}, value = 0, se = 0;
  EXPECT_EQ(quarvel_predict(assembled.m, 1, point, &value, &se), QUARVEL_NOT_COMPUTED);
  quarvel_comparison comparison;
  EXPECT_EQ(quarvel_compare_fits(assembled.m, f.fitted.m, &comparison), QUARVEL_NOT_COMPUTED);

  // Options whose model needs the observations are refused at assembly.
  struct {
    const char* what;
    void (*change)(quarvel_options&);
  } refused[] = {
      {"direct", [](quarvel_options& x) { x.surface = "direct"; }},
      {"exact statistics", [](quarvel_options& x) { x.statistics = "exact"; }},
      {"exact trace", [](quarvel_options& x) { x.trace = "exact"; }},
      {"extrapolation", [](quarvel_options& x) { x.extrapolate = 1; }},
  };
  for (const auto& r : refused) {
    quarvel_options changed = f.o;
    r.change(changed);
    f.frame.options = &changed;
    model_ptr none;
    EXPECT_EQ(quarvel_model_assemble(&f.parts, &none.m), QUARVEL_BAD_OPTION) << r.what;
    EXPECT_EQ(none.m, nullptr);
  }
}

TEST(AssembledModel, RefusesPartsNoFitMakes) {
  struct {
    const char* what;
    void (*change)(fitted_parts&);
    const char* reason;
  } cases[] = {
      {"cut outside its cell", [](fitted_parts& a) { a.cut[1] = a.cut[0] + 1e6; }, "not inside the cell"},
      {"vertex value NaN", [](fitted_parts& a) { a.values[4] = std::nan(""); }, "vertex"},
      {"another vertex count", [](fitted_parts& a) { a.parts.vertices += 1; }, "vertices"},
      {"a scale of 0", [](fitted_parts& a) { a.scales[1] = 0; }, "scales[1]"},
      {"negative residual squares", [](fitted_parts& a) { a.parts.residual_squares = -1; }, "residual_squares"},
      {"a range upside down", [](fitted_parts& a) { std::swap(a.ranges[0], a.ranges[2]); }, "range"},
  };
  for (const auto& c : cases) {
    fitted_parts copy;
    c.change(copy);
    model_ptr none;
    EXPECT_EQ(quarvel_model_assemble(&copy.parts, &none.m), QUARVEL_BAD_ARGUMENT) << c.what;
    EXPECT_NE(std::string(quarvel_last_error()).find(c.reason), std::string::npos) << c.what << ": "
                                                                                     << quarvel_last_error();
  }
}

TEST(AssembledModel, SavedWithoutDataIsCheckedOnLoad) {
  fitted_parts f;
  model_ptr assembled;
  ASSERT_EQ(quarvel_model_assemble(&f.parts, &assembled.m), 0);
  std::vector<unsigned char> b = saved(assembled.m);
  // The last vertex slope (after the header, the options, n and p, the
  // units, the statistics, the scales, the counts, the box and the cuts):
  // NaN, and the checksum written again.
  const std::size_t p = 2;
  const std::size_t last = 148 + 8 + 40 + 8 * p + 16 + 16 * p + 9 * static_cast<std::size_t>(f.cells) +
                           8 * (p + 1) * static_cast<std::size_t>(f.vertices) - 8;
  quarvel::testing::put_f64(b, last, std::nan(""));
  quarvel::testing::reseal(b);
  model_ptr none;
  EXPECT_EQ(quarvel_model_load(b.data(), b.size(), &none.m), QUARVEL_CORRUPT_MODEL);
  EXPECT_NE(std::string(quarvel_last_error()).find("vertex"), std::string::npos) << quarvel_last_error();
  // An unknown flag of the header.
  std::vector<unsigned char> flagged = saved(assembled.m);
  flagged[12] = 2;
  quarvel::testing::reseal(flagged);
  EXPECT_EQ(quarvel_model_load(flagged.data(), flagged.size(), &none.m), QUARVEL_CORRUPT_MODEL);
}

TEST(PartsFrame, RefusesWhatNoFitTakes) {
  quarvel_options o;
  quarvel_options_init(&o, sizeof o);
  const double scales[2] = {1, 0};
  quarvel_frame f{};
  f.size = sizeof f;
  f.options = &o;
  f.p = 2;
  f.n = 1000;
  f.largest_weight = 1;
  const double x[4] = {0, 1, 2, 3};
  double out[4];
  auto rows = [&](int task) { return quarvel_part_rows(&f, task, 2, x, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                       nullptr, out); };
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), 0);
  EXPECT_EQ(rows(99), QUARVEL_BAD_ARGUMENT);
  f.scales = scales;
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), QUARVEL_BAD_ARGUMENT);
  f.scales = nullptr;
  f.n = 3;
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), QUARVEL_TOO_FEW_OBSERVATIONS);
  f.n = 1000;
  f.largest_weight = 0;
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), QUARVEL_BAD_ARGUMENT);
  f.largest_weight = 1;
  f.size = sizeof f - 1;
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), QUARVEL_BAD_ARGUMENT);
  EXPECT_EQ(quarvel_part_rows(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            QUARVEL_NULL_ARGUMENT);
  f.size = sizeof f;
  const double bad[4] = {0, std::nan(""), 2, 3};
  EXPECT_EQ(quarvel_part_rows(&f, QUARVEL_ROWS_COORDINATES, 2, bad, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                              nullptr, out),
            QUARVEL_NOT_FINITE);
  o.degree = 7;
  EXPECT_EQ(rows(QUARVEL_ROWS_COORDINATES), QUARVEL_BAD_OPTION);
}

}  // namespace
