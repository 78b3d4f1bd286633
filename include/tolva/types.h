/*
 * tolva/types.h - the types of module ZEL_Tolva2 and their support.
 *
 * For each type of the module the library exports a TypeCode record
 * (TC_ZEL_Tolva2_*); the records are listed in the type repository
 * Tolva2_type_repository, which the library registers with the runtime when
 * it is loaded, so that decoding resolves the module's ids. tolva_init does
 * the same for programs written to call it; calling it, once or again, is
 * harmless.
 *
 * The generated support functions:
 *  - adr_v_<T>: codes a Property or an exception in a codec buffer's
 *    direction (named by the TypeCode records; rarely called directly).
 *  - equal_<T>, t_equal_<T>: deep equality; copy_<T>, t_copy_<T>: deep copy
 *    returned by value (the caller owns it and releases it with
 *    rt_free_generic and the type's TypeCode). The t_ forms take the
 *    environment first and record errors there.
 *  - create_<Ex>: a new heap exception record with copies of the members.
 *
 * Thread-safety: tolva_init may be called from any thread once the library
 * is loaded; it registers nothing then.
 */
#ifndef TOLVA_TYPES_H
#define TOLVA_TYPES_H

#include <stdint.h>
#include <zel/codec.h>
#include <zel/except.h>
#include <zel/types.h>

#include "export.h"

ZEL_BEGIN_DECLS

/* A property list entry: a key and a typed value, both owned by the list. */
typedef struct ZEL_Tolva2_Property {
  char *key;
  rt_any value;
} ZEL_Tolva2_Property;

typedef rt_seq ZEL_Tolva2_Properties;         /* of ZEL_Tolva2_Property */
typedef rt_seq ZEL_Tolva2_PropertiesList;     /* of ZEL_Tolva2_Properties */
typedef rt_seq ZEL_Tolva2_PropertiesListList; /* of ZEL_Tolva2_PropertiesList */
typedef rt_seq ZEL_Tolva2_StreamKey;          /* of octets */
typedef rt_Object ZEL_Tolva2_Repeater;

/* The names the rest of the interface uses. */
typedef ZEL_Tolva2_Property Property;
typedef ZEL_Tolva2_Properties Properties;
typedef ZEL_Tolva2_PropertiesList PropertiesList;
typedef ZEL_Tolva2_PropertiesListList PropertiesListList;
typedef ZEL_Tolva2_StreamKey StreamKey;

/*
 * The 21 exceptions, in the order of their records and functions.
 * X(name) is expanded once per exception.
 */
#define TOLVA_EXCEPTIONS(X) \
  X(ExTolvaException)       \
  X(ExDepotNoSpace)         \
  X(ExLargeSegment)         \
  X(ExSegmentLocked)        \
  X(ExInvalidSegment)       \
  X(ExSegmentNotFound)      \
  X(ExClientUnreachable)    \
  X(ExSendInterrupted)      \
  X(ExClientNotServiced)    \
  X(ExClientFailedToConnect)\
  X(ExClientExitedEarly)    \
  X(ExClientFailedToStart)  \
  X(ExClientForcedToStop)   \
  X(ExMsgFormatError)       \
  X(ExSendError)            \
  X(ExDepotFilesystem)      \
  X(ExEndpointNotMobile)    \
  X(ExDistExists)           \
  X(ExRepeaterNotRunning)   \
  X(ExFailedToSetChkpt)     \
  X(ExInvalidCall)

/*
 * The five types with equality and copy functions:
 * X(suffix, C type).
 */
#define TOLVA_COPYABLE_TYPES(X)                                             \
  X(ZEL_Tolva2_Property, ZEL_Tolva2_Property)                               \
  X(ZEL_Tolva2__sequence_Property_Properties, ZEL_Tolva2_Properties)        \
  X(ZEL_Tolva2__sequence_Properties_PropertiesList,                         \
    ZEL_Tolva2_PropertiesList)                                              \
  X(ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,                 \
    ZEL_Tolva2_PropertiesListList)                                          \
  X(ZEL_Tolva2__sequence_octet_StreamKey, ZEL_Tolva2_StreamKey)

/* Every exception shares the runtime's exception record layout. */
#define TOLVA_EXCEPTION_TYPEDEF(name) typedef rt_exception ZEL_Tolva2_##name;
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_TYPEDEF)
#undef TOLVA_EXCEPTION_TYPEDEF

/* ---- TypeCode records ----------------------------------------------------- */

TOLVA_API extern rt_typecode TC_ZEL_Tolva2_Property;
TOLVA_API extern rt_typecode TC_ZEL_Tolva2__sequence_Property_Properties;
TOLVA_API extern rt_typecode TC_ZEL_Tolva2__sequence_Properties_PropertiesList;
TOLVA_API extern rt_typecode
    TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList;
#define TOLVA_EXCEPTION_TC(name) TOLVA_API extern rt_typecode TC_ZEL_Tolva2_##name;
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_TC)
#undef TOLVA_EXCEPTION_TC
TOLVA_API extern rt_typecode TC_ZEL_Tolva2__sequence_octet_StreamKey;
TOLVA_API extern rt_typecode TC_ZEL_Tolva2_Repeater;

/* The module's repository, and the (empty) import repository. */
TOLVA_API extern rt_type_repository Tolva2_type_repository;
TOLVA_API extern rt_type_repository _imp_Tolva2_type_repository;

/* Registers Tolva2_type_repository with the runtime unless the library has
 * done so already (it does when it is loaded): a no-op in practice. */
TOLVA_API void tolva_init(void);

/* ---- generated support ---------------------------------------------------- */

TOLVA_API int32_t adr_v_ZEL_Tolva2_Property(rt_buffer *buf, void *value);
#define TOLVA_EXCEPTION_FUNCS(name)                                          \
  TOLVA_API int32_t adr_v_ZEL_Tolva2_##name(rt_buffer *buf, void *value);    \
  TOLVA_API ZEL_Tolva2_##name *create_ZEL_Tolva2_##name(                     \
      const char *type_name, const char *catalog, int32_t key,               \
      const char *default_msg, int32_t time_stamp,                           \
      const rt_MsgContext *msg_context, const rt_XOpenMessage *emsg);
TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_FUNCS)
#undef TOLVA_EXCEPTION_FUNCS

#define TOLVA_COPY_FUNCS(suffix, type)                                        \
  TOLVA_API int equal_##suffix(const type *a, const type *b, rt_env *env);    \
  TOLVA_API type copy_##suffix(const type *source, rt_env *env);              \
  TOLVA_API int t_equal_##suffix(rt_env *env, const type *a, const type *b);  \
  TOLVA_API type t_copy_##suffix(rt_env *env, const type *source);
TOLVA_COPYABLE_TYPES(TOLVA_COPY_FUNCS)
#undef TOLVA_COPY_FUNCS

ZEL_END_DECLS

#endif /* TOLVA_TYPES_H */
