/*
 * Passes owned objects through a locked queue to one worker thread that destroys them in order, or
 * parks them in a list that lasts until the process ends.
 */
#include "gateway_later.h"

#include <new>

namespace tolva_cli::gateway {

Later::~Later() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  items_.clear();  // handed over after the thread was asked to stop
}

void Later::add(std::unique_ptr<held::Item> item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void Later::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !items_.empty(); });
    // An empty queue here means stop was asked for; items still queued are destroyed first.
    if (items_.empty()) return;
    std::unique_ptr<held::Item> item = std::move(items_.front());
    items_.pop_front();
    // Destroying unlocked lets add queue more during a long free.
    lock.unlock();
    item.reset();
    lock.lock();
  }
}

namespace {

// Never destroyed: built in storage of its own, which nothing frees.
struct Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<held::Item>> items;
};
Kept &kept() {
  alignas(Kept) static unsigned char storage[sizeof(Kept)];
  static Kept *k = ::new (storage) Kept;
  return *k;
}

}  // namespace

void keep_item(std::unique_ptr<held::Item> item) {
  Kept &k = kept();
  std::lock_guard lock(k.mutex);
  k.items.push_back(std::move(item));
}

OwnedProperties new_properties() { return OwnedProperties(properties_new()); }
OwnedPropertiesList new_properties_list() { return OwnedPropertiesList(properties_list_new()); }

}  // namespace tolva_cli::gateway
