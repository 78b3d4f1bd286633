/*
 * zel/types.h - TypeCodes, values and the generic operations over them.
 *
 * A TypeCode record describes a type: its id, kind, in-memory size, the
 * function that codes it and its parameters (members of a structure, the
 * element of a sequence). The runtime copies, frees, compares, creates and
 * marshals any value from its TypeCode alone.
 *
 * Records may be incomplete in static data: init_state RT_TC_PENDING means
 * params[0] holds an initialiser that fills the record in. Every reader in
 * the runtime completes a record (rt_tc_complete) before it reads anything
 * else of it; code outside the runtime that walks records itself must do the
 * same.
 *
 * Conventions:
 *  1. TypeCodes are passed as pointers to their records: &TC_long,
 *     &TC_ZEL_Tolva2_Property.
 *  2. A value is the memory a record describes; "what a value owns" is every
 *     heap block reachable from it (strings, sequence buffers, any storage,
 *     object references). rt_free_generic releases what it owns, never the
 *     value's own memory.
 *  3. Strings are NUL-terminated; a NULL string pointer is treated as "" by
 *     equality and coded as "".
 *  4. Errors of the t_ forms are recorded in an environment record
 *     (<zel/except.h>); nothing is raised by them.
 *
 * Thread-safety: the generic operations keep no state. Registration of type
 * repositories and completion of records are serialised internally.
 */
#ifndef ZEL_TYPES_H
#define ZEL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

ZEL_BEGIN_DECLS

struct rt_env;
struct rt_buffer;

/* ---- sequences ---------------------------------------------------------- */

/*
 * The in-memory form of every sequence: room for maximum elements, length in
 * use, elements stored by value one after the other in buffer. All zero is an
 * empty sequence without a buffer. The buffer belongs to the record.
 */
typedef struct rt_seq {
  uint32_t maximum;
  uint32_t length;
  void *buffer;
} rt_seq;

typedef rt_seq rt_OctetList;    /* elements: uint8_t */
typedef rt_seq rt_StringList;   /* elements: char * */
typedef rt_seq rt_MsgContext;   /* elements: rt_any */
typedef rt_seq rt_XOpenMessage; /* elements: rt_xopen_entry */

/* Appends a copy of the size bytes at element, growing the buffer. */
ZEL_API void rt_seq_add(rt_seq *seq, const void *element, uint32_t size);
/*
 * Removes element index (which must be below length) and returns it in a new
 * block of size bytes that the caller releases with rt_free. The remaining
 * elements keep their order. An index out of range gives NULL.
 */
ZEL_API void *rt_seq_remove(rt_seq *seq, uint32_t index, uint32_t size);
/* Releases the element array only and zeroes the record; elements untouched. */
ZEL_API void rt_seq_free_buffer(rt_seq *seq);

/* ---- TypeCodes ------------------------------------------------------------ */

/* Kinds, numbered as the standard TCKind enumeration. */
enum rt_tc_kind {
  RT_TK_NULL = 0,
  RT_TK_VOID = 1,
  RT_TK_SHORT = 2,
  RT_TK_LONG = 3,
  RT_TK_USHORT = 4,
  RT_TK_ULONG = 5,
  RT_TK_FLOAT = 6,
  RT_TK_DOUBLE = 7,
  RT_TK_BOOLEAN = 8,
  RT_TK_CHAR = 9,
  RT_TK_OCTET = 10,
  RT_TK_ANY = 11,
  RT_TK_TYPECODE = 12,
  RT_TK_PRINCIPAL = 13,
  RT_TK_OBJREF = 14,
  RT_TK_STRUCT = 15,
  RT_TK_UNION = 16,
  RT_TK_ENUM = 17,
  RT_TK_STRING = 18,
  RT_TK_SEQUENCE = 19,
  RT_TK_ARRAY = 20,
  RT_TK_ALIAS = 21,
  RT_TK_EXCEPT = 22,
  RT_TK_LONGLONG = 23,
  RT_TK_ULONGLONG = 24
};

