// Decodes the input as a property list. Whatever the bytes, decoding either
// fails with message 35 and leaves the list empty, or gives a list whose
// encoding decodes to the same list and encodes to the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

const rt_typecode *const kTc = &TC_ZEL_Tolva2__sequence_Property_Properties;

struct List {
  Properties seq{};
  List() = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { rt_free_generic(&seq, kTc); }
};

struct Bytes {
  uint8_t *data = nullptr;
  uint32_t count = 0;
  Bytes() = default;
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  ~Bytes() { rt_free(data); }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = (tolva_init(), true);
  (void)initialised;
  const auto count = static_cast<uint32_t>(size);

  List first;
  try {
    properties_decode(kTc, data, count, &first.seq);
  } catch (const zel::Exception &e) {
    check(e.number() == 35);
    check(first.seq.length == 0 && first.seq.buffer == nullptr);
    return 0;
  }

  // A decoded list is always encodable, and its encoding is canonical: the
  // input may differ (byte order, padding, trailing bytes), a re-encoding
  // may not.
  Bytes once, twice;
  List second;
  try {
    properties_encode(kTc, &first.seq, &once.data, &once.count);
    properties_decode(kTc, once.data, once.count, &second.seq);
    properties_encode(kTc, &second.seq, &twice.data, &twice.count);
  } catch (const zel::Exception &) {
    std::abort();
  }
  check(once.count == twice.count &&
        std::memcmp(once.data, twice.data, once.count) == 0);
  rt_env env = RT_ENV_INIT;
  check(rt_t_generic_equal(kTc, &env, &first.seq, &second.seq) == 1);
  rt_env_clear(&env);
  return 0;
}
