// The approximate F test of two fits of the same data.
#include <cmath>
#include <cstring>

#include "api/model.h"
#include "inference/summaries.h"

namespace {

using quarvel::api::fail;

// Whether two arrays of doubles hold the same bits.
bool same_bits(const double* a, const double* b, std::size_t count) {
  // memcmp must not be given a null pointer even for zero bytes, and the data() of an empty vector
  // may be null, so count is tested first. Comparing bits rather than values makes 0.0 and -0.0
  // differ, while two NaNs with the same bits match.
  return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
}

// Status 0 when a and b were fitted to the same x, y and prior weights.
int check_same_data(const quarvel_model& a, const quarvel_model& b) {
  const quarvel::fit_inputs& ia = a.record.inputs;
  const quarvel::fit_inputs& ib = b.record.inputs;
  // Has to come before the array comparisons, which take their length from a alone.
  if (ia.observation_count != ib.observation_count || ia.predictor_count != ib.predictor_count)
    return fail(QUARVEL_NOT_COMPARABLE, "the fits have different data: n = %d, p = %d against n = %d, p = %d",
                ia.observation_count, ia.predictor_count, ib.observation_count, ib.predictor_count);
  if (!same_bits(ia.predictors.data(), ib.predictors.data(), ia.predictors.size()))
    return fail(QUARVEL_NOT_COMPARABLE, "the fits have different data: x differs");
  if (!same_bits(ia.response.data(), ib.response.data(), ia.response.size()))
    return fail(QUARVEL_NOT_COMPARABLE, "the fits have different data: y differs");
  if (!same_bits(ia.prior_weights.data(), ib.prior_weights.data(), ia.prior_weights.size()))
    return fail(QUARVEL_NOT_COMPARABLE, "the fits have different data: the weights differ");
  return QUARVEL_OK;
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_compare_fits(const quarvel_model* a, const quarvel_model* b,
                                                      quarvel_comparison* result) {
  return quarvel::api::guarded([&]() -> int {
    if (a == nullptr || b == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "a model is null");
    if (result == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "result is null");
    if (!quarvel::api::has_statistics(*a) || !quarvel::api::has_statistics(*b))
      return fail(QUARVEL_NOT_COMPUTED, "the F test needs statistics: a model was fitted with statistics \"none\"");
    for (const quarvel_model* m : {a, b}) {
      const int without = quarvel::api::needs_data(*m, "the F test (which checks that both fits are of the same data)");
      if (without != QUARVEL_OK) return without;
    }
    const int status = check_same_data(*a, *b);
    if (status != QUARVEL_OK) return status;
    const quarvel::fit_outputs& oa = a->record.outputs;
    const quarvel::fit_outputs& ob = b->record.outputs;
    if (std::isnan(oa.residual_sd) || std::isnan(ob.residual_sd))
      return fail(QUARVEL_NOT_COMPARABLE, "a fit leaves no residual degrees of freedom (delta1 %s and %s)",
                  quarvel::api::show(oa.first_delta).c_str(), quarvel::api::show(ob.first_delta).c_str());
    // The test's numerator degrees of freedom are (delta1 difference)^2 /
    // |delta2 difference|.  Fits of the same operator (the same span, degree
    // and surface: a robust fit has the statistics of its least-squares
    // operator) have both deltas equal.
    if (oa.first_delta == ob.first_delta && oa.second_delta == ob.second_delta)
      return fail(QUARVEL_NOT_COMPARABLE,
                  "the fits have the same delta1 (%s) and delta2 (%s), as fits of the same span, degree and surface "
                  "have whatever their family (a robust fit's statistics are those of its least-squares operator): "
                  "no degrees of freedom to test; the F test compares fits of different smoothness",
                  quarvel::api::show(oa.first_delta).c_str(), quarvel::api::show(oa.second_delta).c_str());
    if (oa.first_delta == ob.first_delta || oa.second_delta == ob.second_delta)
      return fail(QUARVEL_NOT_COMPARABLE,
                  "the fits have the same %s (%s): the numerator degrees of freedom, (delta1 difference)^2 / |delta2 "
                  "difference|, are %s: no degrees of freedom to test",
                  oa.first_delta == ob.first_delta ? "delta1" : "delta2",
                  quarvel::api::show(oa.first_delta == ob.first_delta ? oa.first_delta : oa.second_delta).c_str(),
                  oa.first_delta == ob.first_delta ? "0" : "infinite");
    quarvel::fit_comparison c;
    quarvel::compare_fits(a->record, b->record, c);
    result->f_value = c.f_value;
    result->numerator_df = c.numerator_df;
    result->denominator_df = c.denominator_df;
    result->p_value = c.p_value;
    return QUARVEL_OK;
  });
}
