// tolva-demo: a short tour of what Tolva does, with nothing to set up.
//
// Works in a fresh temporary work directory (removed at the end unless
// --keep is given): builds the table-of-contents entry of one segment,
// reads it through the typed segment view, keeps it in a property file,
// follows a distribution's status file from creation to its finished name,
// and shows how damaged input and missing keys are reported.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <tolva/tolva.h>

namespace fs = std::filesystem;

namespace {

// Owns a heap list for the scope it lives in.
struct List {
  // Allocated when the object is created, so a List always starts out empty.
  Properties *list = properties_new();
  ~List() {
    // Contents go first, because properties_delete still needs the list header that rt_free then
    // releases.
    properties_delete(list);
    rt_free(list);
  }
};

// Takes over the segment pointer it is initialised with, and releases it even when an exception
// leaves the scope.
struct Segment {
  segment *seg;
  ~Segment() { segment_delete(seg); }
};

// Strings are shown quoted, with line feeds and other control bytes escaped.
void show_string(const char *text) {
  std::printf("\"");
  for (const char *c = text; *c != '\0'; ++c) {
    // Line feeds are tested first, or they would come out as \x0a. The next test goes through
    // unsigned char because bytes from 0x80 up are negative where char is signed and would then
    // count as control bytes.
    if (*c == '\n') std::printf("\\n");
    else if (static_cast<unsigned char>(*c) < 0x20) std::printf("\\x%02x", *c);
    else std::putchar(*c);
  }
  std::printf("\"");
}

// Recognises a type by the address of its record, not by its name. For a string, any.value points
// to the char pointer, so it takes one more dereference than the text itself would.
void show_value(const rt_any &any) {
  const rt_typecode *tc = any.type;
  if (tc == &TC_string) {
    show_string(*static_cast<char **>(any.value));
  } else if (tc == &TC_long) {
    std::printf("%" PRId32, *static_cast<int32_t *>(any.value));
  } else if (tc == &TC_boolean) {
    std::printf("%s", *static_cast<uint8_t *>(any.value) ? "true" : "false");
  } else if (tc == &rt_tc_OctetList) {
    // Two hex digits per octet without separators, so the checksum in step 1 is shown as deadbeef.
    auto *seq = static_cast<rt_seq *>(any.value);
    for (uint32_t i = 0; i < seq->length; ++i)
      std::printf("%02x", static_cast<uint8_t *>(seq->buffer)[i]);
  } else {
    // Reached for any other type and also for an any without a type, so tc may be null here.
    std::printf("(a %s)", tc != nullptr ? tc->type_id : "value without type");
  }
}

void show_list(const Properties *list) {
  auto *entries = static_cast<const Property *>(list->buffer);
  for (uint32_t i = 0; i < list->length; ++i) {
    const rt_any &v = entries[i].value;
    // The type column stays blank for a value without a type.
    std::printf("    %-12s %-22s ", entries[i].key, v.type != nullptr ? v.type->type_id : "");
    show_value(v);
    std::printf("\n");
  }
}

void show_files(const fs::path &dir) {
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty listing instead of an
  // exception.
  for (const auto &e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file())
      std::printf("    %s (%ju bytes)\n", e.path().filename().c_str(),
                  static_cast<uintmax_t>(e.file_size()));
}

void show_error(const zel::Exception &e) {
  // The text is printed just as what() returns it, with no line feed added.
  std::printf("    error %" PRId32 ": %s", e.number(), e.what());
}

}  // namespace

