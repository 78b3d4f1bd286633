/* rt_call from C: a raise inside the call runs the registered clean-up and
 * comes back as an environment record. */
#include <stdio.h>
#include <string.h>

#include <zel/runtime.h>

static int passed = 0;
static int failed = 0;

/* A failed check is counted and reported but does not stop the program, so later checks still run.
   The do-while form makes the macro one statement, usable under an if without braces. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (cond) {                                                       \
      ++passed;                                                       \
    } else {                                                          \
      ++failed;                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                 \
    }                                                                 \
  } while (0)

static int releases = 0;
static void *released_block = NULL;

/* Only records the call. The block is a local variable of main, so nothing may be freed here. */
static void release(void *block) {
  ++releases;
  released_block = block;
}

/* Stays 0 as long as the raise leaves the function at once. */
static int reached_after_raise = 0;

static void raising(void *arg) {
  /* Succeeds only because rt_call has opened a frame; the same registration from main is refused
     with -1. */
  CHECK(rt_ex_delegate(arg, release) == 0);
  rt_throw_catalog("Tolva2Catalog", 19,
                   "Cannot read from file %1$s. The number of bytes to read was "
                   "%2$d and the error code is %3$d.\n",
                   "/depot/seg.dat", 512, -1);
  reached_after_raise = 1;
}

static void completing(void *arg) {
  CHECK(rt_ex_delegate(arg, release) == 0);
  /* Withdraws the clean-up before the function returns, so the frame has nothing left to run. The
     null second argument means that no pointer is handed back here. */
  CHECK(rt_ex_undelegate(arg, 0) == 0);
}

int main(void) {
  int block = 7;
  rt_env env = RT_ENV_INIT;

  /* The raise ends inside rt_call: the C caller sees only -1 and a filled env, and release has
     already run by then. */
  CHECK(rt_call(&env, raising, &block) == -1);
  CHECK(reached_after_raise == 0);
  CHECK(releases == 1);
  CHECK(released_block == &block);
  CHECK(env.kind == RT_ENV_USER);
  CHECK(rt_env_number(&env) == 19);
  CHECK(rt_env_catalog(&env) != NULL &&
        strcmp(rt_env_catalog(&env), "Tolva2Catalog") == 0);
  CHECK(rt_env_type_name(&env) != NULL &&
        strcmp(rt_env_type_name(&env), "ExErrorMsg") == 0);
  CHECK(rt_env_arg_count(&env) == 3);
  CHECK(rt_env_arg(&env, 0) != NULL &&
        strcmp(rt_env_arg(&env, 0), "/depot/seg.dat") == 0);
  CHECK(rt_env_arg(&env, 1) != NULL && strcmp(rt_env_arg(&env, 1), "512") == 0);
  /* Integer arguments are stored as unsigned 32-bit text, so -1 reads as 4294967295 here and in
     the message. */
  CHECK(rt_env_arg(&env, 2) != NULL &&
        strcmp(rt_env_arg(&env, 2), "4294967295") == 0);
  CHECK(rt_env_text(&env) != NULL &&
        strcmp(rt_env_text(&env),
               "Cannot read from file /depot/seg.dat. The number of bytes to "
               "read was 512 and the error code is 4294967295.\n") == 0);
  rt_env_clear(&env);
  CHECK(env.kind == RT_ENV_NONE && env.detail == NULL);
  CHECK(rt_env_text(&env) == NULL);

  /* Outside rt_call no frame is open. */
  CHECK(rt_ex_delegate(&block, release) == -1);

  /* A withdrawn clean-up does not run; a completed call leaves env clear. */
  releases = 0;
  CHECK(rt_call(&env, completing, &block) == 0);
  CHECK(releases == 0);
  CHECK(env.kind == RT_ENV_NONE);

  printf("%d passed, %d failed\n", passed, failed);
  /* The exit status tells the test runner whether any check failed. */
  return failed == 0 ? 0 : 1;
}
