// Fits over data held in parts: the per-part work of the passes, their
// combination, and the model assembled from the parts (include/quarvel_model.h,
// "Fits over data held in parts").
//
// Each part is worked on as a fit works on its own observations: the
// predictors scaled and ordered, the responses and weights in the units of
// the whole fit, the squared distances and root weights of local_fit, the
// design formed and factored in blocks of rows as the blocked fit forms it
// (localfit/blocked_fit.h).  The host stacks the parts' triangles in part
// order and factors them once more, as the blocked fit stacks its blocks'.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

#include "api/model.h"
#include "api/saved_checks.h"
#include "engine/context.h"
#include "engine/kdtree.h"
#include "engine/machine.h"
#include "engine/nearest.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/predict_internal.h"
#include "front/parts_tree.h"
#include "front/raw_fit.h"
#include "front/robust.h"
#include "localfit/blocked_fit.h"
#include "localfit/local_fit.h"
#include "localfit/statistics.h"
#include "localfit/operator_maps.h"
#include "localfit/operator_products.h"

namespace quarvel::api {

namespace {

constexpr int max_polynomial_terms = 1 + max_predictors + max_predictors * (max_predictors + 1) / 2;

// The fit a frame describes, checked.
struct frame_context {
  quarvel_options o{};
  int p = 0;
  int n = 0;
  std::vector<double> scales;
  int y_exponent = 0, w_exponent = 0;
  predictor_ordering ordering;
  std::vector<std::size_t> place;  // place[j]: the position of predictor j in the fit's order
  int distance_dims = 0;
  // The options' polynomial (the layout of the records), and the one the
  // data determine with what it needs of a neighbourhood.
  int full_degree = 0, full_terms = 0;
  int degree = 0, terms = 0;
  polynomial_term term_list[max_polynomial_terms];
  neighbourhood_needs full_needs, needs;
  int stride = 0;  // doubles of a record of quarvel_part_sums
};

// The local model of a part's fits over its rows x (m x p, fit
// coordinates), responses y and combined weights w, with the polynomial of
// the frame.
local_model part_model(const frame_context& c, int m, const double* x, const double* y, const double* w) {
  local_model model;
  model.n = m;
  model.d = c.p;
  model.k = m;
  model.span = c.o.span;
  model.x = mat1<const double>(x, m, c.p);
  model.y = vec1<const double>(y, m);
  model.weights = vec1<const double>(w, m);
  model.kernel = kernel_kind::tricube;
  model.distance_dims = c.distance_dims;
  model.fit_degree = c.degree;
  model.term_degree = vec1<const int>(c.ordering.term_degree.data(), c.p);
  model.unit_weights = w != nullptr && std::all_of(w, w + m, [](double v) { return v == 1.0; });
  model.needs = c.needs;
  model.needs_set = true;
  return model;
}

int read_frame(fit_context& ctx, const quarvel_frame* frame, frame_context& c) {
  if (frame == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "frame is null");
  if (frame->size < sizeof(quarvel_frame))
    return fail(QUARVEL_BAD_ARGUMENT, "frame->size %zu is smaller than the %zu bytes of quarvel_frame", frame->size,
                sizeof(quarvel_frame));
  const int p = frame->p;
  if (p < 0 || p > QUARVEL_MAX_PREDICTORS)
    return fail(QUARVEL_BAD_PREDICTOR_COUNT, "p = %d is not in 1..%d", p, QUARVEL_MAX_PREDICTORS);
  if (p == 0) return fail(QUARVEL_ALL_PARAMETRIC, "p = 0: no predictor to smooth over");
  int status = read_options(frame->options, c.o);
  if (status == QUARVEL_OK) status = check_options(c.o, p);
  if (status == QUARVEL_OK) status = check_observation_count(c.o, frame->n, p);
  if (status != QUARVEL_OK) return status;
  c.p = p;
  c.n = static_cast<int>(frame->n);
  c.scales.assign(static_cast<std::size_t>(p), 1.0);
  for (int j = 0; j < p && frame->scales != nullptr; ++j) {
    const double s = frame->scales[j];
    if (!(s > 0 && std::isfinite(s)))
      return fail(QUARVEL_BAD_ARGUMENT, "scales[%d] = %s: a fit divides by a finite number > 0", j, show(s).c_str());
    c.scales[static_cast<std::size_t>(j)] = s;
  }
  if (!(frame->largest_response >= 0 && std::isfinite(frame->largest_response)))
    return fail(QUARVEL_BAD_ARGUMENT, "largest_response %s is not a finite number >= 0",
                show(frame->largest_response).c_str());
  if (!(frame->largest_weight > 0 && std::isfinite(frame->largest_weight)))
    return fail(QUARVEL_BAD_ARGUMENT, "largest_weight %s is not a finite number > 0",
                show(frame->largest_weight).c_str());
  c.y_exponent = response_exponent(ctx, &frame->largest_response, 1);
  c.w_exponent = weight_exponent(ctx, &frame->largest_weight, 1);
  model_options mo;
  mo.degree = c.o.degree;
  for (int j = 0; j < p; ++j) {
    mo.parametric[j] = c.o.parametric[j];
    mo.square_dropped[j] = c.o.drop_square[j];
  }
  c.ordering = order_predictors(mo, p);
  c.place.assign(static_cast<std::size_t>(p), 0);
  for (int k = 0; k < p; ++k) c.place[static_cast<std::size_t>(c.ordering.order[static_cast<std::size_t>(k)])] = k;
  c.distance_dims = c.ordering.nonparametric_count;
  c.full_degree = c.o.degree;
  const vec1<const int> term_degree(c.ordering.term_degree.data(), p);
  c.full_terms = polynomial_terms(p, c.full_degree, term_degree, c.term_list);
  // The polynomial the data determine, from the points that hold their
  // distinct points and values (each of positive weight).
  if (frame->settle_count < 0 || (frame->settle_count > 0 && frame->settle_points == nullptr))
    return fail(QUARVEL_BAD_ARGUMENT, "settle_count %lld without its points", (long long)frame->settle_count);
  const int settle = static_cast<int>(std::min<std::int64_t>(frame->settle_count, INT_MAX / (p + 1)));
  std::vector<double> points(static_cast<std::size_t>(settle) * static_cast<std::size_t>(p));
  for (int i = 0; i < settle; ++i)
    for (int k = 0; k < p; ++k)
      points[static_cast<std::size_t>(k) * static_cast<std::size_t>(settle) + static_cast<std::size_t>(i)] =
          frame->settle_points[static_cast<std::size_t>(i) * static_cast<std::size_t>(p) + static_cast<std::size_t>(k)];
  const std::vector<double> ones(static_cast<std::size_t>(settle), 1.0);
  local_model model = part_model(c, settle, points.data(), nullptr, ones.data());
  model.fit_degree = c.full_degree;
  model.needs_set = false;
  c.full_needs = polynomial_needs(model, c.full_degree);
  if (settle > 0) {
    settle_polynomial(model);
    c.degree = model.fit_degree;
    c.needs = model.needs;
  } else {
    c.degree = c.full_degree;
    c.needs = c.full_needs;
  }
  c.terms = polynomial_terms(p, c.degree, term_degree, c.term_list);
  c.stride = QUARVEL_SUMS_STRIDE(p, c.full_terms);
  return QUARVEL_OK;
}

// A part's rows as a fit takes them: the predictors in the fit's
// coordinates (m x p, predictor-major), the responses in the fit's units,
// the prior weights in theirs and the combined weights (prior times
// robustness).
struct part_rows {
  std::vector<double> x, y, prior, combined;
};

int read_part(const frame_context& c, std::int64_t m64, const double* x, const double* y, const double* weights,
              const double* robustness, bool responses, part_rows& rows) {
  if (m64 < 0 || m64 > INT_MAX) return fail(QUARVEL_BAD_ARGUMENT, "m = %lld is not in 0..%d", (long long)m64, INT_MAX);
  const std::size_t m = static_cast<std::size_t>(m64), p = static_cast<std::size_t>(c.p);
  if (m > 0 && x == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "x is null");
  if (responses && m > 0 && y == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "y is null");
  rows.x.assign(m * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    const double scale = c.scales[j];
    double* to = rows.x.data() + c.place[j] * m;
    const double* from = x + j * m;
    for (std::size_t i = 0; i < m; ++i) {
      if (!std::isfinite(from[i]))
        return fail(QUARVEL_NOT_FINITE, "x[%zu] = %s is not finite (predictor %zu of row %zu)", j * m + i,
                    show(from[i]).c_str(), j, i);
      to[i] = from[i] / scale;
      if (!std::isfinite(to[i]))
        return fail(QUARVEL_NOT_REPRESENTABLE, "x[%zu] = %s (predictor %zu of row %zu) lies beyond the largest double "
                    "in units of its scale %s", j * m + i, show(from[i]).c_str(), j, i, show(scale).c_str());
    }
  }
  if (!responses) return QUARVEL_OK;
  rows.y.assign(y, y + m);
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(y[i])) return fail(QUARVEL_NOT_FINITE, "y[%zu] = %s is not finite", i, show(y[i]).c_str());
    if (c.y_exponent != 0) rows.y[i] = std::ldexp(y[i], -c.y_exponent);
  }
  rows.prior.assign(m, 1.0);
  rows.combined.assign(m, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double w = weights != nullptr ? weights[i] : 1.0;
    if (!std::isfinite(w)) return fail(QUARVEL_NOT_FINITE, "weights[%zu] = %s is not finite", i, show(w).c_str());
    if (w < 0) return fail(QUARVEL_BAD_WEIGHTS, "weights[%zu] = %s is negative", i, show(w).c_str());
    rows.prior[i] = c.w_exponent != 0 ? std::ldexp(w, -2 * c.w_exponent) : w;
    const double r = robustness != nullptr ? robustness[i] : 1.0;
    if (!(r >= 0 && r <= 1))
      return fail(QUARVEL_BAD_ARGUMENT, "robustness[%zu] = %s is not a weight in [0, 1]", i, show(r).c_str());
    // As a pass forms them: the robustness weight times the prior weight.
    rows.combined[i] = r * rows.prior[i];
  }
  return QUARVEL_OK;
}

