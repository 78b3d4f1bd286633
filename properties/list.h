// properties/list.h - the property list operations shared by the list and
// typed-access files, so that typed getters and putters scan the list
// directly instead of going back through the exported entry points.
#ifndef TOLVA_PROPERTIES_LIST_H
#define TOLVA_PROPERTIES_LIST_H

#include <cstddef>
#include <cstdint>

#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace tolva::props {

// The first entry whose key is key, or nullptr. A NULL list is empty, and a
// NULL key (ours or an entry's) reads as "", as the codec writes it.
const Property *find_entry(const Properties *list, const char *key) noexcept;

// The entry's storage block; nullptr only when !required and key is absent.
// Raises 36 (required and absent) and 37 (value of another type).
void *get(const Properties *list, const char *key, const rt_typecode *tc,
          bool required);

// Appends or replaces in place. The list takes storage only when the call
// returns; when it raises, the list is as it was and storage still belongs
// to the caller.
void put(Properties *list, const char *key, const rt_typecode *tc,
         void *storage);

Properties *clone(const Properties *list);
PropertiesList *clone_list(const PropertiesList *list);

// A heap storage block together with everything it owns, released whole
// unless handed over with release().
class ValueBlock {
 public:
  ValueBlock(void *block, const rt_typecode *tc) noexcept
      : block_(block), tc_(tc) {}
  ValueBlock(ValueBlock &&other) noexcept
      : block_(other.release()), tc_(other.tc_) {}
  ValueBlock(const ValueBlock &) = delete;
  ValueBlock &operator=(const ValueBlock &) = delete;
  ValueBlock &operator=(ValueBlock &&) = delete;
  ~ValueBlock() {
    if (block_ != nullptr) {
      rt_free_generic(block_, tc_);
      rt_free(block_);
    }
  }

  void *get() const noexcept { return block_; }
  void *release() noexcept {
    void *block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  void *block_;
  const rt_typecode *tc_;
};

// A new block of size bytes (the C size of a tc value) holding a deep copy
// of source. A failed copy releases the block and raises the runtime's own
// error.
ValueBlock typed_copy(const rt_typecode *tc, const void *source,
                      std::size_t size);

}  // namespace tolva::props

#endif  // TOLVA_PROPERTIES_LIST_H
