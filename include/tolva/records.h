/*
 * tolva/records.h - distribution records: typed views over property lists,
 * the key-name variables, and byte counts and times.
 *
 * Sections:
 *  - lengths and times: int64_length, a byte count too large for 32 bits
 *    kept as whole thousands and a remainder, and time_to_string.
 *
 * Records handed out here come from rt_calloc and are released with their
 * _delete function (or rt_free where a comment says so).
 *
 * Thread-safety: a record belongs to one thread at a time; time_to_string
 * keeps no state and may be called from any thread.
 */
#ifndef TOLVA_RECORDS_H
#define TOLVA_RECORDS_H

#include <stdint.h>
#include <time.h>

#include "export.h"

ZEL_BEGIN_DECLS

/* ---- lengths and times ---------------------------------------------------- */

/*
 * A byte count: thousands * 1000 + units. Additions of non-negative amounts
 * keep units within 0..999; nothing guards against thousands overflowing
 * (4 TB and more).
 */
typedef struct int64_length {
  uint32_t thousands;
  uint32_t units;
} int64_length;

/* A new record holding 0. */
TOLVA_API int64_length *int64_length_new(void);
/*
 * A new record whose fields are the two texts read as base-10 integers by
 * strtol rules (leading blanks and a sign allowed, reading stops at the
 * first non-digit, no digits or NULL give 0). units is not checked against
 * 1000.
 */
TOLVA_API int64_length *int64_length_new2(const char *thousands,
                                          const char *units);
/* A new record with the same fields; NULL gives NULL. */
TOLVA_API int64_length *int64_length_clone(const int64_length *length);
/* 1 when both fields are equal, else 0; NULL equals only NULL. */
TOLVA_API int int64_length_equal(const int64_length *a,
                                 const int64_length *b);
/*
 * Adds amount bytes in place, carrying at most once into thousands. Meant
 * for non-negative amounts (sizes, counts, offsets); a negative one leaves
 * units wrapped rather than borrowing. NULL is ignored.
 */
TOLVA_API void int64_length_add(int64_length *length, int32_t amount);
/* Releases the record; NULL is ignored. */
TOLVA_API void int64_length_delete(int64_length *length);
/*
 * The value as decimal text followed by a newline, units always given three
 * digits ("0005\n" for 5, "12034\n" for 12 thousands and 34 units), in a
 * new zeroed 32-byte block the caller releases with rt_free. NULL gives
 * NULL.
 */
TOLVA_API char *int64_length_to_string(const int64_length *length);

/*
 * Writes *time as local time, "%Y/%m/%d %H:%M:%S " (strftime; note the
 * final blank: 20 characters for a four-digit year), into buffer of size
 * bytes. Returns the number of characters written, without the NUL; 0 when
 * they do not fit or an argument is NULL. Thread-safe: no static storage
 * is used.
 */
TOLVA_API uint32_t time_to_string(char *buffer, uint32_t size,
                                  const time_t *time);

/* ---- key names ------------------------------------------------------------ */

/*
 * Every property key of segments, tables of contents, messages, results and
 * endpoint nodes has one exported variable pointing at its text. The
 * variables are writable: the library reads the variable each time it uses
 * a key, so a program that points one at another text makes the library use
 * that text from then on (changing one while another thread reads it is a
 * race). Equal texts are one array under two names: SEGMENT_ID_KEY and
 * MESSAGE_ID_KEY start out as the same pointer, and so do the "size",
 * "is_result" and "data_path" pairs.
 *
 * A key the library reads holds the type of the record field it lands in
 * (struct segment, struct message below). Keys marked "exported only" are
 * the vocabulary of the components that build and read these lists; the
 * library never reads them.
 */

/* Segments and the job TOC. */
TOLVA_API extern char *SEGMENT_ID_KEY;                /* "id" */
TOLVA_API extern char *SEGMENT_VERSION_KEY;           /* "version" */
TOLVA_API extern char *SEGMENT_HOSTNAME_KEY;          /* "hostname", exported only */
TOLVA_API extern char *SEGMENT_CHECKSUM_KEY;          /* "checksum" */
TOLVA_API extern char *SEGMENT_CTIME_KEY;             /* "ctime" */
TOLVA_API extern char *SEGMENT_MTIME_KEY;             /* "mtime" */
/* Optional keys of files as `tolva dist new` ships them (docs/distributions.md):
 * "mode" (long, permission bits, applied at most & 0777), and for the parts
 * of a file above the segment size limit "join" (string, the file's path in
 * the target), "part" (long, 0-based) and "parts" (long, their count). */
