// The fit record: one smoothing job from the data through fitting to
// prediction.  It holds private copies of the data, the options, the k-d tree
// saved after the fit and every result of the fit.  Arrays are 0-based and
// predictor matrices predictor-major (element j * n + i is predictor j of
// observation i).  The options named by words are held in their typed form
// (front/options.h).
#pragma once

#include <memory>
#include <vector>

#include "engine/context.h"
#include "engine/saved_tree.h"
#include "engine/zeroed_array.h"
#include "front/options.h"
#include "localfit/kernel.h"

namespace quarvel {

struct operator_store;

// The per-observation arrays of the records: vectors whose large blocks are
// mapped from the system and go back to it when freed (engine/zeroed_array.h).
template <class T>
using large_vector = std::vector<T, mapped_allocator<T>>;

struct fit_inputs {
  int observation_count = 0;  // n
  int predictor_count = 0;    // p
  large_vector<double> response;       // n
  large_vector<double> predictors;     // n * p
  large_vector<double> prior_weights;  // n
  // The caller has checked the data as fit_model would (every value
  // finite, no weight below 0): fit_model does not scan them again.
  bool checked = false;
};

struct model_options {
  double span = 0.75;
  int degree = 1;
  int normalize = 1;
  int parametric[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int square_dropped[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  family_kind family = family_kind::gaussian;
};

struct control_options {
  surface_kind surface = surface_kind::interpolate;
  statistics_kind statistics = statistics_kind::approximate;
  double cell = 0.2;
  trace_kind trace_mode = trace_kind::wait_to_decide;
  int iterations = 4;
  // The weight of a neighbour by its scaled distance (internal: the options
  // name no kernel; every fit from them has the tricube).
  kernel_kind kernel = kernel_kind::tricube;
  // Most threads a fit or a prediction with this record may use: 1 the
  // caller's thread only, 0 every hardware thread.  The results are the same
  // for every setting.  They take effect with independent_fits = 1: each
  // local fit then lists its neighbourhood in observation order and depends
  // on its point alone, so that the fits may run on several threads (the
  // results differ from those of the chained selection, independent_fits =
  // 0, by rounding).  A call on the record runs with the settings of its
  // context (engine/context.h), which record_settings gives from these.
  int threads = 1;
  int independent_fits = 0;
  // 1: the first pass of an interpolating fit keeps the solution maps of
  // its vertex fits in outputs.operators, from which standard errors are
  // had without fitting again.
  int keep_maps = 0;
};

struct fit_outputs {
  large_vector<double> fitted;     // n
  large_vector<double> residuals;  // n
  double equivalent_parameters = 0;
  double residual_sd = 0;
  double first_delta = 0;
  double second_delta = 0;
  large_vector<double> pseudo_responses;   // n
  double operator_trace = 0;
  large_vector<double> operator_diagonal;  // n
  large_vector<double> robust_weights;     // n
  std::vector<double> predictor_scales;   // p
  const char* method_key = nullptr;       // the method of the first pass (null before a fit)
  // The operator of the first pass's tree (control.keep_maps), shared by
  // copies of the record; null when not kept.
  std::shared_ptr<operator_store> operators;
};

// The degrees of freedom of the t and F look-ups of a fit (its intervals,
// its residual scale in a comparison): delta1^2 / delta2, NaN where the fit
// computed no deltas.
inline double lookup_df(const fit_outputs& out) { return out.first_delta * out.first_delta / out.second_delta; }

struct fit_record {
  fit_inputs inputs;
  model_options model;
  control_options control;
  saved_tree tree;
  fit_outputs outputs;
};

// Fills `record` with copies of x (n * p, predictor-major; with
// observation_major, element i * p + j is predictor j of observation i)
// and y (n), the prior weights (n; all 1 when weights is null) and the
// default options, and allocates every array; the outputs are zero, as
// fresh memory that the fit writes first.  The copies are made on the
// threads of ctx's call, if it has several.  Throws std::bad_alloc when
// memory runs out.
void model_setup(fit_context& ctx, const double* x, const double* y, int n, int p, fit_record& record,
                 const double* weights = nullptr, bool observation_major = false);

// The settings of a call that works on `record` with the record's own
// threads and order of selection (control.threads, control.independent_fits)
// and no progress callback.
call_settings record_settings(const fit_record& record);

// Frees the record's arrays.
void model_release(fit_record& record);

}  // namespace quarvel
