// The C interface of the receive library.
#include <tolva/receive.h>
#include <tolva/stream.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "receive/options.h"
#include "receive/run.h"

namespace {

// Shared by the setters of plain text: the member pointer says which field to write. Null and ""
// both store an empty string and succeed; only a null options object gives -1.
int set_text(tolva_receive_options *o, std::string tolva_receive_options::*field,
             const char *text) {
  if (o == nullptr) return -1;
  o->*field = text != nullptr ? text : "";
  return 0;
}

// Each setter of a source kind ends here, so the last one called decides the kind. Paths stored
// for an earlier kind stay in the object.
int choose(tolva_receive_options *o, int32_t kind) {
  if (o == nullptr) return -1;
  o->kind = kind;
  // A key belongs to the source chosen before it: set_key followed by set_gateway leaves has_key
  // false, so the key has to be set after the source. The octets in key are left as they are.
  o->has_key = false;
  return 0;
}

}  // namespace

// Gives null when the object cannot be allocated. The setters take null and, where they return a
// value, answer it with -1. The caller releases the object with tolva_receive_options_free.
TOLVA_API tolva_receive_options *tolva_receive_options_new(void) {
  return new (std::nothrow) tolva_receive_options();
}

TOLVA_API void tolva_receive_options_free(tolva_receive_options *options) {
  // The unique_ptr deletes the object as it leaves scope and does nothing for null.
  std::unique_ptr<tolva_receive_options> drop(options);
}

TOLVA_API int tolva_receive_options_set_target(tolva_receive_options *o, const char *directory) {
  return set_text(o, &tolva_receive_options::target, directory);
}

TOLVA_API int tolva_receive_options_set_toc_file(tolva_receive_options *o, const char *path) {
  return set_text(o, &tolva_receive_options::toc_file, path);
}

TOLVA_API int tolva_receive_options_set_id(tolva_receive_options *o, const char *id) {
  return set_text(o, &tolva_receive_options::id, id);
}

TOLVA_API int tolva_receive_options_set_gateway(tolva_receive_options *o) {
  return choose(o, STREAM_KIND_GATEWAY);
}

TOLVA_API int tolva_receive_options_set_depot_dir(tolva_receive_options *o, const char *directory) {
  // Checked before anything is stored, so a refused call keeps the earlier depot and kind.
  if (o == nullptr || directory == nullptr || *directory == '\0') return -1;
  o->depot = directory;
  return choose(o, STREAM_KIND_DEPOT_DIR);
}

TOLVA_API int tolva_receive_options_set_remote(tolva_receive_options *o, int with_cdrom) {
  return choose(o, with_cdrom != 0 ? STREAM_KIND_DEPOT_CDROM : STREAM_KIND_DEPOT);
}

TOLVA_API int tolva_receive_options_set_cdrom(tolva_receive_options *o) {
  return choose(o, STREAM_KIND_CDROM);
}

// Files add up in the order of the calls, and a path given twice is listed twice. Each call goes
// through choose, so a key set between two files is dropped by the second.
TOLVA_API int tolva_receive_options_add_file(tolva_receive_options *o, const char *path) {
  if (o == nullptr || path == nullptr || *path == '\0') return -1;
  o->files.emplace_back(path);
  return choose(o, STREAM_KIND_FILE);
}

TOLVA_API int tolva_receive_options_set_key(tolva_receive_options *o, const StreamKey *key) {
  if (o == nullptr) return -1;
  // A null key, a null buffer or a length of 0 takes the key away and counts as success.
  if (key == nullptr || key->buffer == nullptr || key->length == 0) {
    o->has_key = false;
    o->key.clear();
    return 0;
  }
  const auto *octets = static_cast<const uint8_t *>(key->buffer);
  // The octets are copied, so the caller may wipe or release its buffer afterwards. has_key is
  // raised only once the copy is there.
  o->key.assign(octets, octets + key->length);
  o->has_key = true;
  return 0;
}

TOLVA_API int tolva_receive_options_set_url(tolva_receive_options *o, const char *url) {
  return set_text(o, &tolva_receive_options::url, url);
}

// Takes 0 to 64; 65 gives -1 and keeps the earlier value. Over HTTP, 0 leaves the fetcher's own
// default in place.
TOLVA_API int tolva_receive_options_set_connections(tolva_receive_options *o, int connections) {
  if (o == nullptr || connections < 0 || connections > 64) return -1;
  o->connections = connections;
  return 0;
}