// Point i of `count` (p coordinates each, point by point) as a view.
vec1<const double> point_of(const double* points, int i, int p) {
  return vec1<const double>(points + static_cast<std::size_t>(i) * static_cast<std::size_t>(p), p);
}

int check_points(const double* points, int count, int p, const char* name) {
  if (count < 0) return fail(QUARVEL_BAD_ARGUMENT, "count = %d is negative", count);
  if (count > 0 && points == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "%s is null", name);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) * static_cast<std::size_t>(p); ++i)
    if (!std::isfinite(points[i]))
      return fail(QUARVEL_BAD_ARGUMENT, "%s[%zu] = %s is not finite", name, i, show(points[i]).c_str());
  return QUARVEL_OK;
}

// The witnesses of a neighbourhood: the rows (1-based, in the order added)
// that add a distinct point or a distinct value of a coordinate to those
// before them, up to what `needs` asks, with their squared distances.
struct witness_list {
  std::vector<std::pair<double, int>> rows;
  bool complete = false;
};

class witness_counter {
 public:
  witness_counter(const neighbourhood_needs& needs, mat1<const double> x) : counted_(needs, x), needs_(needs) {}
  // Adds row i at squared distance `distance`; records it when it counts.
  void add(int i, double distance, witness_list& list) {
    if (counted_.complete()) return;
    const int before = total();
    counted_.add(i);
    if (total() != before) list.rows.emplace_back(distance, i);
    list.complete = counted_.complete();
  }
  bool complete() const { return counted_.complete(); }

 private:
  int total() const {
    int t = counted_.points();
    for (int k = 0; k < needs_.coordinates; ++k) t += counted_.values(k);
    return t;
  }
  determination_count counted_;
  const neighbourhood_needs& needs_;
};

// The record of one fit point of quarvel_part_sums.
struct record_view {
  double* r;
  int p;
  int t;
  double& at(int i) const { return r[i]; }
  double* reference() const { return r + 4; }
  double* offsets() const { return r + 4 + p; }
  double* witness(int w) const { return r + 4 + 2 * p + w * (p + 1); }
  double* triangle() const { return r + 4 + 2 * p + QUARVEL_WITNESSES * (p + 1); }
  double* rotated() const { return triangle() + t * t; }
  double* squares() const { return rotated() + t; }
};

void write_witnesses(const witness_list& list, mat1<const double> x, int p, const record_view& rec) {
  const int count = std::min<int>(static_cast<int>(list.rows.size()), QUARVEL_WITNESSES);
  rec.at(3) = count;
  for (int w = 0; w < count; ++w) {
    double* slot = rec.witness(w);
    slot[0] = list.rows[static_cast<std::size_t>(w)].first;
    for (int k = 1; k <= p; ++k) slot[k] = x(list.rows[static_cast<std::size_t>(w)].second, k);
  }
}

