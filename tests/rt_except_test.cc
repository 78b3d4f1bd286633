// Raising, exception records, environment records, rt_call and try frames.
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zel/runtime.h>

namespace {

using Strings = std::vector<std::string>;

// Arguments are numbered from 1, so the first value passed after the format fills %1$s.
const char kFileFormat[] = "Cannot open the file %1$s.\n";
// The placeholders stand in the order 2, 3, 1 while callers pass the distribution, the number and
// the target, as in "d1", 7, "t1". Filling by position instead of by number would give a visibly
// wrong text.
const char kMsg60[] =
    "The command %2$d was not executed for target %3$s because the distribution %1$s "
    "could not be found.\n";
// The letter t is not one the argument walk accepts, so raising with this format produces the
// illegal-format exception instead of message 141.
const char kMsg141[] = "%1$t{%Y/%m/%d %H:%M:%S}\n";

// Runs fn and hands its exception back by value, so the record can still be examined after the
// handler has ended. Exceptions of other types pass through to the test framework. If fn returns
// normally, the test is marked as failed and the caller gets an exception built on a null record,
// which is why a test may need to check record() before using it.
template <typename Fn>
zel::Exception caught(Fn fn) {
  try {
    fn();
  } catch (const zel::Exception &e) {
    return e;
  }
  ADD_FAILURE() << "nothing was raised";
  return zel::Exception(nullptr);
}

// ---- raising ---------------------------------------------------------------

TEST(Raise, CatalogRecordHoldsOneEntry) {
  // Read before the raise, so that the record's 32-bit time stamp must lie between this value and
  // a second reading taken afterwards.
  const std::time_t before = std::time(nullptr);
  zel::Exception e = caught([] { rt_throw_catalog("Tolva2Catalog", 11, kFileFormat, "a.dat"); });
  const rt_exception *r = e.record();
  ASSERT_NE(r, nullptr);
  // The outer record is only a wrapper: it has key 0, no catalog and a fixed default message. The
  // caller's catalog, number 11 and format sit in the single emsg entry.
  EXPECT_STREQ(r->type_name, "ExErrorMsg");
  EXPECT_EQ(r->catalog, nullptr);
  EXPECT_EQ(r->key, 0);
  EXPECT_STREQ(r->default_msg, "%7$M");
  EXPECT_GE(r->time_stamp, static_cast<int32_t>(before));
  EXPECT_LE(r->time_stamp, static_cast<int32_t>(std::time(nullptr)));
  EXPECT_EQ(r->msg_context.length, 0u);
  ASSERT_EQ(r->emsg.length, 1u);
  const auto *entry = static_cast<const rt_xopen_entry *>(r->emsg.buffer);
  EXPECT_STREQ(entry->catalog, "Tolva2Catalog");
  EXPECT_STREQ(entry->default_text, kFileFormat);
  EXPECT_NE(entry->default_text, kFileFormat) << "the entry keeps its own copy";
  EXPECT_EQ(entry->number, 11);
  EXPECT_EQ(entry->arguments.type, &rt_tc_StringList);

  // These accessors look into the emsg entry: number() gives 11 although the record's own key is
  // 0, and catalog() gives a name although the record's catalog is null.
  EXPECT_EQ(e.number(), 11);
  EXPECT_EQ(e.catalog(), "Tolva2Catalog");
  EXPECT_EQ(e.type_name(), "ExErrorMsg");
  EXPECT_EQ(e.arguments(), Strings{"a.dat"});
  EXPECT_STREQ(e.what(), "Cannot open the file a.dat.\n");
}

// Arguments are kept as texts, so the integer 7 is stored as "7". In the first case "%%" becomes
// one percent sign and takes no argument, so 5 and 50 give "5(50%)". A null catalog is accepted,
// and a format without placeholders gives an empty argument list.
TEST(Raise, WhatFillsArgumentsByNumber) {
  struct Case {
    std::function<void()> raise;
    Strings arguments;
    const char *text;
  } cases[] = {
      {[] { rt_throw_catalog("C", 145, "Bytes received: \t%1$d(%2$d%%)\n", 5, 50); },
       {"5", "50"},
       "Bytes received: \t5(50%)\n"},
      {[] { rt_throw_catalog("C", 60, kMsg60, "d1", 7, "t1"); },
       {"d1", "7", "t1"},
       "The command 7 was not executed for target t1 because the distribution d1 could "
       "not be found.\n"},
      {[] { rt_throw_catalog(nullptr, 26, "The client exited unexpectedly.\n"); },
       {},
       "The client exited unexpectedly.\n"},
  };
  for (const Case &c : cases) {
    zel::Exception e = caught(c.raise);
    EXPECT_EQ(e.arguments(), c.arguments);
    EXPECT_STREQ(e.what(), c.text);
  }
}

// A format the argument walk refuses changes what is raised: number 141 and the catalog name are
// lost, and the whole format becomes the only argument. The first case fails on its letter t, the
// second on "%d", which has no "$".
TEST(Raise, IllegalFormatCarriesTheFormatAsArgument) {
  struct Case {
    const char *format;
    const char *text;
  } cases[] = {
      {kMsg141, "Format has illegal types (%1$t{%Y/%m/%d %H:%M:%S}\n)"},
      {"Could not open the disk file due to an invalid stream type (%d).\n",
       "Format has illegal types (Could not open the disk file due to an invalid stream "
       "type (%d).\n)"},
  };
  for (const Case &c : cases) {
    zel::Exception e = caught([&] { rt_throw_catalog("Tolva2Catalog", 141, c.format, 3); });
    EXPECT_EQ(e.type_name(), "ExErrorMsg");
    EXPECT_EQ(e.number(), 0);
    EXPECT_EQ(e.catalog(), "");
    EXPECT_EQ(e.arguments(), Strings{c.format});
    EXPECT_STREQ(e.what(), c.text);
  }
}

TEST(Raise, ThrowSetsOnlyAMissingTypeName) {
  // A zeroed record has no type name, message or entries, so rt_throw supplies the type name and
  // what() falls back to it. The raise takes the record over, so the test must not free it.
  auto *bare = static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception)));
  zel::Exception e = caught([&] { rt_throw("ZEL_Tolva2::Failure", bare); });
  EXPECT_EQ(e.type_name(), "ZEL_Tolva2::Failure");
  EXPECT_EQ(e.number(), 0);
  EXPECT_STREQ(e.what(), "ZEL_Tolva2::Failure");

  auto *named = static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception)));
  // Both texts are allocated by the runtime because the record owns them and releases them with
  // itself.
  named->type_name = rt_strdup("Kept");
  named->default_msg = rt_strdup("custom text");
  zel::Exception k = caught([&] { rt_throw("Other", named); });
  EXPECT_EQ(k.type_name(), "Kept");
  EXPECT_STREQ(k.what(), "custom text");
}

