// The receive library's trust options through its C interface, with keys
// made by the signature functions the library exports (this test links the
// receive library alone for them).
#include <gtest/gtest.h>

#include <tolva/receive.h>
#include <tolva/signature.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "env_var.h"

namespace fs = std::filesystem;

namespace {

// Owns copies of what a run reported, because run() frees the result record before it returns. The
// -1 in klass only stands until run() fills all four fields.
struct Outcome {
  int klass = -1;
  std::string message, key_id;
  uint64_t version = 0;
};

struct OptionsFree {
  void operator()(tolva_receive_options *o) const noexcept { tolva_receive_options_free(o); }
};
using Options = std::unique_ptr<tolva_receive_options, OptionsFree>;

class TrustApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolva-trust-api-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array. A
    // failure here skips the test body, but TearDown still runs.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the command below, which inherits this process's environment. It is a member so
    // that it stays in place through the test body and TearDown.
    work_ = std::make_unique<test_env::EnvVar>("ZEL_WORK_DIR", (dir_ / "work").c_str());
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "keys");
    fs::create_directories(dir_ / "other");
    // The temporary stream closes at the end of this statement, so all 5000 bytes are on disk
    // before the command reads them.
    std::ofstream(dir_ / "a.bin") << std::string(5000, 'a');
    key_id_ = make_key(dir_ / "keys/k1");
    // This key signs nothing. It sits in a directory of its own so that a test can trust "other"
    // and still not trust the signer.
    make_key(dir_ / "other/k2");
    // Signs with k1 and gives version 4, the two values the tests look for in a result. Standard
    // output is dropped, but error output still reaches the test log.
    const std::string cmd = std::string("'") + TOLVA_CLI + "' dist new '" + (dir_ / "dist").string() +
                            "' --id d1 --depot '" + (dir_ / "depot").string() + "' '" +
                            (dir_ / "a.bin").string() + "' --sign '" +
                            (dir_ / "keys/k1.key").string() + "' --version 4 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, so cleaning up cannot turn a
    // passing test into a failing one.
    fs::remove_all(dir_, ignored);
  }

  // NAME.key and NAME.pub; the key id.
  static std::string make_key(const fs::path &name) {
    tolva_sig_key *key = nullptr;
    // EXPECT and not ASSERT, since an ASSERT returns without a value and this function has one to
    // give.
    EXPECT_EQ(tolva_sig_key_generate(&key, nullptr), TOLVA_SIG_OK);
    EXPECT_EQ(tolva_sig_key_write(key, name.c_str(), nullptr), TOLVA_SIG_OK);
    uint8_t pub[TOLVA_SIG_PUBLIC_KEY_SIZE], id[TOLVA_SIG_KEY_ID_SIZE];
    tolva_sig_key_public(key, pub);
    tolva_sig_key_free(key);
    tolva_sig_key_id(pub, id);
    char text[TOLVA_SIG_KEY_ID_TEXT_SIZE];
    tolva_sig_key_id_text(id, text);
    // The conversion to std::string copies the local array before it goes out of scope.
    return text;
  }

  // Sets no trust option at all. Each test adds the one it is about, so a new test that forgets to
  // do so runs on the defaults.
  Options options(const fs::path &target) {
    Options o(tolva_receive_options_new());
    tolva_receive_options_set_target(o.get(), target.c_str());
    tolva_receive_options_set_toc_file(o.get(), (dir_ / "dist/toc").c_str());
    tolva_receive_options_set_depot_dir(o.get(), (dir_ / "depot").c_str());
    return o;
  }

  // The result must not be null: its accessors give a null key id for a null result, and a
  // std::string cannot be built from that.
  static Outcome run(const Options &o) {
    tolva_receive_result *r = tolva_receive_run(o.get());
    Outcome out{tolva_receive_result_class(r), tolva_receive_result_message(r),
            tolva_receive_result_key_id(r), tolva_receive_result_version(r)};
    tolva_receive_result_free(r);
    return out;
  }

  fs::path dir_;
  std::string key_id_;
  std::unique_ptr<test_env::EnvVar> work_;
};

