// properties/owned_list.h - a property list that lives on the stack and
// releases what it holds: the one RAII holder the library, the receive
// library and the tools share.
#pragma once

#include <tolva/properties.h>

namespace tolva {

class OwnedList {
 public:
  OwnedList() noexcept { properties_init(&list_); }
  ~OwnedList() { properties_delete(&list_); }
  OwnedList(const OwnedList &) = delete;
  OwnedList &operator=(const OwnedList &) = delete;
  Properties *get() noexcept { return &list_; }
  const Properties *get() const noexcept { return &list_; }

 private:
  Properties list_;
};

}  // namespace tolva