TEST(Raise, CopiesShareTheRecordAndText) {
  zel::Exception e = caught([] { rt_throw_catalog("C", 11, kFileFormat, "b.dat"); });
  // The copy is compared by pointer, not by content: record() and what() must give the same
  // addresses for both objects.
  zel::Exception copy = e;
  EXPECT_EQ(copy.record(), e.record());
  EXPECT_EQ(copy.what(), e.what());
  // Gives the caller a record of its own, distinct from the one e still refers to, so it needs its
  // own rt_exception_free.
  rt_exception *own = e.release_record();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, e.record());
  // The text is a separate block, released with rt_free independently of the record it was made
  // from.
  char *text = rt_exception_text(own);
  EXPECT_STREQ(text, "Cannot open the file b.dat.\n");
  rt_free(text);
  rt_exception_free(own);
  rt_exception_free(nullptr);
}

TEST(Raise, CaughtAsStdException) {
  try {
    rt_throw_catalog("C", 11, kFileFormat, "c.dat");
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "Cannot open the file c.dat.\n");
    // Returning from the handler keeps the FAIL below for the case where nothing was raised.
    return;
  }
  FAIL() << "not caught";
}

TEST(Raise, CurrentExceptionBindAndRethrow) {
  // With no exception being handled, both queries answer with null or zero instead of failing.
  EXPECT_EQ(rt_current_exception(), nullptr);
  EXPECT_EQ(rt_catch_all(0), 0);
  rt_exception *bound = nullptr;
  try {
    rt_throw_catalog("C", 11, kFileFormat, "d.dat");
  } catch (const zel::Exception &e) {
    EXPECT_NE(rt_catch_all(0), 0);
    const rt_exception *current = rt_current_exception();
    EXPECT_EQ(current, e.record());
    // The current record belongs to the exception being handled. Binding it gives a record that
    // can still be used after the handler ends, which the rethrow below depends on.
    bound = rt_ex_bind(current);
  }
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(rt_current_exception(), nullptr);
  // The rethrown exception carries a different record with the same content, so bound still
  // belongs to the test and is freed afterwards.
  zel::Exception again = caught([&] { rt_rethrow(bound); });
  EXPECT_NE(again.record(), bound);
  EXPECT_EQ(again.number(), 11);
  EXPECT_EQ(again.arguments(), Strings{"d.dat"});
  rt_exception_free(bound);

  try {
    throw std::runtime_error("not ours");
  } catch (...) {
    EXPECT_NE(rt_catch_all(0), 0);
    // A foreign exception counts for rt_catch_all but has no runtime record, so the current record
    // is null even inside a handler.
    EXPECT_EQ(rt_current_exception(), nullptr);
  }
}

