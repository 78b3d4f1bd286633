// types/repository.cc - the module's type repository and tolva_init.
//
// Like the TypeCode records, the entry table and the include list point into
// the runtime and at records that are themselves completed lazily, so they
// start out holding the runtime's marker and an initialiser; the runtime
// runs the initialiser when the repository is first searched.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <tolva/types.h>
#include <zel/types.h>

namespace {

void init_entries();
void init_includes();

#define TOLVA_ID(name) "ZEL_Tolva2::" name
#define TOLVA_UNSET {.tc = nullptr}

rt_repo_entry entries[] = {
    {{.marker = RT_REPO_MARKER}, {.init = &init_entries}},
    {{.name = TOLVA_ID("_sequence_Property_Properties")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("Properties")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("_sequence_Properties_PropertiesList")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("PropertiesList")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("_sequence_PropertiesList_PropertiesListList")},
     TOLVA_UNSET},
    {{.name = TOLVA_ID("PropertiesListList")}, TOLVA_UNSET},
#define TOLVA_EXCEPTION_ENTRY(ex) {{.name = TOLVA_ID(#ex)}, TOLVA_UNSET},
    TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_ENTRY)
#undef TOLVA_EXCEPTION_ENTRY
    {{.name = TOLVA_ID("_sequence_octet_StreamKey")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("StreamKey")}, TOLVA_UNSET},
    {{.name = TOLVA_ID("Repeater")}, TOLVA_UNSET},
    {{.name = ""}, TOLVA_UNSET},
};

// The TypeCode of each entry, in table order (aliases repeat their record).
const rt_typecode *const entry_types[] = {
    &TC_ZEL_Tolva2_Property,
    &TC_ZEL_Tolva2__sequence_Property_Properties,
    &TC_ZEL_Tolva2__sequence_Property_Properties,
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList,
    &TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
    &TC_ZEL_Tolva2__sequence_PropertiesList_PropertiesListList,
#define TOLVA_EXCEPTION_TYPE(name) &TC_ZEL_Tolva2_##name,
    TOLVA_EXCEPTIONS(TOLVA_EXCEPTION_TYPE)
#undef TOLVA_EXCEPTION_TYPE
    &TC_ZEL_Tolva2__sequence_octet_StreamKey,
    &TC_ZEL_Tolva2__sequence_octet_StreamKey,
    &TC_ZEL_Tolva2_Repeater,
};

constexpr std::size_t entry_count = std::size(entry_types);
static_assert(entry_count == 31);
static_assert(std::size(entries) == entry_count + 1, "entries and end pair");

rt_repo_word includes[] = {{.marker = RT_REPO_MARKER},
                           {.init = &init_includes}};

void init_entries() {
  // The first name word held the marker; the end pair is never touched.
  entries[0].name.name = TOLVA_ID("Property");
  for (std::size_t i = 0; i < entry_count; ++i) {
    entries[i].type.tc = entry_types[i];
  }
}

void init_includes() {
  includes[0].repo = &rt_std_type_repository;
  includes[1].repo = nullptr;
}

#undef TOLVA_UNSET
#undef TOLVA_ID

rt_repo_entry import_entries[] = {{{.name = ""}, {.tc = nullptr}}};
rt_repo_word import_includes[] = {{.repo = nullptr}};

// Set once the repository is registered; never reset while loaded.
int32_t initialised = 0;

}  // namespace

rt_type_repository Tolva2_type_repository = {entries, includes};
rt_type_repository _imp_Tolva2_type_repository = {import_entries,
                                                  import_includes};

namespace {

// A program that forgot tolva_init would otherwise fail its first decode of
// a module type much later ("The error code is 5") without a hint: the
// repository is registered when the library is loaded instead. libzelrt,
// which libtolva depends on, is initialised by then.
[[gnu::constructor]] void register_at_load() { tolva_init(); }

}  // namespace

void tolva_init(void) {
  if (initialised != 0) {
    return;
  }
  const rt_type_repository *const list[] = {&Tolva2_type_repository,
                                            &rt_null_type_repository};
  rt_register_types(list);
  initialised = 1;
}
