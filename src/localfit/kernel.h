// The kernels: the weight a local fit gives a neighbour by its distance
// scaled by the neighbourhood's radius.  Each kernel is one value of
// kernel_kind and one entry of the table in kernel.cpp; the fits, the
// operator's columns and the checks of the options read the entry.
#pragma once

#include <cstddef>

namespace quarvel {

// The values are those the engine's kernel slot holds.
enum class kernel_kind : int {
  tricube = 1,
  uniform = 2,
};

// The root weights of a run of len neighbours at squared distances
// distance[r] with observation weights weight[r], squared radius rho:
// out[r] = sqrt(weight[r] K(sqrt(distance[r] / rho))).  Compiled for the
// processor's widest vector unit, with the results of the scalar operations
// (linalg/vector_units.h).
using root_weight_run = void (*)(const double* distance, const double* weight, double rho, double* out, int len);

struct kernel_entry {
  kernel_kind kind;
  const char* name;
  root_weight_run run;
  // Whether the approximate statistics (calibrated for this kernel's
  // operator) may be asked for; otherwise the statistics must be exact.
  bool approximate_statistics;
};

// Every kernel, in the order of their values.
struct kernel_list {
  const kernel_entry* first;
  std::size_t count;
  const kernel_entry* begin() const { return first; }
  const kernel_entry* end() const { return first + count; }
};
kernel_list kernels();

// The entry of a value of the kernel slot, null for a value no kernel has.
const kernel_entry* find_kernel(int slot_value);

// The entry of a kernel (throws std::logic_error for a value outside the
// enumeration, which only a cast can make).
const kernel_entry& kernel_of(kernel_kind kind);

// The tricube's root weights: sqrt(weight[r] (1 - q^3)^3),
// q = sqrt(distance[r] / rho).
void tricube_run(const double* distance, const double* weight, double rho, double* out, int len);

}  // namespace quarvel