// ---- environment records ---------------------------------------------------

TEST(Env, RaiseInEnvAndAccessors) {
  rt_env env = RT_ENV_INIT;
  EXPECT_EQ(rt_env_number(&env), 0);
  EXPECT_EQ(rt_env_text(&env), nullptr);
  EXPECT_EQ(rt_env_arg(&env, 0), nullptr);

  // The error is stored in env and control returns here; nothing is thrown.
  rt_raise_in_env(&env, "Tolva2Catalog", 60, kMsg60, "d1", 7, "t1");
  EXPECT_EQ(env.kind, RT_ENV_USER);
  EXPECT_EQ(env.number, 60);
  EXPECT_EQ(rt_env_number(&env), 60);
  EXPECT_STREQ(rt_env_catalog(&env), "Tolva2Catalog");
  EXPECT_STREQ(rt_env_type_name(&env), "ExErrorMsg");
  ASSERT_EQ(rt_env_arg_count(&env), 3u);
  // Accessor indexes start at 0 while placeholders start at 1, so index 1 is the value of %2$d.
  // With three arguments, index 3 is out of range and gives null.
  EXPECT_STREQ(rt_env_arg(&env, 1), "7");
  EXPECT_EQ(rt_env_arg(&env, 3), nullptr);
  EXPECT_STREQ(rt_env_text(&env),
               "The command 7 was not executed for target t1 because the distribution d1 "
               "could not be found.\n");
  ASSERT_NE(rt_env_exception(&env), nullptr);

  // A second error replaces the first; -1 means no number.
  rt_raise_in_env(&env, nullptr, -1, "Marshalling error (%1$d)", 4);
  EXPECT_EQ(env.kind, RT_ENV_USER);
  // The stored -1 is reported as 0, the same answer as for a record without an error, so callers
  // must test kind to tell whether something was recorded.
  EXPECT_EQ(rt_env_number(&env), 0);
  EXPECT_EQ(rt_env_catalog(&env), nullptr);
  EXPECT_STREQ(rt_env_text(&env), "Marshalling error (4)");

  rt_env_clear(&env);
  EXPECT_EQ(env.kind, RT_ENV_NONE);
  EXPECT_EQ(env.detail, nullptr);
  // Clearing a record that is already clear must be harmless, since callers may clear on every
  // path.
  rt_env_clear(&env);
}

TEST(Env, ToExceptionRaisesAndClears) {
  rt_env env = RT_ENV_INIT;
  rt_env_to_exception(&env);  // nothing recorded: returns

  rt_raise_in_env(&env, "Tolva2Catalog", 11, kFileFormat, "e.dat");
  // The error moves out of env into the exception. The record is already clear when the handler
  // runs, so no rt_env_clear follows.
  zel::Exception e = caught([&] { rt_env_to_exception(&env); });
  EXPECT_EQ(env.kind, RT_ENV_NONE);
  EXPECT_EQ(env.detail, nullptr);
  EXPECT_EQ(e.number(), 11);
  EXPECT_STREQ(e.what(), "Cannot open the file e.dat.\n");
}

