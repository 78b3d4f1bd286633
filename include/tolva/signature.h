/*
 * tolva/signature.h - signed distributions: Ed25519 keys, the signed
 * metadata of a table of contents, trust sets, verification and the record
 * of the last version received (docs/signing.md).
 *
 * A distribution is signed by metadata kept beside its table of contents:
 * the distribution id, a version that only grows, an expiry time, the
 * SHA-256 of the table of contents and the id of the signing key, with an
 * Ed25519 signature over all of it. An endpoint that trusts at least one
 * key refuses a distribution without valid metadata from one of them.
 *
 * Conventions:
 *  - Every function returns TOLVA_SIG_OK (0) or one of the TOLVA_SIG_*
 *    codes below; nothing here raises. A function that fails leaves its
 *    outputs zeroed.
 *  - err may be NULL; when given it receives the code and a one-line text
 *    that says what failed (a path, a key id, the versions compared). The
 *    text has no final line feed. tolva_sig_result_text gives the short
 *    text of a code alone.
 *  - A NULL pointer where a value is needed gives TOLVA_SIG_ARGUMENT.
 *  - Opaque records (tolva_sig_key, tolva_sig_trust) belong to the caller
 *    from the function that makes them until their _free, which accepts
 *    NULL. Byte buffers are the caller's: the library writes at most the
 *    size it is told and allocates nothing the caller must release.
 *  - Key files are written exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) and
 *    never overwritten; metadata and version files are replaced
 *    atomically (an exclusive temporary renamed over the target).
 *  - Thread-safety: a record belongs to one thread at a time; distinct
 *    records may be used from distinct threads.
 *
 * The library is built on libcrypto (OpenSSL 3) and is linked statically
 * into the programs and libraries that verify distributions.
 */
#ifndef TOLVA_SIGNATURE_H
#define TOLVA_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "types.h"

ZEL_BEGIN_DECLS

/* ---- results ----------------------------------------------------------------- */

enum {
  TOLVA_SIG_OK = 0,
  /* Verification: the checks, in the order they are made. */
  TOLVA_SIG_UNSIGNED = 1,      /* no metadata, while keys are trusted */
  TOLVA_SIG_MALFORMED = 2,     /* the metadata bytes are not well formed */
  TOLVA_SIG_UNTRUSTED_KEY = 3, /* signed by a key the trust set lacks */
  TOLVA_SIG_BAD_SIGNATURE = 4, /* the signature does not match the bytes */
  TOLVA_SIG_WRONG_ID = 5,      /* signed for another distribution */
  TOLVA_SIG_TOC_MISMATCH = 6,  /* signed for another table of contents */
  TOLVA_SIG_EXPIRED = 7,       /* the expiry time has passed */
  TOLVA_SIG_ROLLBACK = 8,      /* a lower version than the one recorded */
  /* Everything else. */
  TOLVA_SIG_ARGUMENT = 9,      /* a NULL or out-of-range argument */
  TOLVA_SIG_IO = 10,           /* a file could not be read or written */
  TOLVA_SIG_EXISTS = 11,       /* a key file is already there */
  TOLVA_SIG_BAD_KEY_FILE = 12, /* a key file is not in the key format */
  TOLVA_SIG_BAD_TOC = 13,      /* the table of contents cannot be encoded */
  TOLVA_SIG_CRYPTO = 14,       /* libcrypto failed */
  TOLVA_SIG_INTERNAL = 15      /* out of memory */
};

typedef struct tolva_sig_error {
  int32_t code;
  char text[320];
} tolva_sig_error;

/* The short text of a code ("rollback to an older version", ...); a text
 * for unknown codes too. Never NULL. */
TOLVA_API const char *tolva_sig_result_text(int32_t code);

/* ---- sizes -------------------------------------------------------------------- */

#define TOLVA_SIG_PUBLIC_KEY_SIZE 32
#define TOLVA_SIG_KEY_ID_SIZE 8
#define TOLVA_SIG_KEY_ID_TEXT_SIZE 17 /* 16 hex digits and a NUL */
#define TOLVA_SIG_DIGEST_SIZE 32
#define TOLVA_SIG_SIGNATURE_SIZE 64
#define TOLVA_SIG_ID_MAX 255 /* bytes of a distribution id */
/* The largest metadata: 66 bytes of fixed fields, the id, the signature. */
#define TOLVA_SIG_META_MAX (66 + TOLVA_SIG_ID_MAX + TOLVA_SIG_SIGNATURE_SIZE)

