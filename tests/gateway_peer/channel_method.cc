// channel_method: a small endpoint method on the runtime's channel functions,
// run by the gateway tests (started by tolva gateway, or connecting to its
// socket).
//
//   channel_method fetch OUT [ID=OFFSET...]
//       Asks for the TOC (rt_dist_toc), sets the given segments' offsets,
//       receives everything and writes the data bytes to OUT. Prints
//       "blocks N bytes M" and exits 0 at the end of the data; on a failure
//       prints "result R" and exits 3.
//   channel_method send FILE [OFFSET]
//       Writes FILE (from OFFSET) back in blocks of the announced size, each
//       waiting for its reply, then end of data. Prints "block-size B",
//       "reply R" per block and exits 0, or 3 after a negative reply.
//   channel_method echo
//       Receives everything without a TOC and writes it back in one output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <tolva/tolva.h>
#include <zel/channel.h>

namespace {

int fail(int32_t result) {
  std::printf("result %d\n", result);
  return 3;
}

// Receives the whole distribution; false on a failure (result in *result).
bool receive(std::vector<char> &data, const rt_OctetList *toc, int32_t *result, int *blocks) {
  for (bool first = true;; first = false) {
    void *buffer = nullptr;
    const int32_t n = rt_dist_recv(&buffer, first ? toc : nullptr);
    if (n == 0) return true;
    const auto *b = static_cast<const char *>(buffer);
    if (n < 0 || b[0] != 1) {
      *result = n < 0 ? n : -static_cast<uint8_t>(b[0]);
      rt_free(buffer);
      return false;
    }
    data.insert(data.end(), b + 1, b + n);
    ++*blocks;
    rt_free(buffer);
  }
}

int send_back(const std::vector<char> &data) {
  rt_channel *ch = rt_ipc_handle();
  const rt_method_status status{};
  rt_reply reply{};
  rt_send_method_status(ch, RT_MSG_METHOD_STATUS, &status);
  rt_recv_struct(ch, RT_MSG_REPLY, &reply);
  std::printf("block-size %d\n", reply.result);
  if (reply.result < 1) {
    rt_send_protected(ch, nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id());
    return fail(reply.result);
  }
  const size_t block = static_cast<size_t>(reply.result);
  for (size_t at = 0; at < data.size(); at += block) {
    const size_t n = std::min(block, data.size() - at);
    rt_send_protected(ch, data.data() + at, static_cast<int32_t>(n), RT_MSG_DATA, rt_session_id());
    rt_recv_struct(ch, RT_MSG_REPLY, &reply);
    std::printf("reply %d\n", reply.result);
    if (reply.result < 0) {
      rt_send_protected(ch, nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id());
      return fail(reply.result);
    }
  }
  return rt_send_protected(ch, nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id()) == 0 ? 0 : 3;
}

int fetch(int argc, char **argv) {
  std::map<std::string, int32_t> offsets;
  for (int i = 3; i < argc; ++i) {
    const char *eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return 2;
    offsets[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = std::atoi(eq + 1);
  }
  rt_OctetList toc{};
  if (const int32_t r = rt_dist_toc(&toc); r != 0) return fail(r);
  PropertiesList list{};
  properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, toc.buffer, toc.length,
                    &list);
  rt_free(toc.buffer);
  auto *entries = static_cast<Properties *>(list.buffer);
  for (uint32_t i = 0; i < list.length; ++i) {
    auto it = offsets.find(properties_get_string(&entries[i], SEGMENT_ID_KEY));
    if (it != offsets.end()) {
      properties_remove_and_destroy(&entries[i], SEGMENT_OFFSET_KEY);
      properties_put_long_dup(&entries[i], SEGMENT_OFFSET_KEY, it->second);
    }
  }
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, &list, &bytes, &count);
  properties_list_delete(&list);
  rt_OctetList modified{count, count, bytes};
  std::vector<char> data;
  int32_t result = 0;
  int blocks = 0;
  const bool ok = receive(data, &modified, &result, &blocks);
  rt_free(bytes);
  std::ofstream(argv[2], std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!ok) return fail(result);
  std::printf("blocks %d bytes %zu\n", blocks, data.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  tolva_init();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc >= 3) return fetch(argc, argv);
  if (mode == "send" && argc >= 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t offset = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(offset, data.size())));
    return send_back(data);
  }
  if (mode == "echo") {
    std::vector<char> data;
    int32_t result = 0;
    int blocks = 0;
    if (!receive(data, nullptr, &result, &blocks)) return fail(result);
    return send_back(data);
  }
  std::fprintf(stderr, "usage: channel_method fetch OUT [ID=OFFSET...] | send FILE [OFFSET] | echo\n");
  return 2;
}
