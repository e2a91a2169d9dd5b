#include "localfit/local_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/context.h"
#include "engine/machine.h"
#include "engine/nearest.h"
#include "engine/select.h"
#include "engine/workspace.h"
#include "linalg/blas.h"
#include "linalg/lane_sums.h"
#include "linalg/qr.h"
#include "linalg/qr_streamed.h"
#include "linalg/svd.h"
#include "linalg/vector_units.h"

namespace quarvel {

namespace {

// Machine epsilon, fetched on the first call and kept for the process.
double epsilon() {
  static const double machine_epsilon = d1mach(4);
  return machine_epsilon;
}

// How many neighbours ahead the gathering loops ask for their observations.
constexpr int gather_ahead = 32;

// A term's value at the offset u from its centre.
double term_value(const polynomial_term& term, vec1<const double> u) {
  if (term.first == 0) return 1.0;
  if (term.second == 0) return u(term.first);
  return u(term.first) * u(term.second);
}

// Scales column c of a (k rows) to unit length from its sum of squares; its
// norm, or 1 for a zero column (left as it is), goes to scale(c).  Entries
// whose squares underflow (a column below about 1e-154) or overflow have
// their norm formed over the largest of them instead, so that such a column
// is scaled like any other rather than left far from unit length.
void scale_column(mat1<double> a, int k, int c, double sum_of_squares, vec1<double> scale) {
  double norm = std::sqrt(sum_of_squares);
  if (!(sum_of_squares >= std::numeric_limits<double>::min()) || !(norm <= std::numeric_limits<double>::max())) {
    double top = 0.0;
    for (int i = 1; i <= k; ++i) top = std::fmax(top, std::fabs(a(i, c)));
    if (top > 0.0 && top <= std::numeric_limits<double>::max()) {
      double sum = 0.0;
      for (int i = 1; i <= k; ++i) {
        const double t = a(i, c) / top;
        sum += t * t;
      }
      norm = top * std::sqrt(sum);
    }
  }
  if (norm > 0.0) {
    for (int i = 1; i <= k; ++i) a(i, c) /= norm;
    scale(c) = norm;
  } else {
    scale(c) = 1.0;
  }
}

// Room for a neighbourhood of `count` rows: when they outnumber the rows of
// the work's arrays, the arrays move to scratch.wide_rows (and stay there
// for the work's later fits).
void make_room(int count, local_work& work, fit_scratch& scratch) {
  if (count > work.weighted_response.size() || count > work.neighbour_weight.size()) {
    const index_t rows = work.weighted_response.size() > 0 ? work.weighted_response.size() : 1;
    const index_t columns = work.design.size() / rows;
    const index_t wide = count;
    scratch.wide_rows.assign(static_cast<std::size_t>(wide * (columns + 2)), 0.0);
    double* base = scratch.wide_rows.data();
    work.weighted_response = vec1<double>(base, wide);
    work.neighbour_weight = vec1<double>(base + wide, wide);
    work.design = vec1<double>(base + 2 * wide, wide * columns);
  }
  work.count = count;
}

// The squared distances of step 2 with every offset in units of 2^e, e the
// exponent of the largest offset over the distance dimensions (halved, so
// that no difference of finite values overflows), plus 1 and a margin for
// the sum: finite whatever the coordinates.
void scale_distances(const local_model& model, vec1<const double> fit_point, local_work& work) {
  double largest = 0.0;
  for (int i = 1; i <= model.n; ++i)
    for (int j = 1; j <= model.distance_dims; ++j)
      largest = std::max(largest, std::fabs(0.5 * model.x(i, j) - 0.5 * fit_point(j)));
  if (!(largest > 0.0) || !std::isfinite(largest)) return;
  const int e = std::ilogb(largest) + 1 + 4;
  for (int i = 1; i <= model.n; ++i) {
    double sum = 0.0;
    for (int j = 1; j <= model.distance_dims; ++j) {
      const double diff = std::ldexp(model.x(i, j), -e) - std::ldexp(fit_point(j), -e);
      sum += diff * diff;
    }
    work.distance(i) = sum;
  }
}

// Whether the root weight of largest magnitude among weight(1..count) is
// positive, that weight taken as BLAS idamax finds it: the first of largest
// magnitude, a not-a-number compared as nothing greater, so that one in
// position 1 is the weight found.  The weights are square roots or 0, never
// below 0, so it is positive exactly when some weight is.
bool largest_weight_positive(vec1<const double> weight, int count) {
  if (count < 1 || std::isnan(weight(1))) return false;
  int positive = 0;
  for (int i = 1; i <= count; ++i) positive |= weight(i) > 0.0 ? 1 : 0;
  return positive != 0;
}

// Step 5 for the work.count rows of a neighbourhood as the chained
// selection lists it (or a grown one), scattered over the observations: each neighbour's distance and weight are asked for
// gather_ahead positions before they are reached, and the memory system
// fetches them while the loop works.
void chained_root_weights(const local_model& model, double rho, local_work& work) {
  const root_weight_run run = kernel_of(model.kernel).run;
  constexpr int chunk = 64;
  double distance[chunk], weight[chunk];
  const int k = work.count;
  for (int start = 1; start <= k; start += chunk) {
    const int len = std::min(chunk, k - start + 1);
    for (int c = 0; c < len; ++c) {
      const int i = start + c;
      if (i + gather_ahead <= k) {
        const int ahead = work.neighbour_order(i + gather_ahead);
        prefetch(&work.distance(ahead));
        prefetch(&model.weights(ahead));
      }
      const int p = work.neighbour_order(i);
      distance[c] = work.distance(p);
      weight[c] = model.weights(p);
    }
    run(distance, weight, rho, work.neighbour_weight.at(start), len);
  }
}

// The squared radius of a neighbourhood, and whether the rule grew it
// beyond the k nearest.
struct neighbourhood_radius {
  double rho = 0.0;
  bool grown = false;
};

// Steps 2 to 4: the k observations nearest to fit_point into
// work.neighbour_order(1..k), and the radius; a neighbourhood that does not
// determine the polynomial grown by the rule (engine/nearest.h) to its
// work.count rows.
neighbourhood_radius nearest_neighbours(fit_context& ctx, const local_model& model, vec1<const double> fit_point,
                                        local_work& work, fit_scratch& scratch) {
  const int k = model.k;
  work.count = k;
  // Steps 2 and 3 along a sorted coordinate: the neighbourhood in
  // observation order and the distances of those it lists, found by binary
  // searches (the listing and the k-th distance of the selection below).
  const double widening = model.span > 1.0 ? model.span : 1.0;
  double kth = 0.0;
  bool all_distances = true;
  if (model.sorted_along && !scratch.chained_selection) {
    kth = select_nearest_sorted(model.n, k, model.x.col(1), fit_point(1), work.distance, work.neighbour_order);
    all_distances = std::isinf(kth * widening);
  }
  // Step 2: squared distances over the leading distance_dims coordinates,
  // each from 0 with the coordinates added in order, a pass per coordinate
  // over contiguous columns.  The first square is taken as it is (0 plus a
  // square is that square).
  const auto every_distance = [&]() { squared_distances(model, fit_point, 1, model.n, work.distance); };

  // Step 3: the k nearest points go to work.neighbour_order(1..k): as the
  // chained selection leaves them (the k-th last), or in observation order.
  // kth is the k-th smallest squared distance either way.
  auto select = [&]() {
    if (scratch.chained_selection) {
      ctx.select_comparisons += select_smallest(1, model.n, k, 1, work.distance, work.neighbour_order);
      return work.distance(work.neighbour_order(k));
    }
    return select_nearest(model.n, k, work.distance, work.neighbour_order, scratch.candidates);
  };
  bool rescaled = false;
  if (all_distances) {
    every_distance();
    kth = select();
    // A radius whose square exceeds the largest double (an observation some
    // 1e154 away from the fit point's neighbours): the distances again in
    // units of a power of two near the largest offset.  The weights depend
    // on the ratios of the distances alone, which the units leave as they
    // are.
    if (std::isinf(kth * widening)) {
      scale_distances(model, fit_point, work);
      kth = select();
      rescaled = true;
    }
  }

  // Step 4: squared radius, widened for a span above 1.
  neighbourhood_radius radius{kth * widening, false};
  // The rule: a neighbourhood whose observations strictly inside the radius
  // do not determine the polynomial grows (an observation it needs beyond
  // the largest double in squared distance: in the units of the largest
  // offset).
  const neighbourhood_needs needs = needs_of(model);
  const vec1<const int> rows = work.neighbour_order;
  if (!neighbourhood_determined(needs, model.x, model.weights, work.distance, rows, k, radius.rho)) {
    // The growth looks at every observation's distance.
    if (!all_distances) every_distance();
    grown_radius grown = grow_radius(needs, model.x, model.weights, model.n, work.distance, rows, k, radius.rho,
                                     scratch.growth_candidates);
    if (grown.found && std::isinf(grown.last) && !rescaled) {
      scale_distances(model, fit_point, work);
      kth = select();
      radius.rho = kth * widening;
      grown = grow_radius(needs, model.x, model.weights, model.n, work.distance, rows, k, radius.rho,
                          scratch.growth_candidates);
      if (neighbourhood_determined(needs, model.x, model.weights, work.distance, rows, k, radius.rho))
        grown.found = false;
    }
    if (grown.found) {
      make_room(list_grown(model.n, k, work.distance, grown.last, scratch.chained_selection, work.neighbour_order),
                work, scratch);
      radius = neighbourhood_radius{grown.rho, true};
    }
  }
  if (!(radius.rho > 0.0)) ctx.log.error(engine_code::span_or_radius_not_positive);
  return radius;
}

// Step 6 after step 5 (root weights in work.neighbour_weight(1..count);
// `weighted`: whether the largest is positive).
void settle_weights(diagnostics& log, const local_model& model, vec1<const double> fit_point,
                    const neighbourhood_radius& radius, bool weighted) {
  if (!weighted) {
    log.warning("at ", fit_point.at(1), model.distance_dims);
    log.warning("radius ", &radius.rho, 1);
    log.error(engine_code::neighbourhood_without_weight);
  }
}

// Steps 7 to 9: the weighted design centred at fit_point, column by column,
// and the weighted responses; the columns are scaled to unit length with
// their norms in scratch.column_scale.  Rewrites term_count for degree 2.
void fill_design(const local_model& model, vec1<const double> fit_point, local_work& work, int& term_count,
                 fit_scratch& scratch) {
  // The rows of the neighbourhood: k, or more when the rule grew it.
  const int k = work.count;
  // Step 7: the weighted, centred design, column by column.  Each column's
  // sum of squares for step 9 is added up as the column is filled, entry by
  // entry in row order (the sum step 9 would form over the finished column),
  // so that its chain of additions overlaps the gathers of the fill.  The
  // weighted responses of step 8 are gathered with the first column.
  mat1<double> a(work.design.p, k, work.design.size() / k);
  vec1<double> squares(scratch.column_squares, max_terms);
  int col = 1;
  {
    double sum = 0.0;
    for (int i = 1; i <= k; ++i) {
      if (i + gather_ahead <= k) prefetch(&model.y(work.neighbour_order(i + gather_ahead)));
      a(i, col) = work.neighbour_weight(i);
      sum += a(i, col) * a(i, col);
      // Step 8: weighted responses.
      work.weighted_response(i) = work.neighbour_weight(i) * model.y(work.neighbour_order(i));
    }
    squares(col) = sum;
  }
  if (model.fit_degree >= 1) {
    for (int j = 1; j <= model.d; ++j) {
      if (model.term_degree(j) < 1) continue;
      ++col;
      double sum = 0.0;
      for (int i = 1; i <= k; ++i) {
        if (i + gather_ahead <= k) prefetch(&model.x(work.neighbour_order(i + gather_ahead), j));
        a(i, col) = (model.x(work.neighbour_order(i), j) - fit_point(j)) * work.neighbour_weight(i);
        sum += a(i, col) * a(i, col);
      }
      squares(col) = sum;
    }
  }
  if (model.fit_degree >= 2) {
    for (int j = 1; j <= model.d; ++j) {
      if (model.term_degree(j) < 1) continue;
      if (model.term_degree(j) >= 2) {
        ++col;
        double sum = 0.0;
        for (int i = 1; i <= k; ++i) {
          const double u = model.x(work.neighbour_order(i), j) - fit_point(j);
          a(i, col) = u * u * work.neighbour_weight(i);
          sum += a(i, col) * a(i, col);
        }
        squares(col) = sum;
      }
      for (int j2 = j + 1; j2 <= model.d; ++j2) {
        if (model.term_degree(j2) < 1) continue;
        ++col;
        double sum = 0.0;
        for (int i = 1; i <= k; ++i) {
          const int p = work.neighbour_order(i);
          a(i, col) = (model.x(p, j) - fit_point(j)) * (model.x(p, j2) - fit_point(j2)) * work.neighbour_weight(i);
          sum += a(i, col) * a(i, col);
        }
        squares(col) = sum;
      }
    }
    term_count = col;
  }
  const int tc = term_count;

  // Step 8: the weighted responses were gathered with the first column.

  // Step 9: scale every non-zero column to unit length.
  vec1<double> scale(scratch.column_scale, max_terms);
  for (int j = 1; j <= tc; ++j) {
    // A column past those filled above (a term_count larger than the
    // polynomial) is summed here, as it stands.
    double sum = 0.0;
    if (j <= col) {
      sum = squares(j);
    } else {
      for (int i = 1; i <= k; ++i) sum += a(i, j) * a(i, j);
    }
    scale_column(a, k, j, sum, scale);
  }

}

// Steps 11 and 12: the SVD of the triangular factor in the upper triangle of
// a (term_count columns) into the scratch, the left vectors over a copy of
// the triangle.
void triangle_svd(diagnostics& log, mat1<const double> a, int term_count, fit_scratch& scratch) {
  const int tc = term_count;
  // Step 11: the triangular factor, zeros below the diagonal.
  mat1<double> u(scratch.left_vectors, max_terms, max_terms);
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  for (int j = 1; j <= tc; ++j)
    for (int i = 1; i <= tc; ++i) u(i, j) = 0.0;
  for (int j = 1; j <= tc; ++j)
    for (int i = 1; i <= j; ++i) u(i, j) = a(i, j);

  // Step 12: SVD of the triangle, left vectors over the triangle itself.
  vec1<double> sigma(scratch.singular_values, max_terms);
  {
    int status = 0;
    const svd_outputs decomposition{sigma.p, scratch.svd_superdiag, u.p, max_terms, v.p, max_terms};
    svd_decompose(u.p, max_terms, tc, tc, decomposition, scratch.qr_workspace, svd_task_thin_u_and_v, status);
    if (status != 0) log.error(engine_code::svd_failed);
  }
}

// Steps 10 to 12: the QR factors of the scaled design a (k x term_count),
// the rotated responses Q' weighted_response in place, and the SVD of the
// triangular factor into the scratch (left vectors over the triangle
// itself).
void factor_design(diagnostics& log, mat1<double> a, int k, int term_count, vec1<double> weighted_response,
                   fit_scratch& scratch) {
  const int tc = term_count;
  // Step 10: QR of the scaled design without pivoting; rotate the responses.
  int pivot_unused[max_terms] = {};
  const qr_factors factors{a.p, k, k, scratch.qr_auxiliary};
  qr_decompose(factors, tc, pivot_unused, scratch.qr_workspace, 0);
  {
    int status = 0;
    qr_outputs rotated;
    rotated.qt_y = weighted_response.p;
    qr_apply(factors, tc, weighted_response.p, rotated, qr_task_qt_y, status);
  }
  triangle_svd(log, a, tc, scratch);
}

}  // namespace


void squared_distances(const local_model& model, vec1<const double> fit_point, int first, int last,
                       vec1<double> distance) {
  const index_t count = last - first + 1;
  if (count <= 0) return;
  double* out = distance.at(first);
  if (model.distance_dims < 1) {
    for (index_t i = 0; i < count; ++i) out[i] = 0.0;
    return;
  }
  {
    const double* x = model.x.at(first, 1);
    const double centre = fit_point(1);
    for (index_t i = 0; i < count; ++i) {
      const double diff = x[i] - centre;
      out[i] = diff * diff;
    }
  }
  for (int j = 2; j <= model.distance_dims; ++j) {
    const double* x = model.x.at(first, j);
    const double centre = fit_point(j);
    for (index_t i = 0; i < count; ++i) {
      const double diff = x[i] - centre;
      out[i] += diff * diff;
    }
  }
}

neighbourhood_needs polynomial_needs(const local_model& model, int degree) {
  neighbourhood_needs needs;
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int d = model.d <= max_predictors ? model.d : max_predictors;
  needs.points = polynomial_terms(d, degree, model.term_degree, terms);
  if (needs.points > rule_max_points) needs.points = rule_max_points;
  if (degree >= 1) {
    for (int j = 1; j <= d; ++j) {
      if (model.term_degree(j) < 1) continue;
      needs.coordinate[needs.coordinates] = j;
      needs.values[needs.coordinates] = degree >= 2 && model.term_degree(j) >= 2 ? 3 : 2;
      ++needs.coordinates;
    }
  }
  return needs;
}

neighbourhood_needs needs_of(const local_model& model) {
  return model.needs_set ? model.needs : polynomial_needs(model, model.fit_degree);
}

void settle_polynomial(local_model& model) {
  const neighbourhood_needs full = polynomial_needs(model, model.fit_degree);
  determination_count counted(full, model.x);
  for (int i = 1; i <= model.n && !counted.complete(); ++i)
    if (model.weights(i) > 0.0) counted.add(i);
  const int points = counted.points();
  int degree = model.fit_degree;
  while (degree > 0 && points > 0 && points < polynomial_needs(model, degree).points) --degree;
  model.fit_degree = degree;
  neighbourhood_needs needs = polynomial_needs(model, degree);
  // The coordinates of a lower degree are those of the full polynomial.
  for (int c = 0; c < needs.coordinates; ++c) needs.values[c] = std::min(needs.values[c], counted.values(c));
  if (points == 0) needs = neighbourhood_needs{};
  model.needs = needs;
  model.needs_set = true;
}

int polynomial_terms(int d, int fit_degree, vec1<const int> term_degree, polynomial_term* terms) {
  int count = 0;
  terms[count++] = polynomial_term{};
  if (fit_degree >= 1)
    for (int j = 1; j <= d; ++j)
      if (term_degree(j) >= 1) terms[count++] = polynomial_term{j, 0};
  if (fit_degree >= 2) {
    for (int j = 1; j <= d; ++j) {
      if (term_degree(j) < 1) continue;
      if (term_degree(j) >= 2) terms[count++] = polynomial_term{j, j};
      for (int j2 = j + 1; j2 <= d; ++j2)
        if (term_degree(j2) >= 1) terms[count++] = polynomial_term{j, j2};
    }
  }
  return count;
}

namespace {

// The rows of form_design_run from their values: distance, observation
// weight and response of each row, and for each predictor j the row's
// coordinates from column[j - 1] (those the terms do not use may be null);
// weight null stands for weights of 1.  On the processor's vector units
// (linalg/vector_units.h).
QUARVEL_ALWAYS_INLINE int form_rows_body(const local_model& model, vec1<const double> fit_point, double rho,
                                         const double* distance, const double* weight, const double* response,
                                         const double* const* column, const polynomial_term* terms, int tc, int len,
                                         double* root_weights, double* a, index_t ld, double* wy,
                                         design_sums& sums) {
  double ones[design_run_rows];
  if (weight == nullptr) {
    for (int r = 0; r < design_run_rows; ++r) ones[r] = 1.0;
    weight = ones;
  }
  double* w = root_weights;
  kernel_of(model.kernel).run(distance, weight, rho, w, len);
  int flags = 0;
  for (int r = 0; r < len; ++r) {
    flags |= w[r] > 0.0 ? 1 : 0;
    flags |= std::isnan(w[r]) ? 2 : 0;
  }
  if (tc == 0) return flags;

  // The centred coordinates the terms use, each column over the run, the
  // weighted responses.
  bool used[max_predictors + 1] = {};
  for (int c = 0; c < tc; ++c) used[terms[c].first] = used[terms[c].second] = true;
  double offsets[max_predictors][design_run_rows];
  for (int j = 1; j <= model.d; ++j) {
    if (!used[j]) continue;
    double* u = offsets[j - 1];
    const double centre = fit_point(j);
    const double* x = column[j - 1];
    for (int r = 0; r < len; ++r) u[r] = x[r] - centre;
  }
  const double* a1 = a;
  for (int c = 1; c <= tc; ++c) {
    const polynomial_term& term = terms[c - 1];
    double* ac = a + static_cast<index_t>(c - 1) * ld;
    if (term.first == 0) {
      for (int r = 0; r < len; ++r) ac[r] = w[r];
    } else if (term.second == 0) {
      const double* u = offsets[term.first - 1];
      for (int r = 0; r < len; ++r) ac[r] = u[r] * w[r];
    } else {
      const double* u = offsets[term.first - 1];
      const double* v = offsets[term.second - 1];
      for (int r = 0; r < len; ++r) ac[r] = u[r] * v[r] * w[r];
    }
    sums.squares[c - 1].add_squares(ac, len);
    if (c >= 2) sums.products[c - 1].add_products(a1, ac, len);
  }
  for (int r = 0; r < len; ++r) wy[r] = w[r] * response[r];
  sums.products[tc].add_products(a1, wy, len);
  return flags;
}

QUARVEL_VECTOR_CLONES(int, form_rows,
                      (const local_model& model, vec1<const double> fit_point, double rho, const double* distance,
                       const double* weight, const double* response, const double* const* column,
                       const polynomial_term* terms, int tc, int len, double* root_weights, double* a, index_t ld,
                       double* wy, design_sums& sums),
                      (model, fit_point, rho, distance, weight, response, column, terms, tc, len, root_weights, a, ld,
                       wy, sums))

}  // namespace

int form_design_run(const local_model& model, vec1<const double> fit_point, double rho, const local_work& work,
                    const polynomial_term* terms, int tc, int first, int len, const design_run_out& out) {
  if (len <= 0) return 0;
  const vec1<const int> order = work.neighbour_order;
  const int d = model.d <= max_predictors ? model.d : max_predictors;
  const double* column[max_predictors] = {};
  // A run of consecutive observations (as a neighbourhood found along a
  // sorted coordinate lists them) is read where it lies; any other is
  // gathered first.
  const int start = order(first);
  bool consecutive = true;
  for (int r = 1; r < len; ++r) consecutive &= order(first + r) == start + r;
  if (consecutive) {
    for (int j = 1; j <= d; ++j) column[j - 1] = model.x.at(start, j);
    return form_rows(model, fit_point, rho, work.distance.at(start),
                     model.unit_weights ? nullptr : model.weights.at(start), model.y.at(start), column, terms, tc,
                     len, out.root_weights, out.a, out.ld, out.wy, out.sums);
  }
  double distance[design_run_rows], weight[design_run_rows], response[design_run_rows];
  double coordinates[max_predictors][design_run_rows];
  for (int r = 0; r < len; ++r) distance[r] = work.distance(order(first + r));
  if (!model.unit_weights)
    for (int r = 0; r < len; ++r) weight[r] = model.weights(order(first + r));
  if (tc > 0) {
    for (int r = 0; r < len; ++r) response[r] = model.y(order(first + r));
    bool used[max_predictors + 1] = {};
    for (int c = 0; c < tc; ++c) used[terms[c].first] = used[terms[c].second] = true;
    for (int j = 1; j <= d; ++j) {
      if (!used[j]) continue;
      for (int r = 0; r < len; ++r) coordinates[j - 1][r] = model.x(order(first + r), j);
      column[j - 1] = coordinates[j - 1];
    }
  }
  return form_rows(model, fit_point, rho, distance, model.unit_weights ? nullptr : weight, response, column, terms,
                   tc, len, out.root_weights, out.a, out.ld, out.wy, out.sums);
}

int form_design_along(const local_model& model, vec1<const double> fit_point, double rho, const polynomial_term* terms,
                      int tc, int start, int len, const design_run_out& out) {
  if (len <= 0) return 0;
  const int d = model.d <= max_predictors ? model.d : max_predictors;
  const double* column[max_predictors] = {};
  for (int j = 1; j <= d; ++j) column[j - 1] = model.x.at(start, j);
  double distance[design_run_rows];
  const double* key = column[0];
  const double centre = fit_point(1);
  for (int r = 0; r < len; ++r) {
    const double diff = key[r] - centre;
    distance[r] = diff * diff;
  }
  return form_rows(model, fit_point, rho, distance, model.unit_weights ? nullptr : model.weights.at(start),
                   model.y.at(start), column, terms, tc, len, out.root_weights, out.a, out.ld, out.wy, out.sums);
}

namespace {

// What weights_and_design_in_runs leaves.
struct run_outcome {
  bool weighted = false;  // the largest root weight is positive
  bool factored = false;  // the design is filled and factored (steps 7 to 10)
};

// Steps 5 and 7 to 10 for a neighbourhood listed in observation order, in
// one pass over runs of rows: a run's distances, observation weights,
// responses and centred coordinates are gathered (nearly in memory order),
// then its root weights (the kernel's run, as the chained listing weighs its
// neighbours), its part of every design column and its weighted responses
// computed in loops without gathers; the entries are those of the chained
// listing and fill_design.  The sums
// of every column's squares and of column 1's products with the later
// columns and the responses go to interleaved partial sums; the column
// scaling is folded into the first reflection of qr_decompose_streamed,
// which leaves the QR factors of the scaled design and the rotated
// responses.  Against fill_design and factor_design the sums are formed in
// another order, so the factors agree to rounding.
//
// The root weights are always complete on return.  The design is not
// factored (factored false) when the largest weight is not positive, when
// term_count differs from the polynomial's columns, or when a sum lies
// outside the range the streamed reduction takes (a zero or vanishing
// column, weights that are not numbers): the caller then fills and factors
// the design from the start as fill_design and factor_design do.
run_outcome weights_and_design_in_runs(const local_model& model, vec1<const double> fit_point, double rho,
                                       local_work& work, int& term_count, fit_scratch& scratch) {
  const int k = model.k, d = model.d;
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  int tc = 0;
  bool design = model.fit_degree <= 2 && d >= 1 && d <= max_predictors;
  if (design) {
    const int count = polynomial_terms(d, model.fit_degree, model.term_degree, terms);
    tc = model.fit_degree >= 2 ? count : term_count;
    design = tc == count && tc <= qr_streamed_max_cols && k > tc &&
             work.design.size() >= static_cast<index_t>(k) * static_cast<index_t>(tc);
  }
  const mat1<double> a(work.design.p, k, design ? tc : 0);
  design_sums sums;
  int positive = 0;
  for (int first = 1; first <= k; first += design_run_rows) {
    const int len = k - first + 1 < design_run_rows ? k - first + 1 : design_run_rows;
    const design_run_out out = {work.neighbour_weight.p + (first - 1), design ? a.at(first, 1) : nullptr, k,
                                work.weighted_response.p + (first - 1), sums};
    positive |= form_design_run(model, fit_point, rho, work, terms, design ? tc : 0, first, len, out) & 1;
  }
  run_outcome outcome;
  // The largest root weight as BLAS idamax takes it (largest_weight_positive).
  outcome.weighted = k >= 1 && !std::isnan(work.neighbour_weight(1)) && positive != 0;
  if (!design || !outcome.weighted) return outcome;
  if (model.fit_degree >= 2) term_count = tc;

  // Step 9: the column scales; the sums of the first reflection over the
  // scaled columns.
  vec1<double> scale(scratch.column_scale, max_terms);
  double factor[max_terms] = {}, first_sums[max_terms + 1] = {};
  for (int c = 1; c <= tc; ++c) {
    const double sum = sums.squares[c - 1].total();
    if (!(sum >= 0x1p-600 && sum <= 0x1p600)) return outcome;
    scale(c) = std::sqrt(sum);
    factor[c - 1] = 1.0 / scale(c);
  }
  first_sums[0] = sums.squares[0].total() * factor[0] * factor[0];
  for (int c = 2; c <= tc; ++c) first_sums[c - 1] = sums.products[c - 1].total() * factor[0] * factor[c - 1];
  first_sums[tc] = sums.products[tc].total() * factor[0];

  // Step 10: the QR of the scaled design and Q' of the weighted responses,
  // in one pass per reflection.
  const qr_factors factors{a.p, k, k, scratch.qr_auxiliary};
  outcome.factored = qr_decompose_streamed(factors, tc, factor, work.weighted_response.p, first_sums) == 0;
  return outcome;
}

// The fit of a neighbourhood whose design at the fit point is
// rank-deficient, solved again with the polynomial centred at the
// neighbourhood's weighted centroid and moved to the fit point.  About the
// centroid the constant column is orthogonal to the others, so the
// undetermined part of the fit lies among the slopes alone, and the
// pseudoinverse gives those directions zero slope: the value is the one the
// data determine (on a neighbourhood at one point, its weighted mean), not a
// share of an undetermined slope times the distance to the point.  The
// factors left in `design`, `scratch` and `weighted_response` are those of
// the centred fit, with `right_vectors` multiplied by the move of the
// polynomial to the fit point, so that the coefficients and the
// derivatives callers form from them describe the same fit.  Returns false
// (nothing written) when the neighbourhood has no weight or the design has
// columns beyond the polynomial.
bool refit_at_centroid(diagnostics& log, const local_model& model, vec1<const double> fit_point, local_work& work,
                       mat1<double> a, int term_count, fit_scratch& scratch, vec0<double> coefficients) {
  const int d = model.d, k = work.count, fit_degree = model.fit_degree;
  const mat1<const double> x = model.x;
  const vec1<const double> y = model.y;
  const vec1<const int> neighbour_order = work.neighbour_order;
  const vec1<const double> neighbour_weight = work.neighbour_weight;
  const vec1<const int> term_degree = model.term_degree;
  const vec1<double> weighted_response = work.weighted_response;
  // At most 1 + 8 + 36 terms are counted; the design has at most 15.
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  if (fit_degree > 2 || d > max_predictors || polynomial_terms(d, fit_degree, term_degree, terms) != term_count)
    return false;

  // The weighted centroid, as an offset from the first neighbour so that
  // neighbours at one point give that point exactly.
  double total = 0.0;
  for (int i = 1; i <= k; ++i) total += neighbour_weight(i) * neighbour_weight(i);
  if (!(total > 0.0) || !std::isfinite(total)) return false;
  double centre_store[max_predictors] = {};
  double offset_store[max_predictors] = {};
  vec1<double> centre(centre_store, max_predictors), offset(offset_store, max_predictors);
  const int first = neighbour_order(1);
  for (int j = 1; j <= d; ++j) {
    double sum = 0.0;
    for (int i = 1; i <= k; ++i) {
      const double w = neighbour_weight(i);
      sum += w * w * (x(neighbour_order(i), j) - x(first, j));
    }
    centre(j) = x(first, j) + sum / total;
  }

  // The design about the centroid, its columns scaled to unit length.
  double scale_store[max_terms];
  vec1<double> scale(scale_store, max_terms);
  for (int c = 1; c <= term_count; ++c) {
    const polynomial_term& term = terms[c - 1];
    double sum = 0.0;
    for (int i = 1; i <= k; ++i) {
      const int p = neighbour_order(i);
      for (int j = 1; j <= d; ++j) offset(j) = x(p, j) - centre(j);
      a(i, c) = term_value(term, offset) * neighbour_weight(i);
      sum += a(i, c) * a(i, c);
    }
    scale_column(a, k, c, sum, scale);
  }
  for (int i = 1; i <= k; ++i) weighted_response(i) = neighbour_weight(i) * y(neighbour_order(i));

  // QR, the rotated responses, the SVD of the triangle.
  factor_design(log, a, k, term_count, weighted_response, scratch);
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  vec1<const double> sigma(scratch.singular_values, max_terms);
  scratch.pseudoinverse_tolerance = 100.0 * epsilon() * sigma(1);

  // Undo the column scaling, then move the polynomial from the centroid to
  // the fit point.
  for (int r = 1; r <= term_count; ++r)
    for (int c = 1; c <= term_count; ++c) v(r, c) /= scale(r);
  move_polynomial(d, terms, term_count, centre, fit_point, scratch);

  // The coefficients about the fit point.
  pseudoinverse_solve(term_count, weighted_response, scratch);
  coefficients_from_rotated(static_cast<int>(coefficients.size()) - 1, term_count, scratch,
                            [&](int t, double value) { coefficients(t) = value; });
  return true;
}

}  // namespace

void move_polynomial(int d, const polynomial_term* terms, int term_count, vec1<const double> centre,
                     vec1<const double> fit_point, fit_scratch& scratch) {
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  double offset_store[max_predictors] = {};
  vec1<double> offset(offset_store, max_predictors);
  // With delta = fit point - centre, the coefficient of a term about the
  // fit point is the sum over the terms that contain it of their
  // coefficients times the value of the rest of the term at delta.
  for (int j = 1; j <= d; ++j) offset(j) = fit_point(j) - centre(j);
  double moved_store[max_terms * max_terms];
  mat1<double> moved(moved_store, max_terms, max_terms);
  for (int c = 1; c <= term_count; ++c) {
    for (int r = 1; r <= term_count; ++r) moved(r, c) = v(r, c);
    for (int r = 2; r <= term_count; ++r) {
      const polynomial_term& term = terms[r - 1];
      // Row 1 (the constant): every term's value at delta.
      moved(1, c) += term_value(term, offset) * v(r, c);
      if (term.second == 0) continue;
      // A square or product also has linear parts about the fit point.
      for (int l = 2; l <= term_count; ++l) {
        const polynomial_term& linear = terms[l - 1];
        if (linear.second != 0) continue;
        double factor = 0.0;
        if (term.first == term.second) {
          if (linear.first == term.first) factor = 2.0 * offset(term.first);
        } else if (linear.first == term.first) {
          factor = offset(term.second);
        } else if (linear.first == term.second) {
          factor = offset(term.first);
        }
        moved(l, c) += factor * v(r, c);
      }
    }
  }
  for (int c = 1; c <= term_count; ++c)
    for (int r = 1; r <= term_count; ++r) v(r, c) = moved(r, c);
}

void local_fit(fit_context& ctx, const local_model& model, vec1<const double> fit_point, local_work& work,
               fit_scratch& scratch, int& term_count, fit_account account, vec0<double> coefficients) {
  const int d = model.d;
  // Step 1: epsilon, once.
  const double machine_epsilon = epsilon();

  // Steps 2 to 4: the neighbourhood and its radius.
  const neighbourhood_radius radius = nearest_neighbours(ctx, model, fit_point, work, scratch);
  const double rho = radius.rho;
  // Steps 5 and 6: the root weights; for a neighbourhood in observation
  // order together with the design and its QR factors (steps 7 to 10).
  bool factored = false;
  if (scratch.chained_selection || radius.grown) {
    chained_root_weights(model, rho, work);
    settle_weights(ctx.log, model, fit_point, radius, largest_weight_positive(work.neighbour_weight, work.count));
  } else {
    const run_outcome outcome = weights_and_design_in_runs(model, fit_point, rho, work, term_count, scratch);
    settle_weights(ctx.log, model, fit_point, radius, outcome.weighted);
    factored = outcome.factored;
  }
  const int k = work.count;
  // Steps 7 to 12: the scaled design and its factors.
  mat1<double> a(work.design.p, k, work.design.size() / k);
  if (factored) {
    triangle_svd(ctx.log, a, term_count, scratch);
  } else {
    fill_design(model, fit_point, work, term_count, scratch);
    factor_design(ctx.log, a, k, term_count, work.weighted_response, scratch);
  }
  const int tc = term_count;
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  vec1<const double> sigma(scratch.singular_values, max_terms);

  // Step 13: pseudoinverse tolerance; steps 13 and 14 (the running
  // reciprocal condition, the count of near-singular fits and their
  // warnings) are account_fit's.
  scratch.pseudoinverse_tolerance = 100.0 * machine_epsilon * sigma(1);
  scratch.squared_radius = rho;
  scratch.reciprocal_condition = sigma(tc) / sigma(1);
  scratch.near_singular = sigma(tc) <= scratch.pseudoinverse_tolerance;
  if (!scratch.deferred_accounting) account_fit(ctx.log, fit_point, d, scratch, account);

  // A rank-deficient neighbourhood (and a weighted one: without weight
  // every coefficient stays 0): the fit about its centroid, moved here.
  if (sigma(tc) <= scratch.pseudoinverse_tolerance && model.fit_degree >= 1 && tc >= 2 &&
      refit_at_centroid(ctx.log, model, fit_point, work, a, tc, scratch, coefficients))
    return;

  // Step 15: undo the column scaling in V, then the rotated coefficients.
  vec1<const double> scale(scratch.column_scale, max_terms);
  for (int j = 1; j <= tc; ++j)
    for (int c = 1; c <= tc; ++c) v(j, c) /= scale(j);
  pseudoinverse_solve(tc, work.weighted_response, scratch);

  // Step 16: value and slopes; coefficients past the design are 0.
  coefficients_from_rotated(static_cast<int>(coefficients.size()) - 1, tc, scratch,
                            [&](int t, double value) { coefficients(t) = value; });
}

void account_fit(diagnostics& log, vec1<const double> fit_point, int d, const fit_scratch& scratch,
                 fit_account account) {
  double& min_reciprocal_condition = account.min_reciprocal_condition;
  int& pseudoinverse_count = account.pseudoinverse_count;
  // Step 13: the running reciprocal condition.
  if (scratch.reciprocal_condition < min_reciprocal_condition) min_reciprocal_condition = scratch.reciprocal_condition;

  // Step 14: count near-singular fits; warn on the first two.
  if (scratch.near_singular) {
    ++pseudoinverse_count;
    if (pseudoinverse_count == 1) {
      const double radius = std::sqrt(scratch.squared_radius);
      log.warning("Warning. pseudoinverse used at", fit_point.at(1), d);
      log.warning("neighborhood radius", &radius, 1);
      log.warning("reciprocal condition number ", &min_reciprocal_condition, 1);
    } else if (pseudoinverse_count == 2) {
      log.warning("There are other near singularities as well.", &scratch.squared_radius, 1);
    }
  }
}

void pseudoinverse_solve(int term_count, vec1<const double> rotated_response, fit_scratch& scratch) {
  const mat1<const double> u(scratch.left_vectors, max_terms, max_terms);
  const vec1<const double> sigma(scratch.singular_values, max_terms);
  vec1<double> rotated(scratch.rotated_coefficients, max_terms);
  for (int j = 1; j <= term_count; ++j) {
    if (sigma(j) > scratch.pseudoinverse_tolerance) {
      rotated(j) = blas::ddot(term_count, u.at(1, j), 1, rotated_response.at(1), 1) / sigma(j);
    } else {
      rotated(j) = 0.0;
    }
  }
}

}  // namespace quarvel
