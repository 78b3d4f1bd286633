// receive/options.h - what a run is asked to do, and what it answers.
#pragma once

#include <tolva/receive.h>

#include <cstdint>
#include <string>
#include <vector>

struct tolva_receive_options {
  std::string target;
  std::string toc_file;  // empty: the gateway's
  std::string id;
  // The source: 0 is the key of the gateway that started the method.
  int32_t kind = 0;
  std::string depot;                 // kind 9
  std::vector<std::string> files;    // kind 4
  std::vector<uint8_t> key;          // an explicit key's octets
  std::string url;                   // a distribution directory on a web server
  int32_t connections = 0;           // files fetched at once over HTTP; 0: 4
  int64_t rate_limit = 0;            // bytes per second over HTTP; 0: none
  int32_t stall_seconds = 0;         // an idle HTTP transfer is given up after; 0: 30
  bool has_key = false;
  tolva_receive_progress_fn progress = nullptr;
  void *progress_user = nullptr;
  tolva_receive_event_fn events = nullptr;
  void *events_user = nullptr;
  tolva_receive_cancel_fn cancel = nullptr;
  void *cancel_user = nullptr;
  // Signatures: public key files, and a directory of them (empty: "trust"
  // under the work directory, when there is one).
  std::vector<std::string> trusted;
  std::string trust_dir;
  bool allow_unsigned = false;
};

struct tolva_receive_result {
  int klass = TOLVA_RECEIVE_PERMANENT;
  std::string message;
  uint64_t bytes = 0;
  uint32_t segments = 0;
  uint32_t complete = 0;
  // The signed version accepted and its key id (hex); 0 and "" unsigned.
  uint64_t version = 0;
  std::string key_id;
};
