// The options of a fit that are named by words, in their typed form.  The
// boundaries (the model API's options, a saved model) read the words once,
// with parse_option; everything below them reads these enumerations.
#pragma once

#include <cmath>

namespace quarvel {

// The family of the errors: least squares, or robust (bisquare iterations).
enum class family_kind : int { gaussian, symmetric };
// The surface: interpolated from the vertices of a k-d tree, or a local fit
// at every point.
enum class surface_kind : int { interpolate, direct };
// The statistics: approximated, exact, or none computed.
enum class statistics_kind : int { approximate, exact, none };
// How the trace of approximate statistics of an interpolated surface is
// had: decided by n (exact below 500 observations), exactly, or
// approximately.
enum class trace_kind : int { wait_to_decide, exact, approximate };

// The word of each value, as the options spell it ("gaussian",
// "wait.to.decide", ...).
const char* option_name(family_kind value);
const char* option_name(surface_kind value);
const char* option_name(statistics_kind value);
const char* option_name(trace_kind value);

// The value whose word is `word`: true with `value` set, false (value
// unchanged) for a word of none of them, or null.
bool parse_option(const char* word, family_kind& value);
bool parse_option(const char* word, surface_kind& value);
bool parse_option(const char* word, statistics_kind& value);
bool parse_option(const char* word, trace_kind& value);

// The rules of the numeric options, for the checks of the fit record and of
// the model API (which names the value that breaks one): a span and a cell
// finite and above 0, a degree 0, 1 or 2, a flag 0 or 1, a thread count not
// below 0 (0 every hardware thread).
inline bool span_valid(double span) { return std::isfinite(span) && span > 0; }
inline bool cell_valid(double cell) { return std::isfinite(cell) && cell > 0; }
inline bool degree_valid(int degree) { return degree >= 0 && degree <= 2; }
inline bool flag_valid(int flag) { return flag == 0 || flag == 1; }
inline bool threads_valid(int threads) { return threads >= 0; }

}  // namespace quarvel
