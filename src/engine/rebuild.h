// Regenerates a saved k-d tree from its cuts.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// Replays the cuts split_dim / split_value of cells 1..cell_count in order:
// fills box corners 2..nq-1, the corner lists of every cell, the child links
// of every inner cell and the coordinates of vertices nq+1..vertex_count.
// vertex_coord(1, k) and vertex_coord(nq, k) must hold the box on entry.
// Reports 193 when the counts do not agree with the cuts.  Returns 0.
int rebuild_tree(int d, int nq, int cell_count, int cell_capacity, int vertex_count, int vertex_capacity,
                 mat1<double> vertex_coord, vec1<const int> split_dim, vec1<const double> split_value,
                 mat1<int> cell_vertex, vec1<int> upper_child, vec1<int> lower_child);

}  // namespace quarvel