/* ---- keys --------------------------------------------------------------------- */

typedef struct tolva_sig_key tolva_sig_key; /* a private key */

/* A new random key pair in *key. */
TOLVA_API int32_t tolva_sig_key_generate(tolva_sig_key **key, tolva_sig_error *err);
/* Writes NAME.key (the private key, mode 0600) and NAME.pub (mode 0644)
 * for the path prefix name. Neither file may exist (TOLVA_SIG_EXISTS);
 * when the second cannot be written the first is removed again. */
TOLVA_API int32_t tolva_sig_key_write(const tolva_sig_key *key, const char *name,
                                      tolva_sig_error *err);
/* The key pair of a 32-byte Ed25519 private key. */
TOLVA_API int32_t tolva_sig_key_from_bytes(const uint8_t private_key[32], tolva_sig_key **key,
                                           tolva_sig_error *err);
/* Reads a private key file (NAME.key). */
TOLVA_API int32_t tolva_sig_key_read(const char *path, tolva_sig_key **key,
                                     tolva_sig_error *err);
TOLVA_API void tolva_sig_key_free(tolva_sig_key *key);
/* The key's public half. */
TOLVA_API int32_t tolva_sig_key_public(const tolva_sig_key *key,
                                       uint8_t public_key[TOLVA_SIG_PUBLIC_KEY_SIZE]);
/* Reads a public key file (NAME.pub). */
TOLVA_API int32_t tolva_sig_public_read(const char *path,
                                        uint8_t public_key[TOLVA_SIG_PUBLIC_KEY_SIZE],
                                        tolva_sig_error *err);
/* The key id: the first 8 bytes of the SHA-256 of the public key. */
TOLVA_API int32_t tolva_sig_key_id(const uint8_t public_key[TOLVA_SIG_PUBLIC_KEY_SIZE],
                                   uint8_t id[TOLVA_SIG_KEY_ID_SIZE]);
/* The key id as 16 lower-case hex digits and a NUL. */
TOLVA_API void tolva_sig_key_id_text(const uint8_t id[TOLVA_SIG_KEY_ID_SIZE],
                                     char text[TOLVA_SIG_KEY_ID_TEXT_SIZE]);

/* ---- trust sets --------------------------------------------------------------- */

typedef struct tolva_sig_trust tolva_sig_trust;

/* A new, empty trust set; NULL when memory is short. An empty set trusts
 * nothing, and then unsigned distributions are accepted. */
TOLVA_API tolva_sig_trust *tolva_sig_trust_new(void);
TOLVA_API void tolva_sig_trust_free(tolva_sig_trust *trust);
/* Adds a public key; adding a key twice keeps one. */
TOLVA_API int32_t tolva_sig_trust_add(tolva_sig_trust *trust,
                                      const uint8_t public_key[TOLVA_SIG_PUBLIC_KEY_SIZE]);
/* Adds the key of a public key file. */
TOLVA_API int32_t tolva_sig_trust_add_file(tolva_sig_trust *trust, const char *path,
                                           tolva_sig_error *err);
/* Adds every "*.pub" file of a directory (other names are passed over; one
 * file that is not a public key fails the call, and the keys added before
 * it stay). A missing directory is TOLVA_SIG_IO. */
TOLVA_API int32_t tolva_sig_trust_add_dir(tolva_sig_trust *trust, const char *directory,
                                          tolva_sig_error *err);
/* The number of distinct keys (0 for NULL). */
TOLVA_API size_t tolva_sig_trust_count(const tolva_sig_trust *trust);

/* ---- signed metadata ------------------------------------------------------------ */

typedef struct tolva_sig_meta {
  char id[TOLVA_SIG_ID_MAX + 1]; /* the distribution id, NUL-terminated */
  uint64_t version;              /* 1 or more */
  int64_t expires;               /* UTC seconds since 1970 */
  uint8_t toc_sha256[TOLVA_SIG_DIGEST_SIZE];
  uint8_t key_id[TOLVA_SIG_KEY_ID_SIZE];
  uint8_t signature[TOLVA_SIG_SIGNATURE_SIZE];
} tolva_sig_meta;

/* The SHA-256 of a table of contents in its canonical encoding: the
 * PropertiesList encoded with properties_encode. */
