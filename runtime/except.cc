// runtime/except.cc - exception records, raising and environment records.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "runtime/internal.h"

namespace zel::rt {
namespace {

// The type of the records built by catalog_record. It lacks the "ZEL::" prefix, so store files
// these errors as RT_ENV_USER.
constexpr const char *kCatalogType = "ExErrorMsg";
constexpr const char *kDefaultMsg = "%7$M";
// Replaces the caller's text when rt_format_args rejects it; the rejected format itself becomes
// the argument.
constexpr const char *kIllegalFormat = "Format has illegal types (%1$s)";
// Types of the errors the runtime raises itself; they make RT_ENV_SYSTEM.
constexpr std::string_view kSystemPrefix = "ZEL::";

struct RecordDeleter {
  void operator()(rt_exception *r) const noexcept { rt_exception_free(r); }
};
using RecordPtr = std::unique_ptr<rt_exception, RecordDeleter>;

// Frees the texts first, then the array that holds them, then the list. A list fresh from
// new_string_list has length 0, so the loop does nothing.
struct StringListDeleter {
  void operator()(rt_StringList *list) const noexcept {
    if (list == nullptr) return;
    auto **texts = static_cast<char **>(list->buffer);
    for (uint32_t i = 0; i < list->length; ++i) rt_free(texts[i]);
    rt_free(list->buffer);
    rt_free(list);
  }
};
using StringListPtr = std::unique_ptr<rt_StringList, StringListDeleter>;

struct TextDeleter {
  void operator()(char *text) const noexcept { rt_free(text); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;

// The record is owned from its first line, so an exception in a later step frees it. The zeroed
// block starts with an empty emsg, which lets first_entry answer NULL until add_entry has run.
RecordPtr new_record(const char *type_name) {
  RecordPtr record(static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception))));
  record->type_name = rt_strdup(type_name);
  record->default_msg = rt_strdup(kDefaultMsg);
  record->time_stamp = static_cast<int32_t>(std::time(nullptr));
  return record;
}

StringListPtr new_string_list() {
  return StringListPtr(static_cast<rt_StringList *>(rt_calloc(1, sizeof(rt_StringList))));
}

// Appends the message entry; the pieces belong to the record only once the
// entry is in its emsg, so a failing append leaks nothing.
void add_entry(rt_exception *record, const char *catalog, const char *text,
               int32_t number, StringListPtr arguments) {
  TextPtr catalog_copy(rt_strdup(catalog));
  TextPtr text_copy(rt_strdup(text != nullptr ? text : ""));
  rt_xopen_entry entry{catalog_copy.get(), text_copy.get(), number,
                       rt_any{&rt_tc_StringList, arguments.get()}};
  rt_seq_add(&record->emsg, &entry, sizeof entry);
  // From here on the record's entry holds these pointers. The releases must follow rt_seq_add
  // directly: without them each piece would be freed twice, and done earlier a throw would leak
  // it.
  catalog_copy.release();
  text_copy.release();
  arguments.release();
}

// Yields a record for a rejected format as well: the entry then has number 0 and no catalogue, so
// the caller's number and catalogue are lost but the offending format stays readable.
RecordPtr catalog_record(const char *type_name, const char *catalog,
                         int32_t number, const char *format, va_list args) {
  RecordPtr record = new_record(type_name);
  StringListPtr texts = new_string_list();
  if (rt_format_args(format != nullptr ? format : "", args, texts.get()) == 0) {
    add_entry(record.get(), catalog, format, number, std::move(texts));
  } else {
    TextPtr copy(rt_strdup(format != nullptr ? format : ""));
    // rt_seq_add takes the address of an element, here a char * in a variable of its own; copy
    // keeps ownership until the list has the pointer.
    char *text = copy.get();
    rt_seq_add(texts.get(), &text, sizeof text);
    copy.release();
    add_entry(record.get(), nullptr, kIllegalFormat, 0, std::move(texts));
  }
  return record;
}

// Building a system error needs memory; when that fails too there is no
// record to raise, only the C++ error.
thread_local bool building_system = false;

struct SystemGuard {
  SystemGuard() {
    // A throwing constructor never gets its destructor run, so the flag stays set for the outer
    // guard, whose own destructor resets it.
    if (building_system) throw std::bad_alloc();
    building_system = true;
  }
  ~SystemGuard() { building_system = false; }
  SystemGuard(const SystemGuard &) = delete;
  SystemGuard &operator=(const SystemGuard &) = delete;
};

RecordPtr system_record(const char *type_name, const char *text) {
  // Comes before the first allocation: if building this record calls for another system error on
  // the same thread, that attempt ends in std::bad_alloc instead of recursing without end.
  SystemGuard guard;
  RecordPtr record = new_record(type_name);
  add_entry(record.get(), nullptr, text, 0, new_string_list());
  return record;
}

// What an environment record's detail points at.
struct EnvDetail {
  explicit EnvDetail(zel::Exception e) : error(std::move(e)) {}
  zel::Exception error;
};

// NULL has two meanings: no error at all, or an error whose detail could not be allocated (kind
// set, detail NULL). Callers that must tell them apart look at kind too, as rt_env_to_exception
// does.
EnvDetail *detail_of(const rt_env *env) {
  if (env == nullptr || env->kind == RT_ENV_NONE) return nullptr;
  return static_cast<EnvDetail *>(env->detail);
}

// Number, catalogue, arguments and message text all come from this first entry; later ones are not
// looked at. The pointer is borrowed and lives as long as the record.
const rt_xopen_entry *first_entry(const rt_exception *record) {
  if (record == nullptr || record->emsg.length == 0 || record->emsg.buffer == nullptr)
    return nullptr;
  return static_cast<const rt_xopen_entry *>(record->emsg.buffer);
}

const rt_StringList *entry_texts(const rt_xopen_entry *entry) {
  if (entry == nullptr || entry->arguments.value == nullptr) return nullptr;
  const rt_typecode *type = entry->arguments.type;
  // The address test settles the common case cheaply. Another TypeCode record is accepted only if
  // it compares equal, because the cast below would otherwise read a value of some other layout as
  // a list.
  if (type != &rt_tc_StringList &&
      (type == nullptr || rt_typecode_equal(type, nullptr, &rt_tc_StringList) != 1))
    return nullptr;
  return static_cast<const rt_StringList *>(entry->arguments.value);
}

void store(rt_env *env, zel::Exception error) {
  std::string_view type = error.type_name();
  // "ZEL::NoMemory" starts with the five prefix characters and gives RT_ENV_SYSTEM; "ExErrorMsg"
  // gives "ExErr" and so RT_ENV_USER. A shorter name, even an empty one, simply fails the
  // comparison.
  int32_t kind = type.substr(0, kSystemPrefix.size()) == kSystemPrefix ? RT_ENV_SYSTEM
                                                                          : RT_ENV_USER;
  int32_t number = error.number();
  // Allocated before env is cleared, so a failure here leaves env as it was. Kind and number are
  // read earlier because this line moves the error away.
  auto detail = std::make_unique<EnvDetail>(std::move(error));
  rt_env_clear(env);
  env->kind = kind;
  env->number = number;
  env->detail = detail.release();
}

// One lock for the lazily built texts of all exceptions, taken by what().
std::mutex text_mutex;

// The catalogued file errors whose argument is the errno the system gave
// (the index counts from 0). Their texts say only "The error code is 20.";
// the system's reason is added after it, the catalogued text left as it is.
struct ErrnoArgument {
  std::string_view catalog;
  int32_t number;
  uint32_t argument;
};
// A row matches on catalogue and number together. The second row, for instance, says that message
// 19 carries its errno in the third argument, index 2.
constexpr ErrnoArgument kErrnoArguments[] = {
    {"Tolva2Catalog", 12, 1}, {"Tolva2Catalog", 19, 2}, {"Tolva2Catalog", 23, 1}};

// "TEXT (REASON)\n" from "TEXT\n" for those messages; text itself otherwise
// (also when memory runs out: the plain text is still right).
char *with_system_reason(char *text, const rt_xopen_entry &entry) {
  // The comparison below turns entry.catalog into a string_view, which must not be built from
  // NULL.
  if (text == nullptr || entry.catalog == nullptr) return text;
  for (const ErrnoArgument &m : kErrnoArguments) {
    if (m.number != entry.number || m.catalog != entry.catalog) continue;
    const rt_StringList *texts = entry_texts(&entry);
    if (texts == nullptr || texts->buffer == nullptr || m.argument >= texts->length) return text;
    const char *code = static_cast<char *const *>(texts->buffer)[m.argument];
    char *end = nullptr;
    // strtol sets errno on overflow but never resets it, so an older value would look like a
    // failed conversion. "13" passes the tests below; "13x" stops at the x and is left alone.
    errno = 0;
    const long value = code != nullptr ? std::strtol(code, &end, 10) : 0;
    // 0 is no errno at all, and a text that is no number is left alone.
    if (code == nullptr || *code == '\0' || *end != '\0' || errno != 0 || value <= 0 ||
        value > INT32_MAX)
      return text;
    try {
      std::string out = text;
      // The line end is taken off and put back after the closing bracket, so the reason stays on
      // the message's own line.
      const bool newline = !out.empty() && out.back() == '\n';
      if (newline) out.pop_back();
      out += " (";
      out += std::strerror(static_cast<int>(value));
      out += newline ? ")\n" : ")";
      char *copy = rt_strdup(out.c_str());
      if (copy == nullptr) return text;
      // The old text goes only once its replacement exists, so on each path the caller owns
      // exactly one string.
      rt_free(text);
      return copy;
    } catch (const std::bad_alloc &) {
      return text;
    }
  }
  return text;
}

}  // namespace

