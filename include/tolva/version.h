/*
 * tolva/version.h - the version of libtolva.
 *
 * The macros give the version a program was compiled against; tolva_version
 * gives the version of the library it runs with. While the major number is
 * 0, every minor release may change the interface: a program built against
 * 0.1 needs a 0.1.x library.
 *
 * The build reads the version from this file, so it is written down once.
 */
#ifndef TOLVA_VERSION_H
#define TOLVA_VERSION_H

#include <stdint.h>

#include "export.h"

#define TOLVA_VERSION_MAJOR 0
#define TOLVA_VERSION_MINOR 1
#define TOLVA_VERSION_PATCH 0

#define TOLVA_VERSION_STR_(x) #x
#define TOLVA_VERSION_STR(x) TOLVA_VERSION_STR_(x)
/* "0.1.0" */
#define TOLVA_VERSION_STRING                                                   \
  TOLVA_VERSION_STR(TOLVA_VERSION_MAJOR)                                       \
  "." TOLVA_VERSION_STR(TOLVA_VERSION_MINOR) "." TOLVA_VERSION_STR(            \
      TOLVA_VERSION_PATCH)
/* One number that orders versions: 0.1.0 is 100, 1.2.3 is 10203. */
#define TOLVA_VERSION_NUMBER                                                   \
  (TOLVA_VERSION_MAJOR * 10000 + TOLVA_VERSION_MINOR * 100 +                   \
   TOLVA_VERSION_PATCH)

ZEL_BEGIN_DECLS

/* The running library's version as text ("0.1.0"); static, never freed. */
TOLVA_API const char *tolva_version(void);
/* The running library's TOLVA_VERSION_NUMBER. */
TOLVA_API int32_t tolva_version_number(void);

ZEL_END_DECLS

#endif /* TOLVA_VERSION_H */
