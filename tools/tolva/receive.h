// tolva receive: a thin command over libtolva_receive (<tolva/receive.h>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolva_cli {

struct ReceiveArgs {
  std::string target;
  std::string toc;        // a distribution's toc file; else the gateway's
  std::string id;         // else the toc file's "id", else the key's text
  // Sources; none given: the gateway that started this method.
  std::string socket;     // a listening gateway (ZEL_GATEWAY_SOCKET)
  std::string depot;      // kind 9
  bool remote = false;    // kind 7: the depots listed in $PXO_DATDIR/remote.dir
  bool remote_cdrom = false;  // kind 8: as 7, then CD-ROM roots
  bool cdrom = false;     // kind 6
  std::vector<std::string> files;  // kind 4
  std::string url;          // a distribution directory on a web server
  int connections = 4;      // files fetched at once over HTTP
  std::string limit_rate;   // BYTES[k|M] per second over HTTP; "": none
  int stall_timeout = 0;    // seconds below 1024 B/s before a retry; 0: the library's 30
  std::string datdir;       // sets PXO_DATDIR
  std::string cdrom_roots;  // sets TOLVA_CDROM_ROOTS
  std::vector<std::string> trust;  // trusted public key files
  std::string trust_dir;           // else WORK_DIR/trust
  bool allow_unsigned = false;
  int progress_fd = -1;
  bool quiet = false;
};
int receive(const ReceiveArgs &args);
// "1000", "64k" (KiB), "2M" (MiB) as bytes per second; nothing for other texts.
std::optional<uint64_t> parse_rate(const std::string &text);

// Exit statuses of tolva receive (besides kOk and kUsage); a permanent
// failure is kFailed.
inline constexpr int kDataError = 65;    // a checksum or a size did not match
inline constexpr int kResumable = 75;    // interrupted; running again resumes

}  // namespace tolva_cli