TOLVA_API int tolva_receive_options_set_rate_limit(tolva_receive_options *o,
                                                   uint64_t bytes_per_second) {
  // The limit is stored signed, so anything above INT64_MAX is refused: 2^63 would turn negative
  // in the cast below.
  if (o == nullptr || bytes_per_second > static_cast<uint64_t>(INT64_MAX)) return -1;
  o->rate_limit = static_cast<int64_t>(bytes_per_second);
  return 0;
}

// Takes 0 to 3600 seconds. As with the connections, 0 leaves the HTTP fetcher's default.
TOLVA_API int tolva_receive_options_set_stall_timeout(tolva_receive_options *o, int seconds) {
  if (o == nullptr || seconds < 0 || seconds > 3600) return -1;
  o->stall_seconds = seconds;
  return 0;
}

// The pointer user is stored, not what it points to, so that must outlive the runs using these
// options. The same holds for the events and cancel hooks.
TOLVA_API void tolva_receive_options_set_progress(tolva_receive_options *o,
                                                  tolva_receive_progress_fn fn, void *user) {
  if (o == nullptr) return;
  o->progress = fn;
  o->progress_user = user;
}

TOLVA_API void tolva_receive_options_set_events(tolva_receive_options *o,
                                                tolva_receive_event_fn fn, void *user) {
  if (o == nullptr) return;
  o->events = fn;
  o->events_user = user;
}

// While the HTTP source waits for data it calls the hook about every 50 ms. Null from the hook
// means go on; a text stops the fetch and becomes the message of an interrupted failure.
TOLVA_API void tolva_receive_options_set_cancel(tolva_receive_options *o,
                                                tolva_receive_cancel_fn fn, void *user) {
  if (o == nullptr) return;
  o->cancel = fn;
  o->cancel_user = user;
}

TOLVA_API int tolva_receive_options_add_trusted_key(tolva_receive_options *o, const char *path) {
  if (o == nullptr || path == nullptr || *path == '\0') return -1;
  o->trusted.emplace_back(path);
  return 0;
}

TOLVA_API int tolva_receive_options_set_trust_dir(tolva_receive_options *o, const char *directory) {
  return set_text(o, &tolva_receive_options::trust_dir, directory);
}

TOLVA_API int tolva_receive_options_set_allow_unsigned(tolva_receive_options *o, int allow) {
  if (o == nullptr) return -1;
  o->allow_unsigned = allow != 0;
  return 0;
}

// The run reads the options by reference, also from the HTTP fetcher's thread, so they must stay
// alive and unchanged until this returns. The caller owns the result.
TOLVA_API tolva_receive_result *tolva_receive_run(const tolva_receive_options *options) {
  auto *result = new (std::nothrow) tolva_receive_result();
  // Null here means only that the result could not be allocated; missing options still give a
  // result, with a message.
  if (result == nullptr) return nullptr;
  if (options == nullptr) {
    result->message = "no options given";
    return result;
  }
  tolva::receive::run(*options, *result);
  return result;
}

// A null result counts as a permanent failure, so a caller can pass on what tolva_receive_run gave
// without testing it first.
TOLVA_API int tolva_receive_result_class(const tolva_receive_result *r) {
  return r != nullptr ? r->klass : TOLVA_RECEIVE_PERMANENT;
}

// The text belongs to the result and is gone once the result is freed; the same goes for the key
// id.
TOLVA_API const char *tolva_receive_result_message(const tolva_receive_result *r) {
  return r != nullptr ? r->message.c_str() : nullptr;
}

TOLVA_API uint64_t tolva_receive_result_bytes(const tolva_receive_result *r) {
  return r != nullptr ? r->bytes : 0;
}

TOLVA_API uint32_t tolva_receive_result_segments(const tolva_receive_result *r) {
  return r != nullptr ? r->segments : 0;
}

TOLVA_API uint32_t tolva_receive_result_complete(const tolva_receive_result *r) {
  return r != nullptr ? r->complete : 0;
}

TOLVA_API uint64_t tolva_receive_result_version(const tolva_receive_result *r) {
  return r != nullptr ? r->version : 0;
}

TOLVA_API const char *tolva_receive_result_key_id(const tolva_receive_result *r) {
  return r != nullptr ? r->key_id.c_str() : nullptr;
}

TOLVA_API void tolva_receive_result_free(tolva_receive_result *result) {
  std::unique_ptr<tolva_receive_result> drop(result);
}
