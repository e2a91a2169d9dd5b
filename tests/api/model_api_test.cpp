// The model library as hosts load it (dlopen): its export table, options,
// the refusal of bad input, and the promises of prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;
using testing::predict_values;
using testing::read_fitted;
using testing::read_summary;
using testing::smooth_data;
using testing::same_bits;

// Runs a shell command and returns what it printed on standard output. The checks are non-fatal,
// so a pipe that fails to open is recorded as a test failure and the caller gets an empty string.
std::string run_command(const std::string& cmd) {
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char line[4096];
  while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) out += line;
  // pclose needs a stream that opened. It waits for the command and returns its wait status, so 0
  // means a normal exit with code 0, and the command text goes into the failure message otherwise.
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0) << cmd;
  }
  return out;
}

TEST(ModelLibrary, ExportsExactlyTheFunctionsOfItsHeader) {
  std::ifstream header(QUARVEL_MODEL_HEADER);
  ASSERT_TRUE(header.good());
  std::stringstream text;
  text << header.rdbuf();
  const std::string h = text.str();
  std::set<std::string> declared;
  const std::regex declaration(R"(QUARVEL_MODEL_API\s+[^;(]*?\b(quarvel_\w+)\s*\()");
  for (auto it = std::sregex_iterator(h.begin(), h.end(), declaration); it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1]);
  EXPECT_EQ(declared.size(), 31u);

  std::set<std::string> exported;
  std::istringstream table(run_command("nm -D --defined-only '" + testing::model_library_path() + "'"));
  for (std::string line; std::getline(table, line);) {
    std::string name = line.substr(line.find_last_of(' ') + 1);
    name = name.substr(0, name.find('@'));
    if (name.rfind("QUARVEL", 0) != 0) exported.insert(name);  // the version node aside
  }
  EXPECT_EQ(exported, declared);

  const std::string dynamic = run_command("objdump -p '" + testing::model_library_path() + "'");
  EXPECT_NE(dynamic.find("SONAME               libquarvel_model.so." + std::to_string(QUARVEL_MODEL_VERSION_MAJOR)),
            std::string::npos)
      << dynamic;
  EXPECT_STREQ(model_library().version(), QUARVEL_MODEL_VERSION_STRING);
}

TEST(ModelOptions, DefaultsAndTheSizeProtocol) {
  quarvel_options o;
  // A non-zero fill makes a field that options_init leaves alone show up as garbage instead of
  // passing by chance as 0 or null.
  std::memset(&o, 0xab, sizeof o);
  ASSERT_EQ(model_library().options_init(&o, sizeof o), 0);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.span, 0.75);
  EXPECT_EQ(o.degree, 1);
  EXPECT_EQ(o.normalize, 1);
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) {
    EXPECT_EQ(o.parametric[j], 0);
    EXPECT_EQ(o.drop_square[j], 0);
  }
  EXPECT_STREQ(o.family, "gaussian");
  EXPECT_EQ(o.iterations, 4);
  EXPECT_STREQ(o.surface, "interpolate");
  EXPECT_STREQ(o.statistics, "approximate");
  EXPECT_STREQ(o.trace, "wait.to.decide");
  EXPECT_EQ(o.cell, 0.2);
  EXPECT_EQ(o.extrapolate, 0);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(o.progress_user, nullptr);
  EXPECT_EQ(model_library().options_init(nullptr, sizeof o), QUARVEL_NULL_ARGUMENT);
  // One byte less than the struct is already too small; the size must cover every field known to
  // the library.
  EXPECT_EQ(model_library().options_init(&o, sizeof o - 1), QUARVEL_BAD_OPTION);

  // A struct of a later version: accepted while the bytes beyond are 0.
  struct {
    // The known struct must come first, so that its address is also that of the larger one. With
    // 160 bytes of options and four doubles behind them, the size passed is 192.
    quarvel_options o;
    double later[4];
  } grown;
  ASSERT_EQ(model_library().options_init(&grown.o, sizeof grown), 0);
  EXPECT_EQ(grown.later[0], 0.0);
  smooth_data d = make_smooth_data(40, 1, 0.1, 3);
  model_handle m;
  EXPECT_EQ(model_library().fit(&grown.o, 40, 1, d.x.data(), d.y.data(), nullptr, m.out()), 0);
  // Any non-zero byte past the known fields, but within the stated size, stands for a setting this
  // library cannot honour, so the fit has to refuse it instead of ignoring it.
  grown.later[2] = 1.0;
  EXPECT_EQ(model_library().fit(&grown.o, 40, 1, d.x.data(), d.y.data(), nullptr, m.out()), QUARVEL_BAD_OPTION);
}