// One row of the rt_call table. The fields type and text are compared only when kind is not
// RT_ENV_NONE, so a completing call leaves them null.
struct CallCase {
  const char *name;
  void (*fn)(void *);
  int32_t kind;
  const char *type;
  const char *text;
};

// Shared by all rows, so each test run sets it back to 0 before its call.
int g_released = 0;

void count_release(void *) { ++g_released; }

class RtCall : public ::testing::TestWithParam<CallCase> {};

// Each row registers count_release once, so the count must be 1 whether the function completes or
// raises. Only then is the outcome in env compared with the row.
TEST_P(RtCall, StoresWhatWasRaisedAndRunsClean_ups) {
  const CallCase &c = GetParam();
  g_released = 0;
  rt_env env = RT_ENV_INIT;
  int rc = rt_call(&env, c.fn, nullptr);
  EXPECT_EQ(g_released, 1);
  // A registration succeeds only while a frame is open, so -1 shows that rt_call closed its own
  // frame.
  EXPECT_EQ(rt_ex_delegate(&g_released, count_release), -1) << "rt_call left a frame open";
  EXPECT_EQ(env.kind, c.kind);
  if (c.kind == RT_ENV_NONE) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(env.detail, nullptr);
    return;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(rt_env_type_name(&env), c.type);
  EXPECT_STREQ(rt_env_text(&env), c.text);
  rt_env_clear(&env);
}

INSTANTIATE_TEST_SUITE_P(
    Raised, RtCall,
    ::testing::Values(
        CallCase{"Completes",
                 [](void *) { rt_ex_delegate(nullptr, count_release); }, RT_ENV_NONE,
                 nullptr, nullptr},
        CallCase{"Catalogued",
                 [](void *) {
                   rt_ex_delegate(nullptr, count_release);
                   rt_throw_catalog("Tolva2Catalog", 11, kFileFormat, "f.dat");
                 },
                 RT_ENV_USER, "ExErrorMsg", "Cannot open the file f.dat.\n"},
        CallCase{"NoMemory",
                 [](void *) {
                   rt_ex_delegate(nullptr, count_release);
                   // Running out of memory is recorded as a system error with a fixed type name
                   // and text.
                   throw std::bad_alloc();
                 },
                 RT_ENV_SYSTEM, "ZEL::NoMemory", "Out of memory"},
        CallCase{"StdError",
                 [](void *) {
                   rt_ex_delegate(nullptr, count_release);
                   // For other standard exceptions the text of what() is kept, here "boom".
                   throw std::runtime_error("boom");
                 },
                 RT_ENV_SYSTEM, "ZEL::UnknownError", "boom"},
        CallCase{"Anything",
                 [](void *) {
                   rt_ex_delegate(nullptr, count_release);
                   // An int offers no text to read, so a fixed one is recorded.
                   throw 42;
                 },
                 RT_ENV_SYSTEM, "ZEL::UnknownError", "Unknown error"},
        // A clean-up that raises on a normal exit is the call's error.
        CallCase{"CleanupRaises",
                 [](void *) {
                   // Registered first, so it runs after the clean-up that raises. The expected
                   // count of 1 therefore also shows that a raising clean-up does not stop the
                   // older ones.
                   rt_ex_delegate(nullptr, count_release);
                   rt_ex_delegate(nullptr, [](void *) {
                     rt_throw_catalog("C", 14, "Cannot close the file %1$s.\n", "g");
                   });
                 },
                 RT_ENV_USER, "ExErrorMsg", "Cannot close the file g.\n"}),
    [](const ::testing::TestParamInfo<CallCase> &param) { return param.param.name; });

// ---- try frames ------------------------------------------------------------

std::vector<int> g_order;

// Writes the number behind the block pointer, so g_order shows which clean-ups ran and in what
// order.
void record_one(void *block) { g_order.push_back(*static_cast<int *>(block)); }

