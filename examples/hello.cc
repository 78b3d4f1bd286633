// hello.cc - the same first steps in C++: RAII try frames and zel::Exception.
#include <cstdio>
#include <tolva/tolva.h>

int main() {
  tolva_init();
  try {
    zel::TryFrame frame;
    // Registered temporaries are released when the frame ends, normally or
    // because an error passes through.
    char *scratch = rt_strdup("released by the frame");
    rt_ex_delegate(scratch, rt_free);
    vaMThrow("ZEL_Tolva2::ExSegmentNotFound", Tolva2Catalog[0], 182,
             Tolva2Catalog[182], "seg1", "1.0");
  } catch (const zel::Exception &e) {
    std::printf("%.*s %d: %s", static_cast<int>(e.type_name().size()),
                e.type_name().data(), e.number(), e.what());
    return e.number() == 182 && e.arguments().size() == 2 ? 0 : 1;
  }
  return 1;
}
