// Cost of coding a property list: the runtime's codec against Fast-CDR
// doing the same work by hand, on the same bytes.
//
// Two lists: "mixed", 1,000 entries with keys "key0000" to "key0999" and
// values a short string, a long and a boolean in rotation; "long_strings",
// 1,000 entries whose values are 1 KiB strings. Fast-CDR writes what those
// entries are on the wire: per entry the key, the any's TypeCode (a ulong
// kind tag, and for a string its bound) and the value, so that its encoding
// is the runtime's byte for byte; it reads them back into a vector of plain
// C++ records. Both sides allocate their output in each iteration and
// release it, so the figures compare like with like, except in the cases
// chosen to be unkind to the runtime:
//  - *PreSized: Fast-CDR writes into a buffer sized to the encoding up
//    front; the runtime's buffer grows as it writes.
//  - *KeepAlive: 16 decoded lists stay alive while the next ones are
//    decoded, the oldest released as a new one arrives, so the allocator
//    works with a busy heap instead of reusing the blocks just freed.
//
// Every benchmark checks its results: before the measured loop, each side's
// encoding is the same bytes as the other's and each side's decoding equals
// the input; after it, results of the timed loop are checked again (the
// first encoding, the last decoded lists).
// ns_per_entry is wall time per list entry.

#include <benchmark/benchmark.h>
#include <tolva/tolva.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#ifdef TOLVA_HAVE_FASTCDR
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#endif

namespace {

constexpr int kEntries = 1000;
constexpr std::size_t kKeptAlive = 16;
const rt_typecode *const kProperties = &TC_ZEL_Tolva2__sequence_Property_Properties;

enum Shape { kMixed = 0, kLongStrings = 1 };
const char *const kShapeNames[] = {"mixed", "long_strings"};

std::string key_of(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "key%04d", i);
  return key;
}

std::string text_of(Shape shape, int i) {
  char text[24];
  std::snprintf(text, sizeof text, "value-%04d", i);
  if (shape == kMixed) return text;
  std::string long_text(1024, static_cast<char>('a' + i % 26));
  std::memcpy(long_text.data(), text, std::strlen(text));
  return long_text;
}

// What entry i holds: a string, a long or a boolean.
enum Kind { kString, kLong, kBoolean };
Kind kind_of(Shape shape, int i) {
  if (shape == kLongStrings) return kString;
  return static_cast<Kind>(i % 3);
}
int32_t long_of(int i) { return i * 7919; }
uint8_t boolean_of(int i) { return static_cast<uint8_t>(i & 1); }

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

// A decoded or built list, released with its entries.
struct ListDeleter {
  void operator()(rt_seq *list) const {
    rt_free_generic(list, kProperties);
    delete list;
  }
};
using List = std::unique_ptr<rt_seq, ListDeleter>;

List tolva_list(Shape shape) {
  List list(new rt_seq{});
  for (int i = 0; i < kEntries; ++i) {
    ZEL_Tolva2_Property p{rt_strdup(key_of(i).c_str()), {}};
    switch (kind_of(shape, i)) {
      case kString:
        p.value = rt_any{&TC_string, heap_value(rt_strdup(text_of(shape, i).c_str()))};
        break;
      case kLong: p.value = rt_any{&TC_long, heap_value(long_of(i))}; break;
      case kBoolean: p.value = rt_any{&TC_boolean, heap_value(boolean_of(i))}; break;
    }
    rt_seq_add(list.get(), &p, sizeof p);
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

// NULL when the bytes do not decode.
List tolva_decode(const std::vector<uint8_t> &bytes) {
  rt_buffer *buf = rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size()));
  List decoded(new rt_seq{});
  const int32_t error = rt_marshal_item(buf, kProperties, decoded.get());
  rt_buffer_free(buf);
  return error == RT_CODEC_OK ? std::move(decoded) : nullptr;
}

bool tolva_equal(const rt_seq *a, const rt_seq *b) {
  rt_env env = RT_ENV_INIT;
  const int equal = rt_t_generic_equal(kProperties, &env, a, b);
  rt_env_clear(&env);
  return equal == 1;
}

// The reference encoding of a shape, checked to decode back to its list.
struct Reference {
  List list;
  std::vector<uint8_t> bytes;
  bool ok = false;
};
Reference reference(Shape shape) {
  Reference r{tolva_list(shape), {}, false};
  r.bytes = tolva_encode(r.list.get());
  const List back = r.bytes.empty() ? nullptr : tolva_decode(r.bytes);
  r.ok = back != nullptr && tolva_equal(r.list.get(), back.get());
  return r;
}