TOLVA_API extern char *SEGMENT_MODE_KEY;              /* "mode" */
TOLVA_API extern char *SEGMENT_JOIN_KEY;              /* "join" */
TOLVA_API extern char *SEGMENT_PART_KEY;              /* "part" */
TOLVA_API extern char *SEGMENT_PARTS_KEY;             /* "parts" */
TOLVA_API extern char *SEGMENT_LOCATION_KEY;          /* "location" */
TOLVA_API extern char *SEGMENT_DATA_PATH_KEY;         /* "data_path", string */
TOLVA_API extern char *SEGMENT_DAT_FILE_KEY;          /* "dat_file", string */
TOLVA_API extern char *SEGMENT_OFFSET_KEY;            /* "offset" */
TOLVA_API extern char *SEGMENT_SIZE_KEY;              /* "size" */
TOLVA_API extern char *SEGMENT_DISPOSABLE_KEY;        /* "disposable" */
TOLVA_API extern char *SEGMENT_IS_RESULT_KEY;         /* "is_result" */
TOLVA_API extern char *SEGMENT_IS_COLLECTION_KEY;     /* "is_collection" */
TOLVA_API extern char *SEGMENT_DELETE_AT_SOURCE_KEY;  /* "del_at_src" */
TOLVA_API extern char *SEGMENT_HAS_SIZE_KEY;          /* "has_size", exported only */
TOLVA_API extern char *JOB_TOC_KEY;                   /* "j_toc", exported only */

/* Messages: the keys message_from_properties reads (types: struct message). */
TOLVA_API extern char *MESSAGE_APPLICATION_ID_KEY;         /* "app_id" */
TOLVA_API extern char *MESSAGE_TYPE_KEY;                   /* "type" */
TOLVA_API extern char *MESSAGE_ID_KEY;                     /* "id" */
TOLVA_API extern char *MESSAGE_LABEL_KEY;                  /* "label" */
TOLVA_API extern char *MESSAGE_SIZE_KEY;                   /* "size" */
TOLVA_API extern char *MESSAGE_PRIORITY_KEY;               /* "pri" */
TOLVA_API extern char *MESSAGE_DEADLINE_KEY;               /* "deadline" */
TOLVA_API extern char *MESSAGE_HIDDEN_KEY;                 /* "hidden" */
TOLVA_API extern char *MESSAGE_DEPOT_INSTALL_METHOD_KEY;   /* "depot_install_meth" */
TOLVA_API extern char *MESSAGE_MANDATORY_DATE_KEY;         /* "mand_date" */
TOLVA_API extern char *MESSAGE_FORCE_MANDATORY_KEY;        /* "force_mandatory" */
TOLVA_API extern char *MESSAGE_FAIL_UNAVAILABLE_KEY;       /* "fail_unavail" */
TOLVA_API extern char *MESSAGE_RECV_METHOD_KEY;            /* "recv_meth" */
TOLVA_API extern char *MESSAGE_ARGUMENTS_KEY;              /* "args" */
TOLVA_API extern char *MESSAGE_CALLBACK_RECV_METHOD_KEY;   /* "cb_recv_meth" */
TOLVA_API extern char *MESSAGE_CALLBACK_TARGET_KEY;        /* "cb_target" */
TOLVA_API extern char *MESSAGE_NOTIFY_INTERVAL_KEY;        /* "notify_intv" */
TOLVA_API extern char *MESSAGE_DATA_SOURCE_KEY;            /* "data_source" */
TOLVA_API extern char *MESSAGE_TARGET_ACTION_KEY;          /* "target_action" */
TOLVA_API extern char *MESSAGE_IS_MULTICAST_KEY;           /* "is_multicast" */
TOLVA_API extern char *MESSAGE_REAL_TARGET_KEY;            /* "real_target" */
TOLVA_API extern char *MESSAGE_METHOD_CONTEXT_KEY;         /* "meth_context" */
TOLVA_API extern char *MESSAGE_BULK_DATA_FLAG_KEY;         /* "bulk_data_flag" */
TOLVA_API extern char *MESSAGE_SEND_TIMEOUT_KEY;           /* "send_timeout" */
TOLVA_API extern char *MESSAGE_RESULT_TIMEOUT_KEY;         /* "result_timeout" */
TOLVA_API extern char *MESSAGE_PARENT_DIST_ID_KEY;         /* "parent_dist_id" */
TOLVA_API extern char *MESSAGE_IS_RESULT_KEY;              /* "is_result" */
TOLVA_API extern char *MESSAGE_CONTROL_DIST_ID_KEY;        /* "cntl_dist_id" */
TOLVA_API extern char *MESSAGE_CONTROL_TARGET_KEY;         /* "cntl_target_oid" */
TOLVA_API extern char *MESSAGE_IS_EXCLUSIVE_KEY;           /* "is_exclusive" */
TOLVA_API extern char *MESSAGE_ROAM_ENDPOINTS_KEY;         /* "roam_endpoints" */
TOLVA_API extern char *MESSAGE_WOL_KEY;                    /* "wake_on_lan" */
TOLVA_API extern char *MESSAGE_MOBILE_SETUP_METH_KEY;      /* "mob_setup" */
TOLVA_API extern char *MESSAGE_DEPOT_IMAGE_DIR_KEY;        /* "image_dir" */
TOLVA_API extern char *MESSAGE_RESULT_CALLBACK_TIMEOUT_KEY; /* "res_cb_timeout" */