TEST(ModelOptions, AStructOfVersionOneZeroEndsBeforeTheLayout) {
  // A host built against the 1.0 header passes the size of its struct,
  // which ends before `layout`: the library neither reads nor writes past
  // it, and the layout is the default.
  const std::size_t first = offsetof(quarvel_options, layout);
  ASSERT_EQ(first, 160u);
  quarvel_options o;
  std::memset(&o, 0xab, sizeof o);
  ASSERT_EQ(model_library().options_init(&o, first), 0);
  EXPECT_EQ(o.size, first);
  EXPECT_EQ(o.span, 0.75);
  const int beyond = o.layout;  // the 0xab bytes, untouched
  smooth_data d = make_smooth_data(50, 2, 0.1, 7);
  model_handle old_host, current;
  ASSERT_EQ(model_library().fit(&o, 50, 2, d.x.data(), d.y.data(), nullptr, old_host.out()), 0);
  ASSERT_EQ(model_library().fit(nullptr, 50, 2, d.x.data(), d.y.data(), nullptr, current.out()), 0);
  EXPECT_TRUE(same_bits(read_fitted(old_host.get(), 50), read_fitted(current.get(), 50)));
  quarvel_options used;
  std::memset(&used, 0xab, sizeof used);
  used.size = first;
  ASSERT_EQ(model_library().model_options(old_host.get(), &used), 0);
  EXPECT_EQ(used.layout, beyond);
  EXPECT_EQ(used.size, first);
  EXPECT_STREQ(used.family, "gaussian");
  EXPECT_EQ(model_library().options_init(&o, first + 4), QUARVEL_BAD_OPTION);
  used.size = first + 4;
  EXPECT_EQ(model_library().model_options(old_host.get(), &used), QUARVEL_BAD_OPTION);
}

TEST(ModelOptions, TheModelReportsTheTraceItWasFittedWith) {
  struct row {
    int n;
    const char* surface;
    const char* statistics;
    const char* trace;
    const char* used;
  };
  // Each row gives the requested settings and the trace reported back. "wait.to.decide" is
  // resolved by n, to exact at 100 and approximate at 600. An explicit "approximate" holds for the
  // interpolated surface with approximate statistics, while the last three rows report exact
  // despite it.
  const row rows[] = {
      {100, "interpolate", "approximate", "wait.to.decide", "exact"},
      {600, "interpolate", "approximate", "wait.to.decide", "approximate"},
      {100, "interpolate", "approximate", "approximate", "approximate"},
      {600, "interpolate", "exact", "approximate", "exact"},
      {100, "direct", "approximate", "approximate", "exact"},
      {100, "interpolate", "none", "approximate", "exact"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.n << " " << r.surface << " " << r.statistics << " " << r.trace);
    smooth_data d = make_smooth_data(r.n, 1, 0.1, 5);
    quarvel_options o = default_options();
    o.surface = r.surface;
    o.statistics = r.statistics;
    o.trace = r.trace;
    o.span = 0.5;
    o.threads = 3;
    model_handle m = fit_model(o, d.x, d.y, 1);
    quarvel_options used;
    // The struct is otherwise uninitialised; size is filled in first to tell the call how much
    // room it has.
    used.size = sizeof used;
    ASSERT_EQ(model_library().model_options(m.get(), &used), 0);
    EXPECT_STREQ(used.trace, r.used);
    EXPECT_STREQ(used.surface, r.surface);
    EXPECT_STREQ(used.statistics, r.statistics);
    EXPECT_EQ(used.span, 0.5);
    EXPECT_EQ(used.threads, 3);
    EXPECT_EQ(used.size, sizeof used);
  }
}

// One refused call of quarvel_fit: the data and options of a good call with
// one thing spoiled.
struct fit_call {
  quarvel_options o;
  // 64 bits wide, so that a case can pass 2^31 observations, one more than the largest int.
  int64_t n;
  int p;
  // x is stored predictor by predictor, value i of predictor j at x[j * n + i]. With n = 30, x[31]
  // is therefore predictor 1 of observation 1, as the expected messages spell out.
  std::vector<double> x, y, w;
  // A set flag passes nullptr in place of that argument. Weights are absent by default, so a case
  // that spoils w must also clear w_null.
  bool x_null = false, y_null = false, w_null = true, model_null = false;
};