// Distinguishes two registrations of the same block: k2 appears as 20 here and as 2 through
// record_one.
void record_tenfold(void *block) { g_order.push_back(10 * *static_cast<int *>(block)); }

// Records itself before raising, so the order shows that it ran even when its error is dropped.
// The block's number becomes the error's argument and tells which clean-up failed.
void raise_in_cleanup(void *block) {
  g_order.push_back(*static_cast<int *>(block));
  rt_throw_catalog("C", 14, "Cannot close the file %1$d.\n", *static_cast<int *>(block));
}

// The addresses identify registrations for rt_ex_undelegate, and the values make up the expected
// orders.
int k1 = 1, k2 = 2, k3 = 3, k4 = 4;

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { g_order.clear(); }
  // Probes for a leftover frame after each test: a return of 0 would mean that the registration
  // found one still open.
  void TearDown() override {
    EXPECT_EQ(rt_ex_delegate(&k1, record_one), -1) << "a frame was left open";
  }
};

TEST_F(Frames, NoFrameNoRegistration) {
  EXPECT_EQ(rt_ex_delegate(&k1, record_one), -1);
  EXPECT_EQ(rt_ex_undelegate(&k1, nullptr), -1);
}

TEST_F(Frames, CleanupsRunOnceNewestFirstOnNormalExit) {
  {
    // The inner scope makes the frame's destructor run before the order is compared.
    zel::TryFrame frame;
    ASSERT_EQ(rt_ex_delegate(&k1, record_one), 0);
    ASSERT_EQ(rt_ex_delegate(&k2, record_one), 0);
    ASSERT_EQ(rt_ex_delegate(&k3, record_one), 0);
    EXPECT_TRUE(g_order.empty());
  }
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
}

TEST_F(Frames, CleanupsRunWhenAnErrorPasses) {
  try {
    // Declared inside the try block, so unwinding ends the frame, and runs 2 then 1, before the
    // handler is entered.
    zel::TryFrame frame;
    rt_ex_delegate(&k1, record_one);
    rt_ex_delegate(&k2, record_one);
    rt_throw_catalog("C", 11, kFileFormat, "x");
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.arguments(), Strings{"x"});
  }
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST_F(Frames, UndelegatedNeverRun) {
  {
    zel::TryFrame outer;
    rt_ex_delegate(&k1, record_one);
    {
      zel::TryFrame inner;
      rt_ex_delegate(&k2, record_one);
      rt_ex_delegate(&k1, record_one);
      rt_ex_delegate(&k2, record_tenfold);
      // Newest registration of k2 first (the tenfold one), then k1 from the
      // inner frame, then k1 again from the outer frame.
      EXPECT_EQ(rt_ex_undelegate(&k2, nullptr), 0);
      EXPECT_EQ(rt_ex_undelegate(&k1, nullptr), 0);
      EXPECT_EQ(rt_ex_undelegate(&k1, nullptr), 0);
      EXPECT_EQ(rt_ex_undelegate(&k1, nullptr), -1);
      EXPECT_EQ(rt_ex_undelegate(&k3, nullptr), -1);
    }
    // The tenfold registration of k2 was withdrawn but the older one stayed, so ending the inner
    // frame adds a single 2.
    EXPECT_EQ(g_order, (std::vector<int>{2}));
  }
  // The third withdrawal reached into the outer frame and took its only clean-up, so ending that
  // frame adds nothing.
  EXPECT_EQ(g_order, (std::vector<int>{2}));
}

TEST_F(Frames, NestedFramesEachRunTheirOwn) {
  {
    zel::TryFrame outer;
    rt_ex_delegate(&k1, record_one);
    {
      zel::TryFrame inner;
      rt_ex_delegate(&k2, record_one);
      rt_ex_delegate(&k3, record_one);
    }
    EXPECT_EQ(g_order, (std::vector<int>{3, 2}));
    // With the inner frame gone, this goes to the outer one. It is newer than k1 there, which is
    // why 4 comes before 1.
    rt_ex_delegate(&k4, record_one);
  }
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 4, 1}));
}

