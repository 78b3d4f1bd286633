/*
 * zel/runtime.h - the endpoint runtime and portability layer, all of it.
 *
 * libzelrt gives the library and the endpoint methods that load it: memory,
 * raising and try frames, environment records, the binary codec, TypeCodes
 * and the generic operations over values, sequences, type repositories,
 * logging, the work directory, multibyte helpers and the portability layer.
 */
#ifndef ZEL_RUNTIME_H
#define ZEL_RUNTIME_H

#include "export.h"
#include "memory.h"
#include "types.h"
#include "codec.h"
#include "except.h"
#include "log.h"
#include "os.h"
#include "channel.h"

#endif /* ZEL_RUNTIME_H */
