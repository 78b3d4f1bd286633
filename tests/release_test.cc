// The release functions shaped for rt_ex_delegate: registered under rt_call
// without a cast, each releases every block of its record, whether the
// function returns or raises.
#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "live_blocks.h"

namespace {

struct Case {
  const char *name;
  std::function<void()> make_and_register;
};

// One record of each kind, filled so that it owns blocks of its own.
std::vector<Case> cases() {
  return {
      {"properties",
       [] {
         Properties *list = properties_new();
         ASSERT_EQ(rt_ex_delegate(list, tolva_release_properties), 0);
         properties_put_string_dup(list, "id", "s1");
         Properties inner{};
         properties_put_long_dup(&inner, "size", 5);
         properties_put_properties_dup(list, "segment", &inner);
         properties_delete(&inner);
       }},
      {"properties_list",
       [] {
         PropertiesList *lists = properties_list_new();
         ASSERT_EQ(rt_ex_delegate(lists, tolva_release_properties_list), 0);
         Properties entry{};
         properties_put_string_dup(&entry, "id", "a");
         rt_seq_add(lists, &entry, sizeof entry);
       }},
      {"pathname",
       [] {
         pathname p = pathname_new();
         ASSERT_EQ(rt_ex_delegate(p, tolva_release_pathname), 0);
       }},
      {"buffer",
       [] {
         rt_buffer *buf = rt_encode_buffer_new();
         ASSERT_EQ(rt_ex_delegate(buf, tolva_release_buffer), 0);
         int32_t n = 7;
         rt_code_long(buf, &n);
       }},
      {"segment",
       [] {
         segment *seg = segment_new();
         ASSERT_EQ(rt_ex_delegate(seg, tolva_release_segment), 0);
       }},
      {"message",
       [] {
         message *msg = message_new();
         ASSERT_EQ(rt_ex_delegate(msg, tolva_release_message), 0);
       }},
  };
}

struct Work {
  const Case *c;
  bool raise;
};

void work(void *arg) {
  const Work &run = *static_cast<const Work *>(arg);
  run.c->make_and_register();
  if (run.raise) rt_throw_catalog(Tolva2Catalog[0], 36, Tolva2Catalog[36], "size");
}

TEST(ReleaseFunctions, ReleaseEverythingOnReturnAndOnRaise) {
  for (const Case &c : cases()) {
    for (const bool raise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (raise ? ", raising" : ", returning"));
      rt_env env = RT_ENV_INIT;
      Work run{&c, raise};
      live_blocks::Scope scope;
      EXPECT_EQ(rt_call(&env, work, &run), raise ? -1 : 0);
      EXPECT_EQ(rt_env_number(&env), raise ? 36 : 0);
      // The error record is the environment's; nothing else may be left.
      rt_env_clear(&env);
      EXPECT_EQ(scope.live(), 0u);
    }
  }
}

}  // namespace