void raise_system(const char *type_name, const char *text) {
  // If system_record itself runs out of memory, its std::bad_alloc leaves here in place of the
  // intended error.
  throw zel::Exception(system_record(type_name, text).release());
}

void store_current_exception(rt_env *env) {
  if (env == nullptr) return;
  try {
    try {
      // Rethrows the exception being handled to sort it by type, so this function may only be
      // called from inside a catch block; elsewhere the bare throw ends the program. The outer try
      // catches what the handlers below throw while building or storing a record.
      throw;
    } catch (const zel::Exception &e) {
      store(env, e);
    } catch (const std::bad_alloc &) {
      store(env, zel::Exception(system_record("ZEL::NoMemory", "Out of memory").release()));
    } catch (const std::exception &e) {
      store(env, zel::Exception(system_record("ZEL::UnknownError", e.what()).release()));
    } catch (...) {
      store(env, zel::Exception(system_record("ZEL::UnknownError", "Unknown error").release()));
    }
  } catch (...) {
    // No memory left to describe the error: the kind alone tells it.
    rt_env_clear(env);
    // Detail stays NULL: the accessors then answer as if there were no record, while
    // rt_env_to_exception still raises ZEL::NoMemory.
    env->kind = RT_ENV_SYSTEM;
  }
}

}  // namespace zel::rt