/* Messages: exported only. */
TOLVA_API extern char *MESSAGE_USER_ID_KEY;           /* "u_id" */
TOLVA_API extern char *MESSAGE_MOBILE_NOTE_KEY;       /* "mobile_note" */
/* "escalate_msg.N" and "escalate_date.N", N the variable's digit. */
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_0;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_1;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_2;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_3;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_4;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_5;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_6;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_7;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_8;
TOLVA_API extern char *MESSAGE_ESCALATE_MSG_KEY_9;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_0;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_1;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_2;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_3;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_4;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_5;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_6;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_7;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_8;
TOLVA_API extern char *MESSAGE_ESCALATE_DATE_KEY_9;
TOLVA_API extern char *MESSAGE_DEPOT_ARGS_KEY;        /* "depot_args" */
TOLVA_API extern char *MESSAGE_EP_DEPOT_KEY;          /* "ep_depot" */
TOLVA_API extern char *MESSAGE_DATA_PATH_KEY;         /* "data_path" */
TOLVA_API extern char *MESSAGE_DIST_MGR_KEY;          /* "dist_mgr" */
TOLVA_API extern char *MESSAGE_RPT_CHAIN_KEY;         /* "rpt_chain" */
TOLVA_API extern char *MESSAGE_RPT_CHAIN_2_KEY;       /* "rpt_chain_2" */
TOLVA_API extern char *MESSAGE_RESULTS_KEY;           /* "results" */
TOLVA_API extern char *MESSAGE_EXCEPTION_KEY;         /* "exception" */
TOLVA_API extern char *MESSAGE_SEGMENT_FILE_LIST_KEY; /* "segs" */

/* Results and endpoint nodes: exported only. */
TOLVA_API extern char *RESULT_SOURCE_KEY;             /* "r_src" */
TOLVA_API extern char *RESULT_RPT_SOURCE_KEY;         /* "r_rpt_src" */
TOLVA_API extern char *RESULT_IS_EXCEPTION_KEY;       /* "r_is_ex" */
TOLVA_API extern char *RESULT_VALUE_KEY;              /* "r_val" */
TOLVA_API extern char *RESULT_HAS_BULK_DATA_KEY;      /* "r_bulk" */
TOLVA_API extern char *RESULT_STATE_KEY;              /* "r_s" */
TOLVA_API extern char *RESULT_START_TIME_KEY;         /* "r_st" */
TOLVA_API extern char *RESULT_FINISH_TIME_KEY;        /* "r_ft" */
TOLVA_API extern char *RESULT_WAITING_TIME_KEY;       /* "r_wt" */
TOLVA_API extern char *RESULT_PAUSED_TIME_KEY;        /* "r_pt" */
TOLVA_API extern char *RESULT_UNAVAILABLE_TIME_KEY;   /* "r_ut" */
TOLVA_API extern char *RESULT_RECEIVING_TIME_KEY;     /* "r_rt" */
TOLVA_API extern char *RESULT_INTERRUPTED_TIME_KEY;   /* "r_it" */
TOLVA_API extern char *RESULT_SENDING_TIME_KEY;       /* "r_et", not "r_st" */
TOLVA_API extern char *RESULT_INTERRUPTION_COUNT_KEY; /* "r_ic" */
TOLVA_API extern char *RESULT_IS_FLUSHED_KEY;         /* "r_flsd" */
TOLVA_API extern char *NODE_STATE_KEY;                /* "n_state" */
TOLVA_API extern char *NODE_NEW_JOBS_KEY;             /* "n_njobs" */
TOLVA_API extern char *NODE_IS_MOBILE_KEY;            /* "n_is_mob" */
TOLVA_API extern char *NODE_DIST_PAUSED_GW_DOWN_KEY;  /* "n_d_paused" */