void BM_TolvaEncode(benchmark::State &state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const Reference ref = reference(shape);
  if (!ref.ok) return state.SkipWithError("the list does not survive a round trip");
  std::vector<uint8_t> first;
  PerEntry timer(state);
  for (auto _ : state) {
    rt_buffer *buf = rt_encode_buffer_new();
    rt_marshal_item(buf, kProperties, ref.list.get());
    benchmark::DoNotOptimize(buf->bytes);
    if (buf->count != ref.bytes.size()) {
      rt_buffer_free(buf);
      return state.SkipWithError("an encoding of another size");
    }
    // One copy per run, compared after the loop.
    if (first.empty()) first.assign(buf->bytes, buf->bytes + buf->count);
    rt_buffer_free(buf);
  }
  timer.report(ref.bytes.size());
  if (first != ref.bytes) state.SkipWithError("a timed encoding differs");
}
BENCHMARK(BM_TolvaEncode)->Arg(kMixed)->Arg(kLongStrings);

void BM_TolvaDecode(benchmark::State &state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const Reference ref = reference(shape);
  if (!ref.ok) return state.SkipWithError("the list does not survive a round trip");
  List last;
  PerEntry timer(state);
  for (auto _ : state) {
    List decoded = tolva_decode(ref.bytes);
    if (decoded == nullptr || decoded->length != kEntries)
      return state.SkipWithError("the codec failed to decode the list");
    benchmark::DoNotOptimize(decoded->buffer);
    last = std::move(decoded);  // the previous one is released here
  }
  timer.report(ref.bytes.size());
  if (last != nullptr && !tolva_equal(ref.list.get(), last.get()))
    state.SkipWithError("the last decoded list differs from the input");
}
BENCHMARK(BM_TolvaDecode)->Arg(kMixed)->Arg(kLongStrings);

void BM_TolvaDecodeKeepAlive(benchmark::State &state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const Reference ref = reference(shape);
  if (!ref.ok) return state.SkipWithError("the list does not survive a round trip");
  std::deque<List> alive;
  PerEntry timer(state);
  for (auto _ : state) {
    List decoded = tolva_decode(ref.bytes);
    if (decoded == nullptr || decoded->length != kEntries)
      return state.SkipWithError("the codec failed to decode the list");
    alive.push_back(std::move(decoded));
    if (alive.size() > kKeptAlive) alive.pop_front();
  }
  timer.report(ref.bytes.size());
  for (const List &l : alive)
    if (!tolva_equal(ref.list.get(), l.get()))
      return state.SkipWithError("a decoded list differs from the input");
}
BENCHMARK(BM_TolvaDecodeKeepAlive)->Arg(kMixed)->Arg(kLongStrings);

// ---- a table of contents ------------------------------------------------------
//
// The lists a receive passes between processes: 20,000 entries of eight keys
// each (strings, longs and a 32-octet checksum), as a table of contents of
// that many files holds them. Each operation runs against the same records
// described by "walked" TypeCodes: the same layout and bytes, with a third
// member that takes no room, so that the runtime takes its general paths
// (the entry's coding function, the member-by-member copy and release)
// rather than the ones it keeps for key/any entries. Both must give the same
// results; each pair compares the two in one run.

constexpr int kTocEntries = 20000;
const rt_typecode *const kTocList = &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

rt_tc_param walked_property_params[] = {
    {.text = "Bench::WalkedProperty"}, {.text = "key"},     {.tc = &TC_string}, {.text = "value"},
    {.tc = &TC_any},                   {.text = "nothing"}, {.tc = &TC_null}};
rt_typecode tc_walked_property = {"Bench::WalkedProperty", RT_TC_COMPLETE, RT_TK_STRUCT,
                                  sizeof(ZEL_Tolva2_Property), &adr_v_ZEL_Tolva2_Property, 7,
                                  walked_property_params};
