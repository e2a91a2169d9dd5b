// Options of a fit: defaults, the size protocol of the struct, and the checks
// of every value before anything is fitted.
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstring>

#include "api/model.h"
#include "front/fit_driver.h"
#include "localfit/local_fit.h"

namespace quarvel::api {

namespace {

constexpr std::size_t known_size = sizeof(quarvel_options);
constexpr std::size_t first_size = first_options_size;

bool usable_size(std::size_t size) { return usable_options_size(size); }

// A caller's string for a message: "(null)" for a null one, else at most
// 40 characters of it (the %.40s of the format).
const char* printable(const char* s) { return s == nullptr ? "(null)" : s; }

// A negative `index` marks a scalar field, so the message leaves out the brackets. The result is
// the status from fail(), which lets a check return this call directly.
int bad_flag(const char* name, int index, int value) {
  if (index < 0) return fail(QUARVEL_BAD_OPTION, "%s %d is not 0 or 1", name, value);
  return fail(QUARVEL_BAD_OPTION, "%s[%d] = %d is not 0 or 1", name, index, value);
}

// Reads a word into its typed value and points the option at the library's
// own copy of the word (a model never points to a caller's string).
template <class Kind>
bool read_word(const char*& word, Kind& value) {
  if (!parse_option(word, value)) return false;
  word = option_name(value);
  return true;
}

}  // namespace

bool usable_options_size(std::size_t size) { return size == first_options_size || size >= sizeof(quarvel_options); }

int read_options(const quarvel_options* options, quarvel_options& out) {
  if (options == nullptr) {
    quarvel_options_init(&out, known_size);
    return QUARVEL_OK;
  }
  const std::size_t size = options->size;
  if (size < first_size)
    return fail(QUARVEL_BAD_OPTION, "options->size %zu is smaller than the %zu bytes of quarvel_options", size,
                first_size);
  if (!usable_size(size))
    return fail(QUARVEL_BAD_OPTION, "options->size %zu ends inside a field of the %zu bytes of quarvel_options", size,
                known_size);
  // Fields of a later version are accepted only when unused (all zero).
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(options);
  for (std::size_t i = known_size; i < size; ++i)
    if (bytes[i] != 0)
      return fail(QUARVEL_BAD_OPTION, "options->size %zu: byte %zu beyond the %zu this library knows is not 0", size,
                  i, known_size);
  // A struct of version 1.0: the later fields take their defaults.
  quarvel_options_init(&out, known_size);
  std::memcpy(&out, options, size < known_size ? size : known_size);
  out.size = known_size;
  return QUARVEL_OK;
}

int check_options(quarvel_options& o, int p) {
  if (!span_valid(o.span)) return fail(QUARVEL_BAD_OPTION, "span %s is not in (0, +inf)", show(o.span).c_str());
  if (!degree_valid(o.degree)) return fail(QUARVEL_BAD_OPTION, "degree %d is not 0, 1 or 2", o.degree);
  if (!flag_valid(o.normalize)) return bad_flag("normalize", -1, o.normalize);
  for (int j = 0; j < p; ++j)
    if (!flag_valid(o.parametric[j])) return bad_flag("parametric", j, o.parametric[j]);
  for (int j = 0; j < p; ++j)
    if (!flag_valid(o.drop_square[j])) return bad_flag("drop_square", j, o.drop_square[j]);
  family_kind family;
  if (!read_word(o.family, family))
    return fail(QUARVEL_BAD_OPTION, "family \"%.40s\" is not \"gaussian\" or \"symmetric\"", printable(o.family));
  if (family == family_kind::symmetric && (o.iterations < 0 || o.iterations > QUARVEL_MAX_ITERATIONS))
    return fail(QUARVEL_BAD_OPTION, "iterations %d is not in 0..%d", o.iterations, QUARVEL_MAX_ITERATIONS);
  surface_kind surface;
  if (!read_word(o.surface, surface))
    return fail(QUARVEL_BAD_OPTION, "surface \"%.40s\" is not \"interpolate\" or \"direct\"", printable(o.surface));
  statistics_kind statistics;
  if (!read_word(o.statistics, statistics))
    return fail(QUARVEL_BAD_OPTION, "statistics \"%.40s\" is not \"approximate\", \"exact\" or \"none\"",
                printable(o.statistics));
  trace_kind trace;
  if (!read_word(o.trace, trace))
    return fail(QUARVEL_BAD_OPTION, "trace \"%.40s\" is not \"exact\", \"approximate\" or \"wait.to.decide\"",
                printable(o.trace));
  if (!cell_valid(o.cell)) return fail(QUARVEL_BAD_OPTION, "cell %s is not in (0, +inf)", show(o.cell).c_str());
  if (!flag_valid(o.extrapolate)) return bad_flag("extrapolate", -1, o.extrapolate);
  if (!threads_valid(o.threads)) return fail(QUARVEL_BAD_OPTION, "threads %d is negative", o.threads);
  if (o.layout != QUARVEL_LAYOUT_PREDICTOR_MAJOR && o.layout != QUARVEL_LAYOUT_OBSERVATION_MAJOR)
    return fail(QUARVEL_BAD_OPTION, "layout %d is not QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or "
                "QUARVEL_LAYOUT_OBSERVATION_MAJOR (1)", o.layout);

  int dropped = 0, parametric = 0;
  for (int j = 0; j < p; ++j) {
    dropped += o.drop_square[j];
    parametric += o.parametric[j];
  }
  if (o.degree == 1 && dropped != 0)
    return fail(QUARVEL_DEGREE_ONE_DROPPED_SQUARE, "drop_square is set for %d predictor(s) with degree 1", dropped);
  if (p == 1 && dropped != 0)
    return fail(QUARVEL_ONE_PREDICTOR_DROPPED_SQUARE, "drop_square[0] is set with a single predictor");
  if (parametric == p)
    return fail(QUARVEL_ALL_PARAMETRIC, "all %d predictors are parametric: at least one must be nonparametric", p);
  const int terms = local_term_count(p, o.degree, dropped);
  if (terms > max_terms)
    return fail(QUARVEL_BAD_OPTION, "degree %d with %d predictors has %d local terms: at most %d", o.degree, p, terms,
                max_terms);
  return QUARVEL_OK;
}

int check_observation_count(const quarvel_options& o, std::int64_t n, int p) {
  // Must come before the casts of n to int below.
  if (n > INT_MAX) return fail(QUARVEL_TOO_FEW_OBSERVATIONS, "n = %lld is too large: at most %d", (long long)n, INT_MAX);
  int dropped = 0;
  for (int j = 0; j < p; ++j) dropped += o.drop_square[j];
  auto enough = [&](int count) { return enough_observations(count, p, o.span, o.degree, dropped, o.normalize); };
  if (n >= 1 && enough(static_cast<int>(n))) return QUARVEL_OK;
  // Establishes that the search's upper end suffices. Without this test the search could report
  // INT_MAX as enough when it is not.
  if (!enough(INT_MAX))
    return fail(QUARVEL_TOO_FEW_OBSERVATIONS,
                "n = %lld is too few for p = %d with span %s: no number of observations is enough", (long long)n, p,
                show(o.span).c_str());
  // The smallest count that suffices (the test is monotone in the count).
  int lo = n >= 1 ? static_cast<int>(n) : 0, hi = INT_MAX;
  // Throughout, `lo` is too few and `hi` is enough, so when they are adjacent `hi` is the smallest
  // sufficient count. If 7 were needed, lo = 4 and hi = 8 would give mid 6 (too few), then mid 7
  // (enough), and stop with hi = 7.
  while (hi - lo > 1) {
    // The sum lo + hi could overflow an int, while this form stays between the two.
    const int mid = lo + (hi - lo) / 2;
    if (enough(mid))
      hi = mid;
    else
      lo = mid;
  }
  return fail(QUARVEL_TOO_FEW_OBSERVATIONS, "n = %lld is too few for p = %d with span %s: at least %d needed",
              (long long)n, p, show(o.span).c_str(), hi);
}

}  // namespace quarvel::api

