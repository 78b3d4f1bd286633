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
#include <vector>

#include <tolva/properties.h>
#include <zel/memory.h>

namespace tolva_cli::gateway {

namespace held {
struct Item {
  virtual ~Item() = default;
};
template <class T>
struct Value final : Item {
  explicit Value(T v) : value(std::move(v)) {}
  T value;
};
}  // namespace held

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
    add(std::make_unique<held::Value<T>>(std::move(owner)));
  }

 private:
  void add(std::unique_ptr<held::Item> item);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<held::Item>> items_;
  bool stop_ = false;
  std::thread thread_;
};

// Hands owner to later, or destroys it now when there is none.
template <class T>
void release_later(Later *later, T owner) {
  if (later != nullptr) later->release(std::move(owner));
}

// Leaves owner to the end of the process: a one-shot gateway ends with its
// method, and freeing what it holds piece by piece would only hold up its
// exit. What is kept stays reachable, so a leak checker sees no leak.
void keep_item(std::unique_ptr<held::Item> item);
template <class T>
void keep_to_exit(T owner) {
  keep_item(std::make_unique<held::Value<T>>(std::move(owner)));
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
