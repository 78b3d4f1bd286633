// Writes a property file (without length) holding a value the tolva command
// cannot write back: an exception record inside an any, beside a plain
// entry. Usage: cli_fixture OUT
#include <cstdio>

#include <tolva/tolva.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  tolva_init();
  try {
    Properties list;
    properties_init(&list);
    rt_exception *record = create_ZEL_Tolva2_ExInvalidCall(
        "ZEL_Tolva2::ExInvalidCall", "Tolva2Catalog", 31, "text", 0, nullptr, nullptr);
    rt_any any = rt_any_make(&TC_ZEL_Tolva2_ExInvalidCall, record);
    rt_free_generic(record, &TC_ZEL_Tolva2_ExInvalidCall);
    rt_free(record);
    properties_put_any_dup(&list, "failure", &any);
    rt_free_generic(&any, &TC_any);
    properties_put_long_dup(&list, "after", 1);
    properties_save_without_len(&list, argv[1]);
    properties_delete(&list);
  } catch (const zel::Exception &e) {
    std::fprintf(stderr, "cli_fixture: error %d: %s", e.number(), e.what());
    return 1;
  }
  return 0;
}
