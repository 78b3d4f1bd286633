/*
 * raw_method.c - an endpoint method on the raw stream loop.
 *
 *   raw_method TARGET
 *
 * Started by a gateway (tolva gateway serve DIST -- raw_method TARGET), it
 * does by hand what the receive library does for a method: takes the key
 * the gateway started it with, asks for the table of contents, tells the
 * gateway where each segment resumes, reads blocks, writes each byte at its
 * segment's offset and moves a segment into place once all of it is there.
 *
 *   TARGET/NAME          a complete segment
 *   TARGET/.NAME.part    the first bytes of a segment still arriving
 *
 * NAME is the segment's "location" (its "id" when it has none); this
 * example takes plain file names only and refuses any other. It does not
 * verify checksums: the receive library does (receive_method.c).
 *
 * Exit status: 0 complete, 75 interrupted (run again to resume), 1
 * permanent, 2 wrong command line.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolva/tolva.h>

enum { EXIT_COMPLETE = 0, EXIT_RESUMABLE = 75, EXIT_PERMANENT = 1 };

typedef struct incoming {
  char *name;    /* file name in TARGET */
  char *part;    /* ".NAME.part" */
  int32_t size;  /* "size" */
  int32_t have;  /* bytes on disk */
  int in_place;  /* TARGET/NAME holds all of it */
  int fd;        /* the part file while data arrives, else -1 */
} incoming;

typedef struct job {
  int dir;                 /* TARGET */
  StreamKey *key;          /* from rt_stream_key; ours */
  rt_OctetList octets;     /* the encoded table of contents; ours */
  PropertiesList *toc;     /* decoded; ours (the stream keeps its own copy) */
  net_stream *stream;      /* open from net_stream_open to net_stream_close */
  char *block;             /* a block held; goes back before the close */
  incoming *segments;
  uint32_t count;
  int status;              /* exit status */
  char why[512];           /* what went wrong, for people and the status file */
} job;

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int number) { stop_signal = number; }

static void give_up(job *j, int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  j->status = status;
  vsnprintf(j->why, sizeof j->why, format, args);
  va_end(args);
}

/* A plain file-name component, nothing that could leave TARGET. */
static int plain_name(const char *name) {
  if (name == NULL || name[0] == '\0' || name[0] == '.') return 0;
  for (const char *c = name; *c != '\0'; ++c)
    if (*c == '/' || (unsigned char)*c < 0x20 || *c == 0x7f) return 0;
  return 1;
}

/* Works out where every segment resumes and writes it into its entry's
 * "offset", which the gateway honours when the list goes with the first
 * read. */
