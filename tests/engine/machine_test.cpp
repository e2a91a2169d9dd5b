#include "engine/machine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarvel {
namespace {

TEST(MachineConstants, TabledValues) {
  EXPECT_EQ(d1mach(1), std::ldexp(1.0, -1022));
  EXPECT_EQ(d1mach(2), 1.7976931348623157e+308);
  EXPECT_EQ(d1mach(3), std::ldexp(1.0, -53));
  EXPECT_EQ(d1mach(4), std::ldexp(1.0, -52));
  EXPECT_EQ(d1mach(4), 2 * d1mach(3));
  EXPECT_EQ(d1mach(5), std::log10(2.0));
}

TEST(MachineConstants, InvalidIndexReturnsOne) {
  EXPECT_EQ(d1mach(0), 1.0);
  EXPECT_EQ(d1mach(6), 1.0);
}

TEST(DiagnosticLog, RecordsCodesAndWarningValues) {
  diagnostics log;
  EXPECT_TRUE(log.entries().empty());
  log.error(121);
  const double values[2] = {1.5, -2.0};
  log.warning("at ", values, 2);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, diagnostic::error);
  EXPECT_EQ(entries[0].code, 121);
  EXPECT_EQ(entries[1].text, "at ");
  EXPECT_EQ(entries[1].values, std::vector<double>({1.5, -2.0}));
  EXPECT_EQ(log.error_count(121), 1);
  EXPECT_EQ(log.warning_count("at "), 1);
}

TEST(DiagnosticLog, StaysBoundedOverALongRunButKeepsCounting) {
  diagnostics log;
  const int reports = static_cast<int>(diagnostic_capacity) * 10 + 7;
  for (int i = 0; i < reports; ++i) log.error(122);
  EXPECT_EQ(log.entries().size(), diagnostic_capacity);
  EXPECT_EQ(log.dropped(), static_cast<size_t>(reports) - diagnostic_capacity);
  EXPECT_EQ(log.error_count(122), reports);
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(log.error_count(122), 0);
}

// The logs of a section's items, appended in item order, leave the caller's
// log as if the work had run on its own thread: the entries after its own,
// the counts added up, and the bound kept over the whole.
TEST(DiagnosticLog, AppendedLogsFollowTheCallersOwnEntries) {
  diagnostics call, item;
  call.error(120);
  item.message("item", 3);
  item.error(120);
  const double v = 2.5;
  item.warning("radius ", &v, 1);
  call.append(item);
  call.append(diagnostics{});
  const auto entries = call.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].kind, diagnostic::message);
  EXPECT_EQ(entries[1].code, 3);
  EXPECT_EQ(entries[3].values, std::vector<double>({2.5}));
  EXPECT_EQ(call.error_count(120), 2);
  EXPECT_EQ(call.warning_count("radius "), 1);
  diagnostics full;
  for (std::size_t i = 0; i < diagnostic_capacity; ++i) full.error(122);
  full.append(call);
  EXPECT_EQ(full.entries().size(), diagnostic_capacity);
  EXPECT_EQ(full.dropped(), 4u);
  EXPECT_EQ(full.entries().back().text, "radius ");
}

}  // namespace
}  // namespace quarvel
