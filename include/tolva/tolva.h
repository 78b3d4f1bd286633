/*
 * tolva/tolva.h - the whole public interface of libtolva.
 *
 * Conventions of every function:
 *  1. The module's types are registered when the library is loaded;
 *     tolva_init is kept for programs that call it and does no harm.
 *  2. Failures are raised as catalogued errors (<tolva/frame.h>); a function's
 *     comment names the message numbers it raises.
 *  3. A record from a _new, _clone, _open or _from_properties function belongs
 *     to the caller until its _delete, _free or _close.
 *  4. Memory handed out or taken over comes from the runtime's allocator
 *     (rt_malloc and friends, <zel/memory.h>).
 */
#ifndef TOLVA_TOLVA_H
#define TOLVA_TOLVA_H

#include <zel/runtime.h>

#include "depot.h"
#include "export.h"
#include "frame.h"
#include "fs.h"
#include "properties.h"
#include "records.h"
#include "release.h"
#include "status.h"
#include "stream.h"
#include "types.h"
#include "version.h"

#endif /* TOLVA_TOLVA_H */
