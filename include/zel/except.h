/*
 * zel/except.h - raising, try frames and environment records.
 *
 * Error model
 *  - A raise is a C++ exception of type zel::Exception holding an exception
 *    record (rt_exception). It unwinds to the nearest try frame.
 *  - A try frame collects clean-up actions (rt_ex_delegate). When the frame
 *    ends, normally or because an error passes through, it runs each action
 *    still registered, newest first, exactly once, then the error (if any)
 *    goes on to the caller.
 *  - C callers cannot catch C++ exceptions: they run a call under a frame
 *    with rt_call, which hands back a raised error in an environment record.
 *    C code that a raise passes through must be built with unwind tables
 *    (-fexceptions; x86-64 and AArch64 compilers emit them by default).
 *  - The "t_" generic operations and pxo_generic_equal never raise: they
 *    record an error in an environment record instead.
 *
 * An environment record that holds an error owns its description. Release it
 * with rt_env_clear, or raise it with rt_env_to_exception (which clears it).
 *
 * Thread-safety: frames are per thread. A raise never crosses threads.
 */
#ifndef ZEL_EXCEPT_H
#define ZEL_EXCEPT_H

#include <stdarg.h>
#include <stdint.h>

#include "export.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* ---- environment records -------------------------------------------------- */

enum rt_env_kind {
  RT_ENV_NONE = 0,   /* no error recorded */
  RT_ENV_USER = 1,   /* an error raised or recorded by a program */
  RT_ENV_SYSTEM = 2  /* an error of the runtime itself (out of memory...) */
};

/*
 * Zero all fields before handing the record to an operation. kind is
 * RT_ENV_NONE until an error is recorded; number is the error's message
 * number (0 when it has none); detail belongs to the runtime.
 */
typedef struct rt_env {
  int32_t kind;
  int32_t number;
  int32_t minor;
  int32_t reserved;
  void *detail;
} rt_env;

#define RT_ENV_INIT {0, 0, 0, 0, NULL}

/*
 * Records an error in env: catalog (or NULL), message number (-1: none), a
 * format with positional placeholders ("%1$s", "%2$d") and its arguments.
 * A previous error in env is released first.
 */
ZEL_API void rt_raise_in_env(rt_env *env, const char *catalog, int32_t number,
                             const char *format, ...);
/* Raises the error recorded in env and clears env; returns if env has none. */
ZEL_API void rt_env_to_exception(rt_env *env);
/* Releases the error recorded in env, if any, and zeroes it. */
ZEL_API void rt_env_clear(rt_env *env);

/* Accessors of a recorded error; each gives 0 or NULL when there is none.
 * Texts stay valid until the record is cleared. */
ZEL_API int32_t rt_env_number(const rt_env *env);
ZEL_API const char *rt_env_catalog(const rt_env *env);
ZEL_API const char *rt_env_type_name(const rt_env *env);
ZEL_API uint32_t rt_env_arg_count(const rt_env *env);
ZEL_API const char *rt_env_arg(const rt_env *env, uint32_t index);
/* The message with its arguments filled in. */
ZEL_API const char *rt_env_text(const rt_env *env);
/* The exception record itself (owned by env). */
ZEL_API const rt_exception *rt_env_exception(const rt_env *env);

/*
 * Runs fn(arg) under a try frame. Returns 0 when it completes; when an error
 * is raised, the frame's clean-ups run, the error is stored in env (which
 * must be clear) and the result is -1.
 */
ZEL_API int rt_call(rt_env *env, void (*fn)(void *arg), void *arg);

/* ---- raising -------------------------------------------------------------- */

/*
 * Raises a catalogued error: catalog name, message number, default text and
 * one argument per placeholder of the text: a string (char *) for %N$s, a
 * 32-bit integer for %N$d, %N$u, %N$x, %N$X, %N$o. Arguments are paired
 * with placeholders by their numbers, as printf pairs positional arguments.
 * The raised type is "ExErrorMsg".
 */
ZEL_API ZEL_NORETURN void rt_throw_catalog(const char *catalog, int32_t number,
                                           const char *default_text, ...);
ZEL_API ZEL_NORETURN void rt_vthrow_catalog(const char *catalog,
                                            int32_t number,
                                            const char *default_text,
                                            va_list args);
/* Raises record (a heap record; the runtime owns it from now on). */
ZEL_API ZEL_NORETURN void rt_throw(const char *type_name,
                                   rt_exception *record);

/*
 * Turns the arguments of a format into texts, as raising does: the format's
 * placeholders are "%", optional digits and points, "$" and a letter; "%%"
 * is a percent sign. On success the texts are stored in out (a zeroed
 * sequence; one heap string per argument, in number order) and the result is
 * 0. A placeholder without "$", with another letter, or numbers that leave a
 * gap or give one number two letters make the format illegal: out stays
 * empty and the result is -1. A string argument "$errno" becomes the text of
 * the current errno. A NULL string argument becomes "(null)".
 */
