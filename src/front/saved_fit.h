// The parts of a fit that follow cheaply from its data and options, computed
// again for a record that was read back from saved bytes, so that what was
// saved can be compared with what the fit gives: the cells of the tree, the
// surface at the data, the statistics a method approximates.  The record's
// predictor scales are taken as they are (predictor_scales_of gives them
// from the data).
#pragma once

#include "engine/saved_tree.h"
#include "front/fit_record.h"

namespace quarvel {

// The tree a fit of `record` cuts (interpolated surface), without its vertex
// fits: sizes, box and cuts as save_tree records them (vertex values 0).
// In ctx's engine vectors (released afterwards).  Throws std::bad_alloc.
saved_tree tree_cells_of(fit_context& ctx, const fit_record& record);

// The record's saved tree at its n observations, in the responses' units:
// the fitted values of an interpolated fit.
void surface_at_data(fit_context& ctx, const fit_record& record, double* values);

// The trace and deltas of the record's statistics method when it
// approximates them (interpolate/1.approx and /2.approx, direct/approximate;
// from the record's options and operator diagonal), as the fit computes
// them (its warnings to ctx's log).  Returns false, writing nothing, for the
// methods that compute them exactly or not at all.
bool approximated_statistics(fit_context& ctx, const fit_record& record, double& trace, double& first_delta,
                             double& second_delta);

}  // namespace quarvel
