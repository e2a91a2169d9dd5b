// Standard errors and exact statistics of the interpolated surface from the
// low rank of its operator, and the exact statistics of an explicit n x n
// operator.
//
// Under the interpolated surface the value at z is a(z)' v, v the r vertex
// values and slopes, each a linear function of the responses: v = B y
// (operator_maps.h).  So L(z, j) = a(z)' B(:, j), and with W the prior
// weights
//   Var(fit(z)) / sigma^2 = sum_j L(z, j)^2 / w_j = ||R a(z)||^2,
// R the triangular factor of W^-1/2 B' (a QR over blocks of observations,
// observations of weight 0 left out: they add nothing).  At the data,
// L = A B (A the n x r rows a(x_i)), of rank at most r; with C = B A,
// F = A'A, H = B B':
//   trace L = trace C = sum_i a(x_i)' B(:, i) (the diagonal's sum),
//   delta1 = trace((I - L)'(I - L)) = n - 2 trace C + trace(F H),
//   delta2 = trace(((I - L)'(I - L))^2)
//          = n - 4 trace C + 4 trace(F H) + 2 trace(C^2) - 4 trace(F C H)
//            + trace((F H)^2).
// Everything is a sum over observations: the observations are cut into a
// fixed number of runs (which depends on n and r alone), each run's part is
// formed on its own (on any thread), and the parts are combined in run
// order, so that the results are bitwise the same for every thread count.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "linalg/index1.h"
#include "localfit/operator_maps.h"

namespace quarvel {

class fit_context;

// Thrown where a quantity asked for needs more memory or work than the
// library takes on: the text names the quantity and what it would need.
// A std::bad_alloc, so that callers that only know allocation failures
// still fail cleanly.
struct request_too_large : std::bad_alloc {
  char text[400] = {};
  const char* what() const noexcept override { return text; }
};

// The most rows of B (vertices times d + 1) for which the factor R and the
// r x r products are formed.
constexpr int low_rank_limit = 2048;
// The largest n for which an n x n operator is held (8 n^2 bytes, 4 GiB).
constexpr int dense_operator_limit = 23170;

// The observations the columns of B come from: x (n x d, the fit's scaled
// and ordered predictors) and the prior weights (n).
struct operator_data {
  mat1<const double> x;
  vec1<const double> weights;
};

// R, rows x rows, upper triangular, row-major, with its columns in the
// order position gives the rows of B (position[row of B] = column of R) and
// row i non-zero in columns i..last[i] alone (none where last[i] < i).
struct variance_factor {
  int rows = 0;
  std::vector<double> r;
  std::vector<int> position, last;
};

// Whether standard errors go through the factor R (r <= low_rank_limit);
// otherwise the operator rows at the points are streamed.
bool factor_route(const operator_maps& maps);

// The work the factor R, and then the variances at m points, count
// towards a call's progress (engine/parallel.h), in its units.
double factor_progress_work(const operator_maps& maps);
double variances_progress_work(const operator_maps& maps, double m);

// The factor R of the maps' operator, on the threads of ctx's call
// (run_items: progress and cancellation as there).  Throws std::bad_alloc.
variance_factor form_variance_factor(fit_context& ctx, const operator_maps& maps, const operator_data& data);

// Var / sigma^2 of the surface at the m points z (m x d, ld m) into
// out(1..m): ||R a(z)||^2, on the threads of ctx's call.  Each point's
// result depends on that point alone.
void factor_variances(fit_context& ctx, const operator_maps& maps, const variance_factor& factor, int m,
                      mat1<const double> z, vec1<double> out);

// The same without a factor: sum_j L(z, j)^2 / w_j with the rows L(z, .)
// formed block by block of observations (work m n (nonzeros of a) plus a
// pass over B; memory a block of B and m sums per run).
void streamed_variances(fit_context& ctx, const operator_maps& maps, const operator_data& data, int m,
                        mat1<const double> z, vec1<double> out);

// The exact statistics of the interpolated surface at the data: the
// operator diagonal (n), its trace (the diagonal summed in observation
// order), delta1 and delta2, from the r x r products (or, where n <= r, from
// L = A B itself).  Throws request_too_large (naming delta1 and delta2 and
// what they would need) where r > low_rank_limit and n is beyond that.  On
// the threads of ctx's call.
void interpolated_statistics(fit_context& ctx, const operator_maps& maps, const operator_data& data,
                             vec1<double> diagonal, double& trace, double& first_delta, double& second_delta);

// The exact statistics of an explicit n x n operator L (column-major, ld n),
// whose diagonal is read first and which is then overwritten (work): the
// trace (the diagonal summed in order), delta1 = ||L - I||_F^2 and delta2 =
// ||(L - I)(L - I)'||_F^2, the last from tiles of the product formed and
// squared one at a time on the threads of ctx's call (no second n x n
// matrix).
void dense_statistics(fit_context& ctx, int n, mat1<double> L, double& trace, double& first_delta,
                      double& second_delta);

// The pieces of the factor and of the exact statistics, for observations
// that lie in several places: each piece's part over its observations, in
// their order, then the parts combined in the order of the pieces (as the
// runs of one set of observations combine).
//
// The columns of R of the operator's rows: the order the factor takes them
// in (from the tree alone).
std::vector<int> factor_positions(const operator_maps& maps);
// A factor of no observation yet, its columns at `position`.
variance_factor empty_factor(const operator_maps& maps, const std::vector<int>& position);
// The triangle (r x r, row-major) and the rows' last columns of the count
// observations of data (taken by their leaf where the span is small, as a
// fit takes its own).
void factor_part(fit_context& ctx, const operator_maps& maps, const operator_data& data, int count,
                 const std::vector<int>& position, std::vector<double>& r_part, std::vector<int>& last_part);
// Takes a piece's triangle into the factor (r_part is destroyed).
void merge_factor_part(variance_factor& factor, std::vector<double>& r_part, const std::vector<int>& last_part);
// Adds to C, F and H (r x r each, column-major, zero at first; H only its
// lower triangle) the terms of the count observations of data, and writes
// their diagonal entries a_i' B(:, i) to diagonal(1..count).
void product_part(const operator_maps& maps, const operator_data& data, int count, double* C, double* F, double* H,
                  vec1<double> diagonal);
// delta1 and delta2 of n observations from the summed C, F and H (H's upper
// triangle is filled from its lower) and the trace.
void statistics_of_products(fit_context& ctx, int n, int r, double trace, const std::vector<double>& C,
                            const std::vector<double>& F, std::vector<double>& H, double& first_delta,
                            double& second_delta);

// The operator of a fitted tree as the predictions from it need it: the
// maps of its vertex fits (kept by the fit, or rebuilt from its data) and R,
// each formed at the first request that needs it, under the lock, so that
// any number of threads may ask at once and all see the one result.
struct operator_store {
  std::mutex lock;
  std::shared_ptr<const operator_maps> maps;
  std::shared_ptr<const variance_factor> factor;
};

// Throws request_too_large for delta2 of an operator of n rows beyond
// dense_operator_limit (`what` names the surface).
void check_dense_operator(int n, const char* what);

}  // namespace quarvel
