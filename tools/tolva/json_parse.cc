// JSON documents in and out: one linear parse that refuses what JSON allows
// but a tool input must not hold, and the text of a document.
#include "json_parse.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common.h"
#include "text_escape.h"

namespace tolva_cli {

namespace {

// Builds the document from the parser's events: each value is appended to
// the innermost open array or object, so the whole parse is linear (object
// members are appended without the ordered map's search; the names seen are
// kept in a hash set per open object).
class Builder {
 public:
  Builder(int max_depth, std::string too_deep)
      : max_depth_(max_depth), too_deep_(std::move(too_deep)) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t &) {
    return place(Json(v)) != nullptr;
  }
  bool string(Json::string_t &v) { return place(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t &) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t &name) {
    Open &top = open_.back();
    if (!top.names.insert(name).second)
      return fail(where() + ": the member " + escape_text(name, true) +
                  " appears twice in one object");
    top.key = std::move(name);
    last_ = Last::kKey;
    return true;
  }
  // The tool's own sentence: where, what the grammar wanted there, and what
  // stood there instead.
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &) {
    // position counts the bytes read, the offending one last.
    const std::string &text = *text_;
    const auto word = [&](size_t i) {
      return i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 ||
                                 text[i] == '-' || text[i] == '+' || text[i] == '.');
    };
    size_t start = std::min(text.size(), position > 0 ? position - 1 : 0);
    if (word(start)) {
      while (start > 0 && word(start - 1)) --start;
    } else if (start < text.size() && text[start] == '"' && start > 0) {
      // A string is read whole before it is judged: back to its opening quote.
      size_t open = start;
      while (open > 0) {
        --open;
        size_t slashes = 0;
        while (open >= slashes + 1 && text[open - slashes - 1] == '\\') ++slashes;
        if (text[open] == '"' && slashes % 2 == 0) break;
      }
      start = open;
    }
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < start; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    size_t before = start;
    while (before > 0 && std::strchr(" \t\r\n", text[before - 1]) != nullptr) --before;
    const char previous = before > 0 ? text[before - 1] : '\0';
    std::string found = "the end of the input";
    if (start < text.size()) {
      size_t end = start + 1;
      if (word(start))
        while (end < text.size() && word(end) && end - start < 20) ++end;
      if (text[start] == '"') end = std::min(position, start + 20);
      found = escape_text(text.substr(start, end - start), true);
    }
    failure_ = name_ + " is not JSON: line " + std::to_string(line) + ", byte " +
               std::to_string(start - line_start + 1) + ": expected " + expected(previous) +
               ", found " + found;
    return false;
  }
  void describe(const std::string *text, std::string name) {
    text_ = text;
    name_ = std::move(name);
  }

  Json &root() { return root_; }
  const std::string &failure() const { return failure_; }

 private:
  struct Open {
    Json *value;
    std::unordered_set<std::string> names;  // objects only
    std::string key;                        // the member being read
  };

  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  Json *place(Json v) {
    last_ = Last::kValue;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json &parent = *open_.back().value;
    if (parent.is_array()) {
      auto &elements = parent.get_ref<Json::array_t &>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    auto &members = static_cast<Json::object_t::Container &>(parent.get_ref<Json::object_t &>());
    members.emplace_back(std::move(open_.back().key), std::move(v));
    return &members.back().second;
  }

  bool open(Json container) {
    if (static_cast<int>(open_.size()) >= max_depth_) return fail(too_deep_);
    Json *at = place(std::move(container));
    open_.push_back(Open{at, {}, {}});
    last_ = Last::kOpened;
    return true;
  }

  bool close() {
    open_.pop_back();
    last_ = Last::kValue;
    return true;
  }

  // What may come after the last thing read; previous is the character
  // before the place of the error.
  std::string expected(char previous) const {
    if (open_.empty()) return last_ == Last::kNothing ? "a value" : "nothing more";
    const Open &top = open_.back();
    const bool object = top.value->is_object();
    if (object && last_ == Last::kKey)
      return previous == ':' ? "the value of " + escape_text(top.key, true)
                             : "':' after " + escape_text(top.key, true);
    if (last_ == Last::kValue && previous != ',') return object ? "',' or '}'" : "',' or ']'";
    if (object) return last_ == Last::kOpened ? "a member name or '}'" : "a member name";
    return last_ == Last::kOpened ? "a value or ']'" : "a value";
  }

  // The place being read, as the other input errors name it: "input[2]",
  // or "entries[0]" inside the top-level object.
  std::string where() const {
    std::string out = open_.empty() || open_.front().value->is_array() ? "input" : "";
    for (size_t i = 0; i + 1 < open_.size(); ++i) {
      const Json &v = *open_[i].value;
      if (v.is_array()) {
        out += "[" + std::to_string(v.size() - 1) + "]";
      } else {
        const auto &members = v.get_ref<const Json::object_t &>();
        const std::string &name = members.back().first;
        out += (out.empty() ? "" : ".") + name;
      }
    }
    return out.empty() ? "input" : out;
  }

  enum class Last { kNothing, kOpened, kKey, kValue };
  Last last_ = Last::kNothing;
  const std::string *text_ = nullptr;
  std::string name_ = "the input";
  int max_depth_;
  std::string too_deep_;
  Json root_;
  std::vector<Open> open_;
  std::string failure_;
};

}  // namespace

Json parse_json(const std::string &text, int max_depth, const std::string &too_deep,
                const std::string &name) {
  Builder builder(max_depth, too_deep);
  builder.describe(&text, name);
  const bool ok = Json::sax_parse(text, &builder);
  if (!ok) throw Failure(builder.failure().empty() ? "the input is not JSON" : builder.failure());
  return std::move(builder.root());
}

std::string json_text(const Json &document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolva_cli