// The sums of one fit point over a part's rows.
void point_sums(fit_context& ctx, const frame_context& c, int task, const local_model& model, vec1<const double> point,
                vec1<const double> centre, double radius, std::vector<double>& distance, std::vector<int>& order,
                blocked_fit_work& blocks, const record_view& rec) {
  const int m = model.n, p = c.p;
  std::fill(rec.r, rec.r + c.stride, 0.0);
  distance.resize(static_cast<std::size_t>(std::max(m, 1)));
  order.resize(static_cast<std::size_t>(std::max(m, 1)));
  const vec1<double> dist(distance.data(), m);
  squared_distances(model, point, 1, m, dist);
  const bool everyone = std::isinf(radius);
  int count = 0;
  for (int i = 1; i <= m; ++i)
    if (everyone || dist(i) < radius) order[static_cast<std::size_t>(count++)] = i;
  rec.at(0) = count;
  // The witnesses with the options' needs (those of a lower degree the data
  // settle on are among them).
  witness_list witnesses;
  witness_counter counter(c.full_needs, model.x);
  for (int s = 0; s < count && !counter.complete(); ++s) {
    const int i = order[static_cast<std::size_t>(s)];
    if (model.weights(i) > 0.0) counter.add(i, dist(i), witnesses);
  }
  if (task == QUARVEL_SUMS_BEYOND) {
    std::vector<std::pair<double, int>> beyond;
    for (int i = 1; i <= m; ++i)
      if (model.weights(i) > 0.0 && !(everyone || dist(i) < radius)) beyond.emplace_back(dist(i), i);
    std::sort(beyond.begin(), beyond.end());
    for (const auto& b : beyond) {
      if (counter.complete()) break;
      counter.add(b.second, b.first, witnesses);
    }
  }
  write_witnesses(witnesses, model.x, p, rec);
  if (task != QUARVEL_SUMS_DESIGN || count == 0) return;

  // The root weights, their sum of squares and the offsets from the first
  // row, as a fit forms its neighbourhood's centroid.
  std::vector<double> d(static_cast<std::size_t>(count)), w(static_cast<std::size_t>(count)),
      root(static_cast<std::size_t>(count));
  for (int s = 0; s < count; ++s) {
    const int i = order[static_cast<std::size_t>(s)];
    d[static_cast<std::size_t>(s)] = dist(i);
    w[static_cast<std::size_t>(s)] = model.unit_weights ? 1.0 : model.weights(i);
  }
  kernel_of(model.kernel).run(d.data(), w.data(), radius, root.data(), count);
  const int first = order[0];
  double total = 0.0;
  for (int s = 0; s < count; ++s) total += root[static_cast<std::size_t>(s)] * root[static_cast<std::size_t>(s)];
  rec.at(2) = total;
  for (int k = 1; k <= p; ++k) {
    rec.reference()[k - 1] = model.x(first, k);
    double sum = 0.0;
    for (int s = 0; s < count; ++s) {
      const double r = root[static_cast<std::size_t>(s)];
      sum += r * r * (model.x(order[static_cast<std::size_t>(s)], k) - model.x(first, k));
    }
    rec.offsets()[k - 1] = sum;
  }

  // The design in blocks of rows, each factored, the blocks' triangles
  // stacked and factored into the part's.
  const int tc = c.terms;
  local_work work;
  work.neighbour_order = vec1<int>(order.data(), count);
  work.distance = dist;
  section_team alone;
  const int blocks_made = form_blocks(model, centre, work, radius, c.term_list, tc, count, ctx.thresholds.blocked_fit_rows, alone,
                                      blocks, true);
  int flags = 0;
  for (int b = 0; b < blocks_made; ++b) flags |= blocks.flags[static_cast<std::size_t>(b)] & 3;
  rec.at(1) = flags;
  std::vector<double> squares(static_cast<std::size_t>(tc), 0.0);
  for (int b = 0; b < blocks_made; ++b)
    for (int k = 0; k < tc; ++k)
      squares[static_cast<std::size_t>(k)] += blocks.squares[static_cast<std::size_t>(b * tc + k)];
  const mat1<const double> triangle = factor_stacked_triangles(blocks, blocks_made, tc);
  const int t = c.full_terms;
  for (int col = 1; col <= tc; ++col)
    for (int row = 1; row <= tc; ++row)
      rec.triangle()[(col - 1) * t + (row - 1)] = row <= col ? triangle(row, col) : 0.0;
  for (int k = 0; k < tc; ++k) {
    rec.rotated()[k] = blocks.rotated[static_cast<std::size_t>(k)];
    rec.squares()[k] = squares[static_cast<std::size_t>(k)];
  }
}

// The records of `parts` parts for one point, checked as the records a part
// gives.
int read_records(const frame_context& c, const double* sums, int point, int parts,
                 std::vector<record_view>& records) {
  records.clear();
  for (int j = 0; j < parts; ++j) {
    double* r = const_cast<double*>(sums) + (static_cast<std::size_t>(point) * static_cast<std::size_t>(parts) +
                                             static_cast<std::size_t>(j)) * static_cast<std::size_t>(c.stride);
    const record_view rec{r, c.p, c.full_terms};
    const double rows = rec.at(0), flags = rec.at(1), witnesses = rec.at(3);
    if (!(rows >= 0 && rows <= INT_MAX && rows == std::floor(rows)) || !(flags >= 0 && flags <= 3) ||
        !(witnesses >= 0 && witnesses <= QUARVEL_WITNESSES && witnesses == std::floor(witnesses)))
      return fail(QUARVEL_BAD_ARGUMENT, "the record of part %d for point %d is not one quarvel_part_sums gives", j,
                  point);
    records.push_back(rec);
  }
  return QUARVEL_OK;
}

// The witnesses of every part (in part order) as the rows of a matrix
// (count x p) with their distances.
struct gathered_witnesses {
  std::vector<double> x;
  std::vector<double> distance;
  int count = 0;
};

gathered_witnesses gather_witnesses(const std::vector<record_view>& records, int p) {
  gathered_witnesses g;
  for (const record_view& rec : records) g.count += static_cast<int>(rec.at(3));
  g.x.assign(static_cast<std::size_t>(g.count) * static_cast<std::size_t>(p), 0.0);
  g.distance.assign(static_cast<std::size_t>(g.count), 0.0);
  int row = 0;
  for (const record_view& rec : records) {
    for (int w = 0; w < static_cast<int>(rec.at(3)); ++w, ++row) {
      const double* slot = rec.witness(w);
      g.distance[static_cast<std::size_t>(row)] = slot[0];
      for (int k = 0; k < p; ++k)
        g.x[static_cast<std::size_t>(k) * static_cast<std::size_t>(g.count) + static_cast<std::size_t>(row)] = slot[k + 1];
    }
  }
  return g;
}

// The norm of column c of a design from its triangle (the same norm): its
// entries over the largest of them, for a column whose summed squares lie
// outside the range of doubles; 1 for a zero column, as a fit scales it.
double column_norm_of_triangle(mat1<const double> triangle, int c) {
  double top = 0.0;
  for (int i = 1; i <= c; ++i) top = std::fmax(top, std::fabs(triangle(i, c)));
  if (!(top > 0.0) || !std::isfinite(top)) return 1.0;
  double sum = 0.0;
  for (int i = 1; i <= c; ++i) {
    const double q = triangle(i, c) / top;
    sum += q * q;
  }
  return top * std::sqrt(sum);
}

