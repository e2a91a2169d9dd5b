// Where the fields of a saved model lie in its bytes (format versions 1 and
// 2), so that tests and the fuzzer can change one field, write the checksum
// again and see what the loader's content checks make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quarvel::testing {

inline std::uint64_t get_u64(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

inline void put_u64(std::vector<unsigned char>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline double get_f64(const std::vector<unsigned char>& b, std::size_t at) {
  const std::uint64_t bits = get_u64(b, at);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void put_f64(std::vector<unsigned char>& b, std::size_t at, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u64(b, at, bits);
}

// The format's checksum, 64-bit FNV-1a of all bytes before the last 8,
// written again after a deliberate change.
inline void reseal(std::vector<unsigned char>& b) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i + 8 < b.size(); ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  put_u64(b, b.size() - 8, h);
}

// The byte offsets of a saved model's fields (arrays: their first element).
struct saved_layout {
  std::size_t n = 0, p = 0, cells = 0, vertices = 0;
  bool robust = false, diagonal = false, tree = false;
  std::size_t span = 24, degree = 32, codes = 104, iterations = 112, n_at = 132, p_at = 140;
  std::size_t x = 0, y = 0, prior = 0, combined = 0, fitted = 0, pseudovalues = 0, operator_diagonal = 0;
  std::size_t enp = 0, residual_sd = 0, trace = 0, delta1 = 0, delta2 = 0, scales = 0, counts = 0;
  std::size_t box = 0, cuts = 0, vertex_values = 0, checksum = 0;
  // The solution maps (format 2, interpolated surface with statistics):
  // where the section starts (its kept byte; 0 without one), the terms, and
  // per vertex where its form byte lies and, listed, how many observations.
  std::size_t maps = 0, terms = 0;
  std::vector<std::size_t> map_at, listed_count;

  // Cell c (from 0): its cut predictor byte, then its cut value.
  std::size_t cut_of(std::size_t c) const { return cuts + 9 * c; }
  // Entry t (0 the value, k the slope along position k) of vertex v (from 0).
  std::size_t vertex_of(std::size_t v, std::size_t t) const { return vertex_values + 8 * ((p + 1) * v + t); }
};

inline saved_layout layout_of(const std::vector<unsigned char>& b) {
  saved_layout l;
  l.n = get_u64(b, l.n_at);
  l.p = get_u64(b, l.p_at);
  const unsigned family = b[l.codes], surface = b[l.codes + 1], statistics = b[l.codes + 2], trace = b[l.codes + 3];
  std::int32_t iterations;
  std::memcpy(&iterations, &b[l.iterations], 4);
  l.robust = family == 1 && iterations > 0;
  l.tree = surface == 0;
  // Exact statistics, or approximate ones that sum the diagonal: the direct
  // surface's and the interpolated surface's with the exact trace.
  l.diagonal = statistics == 1 || (statistics == 0 && (surface == 1 || trace == 0));
  const std::size_t n = l.n, p = l.p;
  l.x = l.p_at + 8;
  l.y = l.x + 8 * n * p;
  l.prior = l.y + 8 * n;
  l.combined = l.prior + 8 * n;
  l.fitted = l.combined + 8 * n;
  l.pseudovalues = l.fitted + 8 * n;
  l.operator_diagonal = l.pseudovalues + (l.robust ? 8 * n : 0);
  l.enp = l.operator_diagonal + (l.diagonal ? 8 * n : 0);
  l.residual_sd = l.enp + 8;
  l.trace = l.residual_sd + 8;
  l.delta1 = l.trace + 8;
  l.delta2 = l.delta1 + 8;
  l.scales = l.delta2 + 8;
  l.counts = l.scales + 8 * p;
  l.cells = get_u64(b, l.counts);
  l.vertices = get_u64(b, l.counts + 8);
  l.box = l.counts + 16;
  l.cuts = l.box + (l.tree ? 16 * p : 0);
  l.vertex_values = l.cuts + 9 * l.cells;
  l.checksum = l.vertex_values + 8 * (p + 1) * l.vertices;
  std::uint32_t version;
  std::memcpy(&version, &b[8], 4);
  if (version >= 2 && l.tree && statistics != 2) {
    l.maps = l.checksum;
    std::size_t at = l.maps + 1;
    if (b[l.maps] == 1) {
      l.terms = get_u64(b, at);
      at += 8;
      for (std::size_t v = 0; v < l.vertices; ++v) {
        l.map_at.push_back(at);
        if (b[at] == 0) {
          l.listed_count.push_back(0);
          at += 1 + 8 + 8 * (p + 1) * l.terms;
        } else {
          const std::size_t count = get_u64(b, at + 1);
          l.listed_count.push_back(count);
          at += 1 + 8 + 8 * count + 8 * (p + 1) * count;
        }
      }
    }
    l.checksum = at;
  }
  return l;
}

}  // namespace quarvel::testing
