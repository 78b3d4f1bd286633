// frame/version.cc - the version the library was built as.
#include <tolva/version.h>

extern "C" {

TOLVA_API const char *tolva_version(void) { return TOLVA_VERSION_STRING; }

TOLVA_API int32_t tolva_version_number(void) { return TOLVA_VERSION_NUMBER; }

}  // extern "C"
