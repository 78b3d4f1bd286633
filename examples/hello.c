/*
 * hello.c - a first endpoint-method-style program in C.
 *
 * Builds a one-entry property list, encodes it, decodes it back, compares
 * the two, then provokes a catalogued error and reads it from the
 * environment record that rt_call fills in.
 */
#include <stdio.h>
#include <string.h>
#include <tolva/tolva.h>

static void round_trip(void *arg) {
  int *equal = (int *)arg;
  Properties list = {0, 0, NULL};
  int32_t size = 5;
  Property entry;
  entry.key = rt_strdup("size");
  entry.value = rt_any_make(&TC_long, &size);
  rt_seq_add(&list, &entry, sizeof entry);

  rt_buffer *out = rt_encode_buffer_new();
  rt_marshal_item(out, &TC_ZEL_Tolva2__sequence_Property_Properties, &list);
  printf("encoded %u bytes, error %d\n", (unsigned)out->count, (int)out->error);

  Properties back = {0, 0, NULL};
  rt_buffer *in = rt_decode_buffer_new(out->bytes, out->count);
  rt_marshal_item(in, &TC_ZEL_Tolva2__sequence_Property_Properties, &back);
  rt_env env = RT_ENV_INIT;
  *equal = rt_t_generic_equal(&TC_ZEL_Tolva2__sequence_Property_Properties,
                              &env, &list, &back);
  rt_buffer_free(in);
  rt_buffer_free(out);
  rt_free_generic(&list, &TC_ZEL_Tolva2__sequence_Property_Properties);
  rt_free_generic(&back, &TC_ZEL_Tolva2__sequence_Property_Properties);
}

static void fail(void *arg) {
  (void)arg;
  /* Message 36: a required property is missing. */
  rt_throw_catalog(Tolva2Catalog[0], 36, Tolva2Catalog[36], "size");
}

int main(void) {
  tolva_init();

  rt_env env = RT_ENV_INIT;
  int equal = 0;
  if (rt_call(&env, round_trip, &equal) != 0 || !equal) {
    fprintf(stderr, "round trip failed\n");
    return 1;
  }
  printf("decoded list equals the original\n");

  if (rt_call(&env, fail, NULL) == 0) return 1;
  printf("error %d from %s: %s", (int)rt_env_number(&env),
         rt_env_catalog(&env), rt_env_text(&env));
  int ok = rt_env_number(&env) == 36 && strcmp(rt_env_arg(&env, 0), "size") == 0;
  rt_env_clear(&env);
  return ok ? 0 : 1;
}
