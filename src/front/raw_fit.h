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

// What the approximate statistics of a fit read: its method (one that
// approximates them: interpolate/1.approx, interpolate/2.approx,
// direct/approximate), n observations in d predictors under `span`, tau the
// statistics' term count, the count of pseudoinverse fits (which decides
// only the warnings) and the operator diagonal (n), whose entries a trace
// sums in order (in the order of sum_order when it is not null).
struct approximation_inputs {
  fit_method method;
  int n, d;
  double span;
  int tau;
  int pseudoinverse_count;
  const double* diagonal;
  const int* sum_order = nullptr;
};

// The trace and deltas of such a fit: under interpolate/2.approx the trace
// estimated from tau, d and the span, under the others the sum of the
// diagonal; the deltas estimated from the trace, the warnings to `log`.
void approximate_statistics(diagnostics& log, const approximation_inputs& in, double& trace, double& first_delta,
                            double& second_delta);

// Lays out ctx's engine vectors, runs the sequence of `method` with the n
// data points as points of evaluation, saves the tree under the
// interpolating methods and frees the vectors (when an exception passes,
// the context does).
void raw_fit(fit_context& ctx, const engine_model& model, const pass_data& data, fit_method method,
             pass_result& result);

// The solution maps of the vertex fits of a fit's first pass by `method`
// (an interpolating one), made again from its data (x, y and the prior
// weights): the tree built and fitted as that pass built and fitted it (the
// same fits, so the same maps, bitwise), nothing else computed.
void rebuild_maps(fit_context& ctx, const engine_model& model, const pass_data& data, fit_method method,
                  operator_maps& maps);

}  // namespace quarvel
