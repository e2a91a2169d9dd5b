// The options named by words in a record, from the words of a test's table.
#pragma once

#include <stdexcept>

#include "front/options.h"

namespace quarvel::testing {

// A word that becomes the typed option it is assigned to (its value by
// parse_option; a word of none of them throws).
struct option_word {
  const char* word;
  template <class Kind>
  operator Kind() const {
    Kind value{};
    if (!parse_option(word, value)) throw std::invalid_argument(word != nullptr ? word : "(null)");
    return value;
  }
};

inline option_word word(const char* w) { return option_word{w}; }

}  // namespace quarvel::testing
