#include "front/options.h"

#include <cstring>

namespace quarvel {

namespace {

template <class Kind>
struct named {
  Kind value;
  const char* word;
};

constexpr named<family_kind> families[] = {{family_kind::gaussian, "gaussian"}, {family_kind::symmetric, "symmetric"}};
constexpr named<surface_kind> surfaces[] = {{surface_kind::interpolate, "interpolate"},
                                            {surface_kind::direct, "direct"}};
constexpr named<statistics_kind> statistics[] = {{statistics_kind::approximate, "approximate"},
                                                 {statistics_kind::exact, "exact"},
                                                 {statistics_kind::none, "none"}};
constexpr named<trace_kind> traces[] = {{trace_kind::wait_to_decide, "wait.to.decide"},
                                        {trace_kind::exact, "exact"},
                                        {trace_kind::approximate, "approximate"}};

template <class Kind, std::size_t N>
const char* name_in(const named<Kind> (&table)[N], Kind value) {
  for (const named<Kind>& row : table)
    if (row.value == value) return row.word;
  return "";
}

template <class Kind, std::size_t N>
bool parse_in(const named<Kind> (&table)[N], const char* word, Kind& value) {
  if (word == nullptr) return false;
  for (const named<Kind>& row : table)
    if (std::strcmp(row.word, word) == 0) {
      value = row.value;
      return true;
    }
  return false;
}

}  // namespace

const char* option_name(family_kind value) { return name_in(families, value); }
const char* option_name(surface_kind value) { return name_in(surfaces, value); }
const char* option_name(statistics_kind value) { return name_in(statistics, value); }
const char* option_name(trace_kind value) { return name_in(traces, value); }

bool parse_option(const char* word, family_kind& value) { return parse_in(families, word, value); }
bool parse_option(const char* word, surface_kind& value) { return parse_in(surfaces, word, value); }
bool parse_option(const char* word, statistics_kind& value) { return parse_in(statistics, word, value); }
bool parse_option(const char* word, trace_kind& value) { return parse_in(traces, word, value); }

}  // namespace quarvel
