// Cost of coding a property list: the runtime's codec against Fast-CDR
// doing the same work by hand.
//
// The list has 1,000 entries, keys "key0000" to "key0999", values a string,
// a long and a boolean in rotation. Fast-CDR writes what those entries cost
// on the wire: per entry the key, a ulong kind tag (the TypeCode of an any
// holding a primitive) and the value; it reads them back into a vector of
// plain C++ records. Both sides allocate their output in each iteration and
// release it, so the figures compare like with like.
//
// Every benchmark reports ns_per_entry: wall time per list entry.

#include <benchmark/benchmark.h>
#include <tolva/tolva.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#ifdef TOLVA_HAVE_FASTCDR
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#endif

namespace {

constexpr int kEntries = 1000;
const rt_typecode *const kProperties = &TC_ZEL_Tolva2__sequence_Property_Properties;

std::string key_of(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "key%04d", i);
  return key;
}

std::string text_of(int i) {
  char text[24];
  std::snprintf(text, sizeof text, "value-%04d", i);
  return text;
}

// Wall time per list entry over the measured loop, and the size of one
// encoded list (also behind the bytes-per-second figure).
class PerEntry {
 public:
  explicit PerEntry(benchmark::State &state)
      : state_(state), start_(std::chrono::steady_clock::now()) {}
  void report(size_t bytes) {
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start_;
    const double entries = static_cast<double>(state_.iterations()) * kEntries;
    state_.counters["ns_per_entry"] = entries > 0 ? elapsed.count() / entries : 0;
    state_.counters["encoded_bytes"] = static_cast<double>(bytes);
    state_.SetBytesProcessed(static_cast<int64_t>(state_.iterations()) *
                             static_cast<int64_t>(bytes));
  }

 private:
  benchmark::State &state_;
  std::chrono::steady_clock::time_point start_;
};

// ---- Tolva ------------------------------------------------------------------

template <class T>
void *heap_value(const T &v) {
  void *block = rt_malloc(sizeof v);
  std::memcpy(block, &v, sizeof v);
  return block;
}

rt_seq tolva_list() {
  rt_seq list{};
  for (int i = 0; i < kEntries; ++i) {
    ZEL_Tolva2_Property p{rt_strdup(key_of(i).c_str()), {}};
    switch (i % 3) {
      case 0:
        p.value = rt_any{&TC_string, heap_value(rt_strdup(text_of(i).c_str()))};
        break;
      case 1:
        p.value = rt_any{&TC_long, heap_value(int32_t(i * 7919))};
        break;
      default:
        p.value = rt_any{&TC_boolean, heap_value(uint8_t(i & 1))};
        break;
    }
    rt_seq_add(&list, &p, sizeof p);
  }
  return list;
}

std::vector<uint8_t> tolva_encode(rt_seq *list) {
  rt_buffer *buf = rt_encode_buffer_new();
  std::vector<uint8_t> bytes;
  if (rt_marshal_item(buf, kProperties, list) == RT_CODEC_OK)
    bytes.assign(buf->bytes, buf->bytes + buf->count);
  rt_buffer_free(buf);
  return bytes;
}

void BM_TolvaEncode(benchmark::State &state) {
  tolva_init();
  rt_seq list = tolva_list();
  size_t size = tolva_encode(&list).size();
  if (size == 0) state.SkipWithError("the codec failed to encode the list");
  PerEntry timer(state);
  for (auto _ : state) {
    rt_buffer *buf = rt_encode_buffer_new();
    rt_marshal_item(buf, kProperties, &list);
    benchmark::DoNotOptimize(buf->bytes);
    benchmark::DoNotOptimize(buf->count);
    rt_buffer_free(buf);
  }
  timer.report(size);
  rt_free_generic(&list, kProperties);
}
BENCHMARK(BM_TolvaEncode);