static int plan(job *j) {
  Properties *entries = (Properties *)j->toc->buffer;
  j->count = j->toc->length;
  j->segments = calloc(j->count > 0 ? j->count : 1, sizeof *j->segments);
  if (j->segments == NULL) {
    give_up(j, EXIT_PERMANENT, "out of memory");
    return -1;
  }
  for (uint32_t i = 0; i < j->count; ++i) j->segments[i].fd = -1;
  for (uint32_t i = 0; i < j->count; ++i) {
    incoming *s = &j->segments[i];
    const char *name = properties_get_string2(&entries[i], SEGMENT_LOCATION_KEY, NULL);
    if (name == NULL) name = properties_get_string2(&entries[i], SEGMENT_ID_KEY, NULL);
    if (!plain_name(name)) {
      give_up(j, EXIT_PERMANENT, "segment %s: not a plain file name, refused",
              name != NULL ? name : "(none)");
      return -1;
    }
    s->name = strdup(name);
    s->part = malloc(strlen(name) + 7);
    if (s->name == NULL || s->part == NULL) {
      give_up(j, EXIT_PERMANENT, "out of memory");
      return -1;
    }
    sprintf(s->part, ".%s.part", name);
    s->size = properties_get_long2(&entries[i], SEGMENT_SIZE_KEY, 0);
    struct stat st;
    if (fstatat(j->dir, s->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == s->size) {
      s->have = s->size;
      s->in_place = 1;
    } else if (fstatat(j->dir, s->part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      s->have = st.st_size < s->size ? (int32_t)st.st_size : s->size;
    }
    /* The local lookup's keys mean nothing to a gateway. */
    properties_remove_and_destroy(&entries[i], SEGMENT_DAT_FILE_KEY);
    properties_remove_and_destroy(&entries[i], SEGMENT_DATA_PATH_KEY);
    properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY, s->have);
  }
  return 0;
}

static int move_into_place(job *j, incoming *s) {
  if (s->fd < 0) {  /* an empty segment, or one whose part was complete */
    s->fd = openat(j->dir, s->part, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (s->fd < 0) return -1;
  }
  int rc = fsync(s->fd);
  close(s->fd);
  s->fd = -1;
  if (rc != 0 || renameat(j->dir, s->part, j->dir, s->name) != 0) return -1;
  s->in_place = 1;
  return 0;
}

/* count bytes of segment s, which is at its offset: appended to its part. */
static int take(job *j, incoming *s, const char *data, int32_t count) {
  if (s->fd < 0) {
    s->fd = openat(j->dir, s->part, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (s->fd < 0) return -1;
  }
  while (count > 0) {
    ssize_t n = pwrite(s->fd, data, (size_t)count, s->have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    count -= (int32_t)n;
    s->have += (int32_t)n;
  }
  return s->have == s->size ? move_into_place(j, s) : 0;
}

/* The loop, under rt_call: the library's failures (file and status-file
 * errors) are raised and come back in rt_call's environment record. */
static void work(void *arg) {
  job *j = (job *)arg;
  int32_t rc = rt_dist_toc(&j->octets);
  if (rc < 0) {
    give_up(j, EXIT_RESUMABLE, "no table of contents from the gateway (result %ld)", (long)rc);
    return;
  }
  j->toc = rt_calloc(1, sizeof *j->toc);
  properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, j->octets.buffer,
                    j->octets.length, j->toc);
  if (plan(j) != 0) return;

  j->stream = net_stream_open(j->key);
  if (j->stream == NULL) {
    give_up(j, EXIT_PERMANENT, "the stream key cannot be opened");
    return;
  }
  net_stream_save_modified_toc(j->stream, j->toc);

  for (;;) {
    if (stop_signal != 0) {
      give_up(j, EXIT_RESUMABLE, "stopped by a signal; run again to resume");
      return;
    }
    char *data = NULL;
    int32_t n = net_stream_read(j->stream, &data);
    if (n == RT_CHANNEL_INTERRUPTED) continue;  /* a signal: asked above */
    if (n <= RT_CHANNEL_NO_GATEWAY && n >= RT_CHANNEL_IO) {
      give_up(j, EXIT_RESUMABLE, "the channel to the gateway failed (result %ld)", (long)n);
      return;
    }
    if (n < 0) {
      give_up(j, EXIT_PERMANENT, "the gateway replied with error status %ld", (long)-n);
      return;
    }
    if (n == 0) break;
    j->block = data;
    /* A gateway block may hold the end of one segment and the start of
     * the next: each run of bytes goes to its own segment. */
    for (int32_t at = 0; at < n;) {
      int32_t index = -1, offset = 0;
      int32_t run = net_stream_block_segment(j->stream, at, &index, &offset);
      if (run <= 0 || index < 0 || (uint32_t)index >= j->count) {
        give_up(j, EXIT_PERMANENT, "the gateway sent data beyond the table of contents");
        return;
      }
      incoming *s = &j->segments[index];
      if (offset != s->have || run > s->size - s->have) {
        give_up(j, EXIT_PERMANENT, "segment %s: %ld bytes at offset %ld do not fit", s->name,
                (long)run, (long)offset);
        return;
      }
      if (take(j, s, data + at, run) != 0) {
        give_up(j, EXIT_PERMANENT, "segment %s: cannot write: %s", s->name, strerror(errno));
        return;
      }
      at += run;
    }
    net_stream_free_buffer(j->stream, data);
    j->block = NULL;
  }
  for (uint32_t i = 0; i < j->count; ++i) {
    incoming *s = &j->segments[i];
    if (s->in_place) continue;
    if (s->have < s->size) {
      give_up(j, EXIT_PERMANENT, "segment %s: the data ended at %ld of %ld bytes", s->name,
              (long)s->have, (long)s->size);
      return;
    }
    if (move_into_place(j, s) != 0) {
      give_up(j, EXIT_PERMANENT, "segment %s: cannot move into place: %s", s->name,
              strerror(errno));
      return;
    }
  }
  j->status = EXIT_COMPLETE;
}

static void report_failure(void *arg) {
  job *j = (job *)arg;
  net_stream_set_status(j->stream, j->why);
}

static void close_stream(void *arg) { net_stream_close(((job *)arg)->stream); }

static void finish_status(void *arg) {
  mstat *status = mstat_new((const char *)arg, 0);
  mstat_done(status);  /* ID.mds becomes ID.mdf */
  mstat_free(status);
}

/* Runs fn under rt_call; a raised error is kept as the job's reason. */
static int attempt(job *j, void (*fn)(void *), void *arg) {
  rt_env env = RT_ENV_INIT;
  if (rt_call(&env, fn, arg) == 0) return 0;
  if (j->status == EXIT_COMPLETE || j->why[0] == '\0') {
    snprintf(j->why, sizeof j->why, "%s", rt_env_text(&env));
    j->status = EXIT_PERMANENT;
  }
  rt_env_clear(&env);
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TARGET\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  /* no SA_RESTART: a wait returns at once */
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);

  job j;
  memset(&j, 0, sizeof j);
  j.status = EXIT_PERMANENT;
  j.key = rt_stream_key();
  if (j.key == NULL || j.key->length < 4 || ((const uint8_t *)j.key->buffer)[0] != STREAM_KIND_GATEWAY) {
    fprintf(stderr, "%s: no gateway stream key in ZEL_STREAM_KEY; start me from a gateway\n",
            argv[0]);
    stream_key_delete(j.key);
    return EXIT_PERMANENT;
  }
  /* The key's text is "ID" or "ID,DEPOT-DIR": the id names the status file. */
  const char *text = (const char *)j.key->buffer + 3;
  char *id = strndup(text, strnlen(text, j.key->length - 3));
  if (id != NULL) id[strcspn(id, ",")] = '\0';

  if (mkdir(argv[1], 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], argv[1], strerror(errno));
  } else if ((j.dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], strerror(errno));
  } else {
    attempt(&j, work, &j);
  }

  /* Every block goes back to the stream before it closes. */
  if (j.block != NULL) net_stream_free_buffer(j.stream, j.block);
  if (j.stream != NULL) {
    if (j.status != EXIT_COMPLETE) attempt(&j, report_failure, &j);
    if (attempt(&j, close_stream, &j) != 0) {
      /* The status file could not be saved: released without it. */
      j.stream->progress = 0;
      attempt(&j, close_stream, &j);
    }
  }
  if (j.status == EXIT_COMPLETE && id != NULL) attempt(&j, finish_status, id);

  for (uint32_t i = 0; i < j.count; ++i) {
    if (j.segments[i].fd >= 0) close(j.segments[i].fd);
    free(j.segments[i].name);
    free(j.segments[i].part);
  }
  free(j.segments);
  tolva_release_properties_list(j.toc);
  rt_free_generic(&j.octets, &rt_tc_OctetList);
  stream_key_delete(j.key);
  if (j.dir > 0) close(j.dir);

  if (j.status == EXIT_COMPLETE)
    printf("complete: %u segments in %s\n", (unsigned)j.count, argv[1]);
  else
    fprintf(stderr, "%s: %s\n", j.status == EXIT_RESUMABLE ? "interrupted" : "failed", j.why);
  free(id);
  return j.status;
}
