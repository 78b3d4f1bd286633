// http/curl_api.h - libcurl, loaded the first time a fetcher is made rather
// than by every program that links the receive library or the tool: its
// tree of some thirty libraries (TLS, Kerberos, LDAP, SSH...) took most of
// the time a process needed to start, and only a receive from a web
// server uses it.
#pragma once

// The calls go through the table below: the checking macros libcurl puts
// over curl_easy_setopt would wrap the names it calls.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <string>

namespace tolva_http {

// Each libcurl function the fetcher calls, by its name without "curl_".
#define TOLVA_CURL_FUNCTIONS(X)                                                             \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) \
  X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle)  \
  X(multi_perform) X(multi_poll) X(multi_info_read) X(slist_append) X(slist_free_all)         \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(free)

struct CurlApi {
#define TOLVA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TOLVA_CURL_FUNCTIONS(TOLVA_CURL_MEMBER)
#undef TOLVA_CURL_MEMBER
};

// The library named soname loaded (once per name, never unloaded) and
// curl_global_init called; nullptr with why set when it cannot be loaded
// or lacks a function.
const CurlApi *load_curl(const char *soname, std::string &why);

// libcurl as this build was made against (TOLVA_CURL_SONAME); raises
// std::runtime_error naming what is missing when it cannot be loaded.
const CurlApi &curl();

}  // namespace tolva_http
