// Copy, release, equality and creation of values from their TypeCodes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

// A property-list entry as the library lays it out, and lists of them.
struct Entry {
  // The order and types of these members must match entry_params, because the runtime finds them
  // only through the TypeCode.
  char *key;
  rt_any value;
};

// A structure's parameters are its name followed by a name and a type for each member, so two
// members make 1 + 2 * 2 = 5, the count given in tc_entry.
rt_tc_param entry_params[] = {{.text = "Test::Entry"}, {.text = "key"}, {.tc = &TC_string},
                              {.text = "value"}, {.tc = &TC_any}};
rt_typecode tc_entry = {"Test::Entry", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Entry), nullptr, 5,
                        entry_params};
// A sequence takes two parameters: the element type and the bound.
rt_tc_param entries_params[] = {{.tc = &tc_entry}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_entries = {"Test::_sequence_Entry_Entries", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                          sizeof(rt_seq), nullptr, 2, entries_params};
rt_tc_param lists_params[] = {{.tc = &tc_entries}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_lists = {"Test::_sequence_Entries_Lists", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                        sizeof(rt_seq), nullptr, 2, lists_params};

// A structure whose members need padding: the runtime must place them where
// a C compiler does.
struct Mixed {
  // The small members are placed between larger ones on purpose. With 8-byte alignment, flag is at
  // offset 0 and ratio at 8, leaving seven bytes of padding that the runtime has to skip.
  uint8_t flag;
  double ratio;
  int16_t small;
  char *name;
  uint8_t octet;
  int64_t big;
  char letter;
  rt_seq longs;
  float f;
};
rt_tc_param longs_params[] = {{.tc = &TC_long}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_longs = {"Test::_sequence_long_Longs", RT_TC_COMPLETE, RT_TK_SEQUENCE,
                        sizeof(rt_seq), nullptr, 2, longs_params};
// Nine members give 1 + 2 * 9 = 19 parameters. Adding a member to Mixed means adding a pair here,
// in the same position, and raising the count in tc_mixed by two.
rt_tc_param mixed_params[] = {
    {.text = "Test::Mixed"}, {.text = "flag"},   {.tc = &TC_boolean}, {.text = "ratio"},
    {.tc = &TC_double},      {.text = "small"},  {.tc = &TC_short},   {.text = "name"},
    {.tc = &TC_string},      {.text = "octet"},  {.tc = &TC_octet},   {.text = "big"},
    {.tc = &TC_longlong},    {.text = "letter"}, {.tc = &TC_char},    {.text = "longs"},
    {.tc = &tc_longs},       {.text = "f"},      {.tc = &TC_float},
};
rt_typecode tc_mixed = {"Test::Mixed", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Mixed), nullptr, 19,
                        mixed_params};

// Owns a value of a TypeCode for the length of a test.
class Value {
 public:
  // The storage starts zeroed, which is a valid empty value: it can be copied into, compared or
  // released without being filled first.
  explicit Value(const rt_typecode *tc)
      : tc_(tc), bytes_(static_cast<unsigned char *>(rt_calloc(1, tc->value_size))) {}
  ~Value() {
    // Releases what the value owns; the storage itself is a separate block and is freed next. A
    // value the test has already released is zeroed, so releasing it again here is harmless.
    rt_free_generic(bytes_, tc_);
    rt_free(bytes_);
  }
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;

  template <typename T>
  T &as() {
    // The type is not checked against the TypeCode, so T must be the C type that tc_ describes.
    return *reinterpret_cast<T *>(bytes_);
  }
  void *get() { return bytes_; }
  // Looks at each byte, padding included, so pointers, lengths and plain members left over from a
  // failed copy all show up.
  bool is_zero() const {
    for (int32_t i = 0; i < tc_->value_size; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return true;
  }

 private:
  const rt_typecode *tc_;
  unsigned char *bytes_;
};

// An environment record cleared on exit.
struct Env {
  rt_env env = RT_ENV_INIT;
  ~Env() { rt_env_clear(&env); }
  // Lets tests write &env where the runtime expects an rt_env pointer. As a consequence, & does
  // not give the address of the Env object itself.
  rt_env *operator&() { return &env; }
  bool failed() const { return env.kind != RT_ENV_NONE; }
  // Gives an empty string when nothing is recorded, because a std::string cannot be built from the
  // null text of a clear record.
  std::string text() { return failed() ? rt_env_text(&env) : ""; }
};

template <typename T>
rt_any any_of(const rt_typecode *tc, const T &value) {
  // The runtime reads the value through this pointer by the size tc gives, so T must have the size
  // and layout of that type.
  return rt_any_make(tc, &value);
}

// The value of a string type is the pointer itself, so the address of the pointer is passed, not
// the characters.
rt_any text_any(const char *text) { return rt_any_make(&TC_string, &text); }

void add_entry(rt_seq *list, const char *key, rt_any value) {
  // The key is duplicated but value is taken over as it is. The bytes of entry then go into the
  // list, which owns both from here on, so the caller must not release value.
  Entry entry{rt_strdup(key), value};
  rt_seq_add(list, &entry, sizeof entry);
}

// Returns a list that owns its buffer. The caller releases it with rt_tc_OctetList or stores it in
// a value that will.
rt_seq octets(std::initializer_list<uint8_t> bytes) {
  rt_seq seq{0, 0, nullptr};
  for (uint8_t b : bytes) rt_seq_add(&seq, &b, 1);
  return seq;
}

rt_Object make_object(const char *id, uint32_t tag, std::initializer_list<uint8_t> data) {
  auto *object = static_cast<rt_Object>(rt_calloc(1, sizeof(rt_object)));
  object->type_id = rt_strdup(id);
  // The data list moves into the profile and the profile into the object, so releasing the object
  // through TC_Object frees all of it.
  rt_tagged_profile profile{tag, octets(data)};
  rt_seq_add(&object->profiles, &profile, sizeof profile);
  return object;
}

// Fills a Properties-like list with one entry of each kind an any can hold.
void fill_entries(rt_seq *list) {
  // The order matters to other tests, which pick entries by index: 0 is the text, 1 the long, 5
  // the double, 7 the octets, 8 the object and 9 the empty any.
  add_entry(list, "text", text_any("hello"));
  add_entry(list, "long", any_of(&TC_long, int32_t{-7}));
  add_entry(list, "ulong", any_of(&TC_ulong, uint32_t{4000000000u}));
  add_entry(list, "short", any_of(&TC_short, int16_t{-2}));
  add_entry(list, "flag", any_of(&TC_boolean, uint8_t{1}));
  add_entry(list, "double", any_of(&TC_double, 2.5));
  add_entry(list, "big", any_of(&TC_longlong, int64_t{1} << 40));
  rt_seq bytes = octets({1, 2, 3, 255});
  add_entry(list, "bytes", rt_any_make(&rt_tc_OctetList, &bytes));
  // rt_any_make took a deep copy, so the local list must still be released here. The same holds
  // for the object below.
  rt_free_generic(&bytes, &rt_tc_OctetList);
  rt_Object object = make_object("Test::Repeater", 0, {9, 8, 7});
  add_entry(list, "object", rt_any_make(&TC_Object, &object));
  rt_free_generic(&object, &TC_Object);
  // An any with neither type nor value is legal and has to pass through copy, equality and
  // release.
  add_entry(list, "empty", rt_any{nullptr, nullptr});
}

// ---- copy -----------------------------------------------------------------------

// Builds a source value, copies it, and checks that the copy is equal, owns
// no block of the source, and survives the source's release.
struct CopyCase {
  const char *name;
  const rt_typecode *tc;
  // Receives the zeroed storage of a value. A function that does nothing therefore tests the null
  // string, the nil object or the empty list.
  std::function<void(void *)> fill;
};

void expect_copy_independent(const CopyCase &c) {
  SCOPED_TRACE(c.name);
  // Held by pointer so that the source can be destroyed in the middle of the function, while the
  // copies live on.
  auto source = std::make_unique<Value>(c.tc);
  c.fill(source->get());
  Value copy(c.tc);
  Env env;
  rt_t_generic_copy(c.tc, &env, source->get(), copy.get());
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(rt_t_generic_equal(c.tc, &env, source->get(), copy.get()), 1);

  // Keep a second copy, release the source (ASan reports any block the
  // first copy shared with it), then compare what is left.
  Value witness(c.tc);
  rt_t_generic_copy(c.tc, &env, copy.get(), witness.get());
  source.reset();
  EXPECT_EQ(rt_t_generic_equal(c.tc, &env, copy.get(), witness.get()), 1);
  EXPECT_FALSE(env.failed()) << env.text();
}

TEST(GenericCopy, GivesAnEqualIndependentValueForEveryKind) {
  const CopyCase cases[] = {
      {"long", &TC_long, [](void *v) { *static_cast<int32_t *>(v) = -123456; }},
      {"ulonglong", &TC_ulonglong, [](void *v) { *static_cast<uint64_t *>(v) = ~uint64_t{0}; }},
      {"double", &TC_double, [](void *v) { *static_cast<double *>(v) = -0.125; }},
      {"char", &TC_char, [](void *v) { *static_cast<char *>(v) = 'z'; }},
      {"string", &TC_string, [](void *v) { *static_cast<char **>(v) = rt_strdup("a/b.dat"); }},
      {"null string", &TC_string, [](void *) {}},
      {"any of a string", &TC_any,
       [](void *v) { *static_cast<rt_any *>(v) = text_any("inside"); }},
      {"any of a list", &TC_any,
       [](void *v) {
         // The any receives a deep copy, so this list is only a template and is released straight
         // after.
         rt_seq list{0, 0, nullptr};
         fill_entries(&list);
         *static_cast<rt_any *>(v) = rt_any_make(&tc_entries, &list);
         rt_free_generic(&list, &tc_entries);
       }},
      {"object", &TC_Object,
       [](void *v) { *static_cast<rt_Object *>(v) = make_object("Test::Repeater", 1, {4, 5}); }},
      {"nil object", &TC_Object, [](void *) {}},
      {"octet list", &rt_tc_OctetList,
       [](void *v) { *static_cast<rt_seq *>(v) = octets({0, 1, 2, 3, 4, 5, 6, 7, 8}); }},
      {"string list", &rt_tc_StringList,
       [](void *v) {
         auto *seq = static_cast<rt_seq *>(v);
         for (const char *s : {"one", "two", "three"}) {
           char *copy = rt_strdup(s);
           // Only the pointer's bytes are stored, so the duplicate now belongs to the list and is
           // not freed here.
           rt_seq_add(seq, &copy, sizeof copy);
         }
       }},
      {"empty list", &tc_entries, [](void *) {}},
      {"entry list", &tc_entries, [](void *v) { fill_entries(static_cast<rt_seq *>(v)); }},
      {"list of lists", &tc_lists,
       [](void *v) {
         for (int i = 0; i < 3; ++i) {
           rt_seq inner{0, 0, nullptr};
           fill_entries(&inner);
           // Moves the inner list's header into the outer list, which then owns the inner buffer.
           // Releasing inner here would leave the outer list with a dangling pointer.
           rt_seq_add(static_cast<rt_seq *>(v), &inner, sizeof inner);
         }
       }},
      {"padded structure", &tc_mixed,
       [](void *v) {
         auto *m = static_cast<Mixed *>(v);
         m->flag = 1;
         m->ratio = 3.75;
         m->small = -300;
         m->name = rt_strdup("mixed");
         m->octet = 0xfe;
         m->big = -(int64_t{1} << 50);
         m->letter = 'q';
         for (int32_t i = 0; i < 5; ++i) rt_seq_add(&m->longs, &i, sizeof i);
         m->f = 1.5f;
       }},
      {"exception", &rt_tc_Exception,
       [](void *v) {
         // Raising is used to obtain a filled record. It belongs to the exception and ends with
         // it, so it is deep-copied into the target while the handler runs.
         try {
           rt_throw_catalog("TestCatalog", 12, "Cannot open %1$s (%2$d).\n", "a.dat", 5);
         } catch (const zel::Exception &e) {
           auto *target = static_cast<rt_exception *>(v);
           rt_env env = RT_ENV_INIT;
           rt_t_generic_copy(&rt_tc_Exception, &env, e.record(), target);
           rt_env_clear(&env);
           // The raise leaves key at 0 and the message context empty, so these members are given
           // content to make the copy cover them as well.
           target->key = 77;
           target->time_stamp = 123456;
           rt_any context = any_of(&TC_long, int32_t{3});
           rt_seq_add(&target->msg_context, &context, sizeof context);
         }
       }},
  };
  for (const CopyCase &c : cases) expect_copy_independent(c);
}

// The members are written and read with the compiler's offsets while the copy uses the runtime's.
// Comparing with rt_t_generic_equal alone could miss a wrong offset, since copy and comparison
// might both make the same mistake.
TEST(GenericCopy, PlacesStructureMembersWhereTheCompilerDoes) {
  Value source(&tc_mixed);
  Mixed &m = source.as<Mixed>();
  m.flag = 1;
  m.ratio = 6.5;
  m.small = 12;
  m.name = rt_strdup("n");
  m.octet = 3;
  m.big = 1234567890123;
  m.letter = 'L';
  m.f = 0.25f;
  Value copy(&tc_mixed);
  Env env;
  rt_t_generic_copy(&tc_mixed, &env, source.get(), copy.get());
  ASSERT_FALSE(env.failed());
  const Mixed &c = copy.as<Mixed>();
  EXPECT_EQ(c.flag, 1);
  EXPECT_EQ(c.ratio, 6.5);
  EXPECT_EQ(c.small, 12);
  EXPECT_STREQ(c.name, "n");
  // The text is equal but the pointer must differ, because each value releases its own string.
  EXPECT_NE(c.name, m.name);
  EXPECT_EQ(c.octet, 3);
  EXPECT_EQ(c.big, 1234567890123);
  EXPECT_EQ(c.letter, 'L');
  EXPECT_EQ(c.f, 0.25f);
}

TEST(GenericCopy, FlatSequencesGetTheirOwnBuffer) {
  rt_seq source = octets({10, 20, 30});
  rt_seq copy{0, 0, nullptr};
  Env env;
  rt_t_generic_copy(&rt_tc_OctetList, &env, &source, &copy);
  ASSERT_EQ(copy.length, 3u);
  // The buffer may be larger than needed, so only this relation is fixed and not an exact maximum.
  EXPECT_LE(copy.length, copy.maximum);
  EXPECT_NE(copy.buffer, source.buffer);
  // Changing the source after the copy would show through if the two lists shared a buffer.
  static_cast<uint8_t *>(source.buffer)[0] = 99;
  EXPECT_EQ(static_cast<uint8_t *>(copy.buffer)[0], 10);
  rt_free_generic(&source, &rt_tc_OctetList);
  rt_free_generic(&copy, &rt_tc_OctetList);
}

// A structure whose last member is of a kind values are never built of: the
// copy fails after the first members were copied.
rt_typecode tc_union = {"Test::Union", RT_TC_COMPLETE, RT_TK_UNION, 8, nullptr, 0, nullptr};
// The two members that own memory come before the one that cannot be copied, so a failure happens
// when there is already something to undo.
struct Broken {
  char *name;
  rt_seq list;
  uint64_t rest;
};
rt_tc_param broken_params[] = {{.text = "Test::Broken"}, {.text = "name"}, {.tc = &TC_string},
                               {.text = "list"},         {.tc = &tc_entries},
                               {.text = "rest"},         {.tc = &tc_union}};
rt_typecode tc_broken = {"Test::Broken", RT_TC_COMPLETE, RT_TK_STRUCT, sizeof(Broken), nullptr, 7,
                         broken_params};

// A structure that contains itself: no value can be built, and walking it
// must end with an error rather than exhaust the stack.
rt_tc_param looped_params[3];
// Its parameter slots are empty until the nesting test fills them in and points the member's type
// back at this record.
rt_typecode tc_looped = {"Test::Looped", RT_TC_COMPLETE, RT_TK_STRUCT, 8, nullptr, 3,
                         looped_params};

// When the copy reaches rest, the string and the whole list have already been copied. Both must be
// released again and the target zeroed, otherwise the caller would hold a half-built value.
TEST(GenericCopy, FailureRecordsTheErrorAndLeavesTheTargetZeroed) {
  Value source(&tc_broken);
  source.as<Broken>().name = rt_strdup("partial");
  fill_entries(&source.as<Broken>().list);
  Value target(&tc_broken);
  Env env;
  rt_t_generic_copy(&tc_broken, &env, source.get(), target.get());
  ASSERT_TRUE(env.failed());
  // The message gives the kind as a number, and 16 is the kind of tc_union, so the failure comes
  // from the last member and not from an earlier one.
  EXPECT_NE(env.text().find("Unsupported TypeCode kind 16"), std::string::npos) << env.text();
  EXPECT_TRUE(target.is_zero());

  rt_env_clear(&env);
  Env env2;
  // A result of 0 can mean different or failed, so callers have to look at the environment to tell
  // the two apart.
  EXPECT_EQ(rt_t_generic_equal(&tc_union, &env2, source.get(), target.get()), 0);
  EXPECT_TRUE(env2.failed());
}

// Lists are copied into their buffer directly below 1 KiB of records and
// past 64 KiB, through the staging area in between: at each size the copy
// is equal, and a failure in the last entry leaves the target zeroed with
// nothing of the copy left behind.
TEST(GenericCopy, ListsOfEverySizeCopyWholeOrNotAtAll) {
  // Entry i gets the key "key" plus i and a value chosen by i % 3: a string, a long or an octet
  // list. Entries 0, 1 and 2 therefore already cover all three, even in the smallest list.
  const auto fill = [](rt_seq *list, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const std::string key = "key" + std::to_string(i);
      switch (i % 3) {
        case 0: add_entry(list, key.c_str(), text_any(key.c_str())); break;
        case 1: add_entry(list, key.c_str(), any_of(&TC_long, static_cast<int32_t>(i))); break;
        default: {
          rt_seq bytes = octets({1, static_cast<uint8_t>(i)});
          add_entry(list, key.c_str(), rt_any_make(&rt_tc_OctetList, &bytes));
          rt_free_generic(&bytes, &rt_tc_OctetList);
        }
      }
    }
  };
  // Gives the last entry an any of the unsupported type, so the copy fails only after all the
  // other entries are done. The old value is released first because the assignment would lose it.
  const auto spoil = [](rt_seq *list) {
    auto *last = static_cast<Entry *>(list->buffer) + list->length - 1;
    rt_free_generic(&last->value, &TC_any);
    last->value = rt_any{&tc_union, rt_calloc(1, 8)};
  };
  // Entries are 24 bytes, lists 16: 3 entries, 50 (1,200 bytes), 3,000
  // (72,000 bytes); 5,000 lists of 2 (80,000 bytes).
  const struct {
    const char *name;
    const rt_typecode *tc;
    std::function<void(rt_seq *)> fill;
    std::function<void(rt_seq *)> spoil;
  } cases[] = {
      {"3 entries", &tc_entries, [&](rt_seq *l) { fill(l, 3); }, spoil},
      {"50 entries", &tc_entries, [&](rt_seq *l) { fill(l, 50); }, spoil},
      {"3000 entries", &tc_entries, [&](rt_seq *l) { fill(l, 3000); }, spoil},
      {"5000 lists", &tc_lists,
       [&](rt_seq *l) {
         for (int i = 0; i < 5000; ++i) {
           rt_seq inner{0, 0, nullptr};
           fill(&inner, 2);
           rt_seq_add(l, &inner, sizeof inner);
         }
       },
       [&](rt_seq *l) { spoil(static_cast<rt_seq *>(l->buffer) + l->length - 1); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Value source(c.tc);
    c.fill(&source.as<rt_seq>());
    {
      // The inner scope ends this copy and its environment before the source is changed for the
      // failing run.
      Value copy(c.tc);
      Env env;
      rt_t_generic_copy(c.tc, &env, source.get(), copy.get());
      ASSERT_FALSE(env.failed()) << env.text();
      EXPECT_EQ(copy.as<rt_seq>().length, source.as<rt_seq>().length);
      EXPECT_EQ(rt_t_generic_equal(c.tc, &env, source.get(), copy.get()), 1);
      // Released explicitly so that the zeroing can be checked. The destructor then releases the
      // zeroed value once more.
      rt_free_generic(copy.get(), c.tc);
      EXPECT_TRUE(copy.is_zero());
    }
    // For the list of lists this changes the last entry of the last inner list, so 4,999 complete
    // inner lists precede the failure.
    c.spoil(&source.as<rt_seq>());
    Value copy(c.tc);
    Env env;
    rt_t_generic_copy(c.tc, &env, source.get(), copy.get());
    ASSERT_TRUE(env.failed());
    EXPECT_NE(env.text().find("Unsupported TypeCode kind 16"), std::string::npos) << env.text();
    EXPECT_TRUE(copy.is_zero());
  }
}

TEST(GenericCopy, UnboundedNestingIsAnErrorNotACrash) {
  // Filling these slots closes the loop: the only member of the structure has the structure itself
  // as its type.
  looped_params[0].text = "Test::Looped";
  looped_params[1].text = "self";
  looped_params[2].tc = &tc_looped;
  // Both start non-zero, so b being 0 afterwards shows that the failed copy zeroed its target.
  uint64_t a = 1, b = 1;
  Env env;
  rt_t_generic_copy(&tc_looped, &env, &a, &b);
  EXPECT_TRUE(env.failed());
  EXPECT_EQ(b, 0u);
  Env env2;
  EXPECT_EQ(rt_t_generic_equal(&tc_looped, &env2, &a, &b), 0);
  EXPECT_TRUE(env2.failed());
  rt_free_generic(&a, &tc_looped);  // finds nothing to release, and returns
}

TEST(GenericCopy, PlainFormsTakeTheEnvironmentLastAndRaiseWithoutOne) {
  char *source = rt_strdup("plain");
  char *copy = nullptr;
  Env env;
  // In this form the environment stands between source and target, while in the equality form it
  // comes last. Check the argument order when switching between these and the rt_t_ forms, which
  // take it second.
  rt_generic_copy(&TC_string, &source, &env, &copy);
  EXPECT_FALSE(env.failed());
  EXPECT_STREQ(copy, "plain");
  EXPECT_EQ(rt_generic_equal(&TC_string, &source, &copy, &env), 1);
  rt_free(source);
  rt_free(copy);

  uint64_t a = 0, b = 0;
  rt_generic_copy(&tc_union, &a, &env, &b);
  EXPECT_TRUE(env.failed());
  // Without an environment to record in, the same failure is raised as an exception.
  EXPECT_THROW(rt_generic_copy(&tc_union, &a, nullptr, &b), zel::Exception);
  EXPECT_THROW(rt_generic_equal(&tc_union, &a, &b, nullptr), zel::Exception);
}

// A generated record still waiting for its initialiser, as libraries ship
// them: the first generic operation must complete it before reading it.
int lazy_runs = 0;
// Until the record is completed, slot 0 carries the initialiser, which the test stores there. The
// initialiser itself then writes the structure's name into that slot.
rt_tc_param lazy_params[5];
rt_typecode tc_lazy = {"Test::Lazy", RT_TC_PENDING, RT_TK_STRUCT, sizeof(Entry), nullptr, 5,
                       lazy_params};
rt_tc_param lazies_params[2];
rt_typecode tc_lazies = {"Test::_sequence_Lazy_Lazies", RT_TC_PENDING, RT_TK_SEQUENCE,
                         sizeof(rt_seq), nullptr, 2, lazies_params};
// Fills in all the parameters before changing init_state, so a record marked as done is complete.
// lazy_runs counts the calls, which the test expects to stay at one.
void init_lazy() {
  ++lazy_runs;
  lazy_params[0].text = "Test::Lazy";
  lazy_params[1].text = "key";
  lazy_params[2].tc = &TC_string;
  lazy_params[3].text = "value";
  lazy_params[4].tc = &TC_any;
  tc_lazy.init_state = RT_TC_DONE;
}
void init_lazies() {
  // The element type is itself still pending at this point, so completing the list record is not
  // enough: tc_lazy has to be completed before its members are read.
  lazies_params[0].tc = &tc_lazy;
  lazies_params[1].bound = &rt_any_bound_zero;
  tc_lazies.init_state = RT_TC_DONE;
}

TEST(GenericCopy, CompletesPendingRecordsBeforeReadingThem) {
  lazy_params[0].init = init_lazy;
  lazies_params[0].init = init_lazies;
  rt_seq source{0, 0, nullptr};
  fill_entries(&source);  // Entry and Lazy share one layout
  rt_seq copy{0, 0, nullptr};
  Env env;
  // The first use of either pending record. It has to run both initialisers, the list's and then
  // the element's, before any entry can be copied.
  rt_t_generic_copy(&tc_lazies, &env, &source, &copy);
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(lazy_runs, 1);
  // The copy made through the lazy record is compared through the ready-made one, so a wrongly
  // completed record cannot hide its own mistake.
  EXPECT_EQ(rt_t_generic_equal(&tc_entries, &env, &source, &copy), 1);
  EXPECT_EQ(rt_t_generic_equal(&tc_lazies, &env, &source, &copy), 1);
  rt_free_generic(&copy, &tc_lazies);
  rt_free_generic(&source, &tc_entries);
  // The comparison and the release also went through the lazy record, yet the initialiser must not
  // have run again.
  EXPECT_EQ(lazy_runs, 1);
}

// ---- free -------------------------------------------------------------------------

TEST(GenericFree, ReleasesWhatValuesOwnAndLeavesThemZeroed) {
  const struct {
    const char *name;
    const rt_typecode *tc;
    std::function<void(void *)> fill;
  } cases[] = {
      {"string", &TC_string, [](void *v) { *static_cast<char **>(v) = rt_strdup("s"); }},
      {"any", &TC_any, [](void *v) { *static_cast<rt_any *>(v) = text_any("x"); }},
      {"object", &TC_Object,
       [](void *v) { *static_cast<rt_Object *>(v) = make_object("Test::Repeater", 2, {1}); }},
      {"list of lists", &tc_lists,
       [](void *v) {
         rt_seq inner{0, 0, nullptr};
         fill_entries(&inner);
         rt_seq_add(static_cast<rt_seq *>(v), &inner, sizeof inner);
       }},
      {"entry", &tc_entry,
       [](void *v) {
         auto *e = static_cast<Entry *>(v);
         e->key = rt_strdup("k");
         e->value = any_of(&TC_long, int32_t{1});
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Value value(c.tc);
    c.fill(value.get());
    // Makes sure the case really filled something; otherwise the check for zero after the release
    // would prove nothing.
    ASSERT_FALSE(value.is_zero());
    rt_free_generic(value.get(), c.tc);
    EXPECT_TRUE(value.is_zero());
    rt_free_generic(value.get(), c.tc);  // a released value can be released again
  }
  rt_free_generic(nullptr, &TC_string);
  int32_t n = 5;
  // Types that own nothing are left untouched, so n keeps its 5. Zeroing after release is not a
  // general way to reset a value.
  rt_free_generic(&n, &TC_long);
  EXPECT_EQ(n, 5);
}

// ---- equality ---------------------------------------------------------------------

TEST(GenericEqual, NullStringEqualsEmptyString) {
  char *null_text = nullptr;
  char *empty = rt_strdup("");
  char *full = rt_strdup("a");
  Env env;
  // Equality holds in both directions, so neither side may be treated specially when its pointer
  // is null.
  EXPECT_EQ(rt_t_generic_equal(&TC_string, &env, &null_text, &empty), 1);
  EXPECT_EQ(rt_t_generic_equal(&TC_string, &env, &empty, &null_text), 1);
  EXPECT_EQ(rt_t_generic_equal(&TC_string, &env, &null_text, &full), 0);
  EXPECT_FALSE(env.failed());
  rt_free(empty);
  rt_free(full);
}

// Each case changes one field or element of a copy; equality must notice.
TEST(GenericEqual, DetectsADifferenceInEachFieldAndElement) {
  using Mutation = std::function<void(rt_seq &)>;
  // Gives direct access to an entry without a range check. The indexes used below rely on the
  // order in fill_entries.
  auto entry_at = [](rt_seq &list, uint32_t i) -> Entry & {
    return static_cast<Entry *>(list.buffer)[i];
  };
  auto replace_value = [](Entry &e, rt_any value) {
    // The any owns its old value, which must go before it is overwritten. The new value is taken
    // over by the entry.
    rt_free_generic(&e.value, &TC_any);
    e.value = value;
  };
  const struct {
    const char *name;
    Mutation mutate;
  } cases[] = {
      {"key text",
       [&](rt_seq &l) {
         // The new key has the same length and differs only in its last letter, so comparing
         // lengths or first characters would not be enough.
         rt_free(entry_at(l, 0).key);
         entry_at(l, 0).key = rt_strdup("texT");
       }},
      {"string value",
       [&](rt_seq &l) { replace_value(entry_at(l, 0), text_any("hellO")); }},
      {"long value", [&](rt_seq &l) { *static_cast<int32_t *>(entry_at(l, 1).value.value) = 7; }},
      {"value type, same bits",
       [&](rt_seq &l) { replace_value(entry_at(l, 1), any_of(&TC_ulong, int32_t{-7})); }},
      {"double value",
       [&](rt_seq &l) { *static_cast<double *>(entry_at(l, 5).value.value) = 2.25; }},
      {"octet in a list",
       [&](rt_seq &l) {
         auto *bytes = static_cast<rt_seq *>(entry_at(l, 7).value.value);
         // The list holds 1, 2, 3 and 255, so this changes its last element by one.
         static_cast<uint8_t *>(bytes->buffer)[3] = 254;
       }},
      {"octet list length",
       [&](rt_seq &l) { --static_cast<rt_seq *>(entry_at(l, 7).value.value)->length; }},
      {"object type id",
       [&](rt_seq &l) {
         // The any's value points to an object reference, which is itself a pointer, hence the
         // extra dereference before the object's fields can be reached.
         rt_Object o = *static_cast<rt_Object *>(entry_at(l, 8).value.value);
         rt_free(o->type_id);
         o->type_id = rt_strdup("Test::Other");
       }},
      {"object profile data",
       [&](rt_seq &l) {
         rt_Object o = *static_cast<rt_Object *>(entry_at(l, 8).value.value);
         // The object has one profile with the data 9, 8, 7; the first octet becomes 0 while its
         // tag and length stay the same.
         auto *profile = static_cast<rt_tagged_profile *>(o->profiles.buffer);
         static_cast<uint8_t *>(profile->data.buffer)[0] = 0;
       }},
      {"object profile tag",
       [&](rt_seq &l) {
         rt_Object o = *static_cast<rt_Object *>(entry_at(l, 8).value.value);
         static_cast<rt_tagged_profile *>(o->profiles.buffer)->tag = 1;
       }},
      {"nil object",
       [&](rt_seq &l) {
         rt_Object nil = nullptr;
         replace_value(entry_at(l, 8), rt_any_make(&TC_Object, &nil));
       }},
      {"empty any filled",
       [&](rt_seq &l) { replace_value(entry_at(l, 9), any_of(&TC_long, int32_t{0})); }},
      {"order of entries",
       [&](rt_seq &l) { std::swap(entry_at(l, 2), entry_at(l, 3)); }},
      {"one entry fewer",
       [&](rt_seq &l) {
         // The removed entry comes back as a block of its own that still owns its key and value,
         // so the content is released first and then the block.
         void *last = rt_seq_remove(&l, l.length - 1, sizeof(Entry));
         rt_free_generic(last, &tc_entry);
         rt_free(last);
       }},
  };
  rt_seq original{0, 0, nullptr};
  fill_entries(&original);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rt_seq changed{0, 0, nullptr};
    Env env;
    rt_t_generic_copy(&tc_entries, &env, &original, &changed);
    // The copy has to be equal before the mutation, so that the inequality found afterwards can
    // only come from the change.
    ASSERT_EQ(rt_t_generic_equal(&tc_entries, &env, &original, &changed), 1);
    c.mutate(changed);
    EXPECT_EQ(rt_t_generic_equal(&tc_entries, &env, &original, &changed), 0);
    // Compared both ways because a shorter list or an empty any could go unnoticed if only the
    // first operand were walked.
    EXPECT_EQ(rt_t_generic_equal(&tc_entries, &env, &changed, &original), 0);
    EXPECT_FALSE(env.failed()) << env.text();
    // The changed list is released like any other, so each mutation must leave it owning valid
    // blocks.
    rt_free_generic(&changed, &tc_entries);
  }
  rt_free_generic(&original, &tc_entries);
}

TEST(GenericEqual, PaddedStructuresCompareByMembersOnly) {
  Mixed a{}, b{};
  // The patterns 0x11 and 0x22 remain in the padding after the nine members are set alike, so a
  // comparison of raw bytes would call the structures different.
  std::memset(&a, 0x11, sizeof a);  // padding bytes differ from b's
  std::memset(&b, 0x22, sizeof b);
  for (Mixed *m : {&a, &b}) {
    m->flag = 1;
    m->ratio = 1.0;
    m->small = 2;
    // Null, like the empty list below, so the structures own nothing and need no release at the
    // end of the test.
    m->name = nullptr;
    m->octet = 3;
    m->big = 4;
    m->letter = 'x';
    m->longs = rt_seq{0, 0, nullptr};
    m->f = 5.0f;
  }
  Env env;
  EXPECT_EQ(rt_t_generic_equal(&tc_mixed, &env, &a, &b), 1);
  b.small = 3;
  EXPECT_EQ(rt_t_generic_equal(&tc_mixed, &env, &a, &b), 0);
}

// ---- creation -------------------------------------------------------------------

TEST(GenericCreate, DeepCopiesEachMemberFromItsPointer) {
  const char *type_name = "Test::ExDepotNoSpace";
  const char *catalog = "TestCatalog";
  int32_t key = 42;
  const char *default_msg = "%7$M";
  int32_t time_stamp = 1700000000;
  rt_seq context{0, 0, nullptr};
  rt_any item = text_any("ctx");
  rt_seq_add(&context, &item, sizeof item);
  rt_seq emsg{0, 0, nullptr};
  // The two strings belong to the entry and, once it is added, to emsg, which is released as a
  // whole further down.
  rt_xopen_entry entry{rt_strdup("Cat"), rt_strdup("Text %1$s"), 9, rt_any{nullptr, nullptr}};
  rt_seq_add(&emsg, &entry, sizeof entry);

  // Takes one pointer per member, in the order of the TypeCode's members, and a null pointer to
  // end the list. Even for strings the address of the char pointer is passed.
  auto *created = static_cast<rt_exception *>(rt_generic_create(
      &rt_tc_Exception, &type_name, &catalog, &key, &default_msg, &time_stamp, &context, &emsg,
      nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_STREQ(created->type_name, type_name);
  EXPECT_NE(created->type_name, type_name);
  EXPECT_STREQ(created->catalog, catalog);
  EXPECT_EQ(created->key, 42);
  EXPECT_STREQ(created->default_msg, default_msg);
  EXPECT_EQ(created->time_stamp, 1700000000);
  Env env;
  EXPECT_EQ(rt_t_generic_equal(&rt_tc_MsgContext, &env, &created->msg_context, &context), 1);
  EXPECT_EQ(rt_t_generic_equal(&rt_tc_XOpenMessage, &env, &created->emsg, &emsg), 1);
  EXPECT_NE(created->emsg.buffer, emsg.buffer);

  // The inputs are released before the created record is read again, so anything still shared with
  // them would show up as a read of freed memory.
  rt_free_generic(&context, &rt_tc_MsgContext);
  rt_free_generic(&emsg, &rt_tc_XOpenMessage);
  ASSERT_EQ(created->emsg.length, 1u);
  EXPECT_STREQ(static_cast<rt_xopen_entry *>(created->emsg.buffer)->default_text, "Text %1$s");
  rt_free_generic(created, &rt_tc_Exception);
  // rt_free_generic releases only what the record owns; the block that rt_generic_create allocated
  // is freed separately.
  rt_free(created);
}

TEST(GenericCreate, AnEarlyEndLeavesTheRemainingMembersZeroed) {
  const char *key = "only";
  // The null after the first member ends the list early. The value member is then left as an empty
  // any, so the structure can still be released normally.
  auto *created = static_cast<Entry *>(rt_generic_create(&tc_entry, &key, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_STREQ(created->key, "only");
  EXPECT_EQ(created->value.type, nullptr);
  EXPECT_EQ(created->value.value, nullptr);
  rt_free_generic(created, &tc_entry);
  rt_free(created);

  // A long has no members to fill, so creating one this way is refused with an exception.
  EXPECT_THROW(rt_generic_create(&TC_long, nullptr), zel::Exception);
}

TEST(AnyMake, HoldsACopyOfTheValue) {
  int32_t n = 17;
  rt_any any = rt_any_make(&TC_long, &n);
  // Changing the original after the call shows that the any holds its own block and not a pointer
  // to n.
  n = 18;
  ASSERT_EQ(any.type, &TC_long);
  ASSERT_NE(any.value, nullptr);
  EXPECT_EQ(*static_cast<int32_t *>(any.value), 17);
  // Releasing through TC_any frees the held value and resets both fields, leaving the any empty.
  rt_free_generic(&any, &TC_any);
  EXPECT_EQ(any.type, nullptr);
  EXPECT_EQ(any.value, nullptr);
}

}  // namespace
