/*
 * receive_method.c - an endpoint method on the receive library.
 *
 *   receive_method TARGET
 *
 * Started by a gateway (tolva gateway serve DIST -- receive_method TARGET),
 * it receives the distribution the gateway serves into TARGET: with no
 * source set, the run takes the key the gateway started the method with
 * (ZEL_STREAM_KEY, over ZEL_GATEWAY_FD), asks the gateway for the table of
 * contents, resumes from what TARGET already holds and verifies every
 * segment before moving it into place.
 *
 * Exit status by result class:
 *   0   complete
 *   75  interrupted (a signal, the connection lost): run again to resume
 *   65  a segment failed its checksum (it will be fetched again)
 *   1   permanent: running again as it is cannot succeed
 *   2   wrong command line
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <tolva/receive.h>

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int number) { stop_signal = number; }

/* Asked before every block: a text ends the run, resumable. */
static const char *on_cancel(void *user) {
  (void)user;
  return stop_signal != 0 ? "stopped by a signal" : NULL;
}

static void on_progress(const tolva_receive_progress *p, void *user) {
  (void)user;
  if (p->phase == TOLVA_RECEIVE_PHASE_START)
    fprintf(stderr, "receiving %s: %u segments, %llu of %llu bytes already here\n",
            p->id != NULL ? p->id : "", (unsigned)p->segments, (unsigned long long)p->have,
            (unsigned long long)p->total);
  else if (p->phase == TOLVA_RECEIVE_PHASE_END)
    fprintf(stderr, "received %llu bytes; %llu of %llu on disk\n",
            (unsigned long long)p->fetched, (unsigned long long)p->have,
            (unsigned long long)p->total);
}

static void on_event(const tolva_receive_segment_event *e, void *user) {
  (void)user;
  switch (e->kind) {
    case TOLVA_RECEIVE_SEGMENT_RESUMED:
      fprintf(stderr, "  %s: resumed at %llu\n", e->name, (unsigned long long)e->offset);
      break;
    case TOLVA_RECEIVE_SEGMENT_MOVED:
      fprintf(stderr, "  %s: in place (%llu bytes)\n", e->name,
              (unsigned long long)e->segment_size);
      break;
    case TOLVA_RECEIVE_SEGMENT_REFETCH:
    case TOLVA_RECEIVE_SEGMENT_FAILED:
      fprintf(stderr, "  %s: %s\n", e->name, e->text != NULL ? e->text : "");
      break;
    default:
      break;
  }
}

static int exit_status(int klass) {
  switch (klass) {
    case TOLVA_RECEIVE_COMPLETE: return 0;
    case TOLVA_RECEIVE_INTERRUPTED: return 75;
    case TOLVA_RECEIVE_VERIFY_FAILED: return 65;
    default: return 1;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TARGET\n", argv[0]);
    return 2;
  }
  /* No SA_RESTART: a wait for the gateway returns at once, the cancel is
   * asked, and the stream is closed with its status saved. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);

  tolva_receive_options *options = tolva_receive_options_new();
  if (options == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  tolva_receive_options_set_target(options, argv[1]);
  tolva_receive_options_set_progress(options, on_progress, NULL);
  tolva_receive_options_set_events(options, on_event, NULL);
  tolva_receive_options_set_cancel(options, on_cancel, NULL);

  tolva_receive_result *result = tolva_receive_run(options);
  tolva_receive_options_free(options);
  if (result == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  int klass = tolva_receive_result_class(result);
  const char *message = tolva_receive_result_message(result);
  if (klass == TOLVA_RECEIVE_COMPLETE) {
    printf("complete: %u segments in %s\n", (unsigned)tolva_receive_result_complete(result),
           argv[1]);
    if (message[0] != '\0') fprintf(stderr, "note: %s\n", message);
  } else {
    fprintf(stderr, "%s: %s\n", klass == TOLVA_RECEIVE_INTERRUPTED ? "interrupted" : "failed",
            message);
  }
  tolva_receive_result_free(result);
  return exit_status(klass);
}
