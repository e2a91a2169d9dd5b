// A k-d tree built the way the tree driver builds it (box, root cell, cuts),
// in plain vectors laid out like the engine's sub-arrays; shared by the tree
// and rebuild tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "engine/kdtree.h"

namespace quarvel::testing {

// The tables of one tree, laid out as in the engine vectors, and the steps
// the tree driver takes before and around split_cells, in a call of its own
// (ctx: one thread unless changed, the build's reports).
struct tree_build {
  fit_context ctx;
  int d = 0, n = 0, nq = 0, V = 0, C = 0, nv = 0, nc = 0;
  std::vector<double> x, vertex_coord, split_value;
  std::vector<int> split_dim, lower, upper, cell_vertex, vertex_origin, permutation;

  tree_build(int dims, std::vector<double> xs, int vertex_capacity = 0, int cell_capacity = 0)
      : d(dims), n(static_cast<int>(xs.size()) / dims), x(std::move(xs)) {
    nq = 1 << d;
    V = vertex_capacity > 0 ? vertex_capacity : std::max(n, 200);
    C = cell_capacity > 0 ? cell_capacity : V;
    vertex_coord.assign(static_cast<std::size_t>(V * d), 0.0);
    split_value.assign(static_cast<std::size_t>(C), 0.0);
    split_dim.assign(static_cast<std::size_t>(C), 0);
    lower.assign(static_cast<std::size_t>(C), 0);
    upper.assign(static_cast<std::size_t>(C), 0);
    cell_vertex.assign(static_cast<std::size_t>(nq * C), 0);
    vertex_origin.assign(static_cast<std::size_t>(V), 0);
    permutation.assign(static_cast<std::size_t>(n), 0);
  }
  mat1<const double> xv() const { return mat1<const double>(x.data(), n, d); }
  mat1<double> coord() { return mat1<double>(vertex_coord.data(), V, d); }
  mat1<int> corners() { return mat1<int>(cell_vertex.data(), nq, C); }
  double vc(int i, int k) const { return vertex_coord[static_cast<std::size_t>((i - 1) + (k - 1) * V)]; }
  double xa(int i, int k) const { return x[static_cast<std::size_t>((i - 1) + (k - 1) * n)]; }
  int cv(int q, int p) const { return cell_vertex[static_cast<std::size_t>((q - 1) + (p - 1) * nq)]; }
  int sd(int p) const { return split_dim[static_cast<std::size_t>(p - 1)]; }
  double sv(int p) const { return split_value[static_cast<std::size_t>(p - 1)]; }
  int lo(int p) const { return lower[static_cast<std::size_t>(p - 1)]; }
  int up(int p) const { return upper[static_cast<std::size_t>(p - 1)]; }
  int perm(int s) const { return permutation[static_cast<std::size_t>(s - 1)]; }

  void box() { box_corners(ctx, d, n, nq, xv(), coord()); }

  // Box, root cell, then the cuts; `floor_fraction` is the diameter floor as
  // a fraction of the box diagonal.
  void build(int leaf_size, double floor_fraction = 0.0, int distance_dims = -1) {
    box();
    split_from_root(leaf_size, floor_fraction, distance_dims);
  }
  void split_from_root(int leaf_size, double floor_fraction = 0.0, int distance_dims = -1) {
    nv = nq;
    nc = 1;
    for (int q = 1; q <= nq; ++q) {
      cell_vertex[static_cast<std::size_t>(q - 1)] = q;
      vertex_origin[static_cast<std::size_t>(q - 1)] = 0;
    }
    double diagonal = 0.0;
    for (int k = 1; k <= d; ++k) diagonal += (vc(nq, k) - vc(1, k)) * (vc(nq, k) - vc(1, k));
    for (int i = 1; i <= n; ++i) permutation[static_cast<std::size_t>(i - 1)] = i;
    engine_views tree;
    tree.d = d;
    tree.n = n;
    tree.nq = nq;
    tree.vertex_capacity = V;
    tree.cell_capacity = C;
    tree.permutation = vec1<int>(permutation.data(), n);
    tree.split_dim = vec1<int>(split_dim.data(), C);
    tree.split_value = vec1<double>(split_value.data(), C);
    tree.lower_child = vec1<int>(lower.data(), C);
    tree.upper_child = vec1<int>(upper.data(), C);
    tree.cell_vertex = corners();
    tree.vertex_coord = coord();
    tree.vertex_origin = vec1<int>(vertex_origin.data(), V);
    split_request request;
    request.first = 1;
    request.last = n;
    request.leaf_size = leaf_size;
    request.diameter_floor = floor_fraction * std::sqrt(diagonal);
    request.distance_dims = distance_dims < 0 ? d : distance_dims;
    split_cells(ctx, tree, xv(), request, nv, nc);
  }
};

}  // namespace quarvel::testing
