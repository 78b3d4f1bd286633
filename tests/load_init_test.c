/* A program that never calls tolva_init: the module's types are there as
 * soon as the library is loaded, so a nested property list, whose type the
 * decoder finds by id, decodes. */
#include <stdio.h>
#include <string.h>

#include <tolva/tolva.h>

static int failed = 0;
#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      ++failed;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                        \
  } while (0)

/* rt_call passes run a single pointer, so inputs and results travel together. main owns both lists
   and deletes them whether or not run finishes. */
struct round_trip {
  Properties outer;
  Properties back;
  int equal;
  int32_t size;
};

static void run(void *arg) {
  struct round_trip *t = (struct round_trip *)arg;
  Properties inner;
  uint8_t *bytes = NULL;
  uint32_t count = 0;
  properties_init(&inner);
  properties_put_long_dup(&inner, "size", 5);
  properties_put_properties_dup(&t->outer, "segment", &inner);
  /* The outer list holds its own copy, made by the _dup call, so the inner one can go before
     encoding. */
  properties_delete(&inner);
  properties_encode(&TC_ZEL_Tolva2__sequence_Property_Properties, &t->outer, &bytes, &count);
  /* Hands the encoded buffer over for release by rt_free before the decode, which may raise an
     error and leave this function early. */
  rt_ex_delegate(bytes, rt_free);
  properties_decode(&TC_ZEL_Tolva2__sequence_Property_Properties, bytes, count, &t->back);
  rt_env env = RT_ENV_INIT;
  t->equal = rt_t_generic_equal(&TC_ZEL_Tolva2__sequence_Property_Properties, &env, &t->outer,
                                &t->back);
  rt_env_clear(&env);
  t->size = properties_get_long(properties_get_properties(&t->back, "segment"), "size");
}

int main(void) {
  struct round_trip t;
  rt_env env = RT_ENV_INIT;
  /* With equal and size at 0, the checks below fail if run stops before setting them. */
  memset(&t, 0, sizeof t);
  /* Before any call to tolva_init the id must already lead to the module's own descriptor; the
     comparison is by address, so an equal copy would not pass. */
  CHECK(rt_lookup_type("ZEL_Tolva2::Property") == &TC_ZEL_Tolva2_Property);
  properties_init(&t.outer);
  properties_init(&t.back);
  if (rt_call(&env, run, &t) != 0) {
    fprintf(stderr, "error %d: %s", (int)rt_env_number(&env), rt_env_text(&env));
    ++failed;
  }
  CHECK(t.equal);
  CHECK(t.size == 5);
  rt_env_clear(&env);
  properties_delete(&t.outer);
  properties_delete(&t.back);
  /* Still harmless afterwards. */
  tolva_init();
  CHECK(rt_lookup_type("ZEL_Tolva2::Property") == &TC_ZEL_Tolva2_Property);
  return failed == 0 ? 0 : 1;
}
