// The checks of a model read back from saved bytes.  Saved bytes are
// untrusted: every field of the saved fit must hold what a fit of the saved
// data with the saved options gives it.  Fields that follow cheaply from the
// data are computed again and must agree bitwise (the predictor scales, the
// tree's box and cuts, the fitted values of an interpolated surface, the
// statistics a method approximates); the others must keep the relations that
// every fit keeps, whatever its neighbourhoods.
#pragma once

#include "api/model.h"

namespace quarvel::api {

// Checks the fit of a model read from saved bytes, whose record holds the
// data, the options, the scales, the tree (replayed from its cuts) and the
// outputs, with the residuals and the box derived from them.  The fields
// are checked in a fixed order, each given those before it.  Returns
// QUARVEL_OK, or QUARVEL_CORRUPT_MODEL with a reason that names the first
// field refused.  The checks run with the settings of ctx's call.
int check_saved_fit(fit_context& ctx, const quarvel_model& m);

// The same checks of a model assembled from parts (holds_data false: the
// fields a fit makes whatever its data, as for a saved model without
// data).  Returns QUARVEL_OK, or QUARVEL_BAD_ARGUMENT naming the first part
// refused.
int check_assembled_fit(fit_context& ctx, const quarvel_model& m);

}  // namespace quarvel::api