struct bad_fit {
  const char* name;
  // Receives the good call and changes it in place. Where it changes n or p, it also has to resize
  // the arrays to match, unless the refusal comes before they are read.
  std::function<void(fit_call&)> spoil;
  int status;
  const char* reason;  // the exact text of quarvel_last_error
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter
// instead of the bytes of the struct.
void PrintTo(const bad_fit& c, std::ostream* os) { *os << c.name; }

class BadFitInput : public ::testing::TestWithParam<bad_fit> {};

TEST_P(BadFitInput, IsRefusedWithItsStatusAndReasonBeforeAnyFitting) {
  const bad_fit& c = GetParam();
  smooth_data d = make_smooth_data(30, 2, 0.1, 11);
  fit_call call{default_options(), 30, 2, d.x, d.y, std::vector<double>(30, 1.0)};
  c.spoil(call);
  const std::vector<double> x = call.x, y = call.y, w = call.w;
  quarvel_model* const untouched = reinterpret_cast<quarvel_model*>(&call);
  quarvel_model* model = untouched;
  bool progress_called = false;
  call.o.progress = [](double, double, void* user) {
    *static_cast<bool*>(user) = true;
    return 0;
  };
  call.o.progress_user = &progress_called;
  const int status = model_library().fit(&call.o, call.n, call.p, call.x_null ? nullptr : call.x.data(),
                                         call.y_null ? nullptr : call.y.data(), call.w_null ? nullptr : call.w.data(),
                                         call.model_null ? nullptr : &model);
  EXPECT_EQ(status, c.status);
  EXPECT_STREQ(model_library().last_error(), c.reason);
  EXPECT_EQ(model, untouched);
  EXPECT_FALSE(progress_called);  // refused before the fit starts
  EXPECT_TRUE(same_bits(call.x, x));
  EXPECT_TRUE(same_bits(call.y, y));
  EXPECT_TRUE(same_bits(call.w, w));

  // The options alone, before any data: the same refusal for a fault of
  // the options or of p, none for a fault of the data.
  const bool of_the_options = c.status == 1 || c.status == 2 || c.status == 3 || c.status == 4 || c.status == 11;
  EXPECT_EQ(model_library().check_options(&call.o, call.p), of_the_options ? c.status : 0);
  if (of_the_options) {
    EXPECT_STREQ(model_library().last_error(), c.reason);
  }
}

TEST(BadFitInput, TheDefaultOptionsPassTheirCheck) {
  for (int p = 1; p <= QUARVEL_MAX_PREDICTORS; ++p) EXPECT_EQ(model_library().check_options(nullptr, p), 0) << p;
}

const bad_fit bad_fits[] = {
    {"null_x", [](fit_call& c) { c.x_null = true; }, 10, "x is null"},
    {"null_y", [](fit_call& c) { c.y_null = true; }, 10, "y is null"},
    {"null_model", [](fit_call& c) { c.model_null = true; }, 10, "model is null"},
    {"negative_p", [](fit_call& c) { c.p = -1; }, 4, "p = -1 is not in 1..8"},
    {"nine_predictors", [](fit_call& c) { c.p = 9; }, 4, "p = 9 is not in 1..8"},
    {"no_predictor", [](fit_call& c) { c.p = 0; }, 3, "p = 0: no predictor to smooth over"},
    {"small_options_size", [](fit_call& c) { c.o.size = 8; }, 11,
     "options->size 8 is smaller than the 160 bytes of quarvel_options"},
    {"zero_span", [](fit_call& c) { c.o.span = 0; }, 11, "span 0 is not in (0, +inf)"},
    {"negative_span", [](fit_call& c) { c.o.span = -0.5; }, 11, "span -0.5 is not in (0, +inf)"},
    {"nan_span", [](fit_call& c) { c.o.span = NAN; }, 11, "span nan is not in (0, +inf)"},
    {"infinite_span", [](fit_call& c) { c.o.span = INFINITY; }, 11, "span inf is not in (0, +inf)"},
    {"degree_three", [](fit_call& c) { c.o.degree = 3; }, 11, "degree 3 is not 0, 1 or 2"},
    {"degree_minus_one", [](fit_call& c) { c.o.degree = -1; }, 11, "degree -1 is not 0, 1 or 2"},
    {"normalize_two", [](fit_call& c) { c.o.normalize = 2; }, 11, "normalize 2 is not 0 or 1"},
    {"parametric_flag_two", [](fit_call& c) { c.o.parametric[1] = 2; }, 11, "parametric[1] = 2 is not 0 or 1"},
    {"drop_square_flag", [](fit_call& c) { c.o.drop_square[0] = -1; }, 11, "drop_square[0] = -1 is not 0 or 1"},
    {"family_capitalised", [](fit_call& c) { c.o.family = "Gaussian"; }, 11,
     "family \"Gaussian\" is not \"gaussian\" or \"symmetric\""},
    {"family_null", [](fit_call& c) { c.o.family = nullptr; }, 11,
     "family \"(null)\" is not \"gaussian\" or \"symmetric\""},
    {"iterations_negative", [](fit_call& c) { c.o.family = "symmetric", c.o.iterations = -1; }, 11,
     "iterations -1 is not in 0..100"},
    {"iterations_absurd", [](fit_call& c) { c.o.family = "symmetric", c.o.iterations = 100000; }, 11,
     "iterations 100000 is not in 0..100"},
    {"surface_unknown", [](fit_call& c) { c.o.surface = "Direct"; }, 11,
     "surface \"Direct\" is not \"interpolate\" or \"direct\""},
    {"statistics_unknown", [](fit_call& c) { c.o.statistics = "full"; }, 11,
     "statistics \"full\" is not \"approximate\", \"exact\" or \"none\""},
    {"trace_unknown", [](fit_call& c) { c.o.trace = "wait"; }, 11,
     "trace \"wait\" is not \"exact\", \"approximate\" or \"wait.to.decide\""},
    {"cell_zero", [](fit_call& c) { c.o.cell = 0; }, 11, "cell 0 is not in (0, +inf)"},
    {"cell_infinite", [](fit_call& c) { c.o.cell = INFINITY; }, 11, "cell inf is not in (0, +inf)"},
    {"extrapolate_two", [](fit_call& c) { c.o.extrapolate = 2; }, 11, "extrapolate 2 is not 0 or 1"},
    {"threads_negative", [](fit_call& c) { c.o.threads = -1; }, 11, "threads -1 is negative"},
    {"layout_unknown", [](fit_call& c) { c.o.layout = 2; }, 11,
     "layout 2 is not QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or QUARVEL_LAYOUT_OBSERVATION_MAJOR (1)"},
    {"options_size_inside_a_field", [](fit_call& c) { c.o.size = sizeof(quarvel_options) - 4; }, 11,
     "options->size 164 ends inside a field of the 168 bytes of quarvel_options"},
    {"dropped_square_of_a_line", [](fit_call& c) { c.o.drop_square[1] = 1; }, 1,
     "drop_square is set for 1 predictor(s) with degree 1"},
    {"dropped_square_single_predictor",
     [](fit_call& c) {
       c.p = 1;
       c.x.resize(30);
       c.o.degree = 2;
       c.o.drop_square[0] = 1;
     },
     2, "drop_square[0] is set with a single predictor"},
    {"all_parametric", [](fit_call& c) { c.o.parametric[0] = c.o.parametric[1] = 1; }, 3,
     "all 2 predictors are parametric: at least one must be nonparametric"},
    {"too_many_terms",
     [](fit_call& c) {
       c.p = 5;
       c.x.assign(150, 0.5);
       c.o.degree = 2;
     },
     11, "degree 2 with 5 predictors has 21 local terms: at most 15"},
    {"too_few_observations",
     [](fit_call& c) {
       c.n = 3;
       c.y.resize(3);
       c.x = {0, 1, 2, 3, 1, 2};
     },
     5, "n = 3 is too few for p = 2 with span 0.75: at least 4 needed"},
    {"too_few_for_a_small_span", [](fit_call& c) { c.o.span = 0.05; }, 5,
     "n = 30 is too few for p = 2 with span 0.05: at least 60 needed"},
    {"no_observation", [](fit_call& c) { c.n = 0; }, 5,
     "n = 0 is too few for p = 2 with span 0.75: at least 4 needed"},
    {"too_many_observations", [](fit_call& c) { c.n = int64_t(1) << 31; }, 5,
     "n = 2147483648 is too large: at most 2147483647"},
    {"nan_in_x", [](fit_call& c) { c.x[31] = NAN; }, 7, "x[31] = nan is not finite (predictor 1 of observation 1)"},
    {"nan_in_observation_major_x",
     [](fit_call& c) {
       c.o.layout = QUARVEL_LAYOUT_OBSERVATION_MAJOR;
       c.x[31] = NAN;
       c.x[40] = INFINITY;
     },
     7, "x[31] = nan is not finite (predictor 1 of observation 15)"},
    {"infinity_in_y", [](fit_call& c) { c.y[4] = -INFINITY; }, 7, "y[4] = -inf is not finite"},
    {"nan_weight",
     [](fit_call& c) {
       c.w_null = false;
       c.w[2] = NAN;
     },
     7, "weights[2] = nan is not finite"},
    {"negative_weight",
     [](fit_call& c) {
       c.w_null = false;
       c.w[17] = -1;
     },
     15, "weights[17] = -1 is negative"},
    {"all_weights_zero",
     [](fit_call& c) {
       c.w_null = false;
       c.w.assign(30, 0.0);
     },
     15, "every weight is 0: nothing to fit"},
    {"zero_trimmed_spread",
     [](fit_call& c) {
       for (int i = 0; i < 30; ++i) c.x[30 + i] = i < 2 || i > 27 ? i : 0.5;
     },
     8, "predictor 1 has a trimmed standard deviation of 0: it cannot be normalized"},
};

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fit, BadFitInput, ::testing::ValuesIn(bad_fits),
                         [](const ::testing::TestParamInfo<bad_fit>& info) { return std::string(info.param.name); });