rt_tc_param walked_properties_params[] = {{.tc = &tc_walked_property}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_walked_properties = {"Bench::_sequence_WalkedProperty_WalkedProperties", RT_TC_COMPLETE,
                                    RT_TK_SEQUENCE, sizeof(rt_seq), rt_code_placeholder, 2,
                                    walked_properties_params};
rt_tc_param walked_list_params[] = {{.tc = &tc_walked_properties}, {.bound = &rt_any_bound_zero}};
rt_typecode tc_walked_list = {"Bench::_sequence_WalkedProperties_WalkedList", RT_TC_COMPLETE,
                              RT_TK_SEQUENCE, sizeof(rt_seq), rt_code_placeholder, 2, walked_list_params};

enum Path { kEntryPath = 0, kWalkedPath = 1 };
const char *const kPathNames[] = {"entry_loop", "walked"};
const rt_typecode *toc_type(Path path) { return path == kEntryPath ? kTocList : &tc_walked_list; }

struct TocDeleter {
  void operator()(rt_seq *list) const {
    rt_free_generic(list, kTocList);
    delete list;
  }
};
using Toc = std::unique_ptr<rt_seq, TocDeleter>;

Toc toc_list() {
  tolva_init();
  Toc toc(new rt_seq{});
  uint8_t digest[32];
  for (int i = 0; i < kTocEntries; ++i) {
    Properties entry{};
    char text[48];
    std::snprintf(text, sizeof text, "f%05d", i);
    for (int b = 0; b < 32; ++b) digest[b] = static_cast<uint8_t>(i * 31 + b);
    rt_seq checksum{32, 32, digest};
    std::string location = std::string("data/") + text;
    segment_entry_init(&entry, text, "1", 4096, location.c_str(), &checksum);
    segment_entry_put_file(&entry, 0644, 1700000000 + i);
    rt_seq_add(toc.get(), &entry, sizeof entry);
  }
  return toc;
}

std::vector<uint8_t> encode_as(const rt_typecode *tc, const rt_seq *list) {
  rt_buffer *buf = rt_encode_buffer_new();
  std::vector<uint8_t> bytes;
  if (rt_marshal_item(buf, tc, const_cast<rt_seq *>(list)) == RT_CODEC_OK)
    bytes.assign(buf->bytes, buf->bytes + buf->count);
  rt_buffer_free(buf);
  return bytes;
}

Toc toc_decode(const std::vector<uint8_t> &bytes) {
  rt_buffer *buf = rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Toc decoded(new rt_seq{});
  const int32_t error = rt_marshal_item(buf, kTocList, decoded.get());
  rt_buffer_free(buf);
  return error == RT_CODEC_OK ? std::move(decoded) : nullptr;
}

bool toc_equal(const rt_seq *a, const rt_seq *b) {
  rt_env env = RT_ENV_INIT;
  const int equal = rt_t_generic_equal(kTocList, &env, a, b);
  rt_env_clear(&env);
  return equal == 1;
}

// The list, its encoding, and whether both paths agree on the encoding and
// the encoding decodes back to the list.
struct TocReference {
  Toc list = toc_list();
  std::vector<uint8_t> bytes = encode_as(kTocList, list.get());
  bool ok = !bytes.empty() && encode_as(&tc_walked_list, list.get()) == bytes && [this] {
    const Toc back = toc_decode(bytes);
    return back != nullptr && toc_equal(list.get(), back.get());
  }();
};

const TocReference &toc_reference() {
  static const TocReference ref;
  return ref;
}

void toc_counters(benchmark::State &state, double seconds) {
  const double entries = static_cast<double>(state.iterations()) * kTocEntries;
  state.counters["ns_per_entry"] = entries > 0 ? seconds * 1e9 / entries : 0;
}

void BM_TocEncode(benchmark::State &state) {
  const auto path = static_cast<Path>(state.range(0));
  state.SetLabel(kPathNames[path]);
  const TocReference &ref = toc_reference();
  if (!ref.ok) return state.SkipWithError("the paths disagree or the list does not survive a round trip");
  std::vector<uint8_t> first;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rt_buffer *buf = rt_encode_buffer_new();
    rt_marshal_item(buf, toc_type(path), ref.list.get());
    benchmark::DoNotOptimize(buf->bytes);
    if (first.empty()) first.assign(buf->bytes, buf->bytes + buf->count);
    rt_buffer_free(buf);
  }
  toc_counters(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (first != ref.bytes) state.SkipWithError("a timed encoding differs");
}
BENCHMARK(BM_TocEncode)->Arg(kEntryPath)->Arg(kWalkedPath)->Unit(benchmark::kMillisecond);

// Releasing a list just decoded: only the release is timed.
void BM_TocFree(benchmark::State &state) {
  const auto path = static_cast<Path>(state.range(0));
  state.SetLabel(kPathNames[path]);
  const TocReference &ref = toc_reference();
  if (!ref.ok) return state.SkipWithError("the paths disagree or the list does not survive a round trip");
  double seconds = 0;
  for (auto _ : state) {
    Toc decoded = toc_decode(ref.bytes);
    if (decoded == nullptr || !toc_equal(ref.list.get(), decoded.get()))
      return state.SkipWithError("the list does not decode back");
    const auto start = std::chrono::steady_clock::now();
    rt_free_generic(decoded.get(), toc_type(path));
    const auto end = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(end - start).count();
    seconds += took;
    state.SetIterationTime(took);
    // Released whole: nothing is left for the deleter.
    if (decoded->buffer != nullptr || decoded->length != 0) return state.SkipWithError("the list is not empty");
  }
  toc_counters(state, seconds);
}
BENCHMARK(BM_TocFree)->Arg(kEntryPath)->Arg(kWalkedPath)->UseManualTime()->Unit(benchmark::kMillisecond);

// Copying a decoded list: only the copy is timed, the copy is compared with
// the list and released outside the clock.
void BM_TocCopy(benchmark::State &state) {
  const auto path = static_cast<Path>(state.range(0));
  state.SetLabel(kPathNames[path]);
  const TocReference &ref = toc_reference();
  if (!ref.ok) return state.SkipWithError("the paths disagree or the list does not survive a round trip");
  const Toc source = toc_decode(ref.bytes);
  if (source == nullptr) return state.SkipWithError("the list does not decode");
  double seconds = 0;
  bool checked = false;
  for (auto _ : state) {
    Toc copy(new rt_seq{});
    rt_env env = RT_ENV_INIT;
    const auto start = std::chrono::steady_clock::now();
    rt_t_generic_copy(toc_type(path), &env, source.get(), copy.get());
    const auto end = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(end - start).count();
    seconds += took;
    state.SetIterationTime(took);
    const bool failed = env.kind != RT_ENV_NONE;
    rt_env_clear(&env);
    if (failed) return state.SkipWithError("the copy failed");
    if (!checked && !toc_equal(source.get(), copy.get())) return state.SkipWithError("the copy differs");
    checked = true;
  }
  toc_counters(state, seconds);
}
BENCHMARK(BM_TocCopy)->Arg(kEntryPath)->Arg(kWalkedPath)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Fast-CDR -----------------------------------------------------------------

#ifdef TOLVA_HAVE_FASTCDR

namespace fcdr = eprosima::fastcdr;

struct Entry {
  std::string key;
  std::variant<std::string, int32_t, bool> value;
  bool operator==(const Entry &) const = default;
};
using PlainList = std::vector<Entry>;

// The TypeCodes of these anys: a kind tag, and a string's bound (0).
constexpr uint32_t kTkLong = RT_TK_LONG;
constexpr uint32_t kTkBoolean = RT_TK_BOOLEAN;
constexpr uint32_t kTkString = RT_TK_STRING;
constexpr uint32_t kUnbounded = 0;

PlainList plain_list(Shape shape) {
  PlainList list;
  list.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    switch (kind_of(shape, i)) {
      case kString: list.push_back({key_of(i), text_of(shape, i)}); break;
      case kLong: list.push_back({key_of(i), long_of(i)}); break;
      case kBoolean: list.push_back({key_of(i), boolean_of(i) != 0}); break;
    }
  }
  return list;
}

