/*
 * Loads libcurl at run time and hands out a table of its functions, so that nothing here links
 * against it. load_curl keeps one result per library name under a lock, and a failure is kept as
 * well: a later call with that name gets the same reason without another try. curl() asks for the
 * build's own library once and raises that reason on each call if it failed.
 */
#include "http/curl_api.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#ifndef TOLVA_CURL_SONAME
#define TOLVA_CURL_SONAME "libcurl.so.4"
#endif

namespace tolva_http {
namespace {

struct Loaded {
  std::unique_ptr<CurlApi> api;
  std::string why;
};

Loaded load(const char *soname) {
  Loaded out;
  // Local: its names stay out of the program's own lookups.
  void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *error = ::dlerror();
    out.why = std::string("fetching over HTTP needs libcurl (") + soname +
              "), which cannot be loaded: " + (error != nullptr ? error : "not found");
    return out;
  }
  auto api = std::make_unique<CurlApi>();
  // Only the first missing function is named in why; the lookups after it still run but leave the
  // message alone.
  bool whole = true;
#define TOLVA_CURL_RESOLVE(name)                                                  \
  if (void *f = ::dlsym(handle, "curl_" #name); f != nullptr)                     \
    api->name = reinterpret_cast<decltype(api->name)>(f);                          \
  else if (whole) {                                                               \
    whole = false;                                                                \
    out.why = std::string(soname) + " has no curl_" #name ": a libcurl too old"; \
  }
  TOLVA_CURL_FUNCTIONS(TOLVA_CURL_RESOLVE)
#undef TOLVA_CURL_RESOLVE
  if (!whole) return out;  // the handle stays: loading it again would fail alike
  if (const CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.why = std::string(soname) + " did not start (curl_global_init: " + std::to_string(rc) + ")";
    return out;
  }
  out.api = std::move(api);
  return out;
}

}  // namespace

const CurlApi *load_curl(const char *soname, std::string &why) {
  static std::mutex lock;
  static std::map<std::string, Loaded> loaded;
  // Held over the load itself, so a second caller waits instead of running curl_global_init again.
  const std::lock_guard<std::mutex> hold(lock);
  auto it = loaded.find(soname);
  if (it == loaded.end()) it = loaded.emplace(soname, load(soname)).first;
  why = it->second.why;
  // Entries are never erased, so the pointer stays valid after the lock is released.
  return it->second.api.get();
}

const CurlApi &curl() {
  // Set once, with api; read only after.
  static std::string why;
  static const CurlApi *const api = load_curl(TOLVA_CURL_SONAME, why);
  if (api == nullptr) throw std::runtime_error(why);
  return *api;
}

}  // namespace tolva_http
