#include "localfit/kernel.h"

#include <cmath>
#include <stdexcept>

#include "linalg/vector_units.h"

namespace quarvel {
namespace {

// K(u) = (1 - u^3)^3 for u = sqrt(distance / rho) below 1; the fits'
// neighbourhoods hold no neighbour beyond the radius, so the cube is not
// clipped.
QUARVEL_ALWAYS_INLINE void tricube_run_body(const double* distance, const double* weight, double rho, double* out,
                                            int len) {
  for (int r = 0; r < len; ++r) {
    const double q = std::sqrt(distance[r] / rho);
    const double c = 1.0 - q * q * q;
    out[r] = std::sqrt(weight[r] * (c * c * c));
  }
}

// K(u) = 1 strictly inside the radius, 0 from it on.
QUARVEL_ALWAYS_INLINE void uniform_run_body(const double* distance, const double* weight, double rho, double* out,
                                            int len) {
  for (int r = 0; r < len; ++r) out[r] = distance[r] < rho ? std::sqrt(weight[r]) : 0.0;
}

}  // namespace

QUARVEL_VECTOR_CLONES(void, tricube_run, (const double* distance, const double* weight, double rho, double* out, int len),
                      (distance, weight, rho, out, len))

namespace {

QUARVEL_VECTOR_CLONES(void, uniform_run, (const double* distance, const double* weight, double rho, double* out, int len),
                      (distance, weight, rho, out, len))

// In the order of the values, from 1.
constexpr kernel_entry table[] = {
    {kernel_kind::tricube, "tricube", tricube_run, true},
    {kernel_kind::uniform, "uniform", uniform_run, false},
};
constexpr std::size_t table_size = sizeof table / sizeof table[0];

constexpr bool in_order() {
  for (std::size_t i = 0; i < table_size; ++i)
    if (static_cast<std::size_t>(table[i].kind) != i + 1) return false;
  return true;
}
static_assert(in_order(), "the kernel table lists the kernels by their values, from 1");

}  // namespace

kernel_list kernels() { return {table, table_size}; }

const kernel_entry* find_kernel(int slot_value) {
  if (slot_value < 1 || static_cast<std::size_t>(slot_value) > table_size) return nullptr;
  return &table[slot_value - 1];
}

const kernel_entry& kernel_of(kernel_kind kind) {
  const kernel_entry* entry = find_kernel(static_cast<int>(kind));
  if (entry == nullptr) throw std::logic_error("no such kernel");
  return *entry;
}

}  // namespace quarvel