// The byte-order octet is written as an octet: the codec counts alignment
// from it, where Fast-CDR's own encapsulation starts counting after it.
constexpr uint8_t kLittleEndian = 1;

void fastcdr_serialize(fcdr::Cdr &cdr, const PlainList &list) {
  cdr.serialize(kLittleEndian);
  cdr.serialize(static_cast<uint32_t>(list.size()));
  for (const Entry &e : list) {
    cdr.serialize(e.key);
    if (const auto *text = std::get_if<std::string>(&e.value)) {
      cdr.serialize(kTkString);
      cdr.serialize(kUnbounded);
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

PlainList fastcdr_deserialize(fcdr::Cdr &cdr) {
  uint8_t order = 0;
  cdr.deserialize(order);
  if (order != kLittleEndian) return {};
  uint32_t count = 0;
  cdr.deserialize(count);
  PlainList list(count);
  for (Entry &e : list) {
    cdr.deserialize(e.key);
    uint32_t kind = 0;
    cdr.deserialize(kind);
    if (kind == kTkString) {
      uint32_t bound = 0;
      cdr.deserialize(bound);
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

// Fast-CDR leaves padding as the buffer held it: a zeroed buffer of room
// enough makes its padding the codec's zeros.
std::vector<uint8_t> fastcdr_encode(const PlainList &list, std::size_t room) {
  std::vector<char> storage(room);
  fcdr::FastBuffer buffer(storage.data(), storage.size());
  fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
  try {
    fastcdr_serialize(cdr, list);
  } catch (const fcdr::exception::Exception &) {
    return {};
  }
  const auto *p = reinterpret_cast<const uint8_t *>(buffer.getBuffer());
  return {p, p + cdr.getSerializedDataLength()};
}

PlainList fastcdr_decode(const std::vector<uint8_t> &bytes) {
  std::vector<char> copy(bytes.begin(), bytes.end());  // FastBuffer wants char *
  fcdr::FastBuffer buffer(copy.data(), copy.size());
  fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
  return fastcdr_deserialize(cdr);
}

// Both sides agree before anything is timed: the same bytes, and each
// reads the other's encoding back to the input.
bool sides_agree(const Reference &ref, const PlainList &plain) {
  if (!ref.ok || fastcdr_encode(plain, ref.bytes.size()) != ref.bytes) return false;
  try {
    return fastcdr_decode(ref.bytes) == plain;
  } catch (const fcdr::exception::Exception &) {
    return false;
  }
}

template <bool kPreSized>
void fastcdr_encode_bench(benchmark::State &state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const PlainList list = plain_list(shape);
  const Reference ref = reference(shape);
  if (!sides_agree(ref, list)) return state.SkipWithError("Fast-CDR and the codec disagree");
  const std::size_t size = ref.bytes.size();
  std::vector<uint8_t> first;
  PerEntry timer(state);
  for (auto _ : state) {
    std::vector<char> storage(kPreSized ? size : 0);  // zeroed, as the codec pads
    fcdr::FastBuffer grown;
    fcdr::FastBuffer sized(storage.data(), storage.size());
    fcdr::FastBuffer &buffer = kPreSized ? sized : grown;
    fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
    fastcdr_serialize(cdr, list);
    benchmark::DoNotOptimize(buffer.getBuffer());
    if (cdr.getSerializedDataLength() != size) return state.SkipWithError("an encoding of another size");
    if (first.empty()) {
      const auto *p = reinterpret_cast<const uint8_t *>(buffer.getBuffer());
      first.assign(p, p + size);
    }
  }
  timer.report(size);
  // A grown buffer's padding is whatever the heap held: that encoding is
  // checked by reading it back.
  const bool same = kPreSized ? first == ref.bytes : fastcdr_decode(first) == list;
  if (!same) state.SkipWithError("a timed encoding differs");
}

void BM_FastCdrEncode(benchmark::State &state) { fastcdr_encode_bench<false>(state); }
BENCHMARK(BM_FastCdrEncode)->Arg(kMixed)->Arg(kLongStrings);
void BM_FastCdrEncodePreSized(benchmark::State &state) { fastcdr_encode_bench<true>(state); }
BENCHMARK(BM_FastCdrEncodePreSized)->Arg(kMixed)->Arg(kLongStrings);

template <bool kKeepAlive>
void fastcdr_decode_bench(benchmark::State &state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const PlainList plain = plain_list(shape);
  const Reference ref = reference(shape);
  if (!sides_agree(ref, plain)) return state.SkipWithError("Fast-CDR and the codec disagree");
  std::vector<char> bytes(ref.bytes.begin(), ref.bytes.end());
  std::deque<PlainList> alive;
  PerEntry timer(state);
  for (auto _ : state) {
    fcdr::FastBuffer buffer(bytes.data(), bytes.size());
    fcdr::Cdr cdr(buffer, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::CORBA_CDR);
    PlainList list = fastcdr_deserialize(cdr);
    if (list.size() != kEntries) return state.SkipWithError("Fast-CDR failed to read the list back");
    benchmark::DoNotOptimize(list.data());
    alive.push_back(std::move(list));
    if (alive.size() > (kKeepAlive ? kKeptAlive : 1)) alive.pop_front();
  }
  timer.report(bytes.size());
  for (const PlainList &l : alive)
    if (l != plain) return state.SkipWithError("a decoded list differs from the input");
}

void BM_FastCdrDecode(benchmark::State &state) { fastcdr_decode_bench<false>(state); }
BENCHMARK(BM_FastCdrDecode)->Arg(kMixed)->Arg(kLongStrings);
void BM_FastCdrDecodeKeepAlive(benchmark::State &state) { fastcdr_decode_bench<true>(state); }
BENCHMARK(BM_FastCdrDecodeKeepAlive)->Arg(kMixed)->Arg(kLongStrings);

#endif  // TOLVA_HAVE_FASTCDR

}  // namespace

BENCHMARK_MAIN();
