// The solution maps of a tree's vertex fits: how each vertex's value and d
// slopes depend on the responses, kept from the fits themselves so that the
// operator of the interpolated surface can be had at any point without
// fitting again and without an n-wide table per vertex.
//
// The operator B (r = nv (d + 1) rows, n columns) holds in row
// (i - 1)(d + 1) + t + 1 the weight of each response in row t (0 the value,
// k the slope along predictor k) of vertex i.  A vertex fit solved through
// the factors of its weighted design (QR of the column-scaled design, SVD of
// its triangle) has the response derivatives
//     d coef / d y_j = V~ Sigma^-2 V~' phi(x_j - v) r_j^2,
// V~ the right singular vectors with the column scales undone, phi the
// design row of observation j about the vertex v and r_j its root weight
// (the square root of its kernel weight times its prior weight), 0 outside
// the neighbourhood.  A vertex keeps the (d + 1) x terms matrix
// M = V~(rows 0..d) Sigma^-2 V~' with its squared radius, and its column of
// B at j is M phi(x_j - v) r_j^2, the weight taken as the fit takes it.
// Where that product would lose accuracy (a reciprocal condition below
// listed_condition, a fit solved by the pseudoinverse or about its
// neighbourhood's centroid) or where the neighbourhood is not the set of
// observations strictly inside its radius (ties given equal weights, or
// distances taken in other units), the vertex instead lists its responses'
// weights, formed by applying the orthogonal factor (the stable route).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/interpolate.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "linalg/index1.h"
#include "localfit/local_fit.h"

namespace quarvel {

class fit_context;

// Vertex fits whose reciprocal condition number (smallest over largest
// singular value of the column-scaled design) lies below this list their
// response weights instead of keeping the product form, whose error grows
// as the condition number: about 2e-17 / (reciprocal condition) in an
// operator entry (2.3e-11 measured at 7.7e-7, 2.4e-10 at 7e-8), so 1e-4
// keeps it near 2e-13.
constexpr double listed_condition = 1e-4;

// The maps of one fitted tree.
struct operator_maps {
  // The local model of the vertex fits: what a column of B needs besides
  // the observations.
  int n = 0, d = 0, k = 0;
  double span = 0.0;
  kernel_kind kernel = kernel_kind::tricube;
  int distance_dims = 0, fit_degree = 1;
  std::array<int, max_predictors> term_degree{};
  int terms = 0;  // columns of the local design
  // Whether every vertex fit was made (false: B is undefined, NaN).
  bool usable = false;

  // The tree's tables, owned: nc cells, nv vertices, nq = 2^d corners.
  int nc = 0, nv = 0, nq = 0;
  std::vector<int> split_dim, lower_child, upper_child;  // nc
  std::vector<double> split_value;                       // nc
  std::vector<int> cell_vertex;                          // nq x nc
  std::vector<double> vertex_coord;                      // nv x d (ld nv)

  // Per vertex (0-based i - 1): listed[i] false: squared radius[i] and
  // map[i] ((d + 1) x terms, column-major) of the product form; true:
  // index[i] (increasing observation numbers) and value[i] ((d + 1) per
  // listed observation) of the listed form.
  std::vector<char> listed;
  std::vector<double> radius;
  std::vector<double> map;
  std::vector<std::vector<int>> index;
  std::vector<std::vector<double>> value;

  int rows() const { return nv * (d + 1); }
  tree_view tree() const;
  // The local model over observations x (n x d) with prior weights w.
  local_model model(mat1<const double> x, vec1<const double> w) const;
};

// Sets up `maps` for the tree of the views e (cells, vertices, the tables
// copied) and the local model of its fits: every vertex still without a
// map.
void start_operator_maps(operator_maps& maps, const engine_views& e, const local_model& model, int term_count);

// Keeps vertex i's map from its fit just made at `point` (term_count terms;
// the factors in scratch, the neighbourhood and its distances in work).
// factored: the factored design is in work (false after a blocked fit,
// which leaves it with its blocks: a vertex that must list its weights is
// then fitted again here, whole, in the same arrays).  Touches only vertex
// i's entries, so that fits on several threads may keep their maps at once.
// team (may be null): the threads the fit was spread over, which share the
// passes over the observations.  along (may be null): the neighbourhood of
// a blocked fit along a sorted coordinate (engine/nearest.h), which work
// does not list.  A fit made again reports to ctx's log.
struct sorted_neighbourhood;
void keep_vertex_map(fit_context& ctx, operator_maps& maps, int i, const local_model& model, vec1<const double> point,
                     local_work& work, fit_scratch& scratch, int term_count, bool factored,
                     section_team* team = nullptr, const sorted_neighbourhood* along = nullptr);

// The product-form map ((d + 1) x tc, column-major, into m) of a fit whose
// factors are in scratch (right vectors with the column scaling undone):
// M = V~(rows 0..d) Sigma+^2 V~', over the singular values above the
// pseudoinverse's tolerance.  `left` gives the rows' right vectors, `right`
// the columns' and the singular values: the same scratch, or for a fit
// solved about its neighbourhood's centroid the right vectors moved to the
// fit point (local_fit.h, move_polynomial) beside those of the centroid.
void product_form_map(const fit_scratch& left, const fit_scratch& right, int d, int tc, double* m);

// Marks the maps as unusable (the vertex fits were not made).
void mark_maps_unusable(operator_maps& maps);

// Columns first..first + len - 1 of B for the observations x (n x d) with
// prior weights w, into out: the column of observation first + l at
// out[l * rows .. l * rows + rows - 1].  With `observations`, x and w hold
// the block's observations gathered (rows first..first + len - 1 of them)
// and observations[l] names observation first + l's number among the
// data's (from 1), which the listed vertices look up.  scratch: grown as
// needed.
struct column_scratch {
  std::vector<double> distance, root_weight, weight;
  std::vector<int> member;
};
void operator_columns(const operator_maps& maps, mat1<const double> x, vec1<const double> w, int first, int len,
                      double* out, column_scratch& scratch, const int* observations = nullptr);

// The interpolation weights of the surface at z as (row of B, weight) pairs,
// equal rows merged (the first term's place, weights added in term order):
// the row a(z) with L(z, j) = a(z)' B(:, j).
struct row_weight {
  int row = 0;  // 0-based row of B
  double weight = 0.0;
};
struct weight_scratch {
  std::vector<interpolation_term> terms;
  std::vector<int> slot;  // rows: the place of a row in the list, or -1
};
void surface_weights(const operator_maps& maps, const tree_view& tree, vec1<const double> z, weight_scratch& scratch,
                     std::vector<row_weight>& out);

}  // namespace quarvel
