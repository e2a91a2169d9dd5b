// Householder QR decomposition with optional column pivoting, and its solver
// (the LINPACK DQRDC / DQRSL algorithms).
//
// Matrices are column-major with leading dimension `ld`; pointers address
// element (1, 1) and indices in the documentation are 1-based.
#pragma once

namespace quarvel {

// A matrix of `rows` rows at `a` (leading dimension `ld`) and the array
// `aux` beside it: the matrix qr_decompose factors, and the factors it
// leaves there for qr_apply.
struct qr_factors {
  double* a = nullptr;
  int ld = 0;
  int rows = 0;
  double* aux = nullptr;
};

// Factors the rows x cols matrix f.a into A P = Q R.
//   f.a    (in/out) ld x cols: on return R in the upper triangle and, below
//          the diagonal of column l, the Householder vector of step l.
//   f.aux  (out) cols: leading elements of the Householder vectors (0 where a
//          step applied no reflection); with pivoting, entries past
//          min(rows, cols) hold column norms.
//   pivot  (in/out) cols, used only when mode != 0: on entry > 0 initial,
//          < 0 final, 0 free column (free columns are brought forward by
//          decreasing remaining norm); on return the column permutation.
//   work   (work) cols, used only when mode != 0.
//   mode   0: no pivoting; otherwise pivoting.
void qr_decompose(const qr_factors& f, int cols, int* pivot, double* work, int mode);

// Where qr_apply puts what it forms: arrays of f.rows entries (coef: k).
// Only those the task asks for are addressed; the others may stay null.
struct qr_outputs {
  double* q_y = nullptr;
  double* qt_y = nullptr;
  double* coef = nullptr;
  double* resid = nullptr;
  double* model_values = nullptr;
};

// Applies the factors of qr_decompose (the rows x k part of f.a, f.aux) to
// y.  `task` is a decimal digit code:
// task / 10000 != 0: q_y = Q y; task % 10000 != 0: qt_y = Q' y;
// (task % 1000) / 100 != 0: coef(1..k) solves min |y - A_k coef|;
// (task % 100) / 10 != 0: resid = y - A_k coef;
// task % 10 != 0: model_values = A_k coef.
// Outputs not requested are neither read nor written.  y may be the same
// array as q_y or qt_y.  f.a is modified during the call and restored.
// status: 0, or the index of a zero diagonal element of R met while
// computing coef.  With rows < 1 or k < 1 nothing is read or written and
// status is 0.
void qr_apply(const qr_factors& f, int k, const double* y, const qr_outputs& out, int task, int& status);

// The task codes of qr_apply that the local fits use.
constexpr int qr_task_qt_y = 1000;  // qt_y = Q' y only
constexpr int qr_task_q_y = 10000;  // q_y = Q y only

}  // namespace quarvel