// The counterpart of the table's iterations cases, which set family "symmetric" precisely so that
// the value is read. The parameterized tests register under Fit/BadFitInput, so this plain test
// forms a suite of its own.
TEST(BadFitInput, OptionsNotReadAreNotChecked) {
  smooth_data d = make_smooth_data(30, 2, 0.1, 11);
  quarvel_options o = default_options();
  o.iterations = -7;                       // read only for family "symmetric"
  o.parametric[2] = o.drop_square[3] = 9;  // beyond p
  model_handle m = fit_model(o, d.x, d.y, 2);
  EXPECT_NE(m.get(), nullptr);
}

// A normalized predictor with one value more than the largest double away
// in trimmed standard deviations: status 13, and the reason names the value.
TEST(BadFitInput, ValueBeyondTheLargestDoubleInSpreadsIsNamed) {
  smooth_data d = make_smooth_data(30, 2, 0.1, 11);
  for (int i = 0; i < 30; ++i) d.x[30 + i] = (i % 7) * 1e-10;
  // Finite in itself, so it gets past the finiteness check. As the largest value it is trimmed
  // away, the spread stays near 1e-10, and 1e300 / 1e-10 = 1e310 exceeds the largest double, about
  // 1.8e308.
  d.x[30 + 4] = 1e300;
  quarvel_options o = default_options();
  quarvel_model* model = nullptr;
  EXPECT_EQ(model_library().fit(&o, 30, 2, d.x.data(), d.y.data(), nullptr, &model), 13);
  EXPECT_EQ(model, nullptr);
  const std::string reason = model_library().last_error();
  // rfind with position 0 tests for a prefix; the wording after it is left open.
  EXPECT_EQ(reason.rfind("x[34] = 1e+300 (predictor 1 of observation 4) lies beyond the largest double", 0), 0u)
      << reason;
}

