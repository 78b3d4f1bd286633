// Sources taken in order under one run: everything the first hands out,
// then everything the second does. The second decides what it fetches only
// when it is first asked (the HTTP source), so it takes what the first left.
#include "receive/ordered_source.h"

#include <unordered_set>
#include <utility>

namespace tolva::receive {
namespace {

class OrderedSource final : public Source {
 public:
  OrderedSource(std::unique_ptr<Source> first, PropertiesList *first_table, const char *first_name,
                std::unique_ptr<Source> second, const char *second_name)
      : first_(std::move(first)), first_table_(first_table), first_name_(first_name),
        second_(std::move(second)), second_name_(second_name) {}

  void begin(PropertiesList *toc) override {
    first_->begin(first_table_);
    second_->begin(toc);
  }

  std::vector<std::string> data_files() const override { return first_->data_files(); }

  bool next(Piece &piece) override {
    if (!first_done_) {
      if (first_->next(piece)) {
        piece.origin = first_name_;
        if (piece.block != nullptr) from_first_.insert(piece.block);
        return true;
      }
      first_done_ = true;
    }
    if (!second_->next(piece)) return false;
    piece.origin = second_name_;
    return true;
  }

  // A block goes back to the source that handed it out (the hashing thread
  // may still hold blocks of the first when the second begins).
  void give_back(void *block) override {
    if (from_first_.erase(block) != 0)
      first_->give_back(block);
    else
      second_->give_back(block);
  }

  void report(const std::string &text) override {
    first_->report(text);
    second_->report(text);
  }

  void record_target(const std::string &path) override {
    first_->record_target(path);
    second_->record_target(path);
  }

  void close() override {
    second_->close();
    first_->close();
  }

 private:
  std::unique_ptr<Source> first_;
  PropertiesList *first_table_;
  const char *first_name_;
  std::unique_ptr<Source> second_;
  const char *second_name_;
  bool first_done_ = false;
  std::unordered_set<void *> from_first_;
};

}  // namespace

std::unique_ptr<Source> ordered_source(std::unique_ptr<Source> first, PropertiesList *first_table,
                                       const char *first_name, std::unique_ptr<Source> second,
                                       const char *second_name) {
  return std::make_unique<OrderedSource>(std::move(first), first_table, first_name,
                                         std::move(second), second_name);
}

}  // namespace tolva::receive