TEST_F(Frames, PopOfOuterTokenEndsInnerFrames) {
  // The caller supplies the storage of the frames, so these variables must outlive the time the
  // frames are open.
  rt_try_frame a, b, c;
  rt_try_token outer = rt_try_push(&a);
  rt_ex_delegate(&k1, record_one);
  rt_try_token inner = rt_try_push(&b);
  rt_ex_delegate(&k2, record_one);
  EXPECT_NE(inner, outer);
  rt_try_pop(outer);
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
  rt_try_pop(inner);  // already ended: nothing more runs
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));

  // A TryFrame ended that way must not end a later frame at its depth.
  g_order.clear();
  rt_try_token base = rt_try_push(&a);
  {
    zel::TryFrame scoped;
    rt_try_pop(base);
    rt_try_token again = rt_try_push(&b);
    rt_try_token deeper = rt_try_push(&c);
    // After the pop of base, frames b and c take the depths that a and scoped had, so c's token
    // equals that of scoped. The token alone therefore cannot tell scoped that its frame is gone.
    // If its destructor popped by token only, it would end c and run k3 too early.
    EXPECT_EQ(deeper, scoped.token());
    rt_ex_delegate(&k3, record_one);
    base = again;
  }
  EXPECT_TRUE(g_order.empty());
  // base now holds b's token. Ending b also ends c above it, and only then does k3 run.
  rt_try_pop(base);
  EXPECT_EQ(g_order, (std::vector<int>{3}));
}

TEST_F(Frames, CleanupErrorOnNormalExitPropagatesAfterTheOthersRan) {
  // The clean-ups run as 3, 2, 1, and the first two raise. The error of k3 is kept, that of k2 is
  // dropped, and k1 still runs before the frame's destructor lets the error out.
  zel::Exception e = caught([] {
    zel::TryFrame frame;
    rt_ex_delegate(&k1, record_one);
    rt_ex_delegate(&k2, raise_in_cleanup);
    rt_ex_delegate(&k3, raise_in_cleanup);
  });
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(e.number(), 14);
  EXPECT_EQ(e.arguments(), Strings{"3"}) << "the first error is the one raised";

  g_order.clear();
  rt_try_frame f;
  rt_try_token t = rt_try_push(&f);
  rt_ex_delegate(&k1, record_one);
  rt_ex_delegate(&k2, raise_in_cleanup);
  EXPECT_THROW(rt_try_pop(t), zel::Exception);
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST_F(Frames, CleanupErrorWhileUnwindingIsDropped) {
  zel::Exception e = caught([] {
    zel::TryFrame frame;
    rt_ex_delegate(&k1, record_one);
    rt_ex_delegate(&k2, raise_in_cleanup);
    // Once this error is unwinding the frame, the one raised for k2 cannot also leave the
    // destructor. It is dropped, and k1 still runs.
    rt_throw_catalog("C", 11, kFileFormat, "primary");
  });
  EXPECT_EQ(e.arguments(), Strings{"primary"});
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST_F(Frames, TryAgainRunsCleanupsAndRaisesTheHandledError) {
  rt_try_frame f;
  rt_try_token t = rt_try_push(&f);
  rt_ex_delegate(&k1, record_one);
  rt_ex_delegate(&k2, raise_in_cleanup);
  zel::Exception e = caught([&] {
    try {
      rt_throw_catalog("C", 11, kFileFormat, "again");
    } catch (...) {
      EXPECT_NE(rt_catch_all(t), 0);
      // Ends the frame and then raises the handled error again, so no rt_try_pop follows. The
      // error that k2's clean-up raises on the way does not replace "again".
      rt_try_again(t);
    }
  });
  EXPECT_EQ(e.arguments(), Strings{"again"});
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST_F(Frames, FramesArePerThread) {
  zel::TryFrame frame;
  int other = 0;
  // The new thread has no frame of its own and must not see the one opened here. The result is
  // read only after join, so the two threads do not race on it.
  std::thread([&] { other = rt_ex_delegate(&k1, record_one); }).join();
  EXPECT_EQ(other, -1);
}

}  // namespace
