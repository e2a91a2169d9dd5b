// One fitting pass of the engine under a method, and the saving of the
// fitted k-d tree.
#pragma once

#include "front/fit_record.h"
#include "front/pass_model.h"

namespace quarvel {

// The work of one pass: surface and statistics.  Each has a key string
// ("interpolate/1.approx" and so on), which names it in the diagnostics.
enum class fit_method : int {
  interpolate_none,
  interpolate_exact,
  interpolate_1approx,  // exact trace, approximate deltas
  interpolate_2approx,  // approximate trace and deltas
  direct_none,
  direct_exact,
  direct_approximate,
};

// The key string of a method.
const char* method_key(fit_method method);

// What a pass writes: fitted (n); the tree (by the interpolating methods);
// operator_diagonal (n, by the methods that compute it); trace, first_delta,
// second_delta (by the statistics methods; trace is set to 0 first); the
// solution maps of the vertex fits (by the interpolating methods, when maps
// is not null).
struct operator_maps;
struct pass_result {
  double* fitted = nullptr;
  saved_tree* tree = nullptr;
  operator_maps* maps = nullptr;
  double* operator_diagonal = nullptr;
  // The order in which a trace that sums the diagonal takes its entries
  // (0-based positions of operator_diagonal), or null for their own: a pass
  // over observations in another order (sorted by their predictor) sums
  // them in the observations' order, as the checks of a saved model do.
  const int* diagonal_sum_order = nullptr;
  double trace = 0.0;
  double first_delta = 0.0;
  double second_delta = 0.0;
};

// The trace and deltas of a method that approximates them
// (interpolate/1.approx, interpolate/2.approx, direct/approximate) for n
// observations in d predictors under `span`, tau being the statistics' term
// count: under interpolate/2.approx the trace estimated from tau, d and the
// span, under the others the sum of the n entries of the operator diagonal
// in order (in the order of sum_order when it is not null); the deltas estimated from the trace (pseudoinverse_count decides
// only the warnings).
void approximate_statistics(fit_method method, int n, int d, double span, int tau, int pseudoinverse_count,
                            const double* diagonal, double& trace, double& first_delta, double& second_delta,
                            const int* sum_order = nullptr);

// Creates the engine vectors, runs the sequence of `method` with the n data
// points as points of evaluation, saves the tree under the interpolating
// methods and frees the vectors (also when an exception passes).  Returns 0,
// or the status of the tree build or evaluation under interpolate_none.
int raw_fit(const engine_model& model, const pass_data& data, fit_method method, pass_result& result);

// The solution maps of the vertex fits of a fit's first pass by `method`
// (an interpolating one), made again from its data (x, y and the prior
// weights): the tree built and fitted as that pass built and fitted it (the
// same fits, so the same maps, bitwise), nothing else computed.
void rebuild_maps(const engine_model& model, const pass_data& data, fit_method method, operator_maps& maps);

}  // namespace quarvel