// Solves the local fit at one point from the records of every part.
void solve_point(const frame_context& c, vec1<const double> point, vec1<const double> centre, bool about_centroid,
                 double radius, const std::vector<record_view>& records, double* out) {
  const int p = c.p, tc = c.terms, t = c.full_terms;
  std::fill(out, out + QUARVEL_SOLVE_STRIDE(p, c.full_terms), 0.0);
  int flags = 0;
  std::vector<const record_view*> with_rows;
  for (const record_view& rec : records) {
    flags |= static_cast<int>(rec.at(1));
    if (rec.at(0) > 0) with_rows.push_back(&rec);
  }
  // The rule: the observations of positive weight strictly inside the
  // radius (the parts' witnesses) must determine the polynomial; then a
  // positive weight.
  const gathered_witnesses g = gather_witnesses(records, p);
  {
    determination_count counted(c.needs, mat1<const double>(g.x.data(), g.count, p));
    for (int i = 1; i <= g.count && !counted.complete(); ++i) counted.add(i);
    if (!counted.complete()) {
      out[0] = 1;
      return;
    }
  }
  if (!(flags & 1)) {
    out[0] = 3;
    return;
  }
  // The parts' triangles stacked in part order and factored; the columns'
  // norms from their sums of squares, in part order.
  blocked_fit_work work;
  const std::size_t count = with_rows.size(), utc = static_cast<std::size_t>(tc);
  work.triangles.assign(2 * count * utc * utc, 0.0);
  work.rotated.assign(count * utc, 0.0);
  double sums[max_terms] = {};
  for (std::size_t b = 0; b < count; ++b) {
    const record_view& rec = *with_rows[b];
    for (int col = 0; col < tc; ++col) {
      for (int row = 0; row < tc; ++row)
        work.triangles[b * utc * utc + static_cast<std::size_t>(col) * utc + static_cast<std::size_t>(row)] =
            rec.triangle()[col * t + row];
      work.rotated[b * utc + static_cast<std::size_t>(col)] = rec.rotated()[col];
      sums[col] += rec.squares()[col];
    }
  }
  const mat1<const double> triangle = factor_stacked_triangles(work, static_cast<int>(count), tc);
  fit_scratch scratch;
  vec1<double> scale(scratch.column_scale, max_terms);
  for (int col = 1; col <= tc; ++col) {
    const double sum = sums[col - 1];
    scale(col) = std::sqrt(sum);
    if (!(sum >= std::numeric_limits<double>::min()) || !(scale(col) <= std::numeric_limits<double>::max()))
      scale(col) = column_norm_of_triangle(triangle, col);
  }
  if (!factor_scaled_triangle(triangle, tc, scale, scratch)) {
    out[0] = 4;
    return;
  }
  const vec1<const double> sigma(scratch.singular_values, max_terms);
  const bool near_singular = sigma(tc) <= scratch.pseudoinverse_tolerance;
  out[1] = sigma(tc) / sigma(1);
  out[2] = near_singular ? 1.0 : 0.0;
  // A rank-deficient design with slopes is solved again about its
  // neighbourhood's weighted centroid: the offsets from each part's first
  // row moved to the first part's.
  if (!about_centroid && near_singular && c.degree >= 1 && tc >= 2) {
    const record_view& first = *with_rows.front();
    double total = 0.0;
    for (const record_view* rec : with_rows) total += rec->at(2);
    if (total > 0.0 && std::isfinite(total)) {
      out[0] = 2;
      for (int k = 0; k < p; ++k) {
        double sum = 0.0;
        for (const record_view* rec : with_rows)
          sum += rec->offsets()[k] + (rec->reference()[k] - first.reference()[k]) * rec->at(2);
        out[4 + p + k] = first.reference()[k] + sum / total;
      }
      return;
    }
  }
  unscale_right_vectors(tc, scale, scratch);
  // The solution map: its radius and M, about the point.
  double* map = out + 4 + 2 * p;
  map[0] = radius;
  if (about_centroid) {
    const fit_scratch about_centre = scratch;
    move_polynomial(p, c.term_list, tc, centre, point, scratch);
    // M about the centroid's design, then over the design about the point:
    // phi(x - centroid) = P phi(x - point), P' the move of the polynomial.
    double moved[(max_predictors + 1) * max_terms];
    product_form_map(scratch, about_centre, p, tc, moved);
    fit_scratch identity;
    mat1<double> e(identity.right_vectors, max_terms, max_terms);
    for (int col = 1; col <= max_terms; ++col)
      for (int row = 1; row <= max_terms; ++row) e(row, col) = row == col ? 1.0 : 0.0;
    move_polynomial(p, c.term_list, tc, centre, point, identity);
    for (int col = 1; col <= tc; ++col)
      for (int t = 0; t <= p; ++t) {
        double sum = 0.0;
        for (int k = 1; k <= tc; ++k) sum += moved[t + (p + 1) * (k - 1)] * e(col, k);
        map[1 + t + (p + 1) * (col - 1)] = sum;
      }
  } else {
    product_form_map(scratch, scratch, p, tc, map + 1);
  }
  pseudoinverse_solve(tc, vec1<const double>(work.rotated.data(), tc), scratch);
  coefficients_from_rotated(p, tc, scratch, [&](int term, double value) { out[3 + term] = value; });
}

// The grown radius of one point from the records of QUARVEL_SUMS_BEYOND.
void grow_point(const frame_context& c, const std::vector<record_view>& records, double* out) {
  const int p = c.p;
  std::fill(out, out + QUARVEL_SOLVE_STRIDE(p, c.full_terms), 0.0);
  const gathered_witnesses g = gather_witnesses(records, p);
  std::vector<int> by_distance(static_cast<std::size_t>(g.count));
  std::iota(by_distance.begin(), by_distance.end(), 1);
  std::stable_sort(by_distance.begin(), by_distance.end(), [&](int a, int b) {
    return g.distance[static_cast<std::size_t>(a - 1)] < g.distance[static_cast<std::size_t>(b - 1)];
  });
  determination_count counted(c.needs, mat1<const double>(g.x.data(), g.count, p));
  out[0] = 1;
  for (int i : by_distance) {
    counted.add(i);
    if (counted.complete()) {
      out[0] = 0;
      out[1] = g.distance[static_cast<std::size_t>(i - 1)];
      return;
    }
  }
}

// The tree of the ranges and cuts: its saved form (box, cuts; vertex values
// zero) and its replay.  Returns QUARVEL_OK or QUARVEL_BAD_ARGUMENT.
int tree_of(fit_context& ctx, const frame_context& c, const double* ranges, int cells, const int* cut_dimensions,
            const double* cut_values, saved_tree& tree, replayed_tree& replayed) {
  const int p = c.p;
  if (ranges == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "ranges is null");
  if (cells < 1 || cells > vertex_capacity_for(c.n, p))
    return fail(QUARVEL_BAD_ARGUMENT, "cells = %d is not in 1..%d, the cells a fit of %d observations can make", cells,
                vertex_capacity_for(c.n, p), c.n);
  if (cells > 1 && (cut_dimensions == nullptr || cut_values == nullptr))
    return fail(QUARVEL_NULL_ARGUMENT, "cut_dimensions or cut_values is null");
  tree = saved_tree_with_room(p, static_cast<std::size_t>(cells), 0);
  tree.tree_sizes[0] = p;
  tree.tree_sizes[1] = c.n;
  tree.tree_sizes[2] = 1 << p;
  tree.tree_sizes[3] = cells;
  for (int k = 0; k < p; ++k) {
    const double lo = ranges[k], hi = ranges[p + k];
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi))
      return fail(QUARVEL_BAD_ARGUMENT, "the range [%s, %s] of coordinate %d is not one of data", show(lo).c_str(),
                  show(hi).c_str(), k + 1);
    const double margin = box_margin(lo, hi);
    tree.bounding_box[static_cast<std::size_t>(k)] = lo - margin;
    tree.bounding_box[static_cast<std::size_t>(p + k)] = hi + margin;
  }
  for (int cell = 0; cell < cells && cells > 1; ++cell) {
    const int k = cut_dimensions[cell];
    if (k < 0 || k > p || (k > 0 && !std::isfinite(cut_values[cell])))
      return fail(QUARVEL_BAD_ARGUMENT, "the cut of cell %d (coordinate %d at %s) is not one a fit can make", cell + 1,
                  k, show(cut_values[cell]).c_str());
    tree.cut_dimensions[static_cast<std::size_t>(cell)] = k;
    tree.cut_values[static_cast<std::size_t>(cell)] = k > 0 ? cut_values[cell] : 0.0;
  }
  replayed = replay_saved_cuts(ctx, tree);
  if (!replayed.replayed)
    return fail(QUARVEL_BAD_ARGUMENT, "the cuts do not replay into %d cells: a cut names a cell not yet made", cells);
  if (replayed.cut_outside > 0)
    return fail(QUARVEL_BAD_ARGUMENT, "the cut of cell %d, at %s along coordinate %d, is not inside the cell",
                replayed.cut_outside, show(tree.cut_values[static_cast<std::size_t>(replayed.cut_outside - 1)]).c_str(),
                tree.cut_dimensions[static_cast<std::size_t>(replayed.cut_outside - 1)]);
  return QUARVEL_OK;
}

}  // namespace

