// tests/env_var.h - an environment variable set for the life of an object.
#ifndef TOLVA_TESTS_ENV_VAR_H
#define TOLVA_TESTS_ENV_VAR_H

#include <cstdlib>
#include <string>

namespace test_env {

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(had_ ? old_.c_str() : nullptr); }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;
  void Set(const char *value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace test_env

#endif  // TOLVA_TESTS_ENV_VAR_H