/* init_state values. */
enum rt_tc_state {
  RT_TC_COMPLETE = 0, /* static record, needs no initialiser */
  RT_TC_DONE = 1,     /* its initialiser has run */
  RT_TC_PENDING = 2   /* params[0].init must run before any other read */
};

typedef struct rt_typecode rt_typecode;

/*
 * Codes a value into or out of buf, in the buffer's direction; the result is
 * the buffer's error code afterwards (0 none). See <zel/codec.h>.
 */
typedef int32_t (*rt_codec_fn)(struct rt_buffer *buf, void *value);
typedef void (*rt_init_fn)(void);

/* One parameter word of a TypeCode record. */
typedef union rt_tc_param {
  const char *text;          /* id or member name */
  const rt_typecode *tc;     /* member or element TypeCode */
  const uint32_t *bound;     /* sequence bound (rt_any_bound_zero: none) */
  rt_init_fn init;           /* initialiser while RT_TC_PENDING */
} rt_tc_param;

/*
 * The TypeCode record.
 *   structure: params[0] id, then (name, TypeCode) per member;
 *              param_count = 1 + 2 * members.
 *   sequence:  params[0] element TypeCode, params[1] bound; param_count 2.
 *   objref:    params[0] interface id; param_count 1.
 *   others:    no parameters.
 * value_size is sizeof the C value. codec is the structure's own coding
 * function (NULL: the runtime walks the members), rt_code_placeholder for
 * sequences, rt_code_object for object references, NULL for the rest.
 */
struct rt_typecode {
  const char *type_id;
  int32_t init_state;
  int32_t tc_kind;
  int32_t value_size;
  rt_codec_fn codec;
  int32_t param_count;
  rt_tc_param *params;
};

/* Runs a pending record's initialiser once; returns the record. */
ZEL_API const rt_typecode *rt_tc_complete(const rt_typecode *tc);

/*
 * 1 when a and b describe one type: the same record, or records of one kind
 * with one id (named types) or equal content (anonymous sequences). Never
 * records an error; env may be NULL.
 */
ZEL_API int rt_typecode_equal(const rt_typecode *a, struct rt_env *env,
                              const rt_typecode *b);

/* The standard TypeCodes. */
ZEL_API extern rt_typecode TC_null;
ZEL_API extern rt_typecode TC_void;
ZEL_API extern rt_typecode TC_short;
ZEL_API extern rt_typecode TC_long;
ZEL_API extern rt_typecode TC_ushort;
ZEL_API extern rt_typecode TC_ulong;
ZEL_API extern rt_typecode TC_longlong;
ZEL_API extern rt_typecode TC_ulonglong;
ZEL_API extern rt_typecode TC_float;
ZEL_API extern rt_typecode TC_double;
ZEL_API extern rt_typecode TC_boolean;
ZEL_API extern rt_typecode TC_char;
ZEL_API extern rt_typecode TC_octet;
ZEL_API extern rt_typecode TC_any;
ZEL_API extern rt_typecode TC_string;
ZEL_API extern rt_typecode TC_Object;
/* The framework's types. */
ZEL_API extern rt_typecode rt_tc_OctetList;        /* ZEL_Types::OctetList */
ZEL_API extern rt_typecode rt_tc_StringList;       /* ZEL_Types::StringList */
ZEL_API extern rt_typecode rt_tc_MsgContext;       /* ZEL_Types::MsgContext */
ZEL_API extern rt_typecode rt_tc_XOpenMessageEntry;/* ZEL_Types::XOpenMessageEntry */
ZEL_API extern rt_typecode rt_tc_XOpenMessage;     /* ZEL_Types::XOpenMessage */
ZEL_API extern rt_typecode rt_tc_Exception;        /* ZEL_Types::Exception */

/* The shared zero bound of unbounded sequences. */
ZEL_API extern const uint32_t rt_any_bound_zero;

/* ---- values --------------------------------------------------------------- */

/* A typed value: its TypeCode and a heap block holding the value. */
typedef struct rt_any {
  const rt_typecode *type;
  void *value;
} rt_any;

/*
 * An object reference: a heap record, NULL for the nil reference. It holds
 * the interface's repository id and the tagged profiles of the reference
 * (each profile a tag and its octets), as a reference travels on the wire.
 */
