/*
 * zel/os.h - the portability layer: environment, directories, temporary
 * directory.
 *
 * Thread-safety: os_readdir on one handle from one thread at a time.
 */
#ifndef ZEL_OS_H
#define ZEL_OS_H

#include "export.h"

ZEL_BEGIN_DECLS

/* The value of an environment variable, or NULL. Not a copy. */
ZEL_API const char *os_getenv(const char *name);

#define OS_NAME_MAX 255

typedef struct os_dir os_dir;

/* A directory entry; name may be changed in place until the next read. */
typedef struct os_dirent {
  char name[OS_NAME_MAX + 1];
} os_dirent;

/* An open directory, or NULL when it cannot be opened (errno tells why). */
ZEL_API os_dir *os_opendir(const char *path);
/* The next entry ("." and ".." are skipped), or NULL at the end. */
ZEL_API os_dirent *os_readdir(os_dir *dir);
/* Closes dir; NULL is ignored. Returns 0, or -1 on failure. */
ZEL_API int os_closedir(os_dir *dir);

/* TMPDIR when set and not empty, else "/tmp". Copy it to keep it. */
ZEL_API const char *os_tmpdir(void);

ZEL_END_DECLS

#endif /* ZEL_OS_H */
