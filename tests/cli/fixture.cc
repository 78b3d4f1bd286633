// Helpers of the tool's tests.
//   cli_fixture OUT          writes a property file (without length) holding
//                            a value the tolva command cannot write back: an
//                            exception record inside an any, beside a plain
//                            entry.
//   cli_fixture --one-json   exits 0 when standard input is exactly one JSON
//                            document in valid UTF-8, else 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tolva/tolva.h>

namespace {

int one_json() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  // accept() refuses trailing content and bytes that are not UTF-8.
  if (!nlohmann::json::accept(text)) {
    std::fprintf(stderr, "cli_fixture: not one JSON document\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--one-json") return one_json();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT | --one-json\n", argv[0]);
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