// The second predictor: `below` values under a middle value, `above` over
// it and the rest at it (0.0 and -0.0 alternating where zero_signs), in a
// scattered order; refused with status 8 exactly when the positions
// ceil(n / 10) .. n - ceil(n / 10) - 1 of the sorted column are one value,
// as a sort of the column tells.
TEST(BadFitInput, ZeroTrimmedSpreadIsFoundAtItsBoundary) {
  struct column_case {
    int n, below, above;
    bool zero_signs;
  };
  std::vector<column_case> cases;
  for (int n : {8, 9, 10, 11, 19, 30, 31, 101, 1000})
    for (int db = -1; db <= 1; ++db)
      for (int da = -1; da <= 1; ++da) {
        // The number cut at each end, which steps up just past a multiple of ten: 1 for n = 10, 2
        // for n = 11. The counts below and above run from one less to one more than this.
        const int trim = static_cast<int>(std::ceil(0.1 * n));
        if (trim + db >= 0 && trim + da >= 0) cases.push_back({n, trim + db, trim + da, n % 2 == 1});
      }
  int refused = 0;
  for (const column_case& c : cases) {
    smooth_data d = make_smooth_data(c.n, 2, 0.1, 5);
    std::vector<double> column(static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      // The two zeros compare equal, so they must count as one value; a bitwise comparison would
      // see a spread here.
      const double middle = c.zero_signs && i % 2 == 1 ? -0.0 : 0.0;
      column[static_cast<std::size_t>(i)] = i < c.below ? -1.0 - i : i >= c.n - c.above ? 1.0 + i : middle;
    }
    // Multiplying by 7 permutes the positions as long as n is not a multiple of 7, which holds for
    // each n listed. For a multiple of 7, some positions would keep their original data.
    for (int i = 0; i < c.n; ++i) d.x[static_cast<std::size_t>(c.n + (i * 7 + 3) % c.n)] = column[i];
    std::vector<double> sorted = column;
    std::sort(sorted.begin(), sorted.end());
    const int trim = static_cast<int>(std::ceil(0.1 * c.n));
    // In a sorted column, equal ends of the kept range mean that everything between them is equal
    // too.
    const bool constant = sorted[static_cast<std::size_t>(trim)] == sorted[static_cast<std::size_t>(c.n - trim - 1)];
    int status = -1;
    fit_model(default_options(), d.x, d.y, 2, nullptr, &status);
    if (constant) ++refused;
    EXPECT_EQ(status == QUARVEL_ZERO_SCALE, constant)
        << "n " << c.n << ", " << c.below << " below, " << c.above << " above: status " << status;
  }
  // Both outcomes must occur, or the loop would test one direction alone. For each n, 4 of the 9
  // combinations are constant, those with neither count above the trim, which makes 36 refusals in
  // 81 cases.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(cases.size()));
}

