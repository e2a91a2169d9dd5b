// The tree build with its vertex fits: cut the bounding box into cells
// (engine/kdtree.h), then fit the local polynomial at every vertex.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class fit_context;

// Statuses of build_and_fit: the tree is complete and usable in either case,
// but a table came within one cut of its capacity.
constexpr int tree_vertex_table_nearly_full = 4;
constexpr int tree_cell_table_nearly_full = 5;

// Builds the tree over x (n x d) in ctx's engine vectors and fits every
// vertex, on the threads of its call.  With diagonal_request != 0 the
// diagonal of the operator matrix at the data points goes to
// operator_diagonal (n); with maps, the solution maps of the vertex fits go
// there (localfit/operator_maps.h).  Returns 0,
// tree_vertex_table_nearly_full or tree_cell_table_nearly_full.
struct operator_maps;
int build_and_fit(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
                  vec1<double> operator_diagonal, int diagonal_request, operator_maps* maps = nullptr);

// The leaf size of the tree of the engine vectors: a cell of at most this
// many observations is not cut (floor(n * span * cell)).
int tree_leaf_size(vec1<const int> iv, vec1<const double> rv);

// The cells of the tree over x (n x d) in ctx's engine vectors, as
// build_and_fit cuts them, without the vertex fits: the box, the cuts, the
// cell and vertex tables and their counts, and the permutation.  With more
// than max_predictors predictors nothing is built (code 101) and false is
// returned.
bool build_cells(fit_context& ctx, mat1<const double> x, int leaf_size);

}  // namespace quarvel