int main(int argc, char **argv) {
  bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  if (argc > 1 && !keep) {
    std::fprintf(stderr, "usage: %s [--keep]\n", argv[0]);
    // 2 stands for wrong usage and 1 for a failed run.
    return 2;
  }
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // and holds the real path afterwards.
  std::string templ = (fs::path(os_tmpdir()) / "tolva-demo-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("tolva-demo: cannot make a work directory");
    return 1;
  }
  const fs::path work = templ;
  // Set before the first library call, so that the status files end up under work, where step 3
  // lists them and the cleanup removes them.
  setenv("ZEL_WORK_DIR", work.c_str(), 1);
  tolva_init();
  int status = 0;

  try {
    std::printf("1. The table-of-contents entry of a segment\n");
    List entry;
    properties_put_string_dup(entry.list, SEGMENT_ID_KEY, "tolva-demo");
    properties_put_string_dup(entry.list, SEGMENT_VERSION_KEY, "1.0");
    properties_put_long_dup(entry.list, SEGMENT_SIZE_KEY, 16384);
    properties_put_long_dup(entry.list, SEGMENT_OFFSET_KEY, 4096);
    properties_put_boolean_dup(entry.list, SEGMENT_DISPOSABLE_KEY, 1);
    uint8_t digest[4] = {0xde, 0xad, 0xbe, 0xef};
    // Length and capacity are both 4 over an array on the stack, so this list is only lent to the
    // call below and is never released.
    rt_OctetList checksum{4, 4, digest};
    properties_put_OctetList_dup(entry.list, SEGMENT_CHECKSUM_KEY, &checksum);
    show_list(entry.list);

    Segment seg{segment_new_from_properties(entry.list)};
    std::printf("    as a segment: %s %s, %" PRId32 " of %" PRId32 " bytes held\n",
                seg.seg->id, seg.seg->version, seg.seg->offset, seg.seg->size);

    std::printf("\n2. Kept in a property file and read back\n");
    const std::string toc_path = (work / "segment.toc").string();
    properties_save(entry.list, toc_path.c_str());
    List back;
    properties_load(back.list, toc_path.c_str());
    rt_env env = RT_ENV_INIT;
    bool same = t_equal_ZEL_Tolva2__sequence_Property_Properties(&env, entry.list, back.list);
    std::printf("    %s: %" PRId32 " bytes, %" PRIu32 " entries, equal to the original: %s\n",
                toc_path.c_str(), file_get_size(toc_path.c_str()), back.list->length,
                same ? "yes" : "no");
    // A mismatch is remembered for the exit status, but the tour goes on.
    if (!same) status = 1;

    std::printf("\n3. A distribution's status file\n");
    mstat *st = mstat_new("demo-0001", 0);
    int64_length total{16, 384}, received{4, 96};
    // The returned strings belong to the caller. The _dup calls below store copies, so both can be
    // freed right after them.
    char *t_len = int64_length_to_string(&total);
    char *c_len = int64_length_to_string(&received);
    properties_put_string_dup(mstat_get_properties(st), "t_len", t_len);
    properties_put_string_dup(mstat_get_properties(st), "c_len", c_len);
    rt_free(t_len);
    rt_free(c_len);
    properties_put_boolean_dup(mstat_get_properties(st), "err", 0);
    properties_put_boolean_dup(mstat_get_properties(st), "close", 1);
    std::printf("    saved: %s\n", mstat_save(st) == 0 ? "yes" : "no");
    // Listed here and again after mstat_done, so that the change of name can be seen.
    show_files(work / "mstat");
    show_list(mstat_get_properties(st));
    mstat_done(st);
    std::printf("    after mstat_done:\n");
    show_files(work / "mstat");
    // Freed last, after the final use of st.
    mstat_free(st);

    std::printf("\n4. Errors are catalogued messages\n");
    // The error is expected, so it is caught here; otherwise the outer handler would end the tour
    // and report a failure.
    try {
      properties_get_long(entry.list, "mtime");
    } catch (const zel::Exception &e) {
      show_error(e);
    }
    // Cuts one byte off the end, which is enough to make the file incomplete.
    fs::resize_file(toc_path, fs::file_size(toc_path) - 1);
    try {
      List damaged;
      properties_load(damaged.list, toc_path.c_str());
      // Reached only if the damaged file was accepted, which counts as a failure of the demo.
      status = 1;
    } catch (const zel::Exception &e) {
      show_error(e);
    }
  } catch (const zel::Exception &e) {
    std::fprintf(stderr, "tolva-demo: error %" PRId32 ": %s", e.number(), e.what());
    status = 1;
  }

  if (keep) {
    std::printf("\nThe files are in %s\n", work.c_str());
  } else {
    std::error_code ec;
    // The error code form does not throw, so a failed removal leaves the exit status as it is.
    fs::remove_all(work, ec);
  }
  return status;
}