using namespace zel::rt;

extern "C" {

ZEL_API void rt_exception_free(rt_exception *record) {
  if (record == nullptr) return;
  // Releases what the record points at, guided by its TypeCode; the record's own block must
  // outlast this step.
  rt_free_generic(record, &rt_tc_Exception);
  rt_free(record);
}

// Picks the first message entry, else a default_msg other than the standard one, else the type
// name. The result is a new string, to be released with rt_free.
ZEL_API char *rt_exception_text(const rt_exception *record) {
  const rt_xopen_entry *entry = first_entry(record);
  if (entry != nullptr) {
    char *text = rt_format_message(entry->default_text != nullptr ? entry->default_text : "",
                                   entry_texts(entry));
    return with_system_reason(text, *entry);
  }
  if (record == nullptr) return rt_strdup("");
  // "%7$M" stands for the message list, which is empty here.
  if (record->default_msg != nullptr && *record->default_msg != '\0' &&
      std::strcmp(record->default_msg, kDefaultMsg) != 0)
    return rt_strdup(record->default_msg);
  return rt_strdup(record->type_name != nullptr ? record->type_name : "");
}

ZEL_API void rt_vthrow_catalog(const char *catalog, int32_t number,
                               const char *default_text, va_list args) {
  // args is not ended here. Control always leaves by an exception, so the caller has to run its
  // va_end while that passes through.
  RecordPtr record = catalog_record(kCatalogType, catalog, number, default_text, args);
  throw zel::Exception(record.release());
}

ZEL_API void rt_throw_catalog(const char *catalog, int32_t number,
                              const char *default_text, ...) {
  va_list args;
  va_start(args, default_text);
  // Declared outside the try so that it survives until after va_end, which has to run in this
  // function on both the normal and the failing path.
  RecordPtr record;
  try {
    record = catalog_record(kCatalogType, catalog, number, default_text, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  throw zel::Exception(record.release());
}

// Takes ownership of record, even when it fails. type_name only fills a gap: a name already in the
// record wins. A NULL record is replaced by a zeroed one.
ZEL_API void rt_throw(const char *type_name, rt_exception *record) {
  RecordPtr owned(record);
  if (!owned) owned.reset(static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception))));
  if (owned->type_name == nullptr && type_name != nullptr)
    owned->type_name = rt_strdup(type_name);
  throw zel::Exception(owned.release());
}