int needs_data(const quarvel_model& model, const char* what) {
  if (model.holds_data) return QUARVEL_OK;
  return fail(QUARVEL_NOT_COMPUTED, "%s needs the observations, and this model, assembled from the parts of a fit "
              "over data held in parts, holds none", what);
}

void describe_without_data(quarvel_model& m) {
  quarvel_options& o = m.options;
  const fit_record& r = m.record;
  const int p = r.inputs.predictor_count;
  o.threads = 0;
  o.progress = nullptr;
  o.progress_user = nullptr;
  m.robust = std::strcmp(o.family, "symmetric") == 0 && o.iterations > 0;
  m.has_diagonal = false;
  m.holds_data = false;
  // The box of each predictor in the given order (the tree's is in the
  // fit's), in the units of the scales.
  const predictor_ordering ordering = order_predictors(r.model, p);
  m.box.assign(2 * static_cast<std::size_t>(p), 0.0);
  for (int k = 0; k < p && r.tree.bounding_box.size() >= 2 * static_cast<std::size_t>(p); ++k) {
    const std::size_t j = static_cast<std::size_t>(ordering.order[static_cast<std::size_t>(k)]);
    m.box[j] = r.tree.bounding_box[static_cast<std::size_t>(k)];
    m.box[static_cast<std::size_t>(p) + j] = r.tree.bounding_box[static_cast<std::size_t>(p + k)];
  }
}

const char* refused_without_data(const quarvel_options& o, int n, bool operators) {
  if (std::strcmp(o.surface, "interpolate") != 0) return "the direct surface fits at every point from the observations";
  if (std::strcmp(o.statistics, "exact") == 0 && !operators)
    return "exact statistics need the operator at the observations (the parts' operators)";
  const bool exact_trace = std::strcmp(o.trace, "exact") == 0 || (std::strcmp(o.trace, "wait.to.decide") == 0 && n < 500);
  if (std::strcmp(o.statistics, "approximate") == 0 && exact_trace && !operators)
    return "the exact trace (trace \"exact\", or \"wait.to.decide\" below 500 observations) sums the operator's "
           "diagonal at the observations (the parts' operators)";
  if (o.extrapolate != 0) return "extrapolation fits locally at points outside the box, from the observations";
  return nullptr;
}

bool start_maps_without_data(fit_context& ctx, const fit_record& r, int terms, operator_maps& maps) {
  const int p = r.inputs.predictor_count, n = r.inputs.observation_count;
  const predictor_ordering ordering = order_predictors(r.model, p);
  local_model model;
  model.n = n;
  model.d = p;
  model.k = std::min(n, floor_to_int(static_cast<double>(n) * r.model.span));
  model.span = r.model.span;
  model.kernel = kernel_kind::tricube;
  model.distance_dims = ordering.nonparametric_count;
  model.term_degree = vec1<const int>(ordering.term_degree.data(), p);
  polynomial_term list[max_polynomial_terms];
  int degree = r.model.degree;
  while (degree > 0 && polynomial_terms(p, degree, model.term_degree, list) != terms) --degree;
  if (polynomial_terms(p, degree, model.term_degree, list) != terms) return false;
  model.fit_degree = degree;
  const bool restored = restore_tree(ctx, r.tree) == 0;
  ctx.log.clear();
  if (restored) start_operator_maps(maps, make_engine_views(ctx.vectors.iv(), ctx.vectors.rv()), model, terms);
  ctx.vectors.release();
  return restored;
}

int maps_of_parts(fit_context& ctx, const frame_context& c, quarvel_model& m, const double* records) {
  fit_record& r = m.record;
  auto maps = std::make_shared<operator_maps>();
  if (!start_maps_without_data(ctx, r, c.terms, *maps)) return fail(QUARVEL_BAD_ARGUMENT, "the maps' terms are no polynomial's");
  const std::size_t width = static_cast<std::size_t>(c.p + 1), t = static_cast<std::size_t>(c.terms);
  const std::size_t stride = static_cast<std::size_t>(QUARVEL_MAP_STRIDE(c.p, c.full_terms));
  for (std::size_t i = 0; i < static_cast<std::size_t>(maps->nv); ++i) {
    const double* record = records + i * stride;
    maps->listed[i] = 0;
    maps->radius[i] = record[0];
    std::copy(record + 1, record + 1 + width * t, maps->map.data() + i * width * t);
  }
  r.outputs.operators = std::make_shared<operator_store>();
  r.outputs.operators->maps = std::move(maps);
  return QUARVEL_OK;
}

int operators_of_parts(fit_context& ctx, quarvel_model& m, int count, const double* records, int what, bool products, double& trace,
                       double& first_delta, double& second_delta) {
  const std::shared_ptr<operator_store>& store = m.record.outputs.operators;
  const operator_maps& maps = *store->maps;
  const int r = maps.rows();
  const std::size_t ur = static_cast<std::size_t>(r), rr = ur * ur;
  const std::size_t stride = static_cast<std::size_t>(QUARVEL_OPERATOR_DOUBLES(r, what));
  const bool with_factor = (what & QUARVEL_OPERATOR_FACTOR) != 0, with_products = (what & QUARVEL_OPERATOR_PRODUCTS) != 0;
  auto factor = std::make_shared<variance_factor>(empty_factor(maps, factor_positions(maps)));
  std::vector<double> C(with_products ? rr : 0, 0.0), F(C), H(C), part_r(with_factor ? rr : 0);
  std::vector<int> part_last(ur);
  trace = 0.0;
  bool first = true;
  for (int j = 0; j < count; ++j) {
    const double* record = records + static_cast<std::size_t>(j) * stride;
    if (record[0] != r)
      return fail(QUARVEL_BAD_ARGUMENT, "the operator of part %d has %s rows, the maps %d", j, show(record[0]).c_str(), r);
    if (record[1] != what)
      return fail(QUARVEL_BAD_ARGUMENT, "the operator of part %d holds %s, part 0's %d", j, show(record[1]).c_str(),
                  what);
    trace += record[2];
    const double* next = record + 3;
    if (with_factor) {
      const double* R = next;
      const double* last = R + rr;
      next = last + ur;
      for (std::size_t i = 0; i < ur; ++i) {
        const double l = last[i];
        if (!(l >= static_cast<double>(i) - 1 && l < r && l == std::floor(l)))
          return fail(QUARVEL_BAD_ARGUMENT, "the operator of part %d ends row %zu of its triangle at %s", j, i,
                      show(l).c_str());
        part_last[i] = static_cast<int>(l);
      }
      std::copy(R, R + rr, part_r.begin());
      // The parts' triangles in part order, as the runs of one fit's.
      bool empty = true;
      for (std::size_t i = 0; i < ur && empty; ++i) empty = part_last[i] < static_cast<int>(i);
      if (!empty) {
        if (first) {
          factor->r.swap(part_r);
          factor->last = part_last;
          part_r.assign(rr, 0.0);
          first = false;
        } else {
          merge_factor_part(*factor, part_r, part_last);
        }
      }
    }
    if (with_products) {
      const double* sums = next;
      for (std::size_t e = 0; e < rr; ++e) {
        C[e] += sums[e];
        F[e] += sums[rr + e];
        H[e] += sums[2 * rr + e];
      }
    }
  }
  if (with_factor) store->factor = std::move(factor);
  if (products)
    statistics_of_products(ctx, m.record.inputs.observation_count, r, trace, C, F, H, first_delta, second_delta);
  return QUARVEL_OK;
}