// The same boundary on a column long enough to be checked in blocks on
// several threads, with the middle value spread over the column or in one
// run of it (whole blocks of it, and blocks without it).  A call the check
// lets through is cancelled by the progress callback's first report.
TEST(BadFitInput, ZeroTrimmedSpreadIsFoundInBlocksOnThreads) {
  const int n = 300000, trim = 30000;
  smooth_data d = make_smooth_data(n, 2, 0.1, 6);
  quarvel_options o = default_options();
  o.threads = 4;
  o.progress = [](double, double, void*) { return 1; };
  for (bool spread : {true, false})
    for (int db = -1; db <= 1; ++db)
      for (int da = -1; da <= 1; ++da) {
        const int below = trim + db, above = trim + da;
        std::vector<double> x = d.x;
        for (int i = 0; i < n; ++i) {
          const double v = i < below ? -1.0 - i : i >= n - above ? 1.0 + i : 0.25;
          x[static_cast<std::size_t>(n + (spread ? (i * 7 + 3) % n : i))] = v;
        }
        quarvel_model* m = nullptr;
        const int status = model_library().fit(&o, n, 2, x.data(), d.y.data(), nullptr, &m);
        const bool constant = below <= trim && above <= trim;
        EXPECT_EQ(status, constant ? QUARVEL_ZERO_SCALE : QUARVEL_CANCELLED)
            << (spread ? "spread" : "in one run") << ", " << below << " below, " << above << " above";
        EXPECT_EQ(m, nullptr);
      }
}

// Data of 80 observations and 25 separate points, both with two predictors. Each test fits its own
// models to them, because the options are what varies.
class Predictions : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = make_smooth_data(80, 2, 0.1, 21);
    points_ = make_smooth_data(25, 2, 0.0, 22).x;
  }
  smooth_data data_;
  std::vector<double> points_;
};

TEST_F(Predictions, RepeatBitwiseAndLeaveThePointsAlone) {
  for (const char* surface : {"interpolate", "direct"}) {
    SCOPED_TRACE(surface);
    quarvel_options o = default_options();
    o.surface = surface;
    o.family = "symmetric";
    std::vector<double> w(80);
    // Cycles through 0.5, 1.5, 2.5 and 3.5, so the prior weights are unequal but all positive.
    for (int i = 0; i < 80; ++i) w[i] = 0.5 + (i % 4);
    model_handle m = fit_model(o, data_.x, data_.y, 2, &w);
    const std::vector<double> points = points_;
    std::vector<double> se1, se2;
    const std::vector<double> v1 = predict_values(m.get(), points_, 2, &se1);
    const std::vector<double> v2 = predict_values(m.get(), points_, 2, &se2);
    const std::vector<double> v3 = predict_values(m.get(), points_, 2);
    EXPECT_TRUE(same_bits(points_, points));
    EXPECT_TRUE(same_bits(v1, v2));
    // v3 was computed without standard errors; asking for them must not alter the values by a
    // single bit.
    EXPECT_TRUE(same_bits(v1, v3));
    EXPECT_TRUE(same_bits(se1, se2));
    // At the data, the surface gives the fitted values.
    const std::vector<double> at_data = predict_values(m.get(), data_.x, 2);
    const std::vector<double> fitted = read_fitted(m.get(), 80);
    for (int i = 0; i < 80; ++i) EXPECT_NEAR(at_data[i], fitted[i], 1e-12) << i;
  }
}