TOLVA_API int32_t tolva_sig_toc_digest(const PropertiesList *toc,
                                       uint8_t digest[TOLVA_SIG_DIGEST_SIZE],
                                       tolva_sig_error *err);
/* The same from encoded octets (decoded, then encoded canonically), as a
 * gateway hands the table of contents over. */
TOLVA_API int32_t tolva_sig_toc_digest_octets(const void *octets, size_t count,
                                              uint8_t digest[TOLVA_SIG_DIGEST_SIZE],
                                              tolva_sig_error *err);

/* Fills key_id and signature of *meta (id, version, expires and toc_sha256
 * set by the caller) and encodes it into out (capacity at least the
 * encoded size; TOLVA_SIG_META_MAX always suffices). */
TOLVA_API int32_t tolva_sig_meta_sign(const tolva_sig_key *key, tolva_sig_meta *meta,
                                      uint8_t *out, size_t capacity, size_t *count,
                                      tolva_sig_error *err);
/* Encodes *meta as it is (signature included). */
TOLVA_API int32_t tolva_sig_meta_encode(const tolva_sig_meta *meta, uint8_t *out,
                                        size_t capacity, size_t *count,
                                        tolva_sig_error *err);
/* Decodes exactly count bytes; anything but one well-formed record
 * (trailing bytes included) is TOLVA_SIG_MALFORMED. Checks no signature. */
TOLVA_API int32_t tolva_sig_meta_decode(const uint8_t *bytes, size_t count,
                                        tolva_sig_meta *meta, tolva_sig_error *err);
/* Reads a metadata file into buf (capacity TOLVA_SIG_META_MAX). A missing
 * file is no metadata: TOLVA_SIG_OK with *count 0. An empty or larger file
 * is TOLVA_SIG_MALFORMED. */
TOLVA_API int32_t tolva_sig_meta_load(const char *path, uint8_t buf[TOLVA_SIG_META_MAX],
                                      size_t *count, tolva_sig_error *err);
/* Writes bytes to path, replacing it atomically (mode 0644). */
TOLVA_API int32_t tolva_sig_meta_save(const char *path, const uint8_t *bytes, size_t count,
                                      tolva_sig_error *err);

/* ---- verification ---------------------------------------------------------------- */

typedef struct tolva_sig_check {
  const char *id;            /* the distribution being received */
  const PropertiesList *toc; /* its table of contents, or NULL and: */
  const void *toc_octets;    /*   the encoded table of contents */
  size_t toc_octets_count;
  const uint8_t *meta; /* the metadata bytes; NULL or 0 bytes: none */
  size_t meta_count;
  const tolva_sig_trust *trust; /* NULL: trusts nothing */
  int64_t now;                  /* UTC seconds */
  uint64_t last_version;        /* recorded for id; 0 when none */
} tolva_sig_check;

/*
 * Checks a distribution's metadata. With no key trusted nothing is
 * checked and the result is TOLVA_SIG_OK with *verified zeroed (version
 * 0). Otherwise the checks run in this order, the first failure being the
 * result: metadata present, well formed, key trusted, signature valid,
 * id equal, table of contents equal, not expired (now < expires), no
 * rollback (version >= last_version; equal is a resumed transfer). On
 * TOLVA_SIG_OK *verified (may be NULL) holds the checked metadata, whose
 * version the caller records once the distribution is accepted.
 */
TOLVA_API int32_t tolva_sig_verify(const tolva_sig_check *check, tolva_sig_meta *verified,
                                   tolva_sig_error *err);

/* ---- version record ------------------------------------------------------------- */

/*
 * The last version received of each distribution, in the file "ID.ver" of
 * dir (NULL: the status directory, as in <tolva/status.h>): the decimal
 * version and a line feed. The id must be a plain file-name component
 * (TOLVA_SIG_ARGUMENT otherwise). A missing file reads as version 0.
 */
TOLVA_API int32_t tolva_sig_version_load(const char *directory, const char *id, uint64_t *version,
                                         tolva_sig_error *err);
/* Records version; a lower one than the file holds is refused
 * (TOLVA_SIG_ROLLBACK), an equal one leaves the file alone. */
TOLVA_API int32_t tolva_sig_version_store(const char *directory, const char *id, uint64_t version,
                                          tolva_sig_error *err);

ZEL_END_DECLS

#endif /* TOLVA_SIGNATURE_H */