ZEL_API int rt_format_args(const char *format, va_list args,
                           rt_StringList *out);
/*
 * The format with the texts filled in by number; "%%" gives "%". A
 * placeholder whose number has no text is left as it stands. Heap text.
 */
ZEL_API char *rt_format_message(const char *format,
                                const rt_StringList *texts);
/* The first message of record with its arguments filled in; heap text. */
ZEL_API char *rt_exception_text(const rt_exception *record);
/* Releases record and what it owns; NULL is ignored. */
ZEL_API void rt_exception_free(rt_exception *record);

/* ---- try frames ----------------------------------------------------------- */

/* Storage of a frame; opaque. */
typedef struct rt_try_frame {
  void *reserved[4];
} rt_try_frame;

typedef int32_t rt_try_token;

typedef void (*rt_release_fn)(void *block);

/* Opens a frame on the calling thread; the token names it. */
ZEL_API rt_try_token rt_try_push(rt_try_frame *frame);
/*
 * Ends the frame (and any inner one still open) normally: runs its clean-ups.
 * When one of them raises, the others still run and the first error is
 * raised after them.
 */
ZEL_API void rt_try_pop(rt_try_token token);
/*
 * For use while handling an error: ends the frame, swallowing errors of its
 * clean-ups, and raises the error being handled again.
 */
ZEL_API ZEL_NORETURN void rt_try_again(rt_try_token token);
/* Non-zero while an error is being handled (inside a catch handler). */
ZEL_API int rt_catch_all(rt_try_token token);
/* The record of the error being handled, or NULL; owned by the runtime. */
ZEL_API const rt_exception *rt_current_exception(void);
/* A heap copy of record; release it with rt_exception_free. */
ZEL_API rt_exception *rt_ex_bind(const rt_exception *record);
/* Raises a copy of record. */
ZEL_API ZEL_NORETURN void rt_rethrow(const rt_exception *record);

/*
 * Registers release(block) with the innermost frame of the calling thread.
 * Returns 0, or -1 when no frame is open (nothing is registered). When the
 * registration runs out of memory, release(block) runs at once and
 * "ZEL::NoMemory" is raised.
 *
 * Under rt_call the innermost frame is rt_call's: its clean-ups run after
 * the called function has returned, so register heap blocks only, never a
 * record on that function's stack. <tolva/release.h> has release functions
 * of this shape for the library's records (docs/api.md):
 *   Properties *list = properties_new();
 *   rt_ex_delegate(list, tolva_release_properties);
 */
ZEL_API int rt_ex_delegate(void *block, rt_release_fn release);
/*
 * Withdraws the newest registration of block, searching from the innermost
 * frame outward, without running it. release is ignored (pass 0). Returns 0,
 * or -1 when block is not registered.
 */
ZEL_API int rt_ex_undelegate(void *block, rt_release_fn release);

ZEL_END_DECLS

#if defined(__cplusplus) && !defined(ZEL_C_API_ONLY)
#if __cplusplus < 201703L
#error "The C++ parts of <zel/except.h> need C++17 (-std=c++17); define ZEL_C_API_ONLY to use the C interface alone"
#endif
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

/* A raised error: owns its exception record. */
class ZEL_API Exception : public std::exception {
 public:
  /* Takes over record (from rt_malloc, released with rt_exception_free). */
  explicit Exception(rt_exception *record);

  /* Message number of the first message, 0 when none. */
  int32_t number() const noexcept;
  /* Catalog of the first message ("" when none). */
  std::string_view catalog() const noexcept;
  std::string_view type_name() const noexcept;
  /* The argument texts of the first message, in order. */
  std::vector<std::string> arguments() const;
  /* The message with its arguments filled in. */
  const char *what() const noexcept override;

  const rt_exception *record() const noexcept { return record_.get(); }
  /* Hands the record to the caller (for storing in an environment). */
  rt_exception *release_record() noexcept;

 private:
  struct Deleter {
    void operator()(rt_exception *r) const noexcept { rt_exception_free(r); }
  };
  std::shared_ptr<rt_exception> record_;
  std::shared_ptr<std::string> text_;
};

/*
 * A try frame for C++ code: clean-ups registered with rt_ex_delegate while
 * it is the innermost frame run when it goes out of scope. On a normal exit
 * an error raised by a clean-up propagates; while unwinding it is dropped.
 */
class ZEL_API TryFrame {
 public:
  TryFrame();
  ~TryFrame() noexcept(false);
  TryFrame(const TryFrame &) = delete;
  TryFrame &operator=(const TryFrame &) = delete;

  rt_try_token token() const noexcept { return token_; }

 private:
  rt_try_frame storage_;
  rt_try_token token_;
  int uncaught_;
};

}  // namespace zel
#endif /* __cplusplus && !ZEL_C_API_ONLY */

#endif /* ZEL_EXCEPT_H */
