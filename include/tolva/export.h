/*
 * tolva/export.h - symbol visibility of libtolva.
 */
#ifndef TOLVA_EXPORT_H
#define TOLVA_EXPORT_H

#include <zel/export.h>

#if defined(__GNUC__) || defined(__clang__)
#define TOLVA_API __attribute__((visibility("default")))
#else
#define TOLVA_API
#endif

#endif /* TOLVA_EXPORT_H */
