// tests/records_fixture.h - what the tests of the record views share:
// lists owned by the test, the check of a catalogued raise, the runtime's
// own copy error, key variables aimed elsewhere for one test, and (from
// blocks_left.h) counting what an operation leaves allocated. Include from one file per program.
#ifndef TOLVA_TESTS_RECORDS_FIXTURE_H
#define TOLVA_TESTS_RECORDS_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "blocks_left.h"
#include "live_blocks.h"
#include "list_helpers.h"

namespace {

class RecordsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tolva_init(); }
};
[[maybe_unused]] const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new RecordsEnvironment);



// The text the runtime itself gives for copying value, "" when it copies.
std::string runtime_copy_error(const rt_typecode *tc, const void *value) {
  rt_seq target{};
  rt_env env = RT_ENV_INIT;
  rt_t_generic_copy(tc, &env, value, &target);
  std::string text = env.kind != RT_ENV_NONE ? rt_env_text(&env) : "";
  rt_env_clear(&env);
  rt_free_generic(&target, tc);
  return text;
}

// A key variable pointed at another text for the length of a test.
class KeyOverride {
 public:
  KeyOverride(char *&variable, const char *text)
      : variable_(variable), saved_(variable), text_(text) {
    variable_ = text_.data();
  }
  KeyOverride(const KeyOverride &) = delete;
  KeyOverride &operator=(const KeyOverride &) = delete;
  ~KeyOverride() { variable_ = saved_; }

 private:
  char *&variable_;
  char *saved_;
  std::string text_;
};

}  // namespace

#endif  // TOLVA_TESTS_RECORDS_FIXTURE_H