ZEL_API void rt_raise_in_env(rt_env *env, const char *catalog, int32_t number,
                             const char *format, ...) {
  if (env == nullptr) return;
  // Runs before the arguments are formatted, so none of them may be a text borrowed from this same
  // env through rt_env_arg or rt_env_text. If building the record then throws, env is left empty.
  rt_env_clear(env);
  va_list args;
  va_start(args, format);
  RecordPtr record;
  try {
    record = catalog_record(kCatalogType, catalog, number < 0 ? 0 : number, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  store(env, zel::Exception(record.release()));
}

ZEL_API void rt_env_to_exception(rt_env *env) {
  EnvDetail *detail = detail_of(env);
  if (detail == nullptr) {
    // An error is set but has no detail to rethrow, so a system error is raised in its place.
    if (env != nullptr && env->kind != RT_ENV_NONE) {
      rt_env_clear(env);
      raise_system("ZEL::NoMemory", "Out of memory");
    }
    return;
  }
  // Copied first, as clearing env destroys the detail it lives in. Env is empty by the time the
  // error is thrown.
  zel::Exception error = detail->error;
  rt_env_clear(env);
  throw error;
}

ZEL_API void rt_env_clear(rt_env *env) {
  if (env == nullptr) return;
  // Detail is read whatever the kind, so env must have been initialised before its first use.
  // Clearing twice is harmless, since the reset leaves no detail behind.
  std::unique_ptr<EnvDetail> detail(static_cast<EnvDetail *>(env->detail));
  *env = rt_env RT_ENV_INIT;
}

// 0 does not prove success: the runtime's own errors also carry number 0. Test kind for that.
ZEL_API int32_t rt_env_number(const rt_env *env) {
  return (env != nullptr && env->kind != RT_ENV_NONE) ? env->number : 0;
}

// The pointer belongs to the record inside env, so copy it before env is cleared or given another
// error.
ZEL_API const char *rt_env_catalog(const rt_env *env) {
  EnvDetail *detail = detail_of(env);
  if (detail == nullptr) return nullptr;
  const rt_xopen_entry *entry = first_entry(detail->error.record());
  return entry != nullptr ? entry->catalog : nullptr;
}

ZEL_API const char *rt_env_type_name(const rt_env *env) {
  EnvDetail *detail = detail_of(env);
  if (detail == nullptr || detail->error.record() == nullptr) return nullptr;
  return detail->error.record()->type_name;
}

ZEL_API uint32_t rt_env_arg_count(const rt_env *env) {
  EnvDetail *detail = detail_of(env);
  if (detail == nullptr) return 0;
  const rt_StringList *texts = entry_texts(first_entry(detail->error.record()));
  return texts != nullptr ? texts->length : 0;
}

// index counts from 0 while placeholders count from 1: the text for "%1$s" is at index 0. NULL can
// mean no error, no such argument or a NULL text.
ZEL_API const char *rt_env_arg(const rt_env *env, uint32_t index) {
  EnvDetail *detail = detail_of(env);
  if (detail == nullptr) return nullptr;
  const rt_StringList *texts = entry_texts(first_entry(detail->error.record()));
  if (texts == nullptr || index >= texts->length || texts->buffer == nullptr) return nullptr;
  return static_cast<char *const *>(texts->buffer)[index];
}

ZEL_API const char *rt_env_text(const rt_env *env) {
  EnvDetail *detail = detail_of(env);
  return detail != nullptr ? detail->error.what() : nullptr;
}

ZEL_API const rt_exception *rt_env_exception(const rt_env *env) {
  EnvDetail *detail = detail_of(env);
  return detail != nullptr ? detail->error.record() : nullptr;
}

// Keeps C++ exceptions from reaching the caller: 0 when fn returns or is NULL, -1 when it throws.
// Success leaves env untouched, so an older error may still be there; go by the result. With a
// NULL env the error is dropped.
ZEL_API int rt_call(rt_env *env, void (*fn)(void *arg), void *arg) {
  try {
    zel::TryFrame frame;
    if (fn != nullptr) fn(arg);
  } catch (...) {
    store_current_exception(env);
    return -1;
  }
  return 0;
}

}  // extern "C"

namespace zel {

// Takes over record, which the caller must not free afterwards. The text starts empty and is
// formatted only when what() is first asked.
Exception::Exception(rt_exception *record) : record_(record, Deleter{}) {
  try {
    text_ = std::make_shared<std::string>();
  } catch (const std::bad_alloc &) {
    // what() falls back to the type name.
  }
}

int32_t Exception::number() const noexcept {
  const rt_xopen_entry *entry = first_entry(record_.get());
  return entry != nullptr ? entry->number : 0;
}

// The view points into the record and must not outlive the last exception sharing it.
std::string_view Exception::catalog() const noexcept {
  const rt_xopen_entry *entry = first_entry(record_.get());
  return (entry != nullptr && entry->catalog != nullptr) ? entry->catalog : "";
}

std::string_view Exception::type_name() const noexcept {
  const rt_exception *record = record_.get();
  return (record != nullptr && record->type_name != nullptr) ? record->type_name : "";
}

// Returns copies that outlive the exception. A NULL text becomes an empty string rather than being
// skipped, so positions still match the message's arguments.
std::vector<std::string> Exception::arguments() const {
  std::vector<std::string> result;
  const rt_StringList *texts = entry_texts(first_entry(record_.get()));
  if (texts == nullptr || texts->buffer == nullptr) return result;
  auto *const *items = static_cast<char *const *>(texts->buffer);
  result.reserve(texts->length);
  for (uint32_t i = 0; i < texts->length; ++i)
    result.emplace_back(items[i] != nullptr ? items[i] : "");
  return result;
}

const char *Exception::what() const noexcept {
  try {
    if (text_) {
      // Copies share the text; the first what() of any of them fills it.
      std::lock_guard<std::mutex> lock(text_mutex);
      // Empty means not built yet. Once filled, the string is not changed here again, so the
      // pointer returned below stays good after the lock is dropped.
      if (text_->empty()) {
        // Held by a smart pointer because assign can throw.
        std::unique_ptr<char, TextDeleter> text(rt_exception_text(record_.get()));
        if (text) text_->assign(text.get());
      }
      if (!text_->empty()) return text_->c_str();
    }
  } catch (...) {
    // Fall through to the type name.
  }
  const rt_exception *record = record_.get();
  return (record != nullptr && record->type_name != nullptr) ? record->type_name : "";
}

rt_exception *Exception::release_record() noexcept {
  // Copies of this exception share the record, so the caller gets its own.
  try {
    // This object keeps its own record despite the method's name. A failure has to become NULL,
    // since an exception leaving a noexcept function would end the program.
    return rt_ex_bind(record_.get());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zel
