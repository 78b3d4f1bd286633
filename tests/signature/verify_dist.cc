// verify_dist DIR TRUST [LAST [META]]: checks the signed metadata of a
// distribution directory made by tolva dist new (DIR/toc, and DIR/toc.sig or
// the file META) against the public key file or key directory TRUST, as a
// receiver would, LAST being the version received before (default 0). Prints "verified version N" or the failure's text; the exit
// status is the result code.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/signature.h>
#include <tolva/tolva.h>
#include <zel/except.h>

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: verify_dist DIR TRUST [LAST [META]]\n");
    return 100;
  }
  tolva_init();
  const std::string dist = argv[1];
  const std::string meta_path = argc > 4 ? argv[4] : dist + "/toc.sig";
  std::unique_ptr<tolva_sig_trust, void (*)(tolva_sig_trust *)> trust(tolva_sig_trust_new(),
                                                                      tolva_sig_trust_free);
  tolva_sig_error err{};
  struct stat st {};
  const bool is_dir = ::stat(argv[2], &st) == 0 && S_ISDIR(st.st_mode);
  if ((is_dir ? tolva_sig_trust_add_dir(trust.get(), argv[2], &err)
              : tolva_sig_trust_add_file(trust.get(), argv[2], &err)) != TOLVA_SIG_OK) {
    std::printf("%s\n", err.text);
    return err.code;
  }
  uint8_t meta[TOLVA_SIG_META_MAX];
  size_t count = 0;
  if (tolva_sig_meta_load(meta_path.c_str(), meta, &count, &err) != TOLVA_SIG_OK) {
    std::printf("%s\n", err.text);
    return err.code;
  }
  Properties toc_file{};
  try {
    properties_load_without_len(&toc_file, (dist + "/toc").c_str());
  } catch (const zel::Exception &e) {
    std::printf("%s", e.what());
    return 101;
  }
  tolva_sig_check check{};
  check.id = properties_get_string(&toc_file, "id");
  check.toc = properties_get_properties_list(&toc_file, JOB_TOC_KEY);
  check.meta = meta;
  check.meta_count = count;
  check.trust = trust.get();
  check.now = static_cast<int64_t>(std::time(nullptr));
  check.last_version = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  tolva_sig_meta verified{};
  const int32_t rc = tolva_sig_verify(&check, &verified, &err);
  if (rc == TOLVA_SIG_OK)
    std::printf("verified version %llu\n", static_cast<unsigned long long>(verified.version));
  else
    std::printf("%s\n", err.text);
  properties_delete(&toc_file);
  return rc;
}