typedef struct rt_tagged_profile {
  uint32_t tag;
  rt_OctetList data;
} rt_tagged_profile;

typedef struct rt_object {
  char *type_id;
  rt_seq profiles; /* elements: rt_tagged_profile */
} rt_object;

typedef rt_object *rt_Object;

/* One message of an XOpenMessage. */
typedef struct rt_xopen_entry {
  char *catalog;      /* catalog name, or NULL */
  char *default_text; /* the format text */
  int32_t number;     /* message number in the catalog */
  rt_any arguments;   /* rt_tc_StringList holding one text per argument */
} rt_xopen_entry;

/*
 * The exception record: the layout shared by every exception of the
 * framework's modules and by the errors the runtime raises.
 */
typedef struct rt_exception {
  char *type_name;
  char *catalog;
  int32_t key;
  char *default_msg;
  int32_t time_stamp;
  rt_MsgContext msg_context;
  rt_XOpenMessage emsg;
} rt_exception;

/* ---- generic operations --------------------------------------------------- */

/* Releases what value owns (not the value's memory); sequences end zeroed. */
ZEL_API void rt_free_generic(void *value, const rt_typecode *tc);

/*
 * Deep copy of source into target, a zeroed value of tc's size. On failure
 * the error is recorded in env and target is left zeroed.
 */
ZEL_API void rt_t_generic_copy(const rt_typecode *tc, struct rt_env *env,
                               const void *source, void *target);
/* Deep equality: 1 equal, 0 not (or a failure recorded in env). */
ZEL_API int rt_t_generic_equal(const rt_typecode *tc, struct rt_env *env,
                               const void *a, const void *b);
/* The plain forms: the environment comes last. */
ZEL_API void rt_generic_copy(const rt_typecode *tc, const void *source,
                             struct rt_env *env, void *target);
ZEL_API int rt_generic_equal(const rt_typecode *tc, const void *a,
                             const void *b, struct rt_env *env);
/*
 * A new heap value of structure type tc whose members are deep copies of
 * the values the member pointers point at (one per member, in order, then
 * NULL). A NULL member pointer before the last member leaves it zeroed.
 * Release it with rt_free_generic then rt_free.
 */
ZEL_API void *rt_generic_create(const rt_typecode *tc, ...);

/* An any holding a deep copy of value; rt_free_generic(&any, &TC_any) frees. */
ZEL_API rt_any rt_any_make(const rt_typecode *tc, const void *value);

/* ---- type repositories ---------------------------------------------------- */

/* One word of a repository table: a name or marker, a TypeCode or initialiser. */
typedef union rt_repo_word {
  const char *name;
  uintptr_t marker;  /* RT_REPO_MARKER in a table not yet initialised */
  const rt_typecode *tc;
  const struct rt_type_repository *repo;
  rt_init_fn init;
} rt_repo_word;

#define RT_REPO_MARKER ((uintptr_t)1)

/* A pair of the entry table; the table ends with ("", NULL). */
typedef struct rt_repo_entry {
  rt_repo_word name;
  rt_repo_word type;
} rt_repo_entry;

/*
 * A type repository: the entry table and the repositories it builds on (a
 * NULL-terminated list). A table whose first name word is RT_REPO_MARKER has
 * its initialiser in the first type word; an include list whose first word is
 * the marker has its initialiser in the second.
 */
typedef struct rt_type_repository {
  rt_repo_entry *entries;
  rt_repo_word *includes;
} rt_type_repository;

ZEL_API extern rt_type_repository rt_std_type_repository;
ZEL_API extern rt_type_repository rt_null_type_repository;

/*
 * Registers the repositories of list, which ends with &rt_null_type_repository
 * (or NULL), for resolving ids. Registering one repository again does nothing.
 */
ZEL_API void rt_register_types(const rt_type_repository *const *list);

/*
 * The TypeCode registered under name ("ZEL_Tolva2::Properties"), searching
 * the registered repositories, their includes and the standard repository;
 * NULL when none.
 */
ZEL_API const rt_typecode *rt_lookup_type(const char *name);

ZEL_END_DECLS

#endif /* ZEL_TYPES_H */