/*
 * The records below point into property lists. They name the list types by
 * their structure tags so that this header needs nothing beyond export.h:
 * Properties, PropertiesList and rt_OctetList (<tolva/types.h>,
 * <zel/types.h>) are all struct rt_seq, an object reference (rt_Object) is
 * struct rt_object *, and struct rt_any is rt_any.
 */
struct rt_seq;
struct rt_any;
struct rt_object;

/* ---- segments and tables of contents -------------------------------------- */

/*
 * A segment is a typed view of one entry of a table of contents (TOC). Its
 * scalar fields are copies taken when the record is made; later changes to
 * properties do not reach them. Its texts and checksum point into
 * properties and stay valid while those values are neither replaced nor
 * released.
 *
 * Ownership: a segment made by segment_from_properties, _new_from_properties
 * or _clone owns properties, and segment_delete releases it. A segment
 * inside a toc does not: its properties is an element of the toc's list, and
 * the toc releases the segment (never call segment_delete on it).
 */
typedef struct segment {
  struct rt_seq *properties; /* Properties: the list read */
  char *id;                  /* "id", string, required */
  char *version;             /* "version", string, required */
  struct rt_seq *checksum;   /* "checksum", OctetList, or NULL */
  int32_t ctime;             /* "ctime", long, 0 when absent */
  int32_t mtime;             /* "mtime", long, 0 when absent */
  char *location;            /* "location", string, or NULL */
  int32_t offset;            /* "offset", long: bytes already held, or 0 */
  int32_t size;              /* "size", long: bytes in the segment, or 0 */
  uint8_t disposable;        /* "disposable", boolean, 0 when absent */
  uint8_t is_result;         /* "is_result", boolean, 0 when absent */
  uint8_t is_collection;     /* "is_collection", boolean, 0 when absent */
  /* A block of the caller's (from rt_malloc); never set by the library,
   * released with rt_free by segment_delete and toc_free_buffer. */
  void *owned_buffer;
  uint8_t del_at_src;        /* "del_at_src", boolean, 0 when absent */
  /* 0 when made; set to 1 by the local data lookup once it has found the
   * segment's data file. */
  uint8_t found;
} segment;

/*
 * A TOC: a PropertiesList with one Properties per segment, and a segment
 * made over each of its elements. count is the list's length when the
 * record was made; segments is NULL when it is 0. found_count is the number
 * of segments whose found flag is 1 (0 when made).
 */
typedef struct toc {
  int32_t count;
  segment **segments;
  struct rt_seq *list; /* PropertiesList */
  int32_t found_count;
} toc;

/* A new zeroed segment. */
TOLVA_API segment *segment_new(void);
/*
 * A new segment over list, which it keeps (not copied) and releases in
 * segment_delete; NULL gives NULL. Reads "id", "version" (both required),
 * "location", "size", "offset", "ctime", "mtime", "checksum", then the
 * flags "disposable", "is_result", "is_collection" and "del_at_src", in
 * that order, each under its key variable; the first bad key raises. Raises
 * 36 (a required key absent) and 37 (a value of another type), with the key;
 * the list then still belongs to the caller.
 */
TOLVA_API segment *segment_from_properties(struct rt_seq *list);
/* As segment_from_properties over a deep copy of list; the caller's list is
 * never kept. NULL gives NULL. A failed copy raises the runtime's error. */
