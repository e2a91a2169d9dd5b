// Local weighted regression at one point.
//
// Takes the k observations nearest to the point, weights them by a kernel
// function of their distance times their observation weights, and fits a
// polynomial of degree 0, 1 or 2 centred at the point by weighted least
// squares through a Householder QR of the column-scaled design followed by an
// SVD of its triangular factor; singular values at or below
// 100 * eps * sigma(1) are dropped (pseudoinverse).
#pragma once

#include <vector>

#include "engine/nearest.h"
#include "localfit/kernel.h"
#include "linalg/index1.h"
#include "linalg/lane_sums.h"

namespace quarvel {

class diagnostics;
class fit_context;

constexpr int max_terms = 15;

// The scratch set every caller of local_fit owns and reads after each fit.
struct fit_scratch {
  double singular_values[max_terms];
  double left_vectors[max_terms * max_terms];   // leading dimension 15
  double right_vectors[max_terms * max_terms];  // leading dimension 15, row j divided by scale j
  double rotated_coefficients[max_terms];
  double qr_auxiliary[max_terms];
  double qr_workspace[max_terms];
  double pseudoinverse_tolerance;
  // Work of the fit itself: the Euclidean norms of the design columns (1 for
  // a zero column) with the sums of squares they come from, the secondary
  // diagonal of the bidiagonal form (an SVD output not read), and the keys
  // of the neighbour selection.
  double column_scale[max_terms];
  double column_squares[max_terms];
  double svd_superdiag[max_terms];
  key_buffer candidates;
  // The work of a neighbourhood's growth (engine/nearest.h).
  std::vector<std::pair<double, int>> growth_candidates;
  // The rows of a neighbourhood wider than the work's arrays (see
  // local_work): weighted responses, root weights and design, grown on
  // demand.
  std::vector<double> wide_rows;
  // true: the neighbourhood is listed as Floyd-Rivest selection leaves it
  // when it starts from the order on entry (each fit starting from the one
  // before); false: in observation order (select_nearest, engine/nearest.h),
  // whatever the order on entry, so that the fit depends on its point alone.
  bool chained_selection = true;
  // true: the fit leaves its account alone and raises no near-singularity
  // warning; what account_fit needs stays below.
  bool deferred_accounting = false;
  double squared_radius = 0.0;
  double reciprocal_condition = 0.0;
  bool near_singular = false;
};

// What the local fits of one pass share: n observations x (n x d, ld n) with
// responses y and observation weights (n), k neighbours, the span (a span
// above 1 widens the radius), the kernel (localfit/kernel.h), the leading
// distance_dims coordinates the distances use, the degree and the
// per-predictor term degrees (d: 0 leaves a predictor out of the polynomial,
// 1 drops its square).
struct local_model {
  int n = 0;
  int d = 0;
  int k = 0;
  double span = 0.0;
  mat1<const double> x;
  vec1<const double> y;
  vec1<const double> weights;
  kernel_kind kernel = kernel_kind::tricube;
  int distance_dims = 0;
  int fit_degree = 1;
  vec1<const int> term_degree;
  // Every observation weight is exactly 1: the runs of the fit take 1
  // without reading the weights (the same arithmetic, one stream of memory
  // fewer per neighbour).
  bool unit_weights = false;
  // The distances use one coordinate and the observations lie in ascending
  // order of it: a fit listing its neighbourhood in observation order finds
  // it along the coordinate (select_nearest_sorted, engine/nearest.h), its
  // distances only for the observations it lists, and reads the runs of
  // consecutive observations it lists where they lie.
  bool sorted_along = false;
  // What the polynomial needs of the observations that carry a fit
  // (engine/nearest.h), within what the whole data set holds: set by
  // settle_polynomial.  Unset, each fit takes the polynomial's own needs.
  neighbourhood_needs needs{};
  bool needs_set = false;
};

// What the polynomial of `degree` (0 to 2, with the model's term degrees)
// needs of a neighbourhood: as many distinct points as it has terms, and
// along each predictor it uses 2 distinct values, 3 with its square.
neighbourhood_needs polynomial_needs(const local_model& model, int degree);

// The needs of the model's fits: model.needs when set, else those of its
// polynomial.
neighbourhood_needs needs_of(const local_model& model);

// Settles the polynomial the data determine: the observations of positive
// weight, all of them, hold at least as many distinct points as the
// polynomial has terms, or its degree drops until they do (one point: the
// constant); along each predictor the needs are capped by the distinct
// values they hold.  Rewrites model.fit_degree and sets model.needs.  Data
// without a positive weight need nothing (no neighbourhood grows).
void settle_polynomial(local_model& model);

// The working arrays of a local fit, owned by its caller and read after it:
//   neighbour_order (n): positions 1..k receive the nearest: rearranged from
//     the order on entry by the chained selection, or in observation order
//     (fit_scratch::chained_selection).
//   distance (n): the squared distances of the observations (of those
//     listed only, when the neighbourhood is found along a sorted
//     coordinate: local_model::sorted_along).
//   weighted_response (k): the rotated weighted responses on return.
//   design (k x terms, ld count): the QR factors of the scaled design on return.
//   neighbour_weight (k): root combined weights in neighbour order.
// The neighbourhood has count rows: k, or more when it does not determine
// the polynomial and the rule (engine/nearest.h) grows it: then every
// observation nearer than its new radius.  Rows beyond the arrays' length move the three
// arrays to fit_scratch::wide_rows: the views then point there, and stay
// so for the work's later fits.
struct local_work {
  vec1<int> neighbour_order;
  vec1<double> distance;
  vec1<double> weighted_response;
  vec1<double> design;
  vec1<double> neighbour_weight;
  int count = 0;  // out: the rows of the last fit, neighbour_order(1..count)
};

// The running account of a pass's fits: the smallest reciprocal condition
// number met and the number of fits solved by the pseudoinverse.
struct fit_account {
  double& min_reciprocal_condition;
  int& pseudoinverse_count;
};

// The local polynomial at fit_point (d), from the k observations nearest to
// it, or from a neighbourhood grown until it determines the polynomial
// (needs_of, engine/nearest.h).  term_count: in/out, rewritten with the columns built when the degree
// is 2.  coefficients (0..c): out, [0] the fitted value, [1..c] the
// coefficients of design columns 2..c+1 (0 past the design).  The scratch and
// the working arrays hold the fit's factors on return.  Requires
// 1 <= k <= n and term_count <= min(k, 15).  Reports to ctx's log and counts
// the comparisons of a chained selection there.
void local_fit(fit_context& ctx, const local_model& model, vec1<const double> fit_point, local_work& work,
               fit_scratch& scratch, int& term_count, fit_account account, vec0<double> coefficients);

// distance(i) = sum over j = 1..distance_dims of (x(i, j) - fit_point(j))^2
// for i = first..last, the terms added in order of j; 0 without distance
// dimensions.
void squared_distances(const local_model& model, vec1<const double> fit_point, int first, int last,
                       vec1<double> distance);

// The terms of the local polynomial in design-column order: the constant,
// the linear terms, then for degree 2 per predictor its square (unless
// dropped) and its products with the later predictors.
struct polynomial_term {
  int first = 0;   // predictor of a linear term or square, the first of a product; 0 for the constant
  int second = 0;  // the second predictor of a product; equal to first for a square; 0 otherwise
};

// Fills terms (room for 1 + d + d (d + 1) / 2) and returns their number.
int polynomial_terms(int d, int fit_degree, vec1<const int> term_degree, polynomial_term* terms);

// The sums the rows of a design add to, in interleaved partial sums
// (lane_sums.h): each column's squares, and column 1's products with the
// later columns and with the weighted responses.
struct design_sums {
  lane_sum squares[max_terms];
  lane_sum products[max_terms + 1];
};

// The most rows form_design_run takes at a time: what a run gathers stays in
// the first level cache while the run's arithmetic goes over it.  A multiple
// of 4 (the rotation of lane_sum), so that runs one after another keep the
// rotation of the whole pass.
constexpr int design_run_rows = 256;

// Where a run of rows goes: its root weights (root_weights[0..len-1]), its
// weighted responses (wy[0..len-1]), its part of the design's columns
// (column c from a + (c - 1) ld) and the sums they add to.
struct design_run_out {
  double* root_weights;
  double* a;
  index_t ld;
  double* wy;
  design_sums& sums;
};

// Rows first..first + len - 1 (len <= design_run_rows) of a neighbourhood
// whose squared radius is rho, their observations gathered first: their
// root weights (the operations of local_fit's step 5) and, for tc > 0, their
// weighted responses and their part of the tc columns of `terms`, with the
// sums added, to `out`.  Returns 1 when a root weight is positive, plus 2
// when one is not a number.
int form_design_run(const local_model& model, vec1<const double> fit_point, double rho, const local_work& work,
                    const polynomial_term* terms, int tc, int first, int len, const design_run_out& out);

// form_design_run for the observations start..start + len - 1 of a model
// whose observations lie sorted along the one coordinate of the distances
// (local_model::sorted_along), taken as they lie, their distances formed
// here (the operations of squared_distances): rows of a neighbourhood found
// by select_nearest_sorted, without its listing.
int form_design_along(const local_model& model, vec1<const double> fit_point, double rho, const polynomial_term* terms,
                      int tc, int start, int len, const design_run_out& out);

// Takes the last fit of `scratch` (made with deferred_accounting) into the
// running account, with the warnings of the first and second near-singular
// fit, as the fit at fit_point (d coordinates) would have done itself; the
// warnings go to `log`.
void account_fit(diagnostics& log, vec1<const double> fit_point, int d, const fit_scratch& scratch,
                 fit_account account);

// The rotated coefficients of the pseudoinverse from the rotated responses
// (term_count): rotated_coefficients(j) = u_j' response / sigma_j where sigma_j
// is above the tolerance, 0 elsewhere.
void pseudoinverse_solve(int term_count, vec1<const double> rotated_response, fit_scratch& scratch);

// Moves the polynomial of the last fit from `centre` to `fit_point` (d
// coordinates each): the right vectors of `scratch`, with the column scaling
// undone, become those of the same fit written about fit_point (terms: the
// polynomial's term_count terms in design-column order).  A fit solved about
// its neighbourhood's centroid is moved so to its fit point.
void move_polynomial(int d, const polynomial_term* terms, int term_count, vec1<const double> centre,
                     vec1<const double> fit_point, fit_scratch& scratch);

// Coefficient t (0..rows) of the last fit from its rotated coefficients:
// sum_j v(t + 1, j) rotated_coefficients(j), 0 past the design; store(t, value)
// receives each.
template <class Store>
void coefficients_from_rotated(int rows, int term_count, const fit_scratch& scratch, Store&& store) {
  const mat1<const double> v(scratch.right_vectors, max_terms, max_terms);
  const vec1<const double> rotated(scratch.rotated_coefficients, max_terms);
  for (int t = 0; t <= rows; ++t) {
    double sum = 0.0;
    if (t + 1 <= term_count) {
      for (int j = 1; j <= term_count; ++j) sum += v(t + 1, j) * rotated(j);
    }
    store(t, sum);
  }
}

}  // namespace quarvel