void BM_TolvaDecode(benchmark::State &state) {
  tolva_init();
  rt_seq list = tolva_list();
  const std::vector<uint8_t> bytes = tolva_encode(&list);
  rt_free_generic(&list, kProperties);
  if (bytes.empty()) state.SkipWithError("the codec failed to encode the list");
  PerEntry timer(state);
  for (auto _ : state) {
    rt_buffer *buf = rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size()));
    rt_seq decoded{};
    if (rt_marshal_item(buf, kProperties, &decoded) != RT_CODEC_OK || decoded.length != kEntries) {
      state.SkipWithError("the codec failed to decode the list");
      rt_buffer_free(buf);
      break;
    }
    benchmark::DoNotOptimize(decoded.buffer);
    rt_buffer_free(buf);
    rt_free_generic(&decoded, kProperties);
  }
  timer.report(bytes.size());
}
BENCHMARK(BM_TolvaDecode);

// ---- Fast-CDR -----------------------------------------------------------------

#ifdef TOLVA_HAVE_FASTCDR

namespace fcdr = eprosima::fastcdr;

struct Entry {
  std::string key;
  std::variant<std::string, int32_t, bool> value;
};

// The kind tags that the TypeCodes of these anys start with.
constexpr uint32_t kTkLong = RT_TK_LONG;
constexpr uint32_t kTkBoolean = RT_TK_BOOLEAN;
constexpr uint32_t kTkString = RT_TK_STRING;

std::vector<Entry> plain_list() {
  std::vector<Entry> list;
  list.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    switch (i % 3) {
      case 0: list.push_back({key_of(i), text_of(i)}); break;
      case 1: list.push_back({key_of(i), int32_t(i * 7919)}); break;
      default: list.push_back({key_of(i), bool(i & 1)}); break;
    }
  }
  return list;
}

void fastcdr_serialize(fcdr::Cdr &cdr, const std::vector<Entry> &list) {
  cdr.serialize_encapsulation();
  cdr.serialize(static_cast<uint32_t>(list.size()));
  for (const Entry &e : list) {
    cdr.serialize(e.key);
    if (const auto *text = std::get_if<std::string>(&e.value)) {
      cdr.serialize(kTkString);
      cdr.serialize(*text);
    } else if (const auto *number = std::get_if<int32_t>(&e.value)) {
      cdr.serialize(kTkLong);
      cdr.serialize(*number);
    } else {
      cdr.serialize(kTkBoolean);
      cdr.serialize(std::get<bool>(e.value));
    }
  }
}

std::vector<Entry> fastcdr_deserialize(fcdr::Cdr &cdr) {
  cdr.read_encapsulation();
  uint32_t count = 0;
  cdr.deserialize(count);
  std::vector<Entry> list(count);
  for (Entry &e : list) {
    cdr.deserialize(e.key);
    uint32_t kind = 0;
    cdr.deserialize(kind);
    if (kind == kTkString) {
      std::string text;
      cdr.deserialize(text);
      e.value = std::move(text);
    } else if (kind == kTkLong) {
      int32_t number = 0;
      cdr.deserialize(number);
      e.value = number;
    } else {
      bool flag = false;
      cdr.deserialize(flag);
      e.value = flag;
    }
  }
  return list;
}

void BM_FastCdrEncode(benchmark::State &state) {
  const std::vector<Entry> list = plain_list();
  size_t size = 0;
  PerEntry timer(state);
  for (auto _ : state) {
    fcdr::FastBuffer buffer;  // grows as it is written, as the runtime's does
    fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
    fastcdr_serialize(cdr, list);
    size = cdr.getSerializedDataLength();
    benchmark::DoNotOptimize(buffer.getBuffer());
  }
  timer.report(size);
}
BENCHMARK(BM_FastCdrEncode);

void BM_FastCdrDecode(benchmark::State &state) {
  std::vector<char> bytes;
  {
    fcdr::FastBuffer buffer;
    fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
    fastcdr_serialize(cdr, plain_list());
    bytes.assign(buffer.getBuffer(), buffer.getBuffer() + cdr.getSerializedDataLength());
  }
  PerEntry timer(state);
  for (auto _ : state) {
    fcdr::FastBuffer buffer(bytes.data(), bytes.size());
    fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
    std::vector<Entry> list = fastcdr_deserialize(cdr);
    if (list.size() != kEntries) {
      state.SkipWithError("Fast-CDR failed to read the list back");
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
  timer.report(bytes.size());
}
BENCHMARK(BM_FastCdrDecode);

#endif  // TOLVA_HAVE_FASTCDR

}  // namespace

BENCHMARK_MAIN();
