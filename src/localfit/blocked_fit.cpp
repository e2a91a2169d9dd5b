#include "localfit/blocked_fit.h"

#include <cmath>
#include <limits>

#include "engine/blocks.h"
#include "engine/context.h"
#include "engine/machine.h"
#include "engine/nearest.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "linalg/lane_sums.h"
#include "linalg/qr.h"
#include "linalg/qr_streamed.h"
#include "linalg/svd.h"

namespace quarvel {

namespace {

// The columns a polynomial of `model` has (more than max_terms: not one of
// local_fit's).
int column_count(const local_model& model) {
  if (model.fit_degree < 0 || model.fit_degree > 2 || model.d > max_predictors) return max_terms + 1;
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  return polynomial_terms(model.d, model.fit_degree, model.term_degree, terms);
}

enum block_flag { positive_weight = 1, nan_weight = 2, not_factored = 4 };

// Block b of the neighbourhood: its first row and its rows (the last block
// takes the rows past the others).
struct row_block {
  int first;
  int count;
};
row_block block_of(int b, int blocks, int k, int rows) {
  const int first = 1 + b * rows;
  return {first, b == blocks - 1 ? k - first + 1 : rows};
}

// Forms block b of the neighbourhood (rows r = first..first + count - 1 of
// the neighbour order): the weighted design of `tc` columns centred at
// `centre`, count x tc with leading dimension count, then the weighted
// responses and the root weights (count each), in `rows_scratch`, run by
// run of rows (form_design_run).
// A neighbourhood found along a sorted coordinate (along not null) is read
// by its positions, without a listing (form_design_along): its rows come in
// runs of consecutive observations, the run below the k-th distance, then
// those at it.
int form_block_rows(const local_model& model, vec1<const double> centre, const local_work& work, double rho,
                    const polynomial_term* terms, int tc, const row_block& rb, double* rows_scratch,
                    design_sums& sums, const sorted_neighbourhood* along) {
  const int first = rb.first, count = rb.count;
  int flags = 0;
  mat1<double> a(rows_scratch, count, tc);
  double* response = rows_scratch + static_cast<std::size_t>(count) * static_cast<std::size_t>(tc);
  double* root_weights = response + count;
  for (int start = 0; start < count;) {
    int len = count - start < design_run_rows ? count - start : design_run_rows;
    const design_run_out out = {root_weights + start, a.at(1 + start, 1), count, response + start, sums};
    if (along != nullptr) {
      const sorted_stretch run = stretch_at(*along, first + start, len);
      len = run.rows;
      flags |= form_design_along(model, centre, rho, terms, tc, run.position, len, out);
    } else {
      flags |= form_design_run(model, centre, rho, work, terms, tc, first + start, len, out);
    }
    start += len;
  }
  return flags;
}

// Forms block b (form_block_rows), then factors it and rotates its
// responses in one pass per reflection (qr_decompose_streamed, the columns
// as they are).  The block's triangle, rotated responses, column sums of
// squares and flags go to its slots of `blocks`.  A block the streamed
// reduction cannot factor is flagged, or with `plain` formed again and
// factored by qr_decompose, whose norms guard against underflow and
// overflow; with `plain` a block of at most tc rows keeps its rows as they
// are (zero rows below them): stacked with the others, they give the same
// triangle.
void form_block(const local_model& model, vec1<const double> centre, const local_work& work, double rho,
                const polynomial_term* terms, int tc, const row_block& rb, int b, double* rows_scratch,
                blocked_fit_work& blocks, bool plain, const sorted_neighbourhood* along) {
  const int count = rb.count;
  mat1<double> a(rows_scratch, count, tc);
  double* response = rows_scratch + static_cast<std::size_t>(count) * static_cast<std::size_t>(tc);
  design_sums sums;
  int flags = form_block_rows(model, centre, work, rho, terms, tc, rb, rows_scratch, sums, along);
  // The block's QR and its rotated responses.
  double aux[max_terms];
  const qr_factors factors{a.p, count, count, aux};
  bool factored = false;
  if (count > tc) {
    double ones[max_terms], first_sums[max_terms + 1];
    for (int c = 0; c < tc; ++c) ones[c] = 1.0;
    first_sums[0] = sums.squares[0].total();
    for (int c = 1; c < tc; ++c) first_sums[c] = sums.products[c].total();
    first_sums[tc] = sums.products[tc].total();
    factored = qr_decompose_streamed(factors, tc, ones, response, first_sums) == 0;
    if (!factored && plain) {
      design_sums again;
      form_block_rows(model, centre, work, rho, terms, tc, rb, rows_scratch, again, along);
      int pivot_unused[max_terms] = {};
      double unused[max_terms];
      qr_decompose(factors, tc, pivot_unused, unused, 0);
      int status = 0;
      qr_outputs rotated;
      rotated.qt_y = response;
      qr_apply(factors, tc, response, rotated, qr_task_qt_y, status);
      factored = true;
    }
  }
  if (!factored && !(plain && count <= tc)) flags |= not_factored;
  // Its triangle (tc x tc, zeros below the diagonal; a short block's rows),
  // rotated responses and column sums of squares.
  mat1<double> triangle(blocks.triangles.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(tc * tc), tc,
                        tc);
  const bool short_rows = count <= tc;
  for (int c = 1; c <= tc; ++c)
    for (int i = 1; i <= tc; ++i)
      triangle(i, c) = short_rows ? (i <= count ? a(i, c) : 0.0) : (i <= c ? a(i, c) : 0.0);
  const std::size_t slot = static_cast<std::size_t>(b) * static_cast<std::size_t>(tc);
  for (int c = 0; c < tc; ++c) {
    blocks.rotated[slot + static_cast<std::size_t>(c)] = short_rows && c >= count ? 0.0 : response[c];
    blocks.squares[slot + static_cast<std::size_t>(c)] = sums.squares[c].total();
  }
  blocks.flags[static_cast<std::size_t>(b)] = flags;
}

}  // namespace

bool blocked_fit_applies(const work_thresholds& thresholds, const local_model& model, int term_count) {
  const int rows = thresholds.blocked_fit_rows;
  if (rows < 16 || model.k < rows || model.k < thresholds.blocked_fit_min_neighbours) return false;
  const int columns = column_count(model);
  if (columns > max_terms || columns > model.k) return false;
  return model.fit_degree == 2 || term_count == columns;
}

namespace {

// The block scratch of one member of a team for blocks of `rows` rows of a
// polynomial of tc terms: the design, weighted responses and root weights
// of the last (longest) block.
std::size_t member_stride(int count, int k, int rows, int tc) {
  return static_cast<std::size_t>(block_of(count - 1, count, k, rows).count) * static_cast<std::size_t>(tc + 2);
}

// The slots of `blocks` for `count` blocks of tc terms.
void size_blocks(blocked_fit_work& blocks, int count, int tc) {
  const std::size_t ub = static_cast<std::size_t>(count), utc = static_cast<std::size_t>(tc);
  blocks.triangles.resize(ub * utc * utc + ub * utc * utc);
  blocks.rotated.resize(ub * utc);
  blocks.squares.resize(ub * utc);
  blocks.flags.assign(ub, 0);
}

}  // namespace

bool finish_blocked_fit(diagnostics& log, const local_model& model, vec1<const double> fit_point, fit_scratch& scratch, int& term_count,
                        fit_account account, vec0<double> coefficients, double rho, int count,
                        blocked_fit_work& blocks) {
  const int d = model.d;
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int tc = polynomial_terms(d, model.fit_degree, model.term_degree, terms);
  const std::size_t ub = static_cast<std::size_t>(count), utc = static_cast<std::size_t>(tc);
  // The weights and the columns' norms over all blocks, in block order.
  int flags = 0;
  for (std::size_t b = 0; b < ub; ++b) flags |= blocks.flags[b];
  if (!(flags & positive_weight) || (flags & (nan_weight | not_factored))) return false;
  vec1<double> scale(scratch.column_scale, max_terms);
  vec1<double> squares(scratch.column_squares, max_terms);
  for (int c = 1; c <= tc; ++c) {
    double sum = 0.0;
    for (std::size_t b = 0; b < ub; ++b) sum += blocks.squares[b * utc + static_cast<std::size_t>(c - 1)];
    squares(c) = sum;
    scale(c) = std::sqrt(sum);
    if (!(sum >= std::numeric_limits<double>::min()) || !(scale(c) <= std::numeric_limits<double>::max()))
      return false;
  }

  // The stacked triangles factored into the triangle of the whole design,
  // and its SVD (steps 11 and 12).
  const mat1<const double> triangle = factor_stacked_triangles(blocks, count, tc);
  if (!factor_scaled_triangle(triangle, tc, scale, scratch)) return false;

  // Steps 13 and 14; a near-singular design with slopes is refitted about
  // the neighbourhood's centroid by local_fit.
  const vec1<const double> sigma(scratch.singular_values, max_terms);
  const bool near_singular = sigma(tc) <= scratch.pseudoinverse_tolerance;
  if (near_singular && model.fit_degree >= 1 && tc >= 2) return false;
  scratch.squared_radius = rho;
  scratch.reciprocal_condition = sigma(tc) / sigma(1);
  scratch.near_singular = near_singular;
  if (!scratch.deferred_accounting) account_fit(log, fit_point, d, scratch, account);
  if (model.fit_degree == 2) term_count = tc;

  // Steps 15 and 16: the column scaling undone in V, the coefficients.
  unscale_right_vectors(tc, scale, scratch);
  pseudoinverse_solve(tc, vec1<const double>(blocks.rotated.data(), tc), scratch);
  coefficients_from_rotated(static_cast<int>(coefficients.size()) - 1, tc, scratch,
                            [&](int t, double value) { coefficients(t) = value; });
  return true;
}

blocked_plan plan_blocked_along(const local_model& model, vec1<const double> fit_point, int rows) {
  blocked_plan plan;
  const int k = model.k;
  plan.along = find_nearest_sorted(model.n, k, model.x.col(1), fit_point(1));
  plan.rho = plan.along.kth * (model.span > 1.0 ? model.span : 1.0);
  if (std::isinf(plan.rho) || !(plan.rho > 0.0)) return plan;
  // A neighbourhood the rule grows (engine/nearest.h) is fitted whole.
  if (!sorted_determined(needs_of(model), model.x, model.weights, plan.along, plan.rho)) return plan;
  plan.blocks = k / rows;
  return plan;
}

std::size_t along_block_scratch(const local_model& model, const blocked_plan& plan, int rows) {
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int tc = polynomial_terms(model.d, model.fit_degree, model.term_degree, terms);
  return plan.blocks > 0 ? member_stride(plan.blocks, model.k, rows, tc) : 0;
}

void size_along_blocks(const local_model& model, const blocked_plan& plan, blocked_fit_work& blocks) {
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  size_blocks(blocks, plan.blocks, polynomial_terms(model.d, model.fit_degree, model.term_degree, terms));
}

void form_along_block(const local_model& model, vec1<const double> fit_point, const blocked_plan& plan, int rows,
                      int b, double* rows_scratch, blocked_fit_work& blocks) {
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int tc = polynomial_terms(model.d, model.fit_degree, model.term_degree, terms);
  const local_work none{};
  form_block(model, fit_point, none, plan.rho, terms, tc, block_of(b, plan.blocks, model.k, rows), b, rows_scratch,
             blocks, false, &plan.along);
}

void blocked_local_fit(fit_context& ctx, const local_model& model, vec1<const double> fit_point, local_work& work,
                       fit_scratch& scratch, int& term_count, fit_account account, vec0<double> coefficients,
                       section_team& team, blocked_fit_work& blocks) {
  const int n = model.n, d = model.d, k = model.k, rows = ctx.thresholds.blocked_fit_rows;
  const auto whole = [&]() {
    return local_fit(ctx, model, fit_point, work, scratch, term_count, account, coefficients);
  };
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int tc = polynomial_terms(d, model.fit_degree, model.term_degree, terms);
  if (work.design.size() < static_cast<index_t>(k) * tc || work.weighted_response.size() < k ||
      work.neighbour_weight.size() < k)
    return whole();
  work.count = k;

  // Observations sorted along the one coordinate of the distances: the
  // neighbourhood by binary searches, read by its positions.  Otherwise the
  // squared distances (step 2 of local_fit) by blocks of observations, and
  // the k nearest in observation order.
  double rho = 0.0;
  blocked_plan plan;
  if (model.sorted_along) {
    plan = plan_blocked_along(model, fit_point, rows);
    if (plan.blocks == 0) return whole();
    rho = plan.rho;
  } else {
    constexpr int distance_block = 16384;
    const fixed_blocks observations{1, n, distance_block};
    team.run(observations.count(), [&](int b) {
      squared_distances(model, fit_point, observations.first_of(b), observations.last_of(b), work.distance);
    });
    const double kth =
        select_nearest_split(n, k, work.distance, work.neighbour_order, scratch.candidates, blocks.counts, team);
    rho = kth * (model.span > 1.0 ? model.span : 1.0);
    if (std::isinf(rho) || !(rho > 0.0)) return whole();
    // A neighbourhood the rule grows (engine/nearest.h) is fitted whole.
    if (!neighbourhood_determined(needs_of(model), model.x, model.weights, work.distance, work.neighbour_order, k, rho))
      return whole();
  }

  // The blocks: each formed and factored on its own.
  const int count = form_blocks(model, fit_point, work, rho, terms, tc, k, rows, team, blocks, false,
                                model.sorted_along ? &plan.along : nullptr);
  if (!finish_blocked_fit(ctx.log, model, fit_point, scratch, term_count, account, coefficients, rho, count, blocks))
    return whole();
}

int form_blocks(const local_model& model, vec1<const double> centre, const local_work& work, double rho,
                const polynomial_term* terms, int tc, int rows_in_all, int rows, section_team& team,
                blocked_fit_work& blocks, bool plain, const sorted_neighbourhood* along) {
  const int count = rows_in_all / rows > 1 ? rows_in_all / rows : 1;
  size_blocks(blocks, count, tc);
  const std::size_t stride = member_stride(count, rows_in_all, rows, tc);
  blocks.member_rows.resize(static_cast<std::size_t>(team.members()) * stride);
  team.run(count, [&](int b, int member) {
    form_block(model, centre, work, rho, terms, tc, block_of(b, count, rows_in_all, rows), b,
               blocks.member_rows.data() + static_cast<std::size_t>(member) * stride, blocks, plain, along);
  });
  return count;
}

mat1<const double> factor_stacked_triangles(blocked_fit_work& blocks, int count, int tc) {
  const std::size_t ub = static_cast<std::size_t>(count), utc = static_cast<std::size_t>(tc);
  const int stacked = count * tc;
  if (blocks.triangles.size() < 2 * ub * utc * utc) blocks.triangles.resize(2 * ub * utc * utc);
  mat1<double> stack(blocks.triangles.data() + ub * utc * utc, stacked, tc);
  for (int b = 0; b < count; ++b) {
    const mat1<const double> triangle(blocks.triangles.data() + static_cast<std::size_t>(b) * utc * utc, tc, tc);
    for (int c = 1; c <= tc; ++c)
      for (int i = 1; i <= tc; ++i) stack(b * tc + i, c) = triangle(i, c);
  }
  double aux[max_terms], unused[max_terms];
  int pivot_unused[max_terms] = {};
  const qr_factors factors{stack.p, stacked, stacked, aux};
  qr_decompose(factors, tc, pivot_unused, unused, 0);
  int status = 0;
  qr_outputs rotated;
  rotated.qt_y = blocks.rotated.data();
  qr_apply(factors, tc, blocks.rotated.data(), rotated, qr_task_qt_y, status);
  return stack;
}

bool factor_scaled_triangle(mat1<const double> triangle, int tc, vec1<const double> scale, fit_scratch& scratch) {
  // The triangle of the scaled design (each column divided by its norm)
  // and its SVD, left vectors over the triangle itself.
  mat1<double> u(scratch.left_vectors, max_terms, max_terms);
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  for (int c = 1; c <= tc; ++c)
    for (int i = 1; i <= tc; ++i) u(i, c) = i <= c ? triangle(i, c) / scale(c) : 0.0;
  vec1<double> sigma(scratch.singular_values, max_terms);
  int status = 0;
  const svd_outputs decomposition{sigma.p, scratch.svd_superdiag, u.p, max_terms, v.p, max_terms};
  svd_decompose(u.p, max_terms, tc, tc, decomposition, scratch.qr_workspace, svd_task_thin_u_and_v, status);
  if (status != 0) return false;
  static const double machine_epsilon = d1mach(4);
  scratch.pseudoinverse_tolerance = 100.0 * machine_epsilon * sigma(1);
  return true;
}

void unscale_right_vectors(int tc, vec1<const double> scale, fit_scratch& scratch) {
  mat1<double> v(scratch.right_vectors, max_terms, max_terms);
  for (int j = 1; j <= tc; ++j)
    for (int c = 1; c <= tc; ++c) v(j, c) /= scale(j);
}

}  // namespace quarvel