// The same data laid out by observation, for quarvel_fit's options.layout
// and quarvel_predict_layout, give the model and the predictions of the
// data laid out by predictor, bit for bit: its saved bytes (data, weights,
// tree, statistics) included.
TEST(Layouts, ObservationMajorPointsGiveTheSameModelAndPredictions) {
  const auto by_observation = [](const std::vector<double>& x, int p) {
    const std::size_t n = x.size() / static_cast<std::size_t>(p);
    std::vector<double> t(x.size());
    for (std::size_t i = 0; i < n; ++i)
      for (int j = 0; j < p; ++j) t[i * p + j] = x[j * n + i];
    return t;
  };
  const auto saved = [](const quarvel_model* m) {
    std::size_t size = 0;
    EXPECT_EQ(model_library().model_save(m, nullptr, &size), 0);
    std::vector<unsigned char> bytes(size);
    EXPECT_EQ(model_library().model_save(m, bytes.data(), &size), 0);
    return bytes;
  };
  for (int p : {1, 2, 3}) {
    for (const char* surface : {"interpolate", "direct"}) {
      SCOPED_TRACE(::testing::Message() << "p " << p << " " << surface);
      const int n = 300, m = 40;
      smooth_data d = make_smooth_data(n, p, 0.1, 30 + p);
      std::vector<double> points = make_smooth_data(m, p, 0.0, 40 + p).x;
      points[3] = NAN;               // point 3 has no value
      if (p >= 2) points[m + 5] = 4.0;  // point 5 lies outside the box
      std::vector<double> w(n);
      for (int i = 0; i < n; ++i) w[i] = 0.5 + (i % 3);
      quarvel_options o = default_options();
      o.surface = surface;
      o.family = "symmetric";
      o.threads = 4;
      model_handle a = fit_model(o, d.x, d.y, p, &w);
      o.layout = QUARVEL_LAYOUT_OBSERVATION_MAJOR;
      model_handle b = fit_model(o, by_observation(d.x, p), d.y, p, &w);
      ASSERT_NE(b.get(), nullptr);
      EXPECT_EQ(saved(a.get()), saved(b.get()));
      quarvel_options used;
      used.size = sizeof used;
      ASSERT_EQ(model_library().model_options(b.get(), &used), 0);
      EXPECT_EQ(used.layout, QUARVEL_LAYOUT_PREDICTOR_MAJOR);  // the call's, not the model's
      std::vector<double> se;
      const std::vector<double> values = predict_values(a.get(), points, p, &se);
      const std::vector<double> rows = by_observation(points, p);
      std::vector<double> values2(m, -7.0), se2(m, -7.0);
      ASSERT_EQ(model_library().predict_layout(b.get(), m, rows.data(), QUARVEL_LAYOUT_OBSERVATION_MAJOR,
                                               values2.data(), se2.data(), nullptr, nullptr),
                0);
      EXPECT_TRUE(same_bits(values, values2));
      EXPECT_TRUE(same_bits(se, se2));
      EXPECT_TRUE(std::isnan(values2[3]));
      ASSERT_EQ(model_library().predict_layout(b.get(), m, points.data(), QUARVEL_LAYOUT_PREDICTOR_MAJOR,
                                               values2.data(), nullptr, nullptr, nullptr),
                0);
      EXPECT_TRUE(same_bits(values, values2));
      std::fill(values2.begin(), values2.end(), -7.0);
      EXPECT_EQ(model_library().predict_layout(b.get(), m, rows.data(), 2, values2.data(), nullptr, nullptr, nullptr),
                QUARVEL_BAD_ARGUMENT);
      EXPECT_STREQ(model_library().last_error(),
                   "layout 2 is not QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or QUARVEL_LAYOUT_OBSERVATION_MAJOR (1)");
      EXPECT_EQ(values2, std::vector<double>(m, -7.0));
    }
  }
}

TEST_F(Predictions, OutsideTheBoxGiveNanUnlessExtrapolating) {
  // Points just inside and far outside the data's range [0, 1] in each
  // coordinate, and one with a NaN coordinate.
  // Points 0 and 5 are inside, 1, 3 and 4 outside, 2 has a NaN coordinate.
  const std::vector<double> points = {0.5, 1.5, NAN, 0.5, 0.5, 0.3, 0.5, 0.5, 0.5, -0.5, 2.0, 0.6};
  for (const char* surface : {"interpolate", "direct"}) {
    for (int extrapolate : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << surface << " extrapolate " << extrapolate);
      quarvel_options o = default_options();
      o.surface = surface;
      o.extrapolate = extrapolate;
      model_handle m = fit_model(o, data_.x, data_.y, 2);
      std::vector<double> se;
      const std::vector<double> v = predict_values(m.get(), points, 2, &se);
      ASSERT_EQ(v.size(), 6u);
      EXPECT_TRUE(std::isfinite(v[0]) && std::isfinite(se[0]));
      // Holds for both settings of extrapolate: a missing coordinate gives no place to extrapolate
      // to.
      EXPECT_TRUE(std::isnan(v[2]) && std::isnan(se[2]));  // NaN coordinate
      for (int i : {1, 3, 4}) {
        if (extrapolate) {
          EXPECT_TRUE(std::isfinite(v[i]) && std::isfinite(se[i])) << i;
        } else {
          EXPECT_TRUE(std::isnan(v[i]) && std::isnan(se[i])) << i;
        }
      }
      // Inside points are unaffected by the others, bitwise: each local fit
      // lists its neighbourhood from its point alone.
      std::vector<double> alone_se;
      const std::vector<double> alone = predict_values(m.get(), {points[5], points[11]}, 2, &alone_se);
      EXPECT_TRUE(same_bits({v[5], se[5]}, {alone[0], alone_se[0]}));
    }
  }
}

