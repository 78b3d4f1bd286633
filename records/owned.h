// records/owned.h - owners for what the record builders hold while they
// read: a raise from a getter unwinds through them, so a record that is not
// handed out, and a list copy made for it, are released on the way.
#ifndef TOLVA_RECORDS_OWNED_H
#define TOLVA_RECORDS_OWNED_H

#include <memory>

#include <tolva/types.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace tolva::records {

// A record block alone; what it points at belongs to someone else.
struct FreeBlock {
  void operator()(void *block) const noexcept { rt_free(block); }
};
template <class T>
using Block = std::unique_ptr<T, FreeBlock>;

// A heap list record with everything it owns. Properties and PropertiesList
// are one C type, so the TypeCode tells them apart.
template <const rt_typecode *TC>
struct FreeList {
  void operator()(rt_seq *list) const noexcept {
    rt_free_generic(list, TC);
    rt_free(list);
  }
};
using OwnedProperties =
    std::unique_ptr<Properties,
                    FreeList<&TC_ZEL_Tolva2__sequence_Property_Properties>>;
using OwnedPropertiesList = std::unique_ptr<
    PropertiesList,
    FreeList<&TC_ZEL_Tolva2__sequence_Properties_PropertiesList>>;

template <class T>
Block<T> new_record() {
  return Block<T>(static_cast<T *>(rt_calloc(1, sizeof(T))));
}

}  // namespace tolva::records

#endif  // TOLVA_RECORDS_OWNED_H
