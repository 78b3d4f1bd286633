/*
 * tolva/release.h - release functions shaped for rt_ex_delegate.
 *
 * rt_ex_delegate(block, release) wants a void (*)(void *). Each function
 * below takes the record as void * and hands it to the library's own
 * release function, so a clean-up is registered without a cast:
 *
 *   Properties *list = properties_new();
 *   rt_ex_delegate(list, tolva_release_properties);
 *
 * Only records on the heap may be registered. Under rt_call the frame's
 * clean-ups run after the function has returned, when its stack is gone: a
 * Properties on fn's stack must be released by fn itself, before it returns.
 *
 * tolva_release_properties and tolva_release_properties_list release a list
 * from properties_new, properties_clone or properties_list_new completely:
 * the entries (properties_delete) and then the record (rt_free).
 */
#ifndef TOLVA_RELEASE_H
#define TOLVA_RELEASE_H

#include <zel/codec.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "fs.h"
#include "properties.h"
#include "records.h"
#include "status.h"

ZEL_BEGIN_DECLS

static inline void tolva_release_properties(void *list) {
  properties_delete((Properties *)list);
  rt_free(list);
}
static inline void tolva_release_properties_list(void *list) {
  properties_list_delete((PropertiesList *)list);
  rt_free(list);
}

/* X(name, record type, the library's release function) */
#define TOLVA_RELEASE_FUNCTIONS(X)                                            \
  X(file, file, file_delete)                                                  \
  X(dir, dir, dir_delete)                                                     \
  X(dir_entry_enum, dir_entry_enum, dir_entry_enum_delete)                    \
  X(pathname, char, pathname_delete)                                          \
  X(int64_length, int64_length, int64_length_delete)                          \
  X(segment, segment, segment_delete)                                         \
  X(toc, toc, toc_delete)                                                     \
  X(message, message, message_delete)                                         \
  X(mstat, mstat, mstat_free)                                                 \
  X(buffer, rt_buffer, rt_buffer_free)                                        \
  X(exception, rt_exception, rt_exception_free)

#define TOLVA_RELEASE_DEFINE(name, type, release)                             \
  static inline void tolva_release_##name(void *record) {                     \
    release((type *)record);                                                  \
  }
TOLVA_RELEASE_FUNCTIONS(TOLVA_RELEASE_DEFINE)
#undef TOLVA_RELEASE_DEFINE

ZEL_END_DECLS

#endif /* TOLVA_RELEASE_H */