TOLVA_API segment *segment_new_from_properties(const struct rt_seq *list);
/*
 * A new segment over a deep copy of seg->properties (which must be set);
 * found and owned_buffer are 0 in the clone. Raises as
 * segment_new_from_properties.
 */
TOLVA_API segment *segment_clone(const segment *seg);
/* Releases the segment, its properties and its owned_buffer. Only for a
 * segment that owns its properties (not one inside a toc); NULL is
 * ignored. */
TOLVA_API void segment_delete(segment *seg);

/*
 * A new toc over list (a PropertiesList, not NULL), which it keeps (not
 * copied) and releases in toc_delete. Segment i is made over element i as
 * segment_from_properties makes it, in order; the first entry that raises
 * (36, 37) ends the call, nothing is handed out and the list still belongs
 * to the caller.
 */
TOLVA_API toc *toc_from_properties(struct rt_seq *list);
/* As toc_from_properties over a deep copy of list; NULL gives NULL. A
 * failed copy raises the runtime's error. */
TOLVA_API toc *toc_new_from_properties(const struct rt_seq *list);
/*
 * A new toc over a deep copy of source's list, with source's count; the
 * clone's found flags, found_count and owned_buffers are 0. Raises as
 * toc_new_from_properties.
 */
TOLVA_API toc *toc_clone(const toc *source);
/*
 * Releases the segments (with their owned_buffers) and the segments array,
 * but neither list nor the record, whose fields keep their values: release
 * the record with rt_free next, and list when it is yours. NULL is
 * ignored.
 */
TOLVA_API void toc_free_buffer(toc *t);
/* Releases everything: segments, list and record. NULL is ignored. */
TOLVA_API void toc_delete(toc *t);

/* ---- toc files and the entries of their tables of contents ---------------- */

/*
 * A toc file is a Properties holding the distribution's "id" and its table
 * of contents, a PropertiesList, under "j_toc"; each entry is a Properties
 * that segment_from_properties reads. These make and read them; the
 * putters copy what they are given and raise as the properties_put_*_dup
 * functions do.
 */

/* The table of contents held by list, a loaded toc file (it stays the
 * list's), or NULL when list is NULL or holds none; a value of another type
 * under "j_toc" raises 37. */
TOLVA_API struct rt_seq *toc_file_entries(struct rt_seq *list);
/* The distribution id held by list, a loaded toc file (it stays the
 * list's), or NULL when list is NULL or holds none; a value of another type
 * under "id" raises 37. */
TOLVA_API const char *toc_file_id(struct rt_seq *list);
/* Puts "id" and a deep copy of entries (a PropertiesList) under "j_toc". */
TOLVA_API void toc_file_init(struct rt_seq *list, const char *id,
                             const struct rt_seq *entries);
/*
 * Puts the keys of a segment into entry: "id", "version", "size",
 * "offset" 0 (nothing held yet), "location", and "checksum" (an OctetList,
 * the SHA-256 of the segment's bytes) unless checksum is NULL.
 */
TOLVA_API void segment_entry_init(struct rt_seq *entry, const char *id,
                                  const char *version, int32_t size,
                                  const char *location,
                                  const struct rt_seq *checksum);
/* Puts the file's "mode" (permission bits) and "mtime" (seconds since the
 * epoch) into entry: what the receive gives the file it makes. */
TOLVA_API void segment_entry_put_file(struct rt_seq *entry, int32_t mode,
                                      int32_t mtime);
/* Marks entry as part number part (from 0) of parts of the file at the
 * target path join: "join", "part" and "parts". */
TOLVA_API void segment_entry_put_part(struct rt_seq *entry, const char *join,
                                      int32_t part, int32_t parts);

/* ---- distribution messages ------------------------------------------------ */

/*
 * A message is a typed view of the property list that comes with a
 * distribution. Texts, args and object references point into properties
 * (nothing is copied); numbers and flags are copies. The reserved_ fields
 * are places that endpoint methods may use; the library leaves them 0 and
 * never reads them.
 *
 * The comment of each field gives its key variable (MESSAGE_<name>_KEY
 * without the prefix and suffix), the stored type and the value the field
 * has when the key is absent.
 */
