// Loops compiled for the processor's wider vector units, chosen once.
//
// A hot loop of element-wise arithmetic is written once as an always-inline
// body and compiled three times: for the baseline instruction set, with AVX
// and with AVX-512F.  The widest the processor (and its operating system)
// supports runs.  The three do the same IEEE operations in the same order on
// every element (the build contracts no multiply-add, and a square root or
// quotient is correctly rounded at every width), so they give the same bits:
// only the speed depends on the processor.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUARVEL_VECTOR_UNITS 1
#define QUARVEL_ALWAYS_INLINE __attribute__((always_inline)) inline
#define QUARVEL_TARGET_AVX __attribute__((target("avx")))
#define QUARVEL_TARGET_AVX512 __attribute__((target("avx512f")))
#else
#define QUARVEL_VECTOR_UNITS 0
#if defined(__GNUC__)
#define QUARVEL_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define QUARVEL_ALWAYS_INLINE inline
#endif
#endif

namespace quarvel {

// The widest vector unit the processor offers: 2 AVX-512F, 1 AVX, 0 neither
// (or not an x86 processor).  Read on the first call and kept: the
// processor's features are read here rather than left to the run-time
// library's constructor, so that a fit made while constructors still run
// (a host's static object) chooses right as well.
inline int vector_unit() {
#if QUARVEL_VECTOR_UNITS
  static const int unit = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx") ? 1 : 0;
  }();
  return unit;
#else
  return 0;
#endif
}

}  // namespace quarvel

// Defines `name` as a function of `parameters` that runs `body_call` (a call
// of an always-inline body with the arguments) compiled for the widest
// vector unit: QUARVEL_VECTOR_CLONES(void, scale, (double* v, int n), (v, n))
// with scale_body(double* v, int n) defined before.
#if QUARVEL_VECTOR_UNITS
#define QUARVEL_VECTOR_CLONES(result, name, parameters, arguments)                          \
  namespace vector_clones {                                                                \
  result name##_plain parameters { return name##_body arguments; }                         \
  QUARVEL_TARGET_AVX result name##_avx parameters { return name##_body arguments; }        \
  QUARVEL_TARGET_AVX512 result name##_avx512 parameters { return name##_body arguments; }  \
  }                                                                                        \
  result name parameters {                                                                 \
    const int unit = vector_unit();                                                        \
    if (unit == 2) return vector_clones::name##_avx512 arguments;                          \
    if (unit == 1) return vector_clones::name##_avx arguments;                             \
    return vector_clones::name##_plain arguments;                                          \
  }
#else
#define QUARVEL_VECTOR_CLONES(result, name, parameters, arguments) \
  result name parameters { return name##_body arguments; }
#endif
