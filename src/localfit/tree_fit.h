// The tree build with its vertex fits: cut the bounding box into cells
// (engine/kdtree.h), then fit the local polynomial at every vertex.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class fit_context;

// How close build_and_fit's tables came to their capacities: the tree is
// complete and usable in every case, but a table nearly full came within one
// cut of its capacity (the vertex table is looked at first).
enum class tree_tables : int { roomy, vertex_table_nearly_full, cell_table_nearly_full };

// Builds the tree over x (n x d) in ctx's engine vectors and fits every
// vertex, on the threads of its call.  With diagonal_request != 0 the
// diagonal of the operator matrix at the data points goes to
// operator_diagonal (n); with maps, the solution maps of the vertex fits go
// there (localfit/operator_maps.h).  Returns how full its tables came.
struct operator_maps;
tree_tables build_and_fit(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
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