TEST_F(Predictions, BadArgumentsAreRefusedAndNothingIsWritten) {
  quarvel_options o = default_options();
  o.statistics = "none";
  model_handle none = fit_model(o, data_.x, data_.y, 2);
  model_handle good = fit_model(default_options(), data_.x, data_.y, 2);
  std::vector<double> values(25, -7.0), se(25, -7.0);
  const auto& api = model_library();
  EXPECT_EQ(api.predict(nullptr, 25, points_.data(), values.data(), nullptr), QUARVEL_NULL_ARGUMENT);
  EXPECT_EQ(api.predict(good.get(), -1, points_.data(), values.data(), nullptr), QUARVEL_BAD_POINT_COUNT);
  EXPECT_STREQ(api.last_error(), "m = -1 is not in 0..2147483647");
  EXPECT_EQ(api.predict(good.get(), 25, nullptr, values.data(), nullptr), QUARVEL_NULL_ARGUMENT);
  EXPECT_EQ(api.predict(good.get(), 25, points_.data(), nullptr, nullptr), QUARVEL_NULL_ARGUMENT);
  EXPECT_EQ(api.predict(none.get(), 25, points_.data(), values.data(), se.data()), QUARVEL_NOT_COMPUTED);
  EXPECT_EQ(api.predict(good.get(), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(values, std::vector<double>(25, -7.0));
  EXPECT_EQ(se, std::vector<double>(25, -7.0));
  // Without statistics the values are still there.
  EXPECT_EQ(api.predict(none.get(), 25, points_.data(), values.data(), nullptr), 0);

  std::vector<double> lower(25, -7.0), upper(25, -7.0);
  ASSERT_EQ(api.predict(good.get(), 25, points_.data(), values.data(), se.data()), 0);
  EXPECT_EQ(api.intervals(good.get(), 25, values.data(), nullptr, 0.95, 0, lower.data(), upper.data()),
            QUARVEL_NULL_ARGUMENT);
  for (double coverage : {0.0, 1.0, -0.5, 1.5, double(NAN)})
    EXPECT_EQ(api.intervals(good.get(), 25, values.data(), se.data(), coverage, 0, lower.data(), upper.data()),
              QUARVEL_BAD_ARGUMENT)
        << coverage;
  EXPECT_EQ(api.intervals(good.get(), 25, values.data(), se.data(), 0.95, 2, lower.data(), upper.data()),
            QUARVEL_BAD_ARGUMENT);
  EXPECT_EQ(api.intervals(good.get(), -1, values.data(), se.data(), 0.95, 0, lower.data(), upper.data()),
            QUARVEL_BAD_POINT_COUNT);
  EXPECT_EQ(api.intervals(none.get(), 25, values.data(), se.data(), 0.95, 0, lower.data(), upper.data()),
            QUARVEL_NOT_COMPUTED);
  EXPECT_EQ(lower, std::vector<double>(25, -7.0));
  EXPECT_EQ(upper, std::vector<double>(25, -7.0));

  quarvel_comparison c{1, 2, 3, 4};
  EXPECT_EQ(api.compare_fits(good.get(), none.get(), &c), QUARVEL_NOT_COMPUTED);
  smooth_data other = data_;
  other.y[7] += 1e-9;
  model_handle different = fit_model(default_options(), other.x, other.y, 2);
  EXPECT_EQ(api.compare_fits(good.get(), different.get(), &c), QUARVEL_NOT_COMPARABLE);
  EXPECT_STREQ(api.last_error(), "the fits have different data: y differs");
  EXPECT_EQ(api.compare_fits(good.get(), good.get(), &c), QUARVEL_NOT_COMPARABLE);
  EXPECT_NE(std::string(api.last_error()).find("as fits of the same span, degree and surface have whatever their "
                                                "family"),
            std::string::npos)
      << api.last_error();
  EXPECT_EQ(c.f_value, 1.0);
  EXPECT_EQ(c.p_value, 4.0);

  // Read-outs the fit did not compute.
  std::vector<double> out(80, -7.0);
  EXPECT_EQ(api.model_pseudovalues(good.get(), out.data()), QUARVEL_NOT_COMPUTED);
  o = default_options();
  o.trace = "approximate";
  model_handle approximate_trace = fit_model(o, data_.x, data_.y, 2);
  EXPECT_EQ(api.model_diagonal(approximate_trace.get(), out.data()), QUARVEL_NOT_COMPUTED);
  EXPECT_EQ(api.model_diagonal(none.get(), out.data()), QUARVEL_NOT_COMPUTED);
  EXPECT_EQ(out, std::vector<double>(80, -7.0));
  quarvel_summary s{};
  s.size = 4;
  EXPECT_EQ(api.model_summary(good.get(), &s), QUARVEL_BAD_ARGUMENT);
  const quarvel_summary ns = read_summary(none.get());
  EXPECT_TRUE(std::isnan(ns.enp) && std::isnan(ns.residual_sd) && std::isnan(ns.lookup_df));
  EXPECT_EQ(ns.n, 80);
  EXPECT_EQ(ns.p, 2);
}

TEST(StatusMessages, EveryStatusHasAText) {
  const auto& api = model_library();
  std::set<std::string> texts;
  // Statuses run from 0 to 22 without a gap. The set afterwards shows that the 23 texts are
  // distinct, and the calls with 23 and -1 probe just past both ends, so a new status moves all of
  // these numbers.
  for (int s = 0; s <= 22; ++s) {
    const std::string t = api.status_message(s);
    EXPECT_NE(t, "unknown status") << s;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), 23u);
  EXPECT_STREQ(api.status_message(23), "unknown status");
  EXPECT_STREQ(api.status_message(-1), "unknown status");
}

}  // namespace
}  // namespace quarvel
