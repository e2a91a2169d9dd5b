// The engine's integer and real parameter-and-workspace vectors.
//
// One fit keeps every parameter, counter, table and scratch array in two
// vectors indexed from 1: the integer vector (32-bit) and the real vector
// (doubles).  Slots 1..49 of each have fixed meanings (named below); from
// slot 50 on each vector holds sub-arrays whose 1-based starts are stored in
// integer slots.  A start must fit its 32-bit slot; a vector may be longer
// (its last sub-array may end past 2^31 - 1), so lengths are 64-bit.  A pair
// of vectors belongs to one pass of a call (engine_vectors, a field of the
// call's context, engine/context.h): laid out by engine_workspace or
// restore_tree, released when the pass ends.
//
// Calling convention of the engine: scalars a routine only reads are passed by
// value, scalars it writes by reference, arrays as 1-based views.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "engine/zeroed_array.h"
#include "linalg/index1.h"

namespace quarvel {

class diagnostics;
class fit_context;

// Integer slots of engine_ivec.
namespace islot {
constexpr int dimension = 2;
constexpr int point_count = 3;
constexpr int corner_count = 4;
constexpr int cell_count = 5;
constexpr int vertex_count = 6;
constexpr int split_dim_at = 7;
constexpr int cell_vertex_at = 8;
constexpr int upper_child_at = 9;
constexpr int lower_child_at = 10;
constexpr int vertex_coord_at = 11;  // in rvec
constexpr int split_value_at = 12;   // in rvec
constexpr int vertex_value_at = 13;  // in rvec
constexpr int vertex_capacity = 14;
constexpr int distance_at = 15;           // in rvec
constexpr int weighted_response_at = 16;  // in rvec
constexpr int cell_capacity = 17;
constexpr int design_at = 18;  // in rvec
constexpr int neighbour_count = 19;
constexpr int kernel = 20;
constexpr int permutation_at = 22;
constexpr int vertex_origin_at = 23;
constexpr int vertex_diag_at = 24;  // in rvec
constexpr int operator_index_at = 25;
constexpr int neighbour_weight_at = 26;  // in rvec
constexpr int neighbour_order_at = 27;
constexpr int engine_state = 28;
constexpr int term_count = 29;
constexpr int pseudoinverse_count = 30;
constexpr int fit_degree = 32;
constexpr int distance_dims = 33;
constexpr int operator_value_at = 34;  // in rvec
constexpr int term_degree = 41;        // slots 41..49, one per predictor
}  // namespace islot

// Real slots of engine_rvec.
namespace rslot {
constexpr int neighbourhood_span = 1;
constexpr int leaf_fraction = 2;
constexpr int diameter_floor = 3;
constexpr int min_reciprocal_condition = 4;
}  // namespace rslot

// Values of the engine_state slot.
constexpr int state_parameters_set = 171;
constexpr int state_direct_fit = 172;
constexpr int state_tree_built = 173;

constexpr int parameter_version = 106;
constexpr int header_slots = 49;  // slots 1..49; sub-arrays start at 50
constexpr int max_predictors = 8;

// The kept operator of a vertex whose neighbourhood has more rows than the
// kept operator's k columns (observations tied on its radius all belong to
// it): held beside the vectors, as entry e (from 1) of
// engine_vectors::wide_kept, which operator_index(i, 1) = -e names.  value
// holds the weight of response index[l - 1] in coefficient t at
// t + (d + 1) * (l - 1).
struct wide_kept_neighbourhood {
  std::vector<int> index;
  std::vector<double> value;
};

// The vectors of a pass and what is kept beside them: the term count handed
// to the approximate statistics and the wide kept neighbourhoods.
struct engine_vectors {
  zeroed_array<std::int32_t> ivec;
  zeroed_array<double> rvec;
  int stat_term_count = 0;
  std::vector<wide_kept_neighbourhood> wide_kept;