typedef struct message {
  struct rt_seq *properties;        /* Properties: the list read */
  int32_t reserved_1;
  char *app_id;                     /* APPLICATION_ID, string, NULL */
  int16_t type;                     /* TYPE, short, required */
  char *id;                         /* ID, string, NULL */
  char *label;                      /* LABEL, string, NULL */
  int16_t pri;                      /* PRIORITY, short, 3 */
  int32_t size;                     /* SIZE, long, 0 */
  int32_t deadline;                 /* DEADLINE, long, 0 */
  int32_t mand_date;                /* MANDATORY_DATE, long, 0 */
  uint8_t force_mandatory;          /* FORCE_MANDATORY, boolean, 1 */
  uint8_t fail_unavail;             /* FAIL_UNAVAILABLE, boolean, 0 */
  char *recv_meth;                  /* RECV_METHOD, string, required */
  struct rt_any *args;              /* ARGUMENTS, any (the stored one), NULL */
  char *cb_recv_meth;               /* CALLBACK_RECV_METHOD, string, NULL */
  struct rt_object *cb_target;      /* CALLBACK_TARGET, object, NULL */
  int32_t notify_intv;              /* NOTIFY_INTERVAL, long, 0 */
  int16_t data_source;              /* DATA_SOURCE, short, 1 */
  int16_t target_action;            /* TARGET_ACTION, short, 1 */
  uint8_t is_multicast;             /* IS_MULTICAST, boolean, 0 */
  struct rt_object *real_target;    /* REAL_TARGET, object, NULL */
  int16_t meth_context;             /* METHOD_CONTEXT, short, 2 */
  int32_t reserved_2;
  uint8_t bulk_data_flag;           /* BULK_DATA_FLAG, boolean, 0 */
  int32_t send_timeout;             /* SEND_TIMEOUT, long, 0 */
  int32_t result_timeout;           /* RESULT_TIMEOUT, long, 0 */
  int32_t reserved_3;
  char *parent_dist_id;             /* PARENT_DIST_ID, string, NULL */
  uint8_t is_result;                /* IS_RESULT, boolean, 0 */
  int32_t reserved_4;
  char *cntl_dist_id;               /* CONTROL_DIST_ID, string, NULL */
  struct rt_object *cntl_target_oid; /* CONTROL_TARGET, object, NULL */
  uint8_t is_exclusive;             /* IS_EXCLUSIVE, boolean, 0 */
  uint8_t roam_endpoints;           /* ROAM_ENDPOINTS, boolean, 1 */
  uint8_t wake_on_lan;              /* WOL, boolean, 0 */
  uint8_t hidden;                   /* HIDDEN, boolean, 0 */
  char *depot_install_meth;         /* DEPOT_INSTALL_METHOD, string, NULL */
  int32_t reserved_5;
  char *mob_setup;                  /* MOBILE_SETUP_METH, string, NULL */
  char *image_dir;                  /* DEPOT_IMAGE_DIR, string, NULL */
  int32_t res_cb_timeout;           /* RESULT_CALLBACK_TIMEOUT, long, 0 */
} message;

/* A new zeroed message. */
TOLVA_API message *message_new(void);
/*
 * A new message over list (not NULL), which it keeps (not copied). The keys
 * are read in the order of MESSAGE_*_KEY above, from APPLICATION_ID to
 * RESULT_CALLBACK_TIMEOUT, each under its key variable; the first bad key
 * raises. Raises 36 ("type" or "recv_meth" absent) and 37 (any of the 35
 * keys holding a value of another type, optional keys included), with the
 * key; the list then still belongs to the caller.
 */
TOLVA_API message *message_from_properties(struct rt_seq *list);
/* As message_from_properties over a deep copy of list; NULL gives NULL. A
 * failed copy raises the runtime's error. */
TOLVA_API message *message_new_from_properties(const struct rt_seq *list);
/* Releases the message and its properties. NULL is ignored. */
TOLVA_API void message_delete(message *msg);
/* Releases the record alone; properties stays with the caller, and so do
 * the texts the record pointed at. NULL is ignored. */
TOLVA_API void message_free_buffer(message *msg);
/* Does nothing; kept for endpoint methods that call it. */
TOLVA_API void message_log(const message *msg);

ZEL_END_DECLS

#endif /* TOLVA_RECORDS_H */