extern "C" QUARVEL_MODEL_API int quarvel_options_init(quarvel_options* options, size_t size) {
  using namespace quarvel::api;
  if (options == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "options is null");
  if (size < first_size)
    return fail(QUARVEL_BAD_OPTION, "size %zu is smaller than the %zu bytes of quarvel_options", size, first_size);
  if (!usable_size(size))
    return fail(QUARVEL_BAD_OPTION, "size %zu ends inside a field of the %zu bytes of quarvel_options", size,
                known_size);
  // The defaults are written in a struct of the size the library knows and
  // copied up to the caller's size (one of version 1.0 ends before layout).
  quarvel_options defaults;
  std::memset(static_cast<void*>(&defaults), 0, sizeof defaults);
  quarvel_options* const caller = options;
  options = &defaults;
  // The fit's options default as a fit record's do; the model API's own
  // options (extrapolation, threads, progress, layout) have theirs here:
  // a model runs on every hardware thread unless told otherwise.
  const quarvel::model_options model;
  const quarvel::control_options control;
  options->size = size;
  options->span = model.span;
  options->degree = model.degree;
  options->normalize = model.normalize;
  options->family = quarvel::option_name(model.family);
  options->iterations = control.iterations;
  options->surface = quarvel::option_name(control.surface);
  options->statistics = quarvel::option_name(control.statistics);
  options->trace = quarvel::option_name(control.trace_mode);
  options->cell = control.cell;
  options->extrapolate = 0;
  options->threads = 0;
  options->progress = nullptr;
  options->progress_user = nullptr;
  options->layout = QUARVEL_LAYOUT_PREDICTOR_MAJOR;
  std::memset(static_cast<void*>(caller), 0, size);
  std::memcpy(static_cast<void*>(caller), &defaults, size < known_size ? size : known_size);
  return QUARVEL_OK;
}

extern "C" QUARVEL_MODEL_API int quarvel_check_options(const quarvel_options* options, int p) {
  using namespace quarvel::api;
  return guarded([&]() -> int {
    if (p < 0 || p > QUARVEL_MAX_PREDICTORS)
      return fail(QUARVEL_BAD_PREDICTOR_COUNT, "p = %d is not in 1..%d", p, QUARVEL_MAX_PREDICTORS);
    if (p == 0) return fail(QUARVEL_ALL_PARAMETRIC, "p = 0: no predictor to smooth over");
    quarvel_options o;
    const int status = read_options(options, o);
    return status != QUARVEL_OK ? status : check_options(o, p);
  });
}
