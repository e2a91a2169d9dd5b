#include "front/fit_record.h"

#include <algorithm>

#include "engine/blocks.h"
#include "engine/workspace.h"

namespace quarvel {

void model_setup(fit_context& ctx, const double* x, const double* y, int n, int p, fit_record& record,
                 const double* weights, bool observation_major) {
  const std::size_t un = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t up = p > 0 ? static_cast<std::size_t>(p) : 0;
  fit_record r;
  // Step 2: private copies of the data, the prior weights (1 unless
  // given).  The arrays start as fresh zero pages; the copies and the
  // weights are written in blocks, on the threads of ctx's call when it
  // has several.  Observation-major x is read row by row and written
  // to its p columns (one predictor's rows are the same in either layout).
  r.inputs.response = large_vector<double>(un);
  r.inputs.predictors = large_vector<double>(un * up);
  r.inputs.prior_weights = large_vector<double>(un);
  double* response = r.inputs.response.data();
  double* predictors = r.inputs.predictors.data();
  double* prior = r.inputs.prior_weights.data();
  const bool by_rows = observation_major && up > 1;
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
    std::copy(y + begin, y + end, response + begin);
    if (by_rows) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < up; ++j) predictors[j * un + i] = x[i * up + j];
    } else {
      for (std::size_t j = 0; j < up; ++j) std::copy(x + j * un + begin, x + j * un + end, predictors + j * un + begin);
    }
    if (weights != nullptr)
      std::copy(weights + begin, weights + end, prior + begin);
    else
      std::fill(prior + begin, prior + end, 1.0);
  });
  // Step 3: the counts.
  r.inputs.observation_count = n;
  r.inputs.predictor_count = p;
  // Step 4: the defaults are those of the option records' initialisers.
  // Step 5: outputs, zero until the fit writes them (each is written by the
  // threads that compute it; those a fit does not compute stay untouched
  // pages, which take no memory).
  r.outputs.fitted = large_vector<double>(un);
  r.outputs.residuals = large_vector<double>(un);
  r.outputs.pseudo_responses = large_vector<double>(un);
  r.outputs.operator_diagonal = large_vector<double>(un);
  r.outputs.robust_weights = large_vector<double>(un);
  r.outputs.predictor_scales.assign(up, 0.0);
  // Step 6: room for the saved tree.
  r.tree = allocate_saved_tree(n, p);

  // Everything is allocated: only now does the caller's record change.
  record = std::move(r);
}

call_settings record_settings(const fit_record& record) {
  call_settings settings;
  settings.threads = record.control.threads;
  settings.independent_fits = record.control.independent_fits != 0;
  return settings;
}

namespace {

template <class T, class A>
void free_vector(std::vector<T, A>& v) {
  std::vector<T, A>().swap(v);
}

template <class T>
void free_vector(zeroed_array<T>& v) {
  v.clear();
}

}  // namespace

void model_release(fit_record& record) {
  free_vector(record.inputs.response);
  free_vector(record.inputs.predictors);
  free_vector(record.inputs.prior_weights);
  free_vector(record.tree.tree_sizes);
  free_vector(record.tree.cut_dimensions);
  free_vector(record.tree.cut_values);
  free_vector(record.tree.bounding_box);
  free_vector(record.tree.vertex_values);
  free_vector(record.outputs.fitted);
  free_vector(record.outputs.residuals);
  free_vector(record.outputs.pseudo_responses);
  free_vector(record.outputs.operator_diagonal);
  free_vector(record.outputs.robust_weights);
  free_vector(record.outputs.predictor_scales);
}

}  // namespace quarvel
