/*
 * zel/export.h - symbol visibility and C linkage for the endpoint runtime.
 *
 * Both libraries are built with hidden visibility; only declarations marked
 * ZEL_API (runtime) or TOLVA_API (library, see <tolva/export.h>) reach the
 * dynamic symbol table.
 */
#ifndef ZEL_EXPORT_H
#define ZEL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZEL_API __attribute__((visibility("default")))
#define ZEL_NORETURN __attribute__((noreturn))
#define ZEL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define ZEL_API
#define ZEL_NORETURN
#define ZEL_PRINTF(fmt, first)
#endif

#ifdef __cplusplus
#define ZEL_BEGIN_DECLS extern "C" {
#define ZEL_END_DECLS }
#else
#define ZEL_BEGIN_DECLS
#define ZEL_END_DECLS
#endif

#endif /* ZEL_EXPORT_H */