bool has_factor(const quarvel_model& model) {
  const std::shared_ptr<operator_store>& store = model.record.outputs.operators;
  if (!store) return false;
  const std::lock_guard<std::mutex> hold(store->lock);
  return store->maps && store->factor;
}

void predict_without_data(fit_context& ctx, const quarvel_model& model, int g, double* points, double* values, double* se) {
  const fit_record& r = model.record;
  const int p = r.inputs.predictor_count;
  const std::size_t ug = static_cast<std::size_t>(g > 0 ? g : 0);
  const predictor_ordering ordering = order_predictors(r.model, p);
  std::vector<double> ordered(ug * static_cast<std::size_t>(p));
  for (int k = 0; k < p; ++k) {
    const std::size_t j = static_cast<std::size_t>(ordering.order[static_cast<std::size_t>(k)]);
    const double scale = r.outputs.predictor_scales[j];
    for (std::size_t i = 0; i < ug; ++i) ordered[static_cast<std::size_t>(k) * ug + i] = points[j * ug + i] / scale;
  }
  predict_interpolated(ctx, r.tree, g, ordered.data(), values);
  if (model.response_exponent != 0)
    for (std::size_t i = 0; i < ug; ++i) values[i] = to_response_units(values[i], model.response_exponent);
  if (se == nullptr) return;
  // ||R a(z)||^2 with the factor the parts gave; the residual scale in the
  // units of the weights' square roots, as the factor was formed.
  std::shared_ptr<const operator_maps> maps;
  std::shared_ptr<const variance_factor> factor;
  {
    const std::lock_guard<std::mutex> hold(r.outputs.operators->lock);
    maps = r.outputs.operators->maps;
    factor = r.outputs.operators->factor;
  }
  factor_variances(ctx, *maps, *factor, g, mat1<const double>(ordered.data(), g, p), vec1<double>(se, g));
  const double sigma = std::ldexp(r.outputs.residual_sd, -model.weight_exponent);
  for (std::size_t i = 0; i < ug; ++i) se[i] = std::sqrt(se[i]) * sigma;
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

extern "C" QUARVEL_MODEL_API int quarvel_part_rows(const quarvel_frame* frame, int task, int64_t m, const double* x,
                                                   const double* y, const double* weights, const double* fitted,
                                                   const double* robustness, const double* scalars, int count,
                                                   const double* points, double* out) {
  return guarded([&]() -> int {
    using namespace quarvel;
    fit_context ctx;
    api::frame_context c;
    int status = api::read_frame(ctx, frame, c);
    if (status != QUARVEL_OK) return status;
    if (task < QUARVEL_ROWS_COORDINATES || task > QUARVEL_ROWS_PSEUDOVALUES)
      return fail(QUARVEL_BAD_ARGUMENT, "task %d is not a QUARVEL_ROWS_* code", task);
    if (m < 0 || m > INT_MAX) return fail(QUARVEL_BAD_ARGUMENT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
    const int um = static_cast<int>(m);
    const std::size_t sm = static_cast<std::size_t>(um);
    if (um > 0 && out == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "out is null");
    if (task >= QUARVEL_ROWS_RESIDUALS && um > 0 && fitted == nullptr)
      return fail(QUARVEL_NULL_ARGUMENT, "fitted is null");
    if (task >= QUARVEL_ROWS_ROBUSTNESS && scalars == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "scalars is null");
    if (task == QUARVEL_ROWS_ROBUSTNESS) {
      // From the residuals alone.
      const double scale = robustness_scale(c.n, scalars[0], scalars[1]);
      for (std::size_t i = 0; i < sm; ++i) out[i] = bisquare_weight(std::fabs(fitted[i]), scale);
      return QUARVEL_OK;
    }
    const bool responses = task >= QUARVEL_ROWS_RESIDUALS;
    api::part_rows rows;
    status = api::read_part(c, m, x, y, weights, task >= QUARVEL_ROWS_PSEUDO_FACTORS ? robustness : nullptr,
                            responses, rows);
    if (status != QUARVEL_OK) return status;
    switch (task) {
      case QUARVEL_ROWS_COORDINATES:
        std::copy(rows.x.begin(), rows.x.end(), out);
        return QUARVEL_OK;
      case QUARVEL_ROWS_DISTANCES: {
        status = api::check_points(points, count, c.p, "points");
        if (status != QUARVEL_OK) return status;
        const local_model model = api::part_model(c, um, rows.x.data(), nullptr, nullptr);
        for (int i = 0; i < count && um > 0; ++i)
          squared_distances(model, api::point_of(points, i, c.p), 1, um, vec1<double>(out + sm * static_cast<std::size_t>(i), um));
        return QUARVEL_OK;
      }
      case QUARVEL_ROWS_RESIDUALS:
        for (std::size_t i = 0; i < sm; ++i) {
          const double f = c.y_exponent != 0 ? std::ldexp(fitted[i], -c.y_exponent) : fitted[i];
          const double r = rows.y[i] - f;
          out[i] = r;
          out[sm + i] = rows.prior[i] * r * r;
          out[2 * sm + i] = std::sqrt(rows.prior[i]) * std::fabs(r);
        }
        return QUARVEL_OK;
      default: {
        const double weight_total =
            c.w_exponent != 0 ? std::ldexp(scalars[2], -2 * c.w_exponent) : scalars[2];
        const pseudovalue_scale s = pseudovalue_scale_of(c.n, scalars[0], scalars[1], weight_total);
        const double scale = task == QUARVEL_ROWS_PSEUDOVALUES ? static_cast<double>(c.n) / scalars[3] : 0.0;
        for (std::size_t i = 0; i < sm; ++i) {
          const double f = c.y_exponent != 0 ? std::ldexp(fitted[i], -c.y_exponent) : fitted[i];
          if (task == QUARVEL_ROWS_PSEUDO_FACTORS) {
            out[i] = pseudovalue_factor(s, rows.y[i], f, rows.prior[i], rows.combined[i]);
          } else {
            const double v = pseudovalue(s, scale, rows.y[i], f, rows.combined[i]);
            out[i] = c.y_exponent != 0 ? std::ldexp(v, c.y_exponent) : v;
          }
        }
        return QUARVEL_OK;
      }
    }
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_part_sums(const quarvel_frame* frame, int task, int64_t m, const double* x,
                                                   const double* y, const double* weights, const double* robustness,
                                                   int count, const double* points, const double* centres,
                                                   const double* radii, double* out) {
  return guarded([&]() -> int {
    using namespace quarvel;
    fit_context ctx;
    api::frame_context c;
    int status = api::read_frame(ctx, frame, c);
    if (status != QUARVEL_OK) return status;
    if (task < QUARVEL_SUMS_DESIGN || task > QUARVEL_SUMS_WITNESSES)
      return fail(QUARVEL_BAD_ARGUMENT, "task %d is not a QUARVEL_SUMS_* code", task);
    api::part_rows rows;
    status = api::read_part(c, m, x, y, weights, robustness, true, rows);
    if (status == QUARVEL_OK) status = api::check_points(points, count, c.p, "points");
    if (status == QUARVEL_OK && centres != nullptr) status = api::check_points(centres, count, c.p, "centres");
    if (status != QUARVEL_OK) return status;
    if (count > 0 && (radii == nullptr || out == nullptr)) return fail(QUARVEL_NULL_ARGUMENT, "radii or out is null");
    // A design needs a radius > 0; the witnesses of a neighbourhood that
    // grows may start from 0 (its k nearest all at its point).
    for (int i = 0; i < count; ++i)
      if (!(radii[i] > 0) && !(task != QUARVEL_SUMS_DESIGN && radii[i] == 0))
        return fail(QUARVEL_BAD_ARGUMENT, "radii[%d] = %s is not > 0", i, api::show(radii[i]).c_str());
    const int um = static_cast<int>(m);
    const local_model model = api::part_model(c, um, rows.x.data(), rows.y.data(), rows.combined.data());
    std::vector<double> distance;
    std::vector<int> order;
    blocked_fit_work blocks;
    for (int i = 0; i < count; ++i) {
      const vec1<const double> point = api::point_of(points, i, c.p);
      const vec1<const double> centre = centres != nullptr ? api::point_of(centres, i, c.p) : point;
      const api::record_view rec{out + static_cast<std::size_t>(i) * static_cast<std::size_t>(c.stride), c.p,
                                 c.full_terms};
      api::point_sums(ctx, c, task, model, point, centre, radii[i], distance, order, blocks, rec);
    }
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_parts_solve(const quarvel_frame* frame, int task, int count,
                                                     const double* points, const double* centres,
                                                     const double* radii, int parts, const double* sums,
                                                     double* out) {
  return guarded([&]() -> int {
    using namespace quarvel;
    fit_context ctx;
    api::frame_context c;
    int status = api::read_frame(ctx, frame, c);
    if (status != QUARVEL_OK) return status;
    if (task != QUARVEL_SOLVE_FIT && task != QUARVEL_SOLVE_GROW)
      return fail(QUARVEL_BAD_ARGUMENT, "task %d is not QUARVEL_SOLVE_FIT or QUARVEL_SOLVE_GROW", task);
    if (parts < 1) return fail(QUARVEL_BAD_ARGUMENT, "parts = %d: at least one part", parts);
    status = api::check_points(points, count, c.p, "points");
    if (status == QUARVEL_OK && centres != nullptr) status = api::check_points(centres, count, c.p, "centres");
    if (status != QUARVEL_OK) return status;
    if (count > 0 && (sums == nullptr || out == nullptr || radii == nullptr))
      return fail(QUARVEL_NULL_ARGUMENT, "sums, radii or out is null");
    std::vector<api::record_view> records;
    for (int i = 0; i < count; ++i) {
      status = api::read_records(c, sums, i, parts, records);
      if (status != QUARVEL_OK) return status;
      double* result = out + static_cast<std::size_t>(i) * static_cast<std::size_t>(QUARVEL_SOLVE_STRIDE(c.p, c.full_terms));
      const vec1<const double> point = api::point_of(points, i, c.p);
      if (task == QUARVEL_SOLVE_GROW) {
        api::grow_point(c, records, result);
        continue;
      }
      const vec1<const double> centre = centres != nullptr ? api::point_of(centres, i, c.p) : point;
      api::solve_point(c, point, centre, centres != nullptr, radii[i], records, result);
    }
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_parts_tree(const quarvel_frame* frame, const double* ranges, int cells,
                                                    const int* cut_dimensions, const double* cut_values, double* box,
                                                    int* vertices, int room, double* coordinates) {
  return guarded([&]() -> int {
    using namespace quarvel;
    fit_context ctx;
    api::frame_context c;
    int status = api::read_frame(ctx, frame, c);
    if (status != QUARVEL_OK) return status;
    if (box == nullptr || vertices == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "box or vertices is null");
    saved_tree tree;
    replayed_tree replayed;
    status = api::tree_of(ctx, c, ranges, cells, cut_dimensions, cut_values, tree, replayed);
    if (status != QUARVEL_OK) return status;
    if (room < replayed.vertices || coordinates == nullptr) {
      *vertices = replayed.vertices;
      return fail(QUARVEL_BUFFER_TOO_SMALL, "room for %d vertices: the tree has %d", room, replayed.vertices);
    }
    std::copy(tree.bounding_box.data(), tree.bounding_box.data() + 2 * c.p, box);
    *vertices = replayed.vertices;
    std::copy(replayed.coordinates.begin(), replayed.coordinates.end(), coordinates);
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_assemble(const quarvel_model_parts* parts, quarvel_model** model) {
  return guarded([&]() -> int {
    using namespace quarvel;
    if (parts == nullptr || model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "parts or model is null");
    if (parts->size < sizeof(quarvel_model_parts))
      return fail(QUARVEL_BAD_ARGUMENT, "parts->size %zu is smaller than the %zu bytes of quarvel_model_parts",
                  parts->size, sizeof(quarvel_model_parts));
    fit_context ctx;
    api::frame_context c;
    int status = api::read_frame(ctx, parts->frame, c);
    if (status != QUARVEL_OK) return status;
    const quarvel_options& o = c.o;
    const bool operators = parts->operator_parts > 0 && parts->operators != nullptr;
    if (operators && parts->maps == nullptr)
      return fail(QUARVEL_BAD_ARGUMENT, "operators without the maps they were formed from");
    // What the operators hold (part 0's word; every part's is checked).
    const int what = operators ? static_cast<int>(parts->operators[1]) : 0;
    if (operators && !(what >= 1 && what <= 3 && parts->operators[1] == what))
      return fail(QUARVEL_BAD_ARGUMENT, "the operator of part 0 holds %s: not a sum of QUARVEL_OPERATOR_FACTOR and "
                  "QUARVEL_OPERATOR_PRODUCTS", api::show(parts->operators[1]).c_str());
    // What needs the observations.
    const char* refused = api::refused_without_data(o, c.n, (what & QUARVEL_OPERATOR_PRODUCTS) != 0);
    if (refused != nullptr)
      return fail(QUARVEL_BAD_OPTION, "%s: a model assembled from parts holds none", refused);
    const bool statistics = std::strcmp(o.statistics, "none") != 0;
    const char* trace =
        std::strcmp(o.trace, "wait.to.decide") == 0 ? (c.n < 500 ? "exact" : "approximate") : o.trace;
    saved_tree tree;
    replayed_tree replayed;
    status = api::tree_of(ctx, c, parts->ranges, parts->cells, parts->cut_dimensions, parts->cut_values, tree, replayed);
    if (status != QUARVEL_OK) return status;
    if (parts->vertices != replayed.vertices)
      return fail(QUARVEL_BAD_ARGUMENT, "vertices = %d: the cuts make %d", parts->vertices, replayed.vertices);
    if (parts->vertex_values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "vertex_values is null");
    const std::size_t values = static_cast<std::size_t>(c.p + 1) * static_cast<std::size_t>(replayed.vertices);
    tree.vertex_values = zeroed_array<double>(values);
    std::copy(parts->vertex_values, parts->vertex_values + values, tree.vertex_values.data());
    tree.tree_sizes[4] = replayed.vertices;
    set_restored_lengths(tree);

    auto m = std::make_unique<quarvel_model>();
    m->options = o;
    m->holds_data = false;
    m->response_exponent = c.y_exponent;
    m->weight_exponent = c.w_exponent;
    fit_record& r = m->record;
    r.inputs.observation_count = c.n;
    r.inputs.predictor_count = c.p;
    api::record_options(o, c.p, r);
    r.control.trace_mode = std::strcmp(trace, "exact") == 0 ? trace_kind::exact : trace_kind::approximate;
    r.tree = std::move(tree);
    fit_outputs& out = r.outputs;
    out.predictor_scales = c.scales;
    // The trace as the fit's method reports it.
    fit_method method = fit_method::interpolate_none;
    choose_method_key(r.control.surface, r.control.statistics, r.control.trace_mode, method);
    m->options.trace = method == fit_method::interpolate_2approx ? "approximate" : "exact";
    // The maps of the first pass and, from the parts' operators, the factor
    // and the sums of the exact statistics.
    double products_trace = 0.0, products_first = 0.0, products_second = 0.0;
    if (statistics && parts->maps != nullptr) {
      status = api::maps_of_parts(ctx, c, *m, parts->maps);
      if (status != QUARVEL_OK) return status;
      if (operators) {
        status = api::operators_of_parts(ctx, *m, parts->operator_parts, parts->operators, what,
                                         method == fit_method::interpolate_exact,
                                         products_trace, products_first, products_second);
        if (status != QUARVEL_OK) return status;
      }
    }
    // The statistics of the method, as a fit of n observations computes
    // them (statistics "none": a trace of 0 and NaN deltas).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.operator_trace = 0.0;
    out.first_delta = out.second_delta = nan;
    const int tau = statistics_term_count(c.p, o.degree, c.ordering.dropped_square_count);
    if (method == fit_method::interpolate_2approx) {
      approximate_statistics(ctx.log, {method, c.n, c.p, o.span, tau, 0, nullptr}, out.operator_trace,
                             out.first_delta, out.second_delta);
    } else if (method == fit_method::interpolate_1approx) {
      out.operator_trace = products_trace;
      approximate_deltas(ctx.log, products_trace, c.n, c.p, tau, 0, out.first_delta, out.second_delta);
    } else if (method == fit_method::interpolate_exact) {
      out.operator_trace = products_trace;
      out.first_delta = products_first;
      out.second_delta = products_second;
    }
    out.method_key = method_key(method);
    out.equivalent_parameters = equivalent_parameters(out.operator_trace, out.first_delta, c.n);
    const double rss = parts->residual_squares;
    if (!(rss >= 0 && std::isfinite(rss)))
      return fail(QUARVEL_BAD_ARGUMENT, "residual_squares %s is not a sum of squares", api::show(rss).c_str());
    out.residual_sd = std::ldexp(std::sqrt(rss / out.first_delta), c.w_exponent + c.y_exponent);
    if (statistics && !api::has_residual_df(out.first_delta, c.n)) out.residual_sd = nan;
    api::describe_without_data(*m);
    status = api::check_assembled_fit(ctx, *m);
    if (status != QUARVEL_OK) return status;
    m->threads.store(o.threads, std::memory_order_relaxed);
    *model = m.release();
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_part_operator(const quarvel_model* model, int what, int64_t m,
                                                       const double* x, const double* weights, double* out) {
  return guarded([&]() -> int {
    using namespace quarvel;
    if (model == nullptr || out == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model or out is null");
    if (model->holds_data || !model->record.outputs.operators || !model->record.outputs.operators->maps)
      return fail(QUARVEL_NOT_COMPUTED, "the part's operator needs a model assembled from parts with their maps");
    if (what < 1 || what > 3)
      return fail(QUARVEL_BAD_ARGUMENT, "what = %d is not a sum of QUARVEL_OPERATOR_FACTOR and QUARVEL_OPERATOR_PRODUCTS",
                  what);
    const fit_record& r = model->record;
    const operator_maps& maps = *r.outputs.operators->maps;
    const int p = r.inputs.predictor_count, rows = maps.rows();
    if (rows > low_rank_limit)
      return fail(QUARVEL_BAD_ARGUMENT, "the operator's %d rows exceed %d: its factor is not formed", rows,
                  low_rank_limit);
    if (m < 0 || m > INT_MAX) return fail(QUARVEL_BAD_ARGUMENT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
    const std::size_t um = static_cast<std::size_t>(m), up = static_cast<std::size_t>(p);
    if (um > 0 && x == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "x is null");
    // The rows in the fit's coordinates, the prior weights in its units.
    const predictor_ordering ordering = order_predictors(r.model, p);
    std::vector<double> xs(um * up), w(um, 1.0);
    for (std::size_t k = 0; k < up; ++k) {
      const std::size_t j = static_cast<std::size_t>(ordering.order[k]);
      for (std::size_t i = 0; i < um; ++i) {
        const double v = x[j * um + i];
        if (!std::isfinite(v)) return fail(QUARVEL_NOT_FINITE, "x[%zu] = %s is not finite", j * um + i, api::show(v).c_str());
        xs[k * um + i] = v / r.outputs.predictor_scales[j];
      }
    }
    for (std::size_t i = 0; i < um && weights != nullptr; ++i) {
      if (!std::isfinite(weights[i])) return fail(QUARVEL_NOT_FINITE, "weights[%zu] is not finite", i);
      if (weights[i] < 0) return fail(QUARVEL_BAD_WEIGHTS, "weights[%zu] = %s is negative", i, api::show(weights[i]).c_str());
      w[i] = std::ldexp(weights[i], -2 * model->weight_exponent);
    }
    if (weights == nullptr && model->weight_exponent != 0)
      for (double& v : w) v = std::ldexp(v, -2 * model->weight_exponent);
    const int cm = static_cast<int>(m);
    const operator_data data{mat1<const double>(xs.data(), cm, p), vec1<const double>(w.data(), cm)};
    const std::size_t ur = static_cast<std::size_t>(rows), rr = ur * ur;
    const std::size_t doubles = static_cast<std::size_t>(QUARVEL_OPERATOR_DOUBLES(rows, what));
    std::fill(out, out + doubles, 0.0);
    out[0] = rows;
    out[1] = what;
    double* next = out + 3;
    if ((what & QUARVEL_OPERATOR_FACTOR) != 0) {
      std::vector<double> part_r;
      std::vector<int> part_last;
      fit_context ctx;
      factor_part(ctx, maps, data, cm, factor_positions(maps), part_r, part_last);
      std::copy(part_r.begin(), part_r.end(), next);
      for (std::size_t i = 0; i < ur; ++i) next[rr + i] = part_last[i];
      next += rr + ur;
    }
    if ((what & QUARVEL_OPERATOR_PRODUCTS) != 0) {
      std::vector<double> diagonal(um > 0 ? um : 1);
      product_part(maps, data, cm, next, next + rr, next + 2 * rr, vec1<double>(diagonal.data(), cm));
      double trace = 0.0;
      for (std::size_t i = 0; i < um; ++i) trace += diagonal[i];
      out[2] = trace;
    }
    return QUARVEL_OK;
  });
}