  // 1-based views of the vectors.
  vec1<int> iv() { return vec1<int>(ivec.data(), static_cast<index_t>(ivec.size())); }
  vec1<double> rv() { return vec1<double>(rvec.data(), static_cast<index_t>(rvec.size())); }
  // Frees the vectors (and the wide kept neighbourhoods).
  void release();
};

// The term count handed to the approximate statistics of a fit of `degree`
// in d predictors with that many squares dropped: the local line's below
// degree 2, the quadratic's less the dropped squares at 2.
int statistics_term_count(int d, int degree, int dropped_square_count);

// Vertex (and cell) capacity of a fit of n observations in d predictors: the
// larger of n and 200, and never fewer than the 2^d corners of the bounding
// box, which every tree holds.
int vertex_capacity_for(int n, int d);

// Terms of the full local polynomial of `degree` in d predictors: 1 for
// degree 0 (and below), d + 1 for degree 1, (d + 2)(d + 1) / 2 for degree 2
// (and above).
int polynomial_terms(int d, int degree);

// Where each sub-array of a pair of engine vectors starts (1-based index in
// its vector; 0 when the vectors do not hold it), and the lengths of the two
// vectors.  Computed in 64 bits, so that a layout whose starts do not fit the
// 32-bit slots can be told before it is written.
struct engine_layout {
  std::int64_t ivec_length = 0, rvec_length = 0;
  // In engine_ivec.
  std::int64_t split_dim_at = 0, upper_child_at = 0, lower_child_at = 0, permutation_at = 0, vertex_origin_at = 0,
               operator_index_at = 0, neighbour_order_at = 0, cell_vertex_at = 0;
  // In engine_rvec.
  std::int64_t vertex_coord_at = 0, vertex_value_at = 0, split_value_at = 0, distance_at = 0,
               weighted_response_at = 0, design_at = 0, vertex_diag_at = 0, operator_value_at = 0,
               neighbour_weight_at = 0;
};

// The layout of a fit of n observations in d predictors: the tree tables for
// vertex_capacity vertices and cells, the observations, the local-fit scratch
// for neighbour_count neighbours and the design of `degree`, and with
// keep_operator != 0 the per-vertex operator.  The design's room is the term
// count of `degree` (a degree below 0 as 1), the vectors' lengths are sized
// for at least the linear terms.  A neighbourhood below 1 takes no room.
// The cell corner table (2^d entries per cell, most of the integer vector
// for d >= 4) comes last in engine_ivec, so that every start stays below
// 2^31 long after the table's end has passed it.
engine_layout fit_layout(int d, int n, int vertex_capacity, int neighbour_count, int degree, int keep_operator);

// The layout of a saved tree restored for prediction: only the tree tables,
// for cell_count cells and vertex_count vertices, in the order of fit_layout,
// in vectors of the shortest lengths that hold them (the vectors end with the
// tables).
engine_layout restored_layout(int d, int cell_count, int vertex_count);

// Whether every start of `layout` fits a 32-bit slot.
bool starts_fit_slots(const engine_layout& layout);

// Writes the start slots of `layout` into iv (starts_fit_slots(layout)).
void write_layout(const engine_layout& layout, vec1<int> iv);

// Whether the vectors hold the per-vertex operator: both of its sub-arrays
// take room.
bool operator_kept(vec1<const int> iv);

// What a fit asks of the engine vectors: n observations in d predictors, the
// span and the degree of the local fits, the leading distance_dims
// predictors that the distances use, the term degree of each predictor
// (term_degree(1..d)), the squares dropped from a quadratic fit, and whether
// the per-vertex operator is kept (keep_operator != 0).
struct engine_request {
  int d = 0, n = 0;
  double span = 0.0;
  int degree = 0;
  int distance_dims = 0;
  vec1<const int> term_degree;
  int dropped_square_count = 0;
  int keep_operator = 0;
  // The kernel slot's value (localfit/kernel.h: 1 the tricube).
  int kernel = 1;
};

// Thrown by engine_workspace when a sub-array would start beyond 2^31 - 1,
// which its 32-bit start slot cannot hold: the problem is too large for the
// engine whatever the memory.  A std::bad_alloc, so that callers that only
// know about failed allocations still fail cleanly.
struct work_length_error : std::bad_alloc {
  const char* what() const noexcept override;
};

// Lays out the context's engine vectors for the request, in place of
// whatever they held: allocates both vectors (zero-filled) and fills them: vertex capacity vertex_capacity_for(n, d), neighbourhood
// min(n, floor(n * span)), the slot layout of engine_parameters, then
// distance_dims and term_degree(1..d) of the request.  Sets
// stat_term_count.  A failed allocation throws std::bad_alloc, a layout
// whose starts do not fit the 32-bit slots work_length_error, before
// anything is written.  Reports to the context's log.
int engine_workspace(fit_context& ctx, const engine_request& request);

// Fills every slot of vectors of the lengths ivec_len and rvec_len except
// cell_count and vertex_count, for d, n, span, degree and keep_operator of
// the request and `capacity` vertices and cells, and sets permutation = 1..n.
// `version` must be parameter_version (else code 100).  Reports to `log`.
int engine_parameters(diagnostics& log, int version, vec1<int> iv, std::int64_t ivec_len, std::int64_t rvec_len,
                      vec1<double> rv, const engine_request& request, int capacity);

// Largest integer not greater than x, for x within the int range.
int floor_to_int(double x);
// base raised to exponent by repeated squaring.
int int_power(int base, int exponent);
// pow(x, y).
double real_power(double x, double y);

// Views of the sub-arrays of a pair of engine vectors, taken from the start
// slots.  Only the views whose start slots are set are meaningful: a restored
// tree (no observations) has just the tree arrays.
struct engine_views {
  int d = 0, n = 0, nq = 0, nc = 0, nv = 0, vertex_capacity = 0, cell_capacity = 0, k = 0;
  vec1<int> split_dim;        // cell_capacity
  mat1<int> cell_vertex;      // nq x cell_capacity
  vec1<int> upper_child;      // cell_capacity
  vec1<int> lower_child;      // cell_capacity
  vec1<int> permutation;      // n
  vec1<int> vertex_origin;    // vertex_capacity
  vec1<int> operator_index;   // vertex_capacity * k when kept, else empty
  vec1<int> neighbour_order;  // n
  mat1<double> vertex_coord;  // vertex_capacity x d
  mat01<double> vertex_value; // (d + 1) x vertex_capacity
  vec1<double> split_value;   // cell_capacity
  vec1<double> distance;      // n
  vec1<double> weighted_response;  // k
  vec1<double> design;        // the sized term count x k
  mat01<double> vertex_diag;  // (d + 1) x vertex_capacity
  vec1<double> operator_value;    // (d + 1) x vertex_capacity x k when kept, else empty
  vec1<double> neighbour_weight;  // k
};
engine_views make_engine_views(vec1<int> iv, vec1<double> rv);

}  // namespace quarvel
