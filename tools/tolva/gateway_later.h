// Releasing large structures off the path a method waits on: a decoded
// table of contents of many thousand entries takes as long to free as to
// use, and nobody waits for its memory to come back.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <tolva/properties.h>
#include <zel/memory.h>

namespace tolva_cli::gateway {

// Destroys what it is handed on a thread of its own, in the order handed
// over; the destructor waits until all of it is gone. The thread starts
// with the first hand-over.
class Later {
 public:
  Later() = default;
  ~Later();
  Later(const Later &) = delete;
  Later &operator=(const Later &) = delete;

  template <class T>
  void release(T owner) {
    add(std::make_unique<Held<T>>(std::move(owner)));
  }

 private:
  struct Item {
    virtual ~Item() = default;
  };
  template <class T>
  struct Held final : Item {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };
  void add(std::unique_ptr<Item> item);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Item>> items_;
  bool stop_ = false;
  std::thread thread_;
};

// Hands owner to later, or destroys it now when there is none.
template <class T>
void release_later(Later *later, T owner) {
  if (later != nullptr) later->release(std::move(owner));
}

// A property list or a list of them on the heap, released whole.
struct PropertiesFree {
  void operator()(Properties *p) const noexcept {
    properties_delete(p);
    rt_free(p);
  }
};
using OwnedProperties = std::unique_ptr<Properties, PropertiesFree>;
struct PropertiesListFree {
  void operator()(PropertiesList *p) const noexcept {
    properties_list_delete(p);
    rt_free(p);
  }
};
using OwnedPropertiesList = std::unique_ptr<PropertiesList, PropertiesListFree>;

OwnedProperties new_properties();
OwnedPropertiesList new_properties_list();

}  // namespace tolva_cli::gateway
