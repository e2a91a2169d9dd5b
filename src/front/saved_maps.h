// The solution maps of a record's first pass read back from saved bytes:
// the frame they are read into, and what they give the responses, which
// must be the saved fit's vertex values.
#pragma once

#include <vector>

#include "front/fit_record.h"
#include "localfit/operator_maps.h"

namespace quarvel {

// The maps of the record's first pass with every vertex still without its
// map: the tables of its saved tree (restored from the cuts) and the local
// model of its fits (from the options).  The record holds a fit of the
// interpolated surface whose saved tree restores.  Uses ctx's engine
// vectors (released afterwards).  Throws std::bad_alloc.
void start_saved_maps(fit_context& ctx, const fit_record& record, operator_maps& maps);

// The maps of the record's first pass made again from its data, as the
// first pass made them (bitwise), with the settings of ctx's call: for a
// saved model that does not hold them.  The record holds a fit of the
// interpolated surface.  Throws std::bad_alloc.
void maps_from_data(fit_context& ctx, const fit_record& record, operator_maps& maps);

// B y: the vertex values and slopes the maps give the record's responses
// (in the units the fit took them), (d + 1) per vertex into values, and the
// sums of the magnitudes of their terms into sizes (the scale of their
// rounding).  Throws std::bad_alloc.
void values_of_maps(fit_context& ctx, const fit_record& record, const operator_maps& maps,
                    std::vector<double>& values, std::vector<double>& sizes);

}  // namespace quarvel
