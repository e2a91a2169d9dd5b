#include "engine/machine.h"

#include <cmath>

namespace quarvel {

double d1mach(int i) {
  switch (i) {
    case 1: return 2.2250738585072014e-308;
    case 2: return 1.7976931348623157e+308;
    case 3: return 1.1102230246251565e-16;
    case 4: return 2.220446049250313e-16;
    case 5: return std::log10(2.0);
    default: return 1.0;
  }
}

diagnostics::diagnostics(const diagnostics& other)
    : log_(other.log_ ? std::make_unique<diagnostic_log>(*other.log_) : nullptr) {}

diagnostics& diagnostics::operator=(const diagnostics& other) {
  if (this != &other) log_ = other.log_ ? std::make_unique<diagnostic_log>(*other.log_) : nullptr;
  return *this;
}

diagnostic_log& diagnostics::log() {
  if (!log_) log_ = std::make_unique<diagnostic_log>();
  return *log_;
}

void diagnostics::record(diagnostic entry) {
  diagnostic_log& held = log();
  if (held.entries.size() == diagnostic_capacity) {
    held.entries.pop_front();
    ++held.dropped;
  }
  held.entries.push_back(std::move(entry));
}

void diagnostics::error(int code) noexcept {
  try {
    if (code >= 0 && code < diagnostic_code_limit) ++log().error_counts[static_cast<std::size_t>(code)];
    record(diagnostic{diagnostic::error, code, {}, {}});
  } catch (...) {
  }
}

void diagnostics::warning(const char* text, const double* values, int value_count) noexcept {
  try {
    std::string t(text);
    std::vector<double> v;
    if (values != nullptr && value_count > 0) v.assign(values, values + value_count);
    // The per-text counter map is bounded by the fixed set of engine texts.
    ++log().warning_counts[t];
    record(diagnostic{diagnostic::warning, 0, std::move(t), std::move(v)});
  } catch (...) {
  }
}

void diagnostics::message(const char* text, int number) noexcept {
  try {
    record(diagnostic{diagnostic::message, number, text, {}});
  } catch (...) {
  }
}

std::vector<diagnostic> diagnostics::entries() const {
  if (!log_) return {};
  return std::vector<diagnostic>(log_->entries.begin(), log_->entries.end());
}

std::size_t diagnostics::dropped() const { return log_ ? log_->dropped : 0; }

int diagnostics::error_count(int code) const {
  if (code < 0 || code >= diagnostic_code_limit) return 0;
  return log_ ? log_->error_counts[static_cast<std::size_t>(code)] : 0;
}

int diagnostics::warning_count(const std::string& text) const {
  if (!log_) return 0;
  auto it = log_->warning_counts.find(text);
  return it == log_->warning_counts.end() ? 0 : it->second;
}

void diagnostics::clear() { log_.reset(); }

void diagnostics::append(const diagnostics& other) noexcept {
  if (!other.log_) return;
  try {
    const diagnostic_log& from = *other.log_;
    diagnostic_log& to = log();
    for (std::size_t c = 0; c < from.error_counts.size(); ++c) to.error_counts[c] += from.error_counts[c];
    to.dropped += from.dropped;
    for (const auto& [text, count] : from.warning_counts) to.warning_counts[text] += count;
    for (const diagnostic& entry : from.entries) record(entry);
  } catch (...) {
  }
}

}  // namespace quarvel
