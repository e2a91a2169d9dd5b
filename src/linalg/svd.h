// Singular value decomposition A = U S V' (the LINPACK DSVDC algorithm):
// Householder bidiagonalisation, then implicitly shifted QR sweeps with plane
// rotations, at most 30 sweeps per singular value.
//
// Matrices are column-major; pointers address element (1, 1).
#pragma once

namespace quarvel {

// Where svd_decompose puts the decomposition of a rows x cols matrix.
// sigma    (out) min(rows + 1, cols): singular values, non-negative and
//          non-increasing; the last is 0 when rows < cols.
// superdiag (out) cols: superdiagonal of the bidiagonal form, zero on success.
// u        (out) ld_u x ncu: left vectors (left digit of task: 0 none, 1 all
//          rows, 2 or more min(rows, cols)); may be the same array as the
//          matrix when rows <= cols or the left digit is 2 or more.
// v        (out) ld_v x cols: right vectors when the right digit is nonzero.
// Arrays the task does not ask for may stay null.
struct svd_outputs {
  double* sigma = nullptr;
  double* superdiag = nullptr;
  double* u = nullptr;
  int ld_u = 0;
  double* v = nullptr;
  int ld_v = 0;
};

// a        (in, destroyed) ld_a x cols.
// out      the decomposition (svd_outputs).
// work     (work) rows.
// status   0, or the order of the part left unreduced after 30 sweeps without
//          a singular value converging (also when NaN entries keep the
//          iteration from making progress).
// An empty matrix (rows or cols < 1) is left alone with status 0.
void svd_decompose(double* a, int ld_a, int rows, int cols, const svd_outputs& out, double* work, int task,
                   int& status);

// The task code of svd_decompose that the local fits use: the min(rows, cols)
// left vectors and the right vectors.
constexpr int svd_task_thin_u_and_v = 21;

}  // namespace quarvel
