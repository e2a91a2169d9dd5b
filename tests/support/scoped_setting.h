// A setting of the calling thread (one of the library's `int& name()` or
// `double& name()` knobs) changed for a scope and put back when it ends, so
// that a test's lowered thresholds never leak into the tests after it.
#pragma once

namespace quarvel::testing {

template <class T>
class scoped_setting {
 public:
  scoped_setting(T& setting, T value) : setting_(setting), saved_(setting) { setting_ = value; }
  ~scoped_setting() { setting_ = saved_; }
  scoped_setting(const scoped_setting&) = delete;
  scoped_setting& operator=(const scoped_setting&) = delete;

 private:
  T& setting_;
  T saved_;
};

}  // namespace quarvel::testing