TEST_F(TrustApi, AKeyFileOrATrustDirectoryAcceptsWhatItsKeySigned) {
  Options by_file = options(dir_ / "t1");
  ASSERT_EQ(tolva_receive_options_add_trusted_key(by_file.get(), (dir_ / "keys/k1.pub").c_str()), 0);
  Outcome r = run(by_file);
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(r.version, 4u);
  EXPECT_EQ(r.key_id, key_id_);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "t1/a.bin"));

  // A second target keeps this run from finding files that the first one left.
  Options by_dir = options(dir_ / "t2");
  ASSERT_EQ(tolva_receive_options_set_trust_dir(by_dir.get(), (dir_ / "keys").c_str()), 0);
  r = run(by_dir);
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(r.version, 4u);
}

TEST_F(TrustApi, RefusalsArePermanentAndMakeNoTarget) {
  const struct {
    const char *name;
    std::function<void(tolva_receive_options *)> set;
    const char *text;
  } cases[] = {
      {"another key's directory",
       [&](tolva_receive_options *o) {
         tolva_receive_options_set_trust_dir(o, (dir_ / "other").c_str());
       },
       "which is not trusted"},
      {"a trusted key file that is no key",
       [&](tolva_receive_options *o) {
         tolva_receive_options_add_trusted_key(o, (dir_ / "a.bin").c_str());
       },
       "trusted key: "},
      {"a trust directory that is not there",
       [&](tolva_receive_options *o) {
         tolva_receive_options_set_trust_dir(o, (dir_ / "nosuch").c_str());
       },
       "trust directory: "},
  };
  // The cases share one target path. That works only because each refusal leaves nothing there; a
  // target made by one case would also fail the checks of the next.
  for (const auto &c : cases) {
    Options o = options(dir_ / "t");
    c.set(o.get());
    const Outcome r = run(o);
    EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT) << c.name;
    EXPECT_NE(r.message.find(c.text), std::string::npos) << c.name << ": " << r.message;
    EXPECT_FALSE(fs::exists(dir_ / "t")) << c.name;
    // The distribution was made with version 4, so 0 shows that a refused run does not report the
    // version it was offered.
    EXPECT_EQ(r.version, 0u) << c.name;
  }
}

TEST_F(TrustApi, AllowUnsignedTakesOnlyWhatHasNoMetadata) {
  // Both signature files go, the one beside the toc and the one in the depot, so nothing signed is
  // left to check.
  fs::remove(dir_ / "dist/toc.sig");
  fs::remove(dir_ / "depot/d1.sig");
  Options o = options(dir_ / "t");
  tolva_receive_options_add_trusted_key(o.get(), (dir_ / "keys/k1.pub").c_str());
  Outcome r = run(o);
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_PERMANENT);
  EXPECT_NE(r.message.find("is not signed"), std::string::npos) << r.message;
  ASSERT_EQ(tolva_receive_options_set_allow_unsigned(o.get(), 1), 0);
  // The same options serve a second run, with the trusted key still set. Only the allow-unsigned
  // switch differs from the run that was refused.
  r = run(o);
  EXPECT_EQ(r.klass, TOLVA_RECEIVE_COMPLETE) << r.message;
  EXPECT_EQ(r.version, 0u);
  EXPECT_EQ(r.key_id, "");
}

TEST(TrustApiArguments, NullOptionsAndEmptyPaths) {
  EXPECT_EQ(tolva_receive_options_add_trusted_key(nullptr, "k.pub"), -1);
  EXPECT_EQ(tolva_receive_options_set_trust_dir(nullptr, "d"), -1);
  EXPECT_EQ(tolva_receive_options_set_allow_unsigned(nullptr, 1), -1);
  EXPECT_EQ(tolva_receive_result_version(nullptr), 0u);
  EXPECT_EQ(tolva_receive_result_key_id(nullptr), nullptr);
  Options o(tolva_receive_options_new());
  EXPECT_EQ(tolva_receive_options_add_trusted_key(o.get(), nullptr), -1);
  EXPECT_EQ(tolva_receive_options_add_trusted_key(o.get(), ""), -1);
  EXPECT_EQ(tolva_receive_options_set_trust_dir(o.get(), nullptr), 0);  // back to the default
}

}  // namespace
