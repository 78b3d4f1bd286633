// frame/vamthrow.cc - raising an exception of a named type around one
// catalogued message.
//
// The message's arguments are turned into texts here, while the caller's
// varargs are still alive; the record the runtime raises carries only those
// texts. Every block made on the way is held by an owner until the record
// takes it, so a failed allocation in between leaks nothing.

#include <tolva/frame.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

constexpr const char *illegal_format_text = "Format has illegal types (%1$s)";

// The record's text is the first message of its seventh member, emsg.
constexpr const char *record_default_msg = "%7$M";

struct BlockFree {
  void operator()(void *block) const noexcept { rt_free(block); }
};

// A StringList that releases its texts and buffer unless released.
struct TextsOwner {
  rt_StringList texts{};
  TextsOwner() = default;
  TextsOwner(const TextsOwner &) = delete;
  TextsOwner &operator=(const TextsOwner &) = delete;
  ~TextsOwner() { rt_free_generic(&texts, &rt_tc_StringList); }
  rt_StringList release() noexcept {
    rt_StringList out = texts;
    texts = rt_StringList{};
    return out;
  }
};

// An entry (record and contents) until it is handed on.
struct EntryFree {
  void operator()(rt_xopen_entry *entry) const noexcept {
    rt_free_generic(entry, &rt_tc_XOpenMessageEntry);
    rt_free(entry);
  }
};
using EntryOwner = std::unique_ptr<rt_xopen_entry, EntryFree>;

// The texts of an illegal format's entry: the format itself, verbatim.
rt_StringList illegal_format_texts(const char *format) {
  TextsOwner owner;
  char *text = rt_strdup(format != nullptr ? format : "(null)");
  std::unique_ptr<char, BlockFree> text_owner(text);
  rt_seq_add(&owner.texts, &text, sizeof text);
  text_owner.release();
  return owner.release();
}

EntryOwner xopen_entry_new(const char *catalog, int32_t number, const char *format, va_list args) {
  TextsOwner texts;
  const bool legal = format != nullptr && rt_format_args(format, args, &texts.texts) == 0;
  if (!legal) {
    rt_free_generic(&texts.texts, &rt_tc_StringList);
    texts.texts = illegal_format_texts(format);
    catalog = nullptr;
    number = 0;
  }
  // An entry's argument list is exactly as long as its buffer.
  texts.texts.maximum = texts.texts.length;
  if (texts.texts.length == 0 && texts.texts.buffer != nullptr) {
    rt_free(texts.texts.buffer);
    texts.texts.buffer = nullptr;
  }

  EntryOwner entry(static_cast<rt_xopen_entry *>(rt_calloc(1, sizeof(rt_xopen_entry))));
  entry->catalog = rt_strdup(catalog);
  entry->default_text = rt_strdup(legal ? format : illegal_format_text);
  entry->number = number;
  auto *list = static_cast<rt_StringList *>(rt_malloc(sizeof(rt_StringList)));
  *list = texts.release();
  entry->arguments.type = &rt_tc_StringList;
  entry->arguments.value = list;
  return entry;
}

// Appends one entry to message, which stays the caller's.
void xopen_message_append(rt_XOpenMessage *message, const char *catalog, int32_t number,
                          const char *format, va_list args) {
  EntryOwner entry = xopen_entry_new(catalog, number, format, args);
  rt_seq_add(message, entry.get(), sizeof(rt_xopen_entry));
  // The copy in the sequence now owns the strings and the argument list;
  // only the entry's own block goes.
  rt_free(entry.release());
}

// A copy the record cannot do without: failing to make it ends the process,
// since there would be nothing sensible left to raise.
char *copy_or_abort(const char *text) noexcept {
  if (text == nullptr) {
    std::abort();
  }
  try {
    return rt_strdup(text);
  } catch (...) {
    std::abort();
  }
}

// Takes over message (its three words move into the record).
rt_exception *exception_record_new(rt_XOpenMessage *message, const char *type_name) {
  auto *record = static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception)));
  record->type_name = copy_or_abort(type_name);
  record->default_msg = copy_or_abort(record_default_msg);
  record->time_stamp = static_cast<int32_t>(std::time(nullptr));
  record->emsg = *message;
  *message = rt_XOpenMessage{};
  return record;
}

struct MessageOwner {
  rt_XOpenMessage message{};
  MessageOwner() = default;
  MessageOwner(const MessageOwner &) = delete;
  MessageOwner &operator=(const MessageOwner &) = delete;
  ~MessageOwner() { rt_free_generic(&message, &rt_tc_XOpenMessage); }
};

rt_exception *exception_record_build(const char *type_name, const char *catalog, int32_t number,
                                     const char *format, va_list args) {
  MessageOwner owner;
  xopen_message_append(&owner.message, catalog, number, format, args);
  return exception_record_new(&owner.message, type_name);
}

}  // namespace

void vaMThrow(const char *type_name, const char *catalog, int32_t number, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rt_exception *record = nullptr;
  try {
    record = exception_record_build(type_name, catalog, number, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  rt_throw(record->type_name, record);
}
