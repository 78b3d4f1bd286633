// Signed distributions: verification of every way a distribution can fail
// its checks, the metadata decoder's bounds, key and trust files, and the
// version record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolva/properties.h>
#include <tolva/records.h>
#include <tolva/signature.h>
#include <tolva/types.h>
#include <zel/memory.h>

#include "env_var.h"
#include "list_helpers.h"

namespace {

namespace stdfs = std::filesystem;

// Keys are handed out through a pointer argument by tolva_sig_key_generate and tolva_sig_key_read,
// and the caller has to free them. Wrapping them at once covers tests that an assertion ends
// early.
struct KeyFree {
  void operator()(tolva_sig_key *k) const { tolva_sig_key_free(k); }
};
using Key = std::unique_ptr<tolva_sig_key, KeyFree>;
struct TrustFree {
  void operator()(tolva_sig_trust *t) const { tolva_sig_trust_free(t); }
};
using Trust = std::unique_ptr<tolva_sig_trust, TrustFree>;
// Receives what properties_encode allocates: the call fills data and count through their
// addresses, and the destructor returns the block to the runtime. An RtBytes must not be copied,
// since both copies would free the same block.
struct RtBytes {
  uint8_t *data = nullptr;
  uint32_t count = 0;
  ~RtBytes() { rt_free(data); }
};

Key generate() {
  tolva_sig_key *k = nullptr;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
  // failure the Key returned may be empty.
  EXPECT_EQ(tolva_sig_key_generate(&k, nullptr), TOLVA_SIG_OK);
  return Key(k);
}

std::vector<uint8_t> public_of(const tolva_sig_key *key) {
  std::vector<uint8_t> pub(TOLVA_SIG_PUBLIC_KEY_SIZE);
  EXPECT_EQ(tolva_sig_key_public(key, pub.data()), TOLVA_SIG_OK);
  return pub;
}

// A table of contents of two segments.
HeapListList make_toc(const char *second_id = "beta") {
  HeapListList toc(properties_list_new());
  for (const char *id : {"alpha", second_id}) {
    // rt_seq_add takes over what the entry points to, so the struct on the stack is not released
    // here and each round starts with an empty one.
    Properties entry{};
    properties_put_string_dup(&entry, SEGMENT_ID_KEY, id);
    properties_put_string_dup(&entry, SEGMENT_VERSION_KEY, "1");
    properties_put_long_dup(&entry, SEGMENT_SIZE_KEY, 6);
    rt_seq_add(toc.get(), &entry, sizeof entry);
  }
  return toc;
}

// Makes correct metadata for toc: takes its digest, signs it together with id, version and expiry,
// and returns exactly the bytes of the record. Tests then spoil one thing at a time.
std::vector<uint8_t> sign(const tolva_sig_key *key, const PropertiesList *toc, const char *id,
                          uint64_t version, int64_t expires) {
  tolva_sig_meta meta{};
  std::snprintf(meta.id, sizeof meta.id, "%s", id);
  meta.version = version;
  meta.expires = expires;
  EXPECT_EQ(tolva_sig_toc_digest(toc, meta.toc_sha256, nullptr), TOLVA_SIG_OK);
  std::vector<uint8_t> out(TOLVA_SIG_META_MAX);
  size_t count = 0;
  tolva_sig_error err{};
  EXPECT_EQ(tolva_sig_meta_sign(key, &meta, out.data(), out.size(), &count, &err), TOLVA_SIG_OK)
      << err.text;
  // The buffer starts at the largest size a record can have. Cutting it to count makes size() the
  // true length and back() the last byte of the signature, which the cases rely on.
  out.resize(count);
  return out;
}

// The members are public because the case functions reach them through a plain Verify reference,
// which protected access would not allow from a derived test class.
class Verify : public ::testing::Test {
 public:
  // A fixed time instead of the clock, so the expiry text can be compared literally: kNow is
  // 08:00:00 UTC on 15 January 2027, and kExpires, 3600 seconds later, is 09:00:00.
  static constexpr int64_t kNow = 1'800'000'000;
  static constexpr int64_t kExpires = kNow + 3600;
  static constexpr uint64_t kVersion = 5;

  // Both keys are real and newly made for each test. Only trusted is added to the trust set in
  // SetUp; stranger makes signatures that are correct but come from an unknown key.
  Key trusted = generate();
  Key stranger = generate();
  Trust trust{tolva_sig_trust_new()};
  HeapListList toc = make_toc();

  void SetUp() override {
    ASSERT_EQ(tolva_sig_trust_add(trust.get(), public_of(trusted.get()).data()), TOLVA_SIG_OK);
  }
};

// One case: what the test changes about a correctly signed distribution,
// and what verification must say.
struct Case {
  const char *name;
  // Runs after the check is filled in but before its meta pointer is set, so a change may resize
  // or replace the metadata freely. Pointers it stores in the check must stay valid until
  // verification is done.
  std::function<void(tolva_sig_check &, std::vector<uint8_t> &meta, Verify &)> change;
  int32_t expected;
  const char *text = "";  // a part of the error text
};

TEST_F(Verify, EachCheck) {
  HeapListList changed_toc = make_toc("betb");
  std::vector<uint8_t> foreign;  // kept alive for the case that points at it
  RtBytes octets;
  // The same list in encoded form. It is kept for the whole test because the cases below point
  // into it.
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, toc.get(), &octets.data,
                    &octets.count);
  // Some cases change the record by position: byte 8 is the format, byte 9 the id length, and the
  // id starts at byte 10. "dist-1" takes 6 bytes, so the version starts at byte 16, and 10 + 6 + 7
  // = 23 falls in its last byte. Another id length would move that position.
  const std::vector<Case> cases = {
      {"valid", [](auto &, auto &, auto &) {}, TOLVA_SIG_OK},
      {"valid from the octets a gateway hands over",
       [&](tolva_sig_check &c, auto &, auto &) {
         // Cleared so that the octets are what gets checked, with no list beside them.
         c.toc = nullptr;
         c.toc_octets = octets.data;
         c.toc_octets_count = octets.count;
       },
       TOLVA_SIG_OK},
      {"one byte of the toc changed",
       [&](tolva_sig_check &c, auto &, auto &) { c.toc = changed_toc.get(); },
       TOLVA_SIG_TOC_MISMATCH, "is not the one signed"},
      {"one byte of the toc octets changed",
       [&](tolva_sig_check &c, auto &, auto &) {
         // Static because the check keeps a pointer to these bytes after the lambda has returned.
         static std::vector<uint8_t> copy;
         copy.assign(octets.data, octets.data + octets.count);
         const std::string_view text(reinterpret_cast<const char *>(copy.data()), copy.size());
         const size_t at = text.find("beta");
         ASSERT_NE(at, std::string_view::npos);
         // Turns "beta" into "betb". The length stays the same and the octets can still be
         // decoded, so the result is a digest that differs, not a malformed list.
         copy[at + 3] = 'b';
         c.toc = nullptr;
         c.toc_octets = copy.data();
         c.toc_octets_count = copy.size();
       },
       TOLVA_SIG_TOC_MISMATCH},
      {"one byte of the signature changed", [](auto &, auto &m, auto &) { m.back() ^= 1; },
       TOLVA_SIG_BAD_SIGNATURE, "does not match"},
      {"one signed byte changed (the version)",
       [](auto &, auto &m, auto &) { m[10 + 6 + 7] ^= 1; }, TOLVA_SIG_BAD_SIGNATURE},
      {"signed by a key that is not trusted",
       [](auto &, auto &m, Verify &f) {
         // Same list, id, version and expiry as the valid case; only the signer differs. The
         // result must name the untrusted key and not call the signature bad.
         m = sign(f.stranger.get(), f.toc.get(), "dist-1", kVersion, kExpires);
       },
       TOLVA_SIG_UNTRUSTED_KEY, "is not trusted"},
      {"expired at the expiry time", [](tolva_sig_check &c, auto &, auto &) { c.now = kExpires; },
       TOLVA_SIG_EXPIRED, "expired at 2027-01-15T09:00:00Z"},
      {"valid one second before expiry",
       [](tolva_sig_check &c, auto &, auto &) { c.now = kExpires - 1; }, TOLVA_SIG_OK},
      {"rollback to a lower version",
       [](tolva_sig_check &c, auto &, auto &) { c.last_version = kVersion + 1; },
       TOLVA_SIG_ROLLBACK, "version 5 is older than version 6"},
      {"the same version again (a resume)",
       [](tolva_sig_check &c, auto &, auto &) { c.last_version = kVersion; }, TOLVA_SIG_OK},
      {"metadata missing while a key is trusted", [](auto &, auto &m, auto &) { m.clear(); },
       TOLVA_SIG_UNSIGNED, "is not signed"},
      {"signed for another distribution",
       [](tolva_sig_check &c, auto &, auto &) { c.id = "dist-2"; }, TOLVA_SIG_WRONG_ID,
       "for distribution dist-1, not dist-2"},
      {"trailing byte", [](auto &, auto &m, auto &) { m.push_back(0); }, TOLVA_SIG_MALFORMED},
      {"id length larger than the record",
       [](auto &, auto &m, auto &) { m[9] = 0xff; }, TOLVA_SIG_MALFORMED},
      {"another format", [](auto &, auto &m, auto &) { m[8] = 2; }, TOLVA_SIG_MALFORMED},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Signed anew for each case, since the case before may have changed the bytes.
    std::vector<uint8_t> meta = sign(trusted.get(), toc.get(), "dist-1", kVersion, kExpires);
    tolva_sig_check check{};
    check.id = "dist-1";
    check.toc = toc.get();
    check.trust = trust.get();
    // The bounds the cases test: the expiry time itself is already too late, one second earlier
    // still passes. Likewise version 5 is refused when 6 was recorded but accepted when 5 was, so
    // an interrupted distribution can resume.
    check.now = kNow;
    check.last_version = 0;
    k.change(check, meta, *this);
    // Set only after the change, which may have moved the vector's storage or emptied it. Empty
    // metadata is passed as a null pointer with count 0, the form that stands for an unsigned
    // distribution.
    check.meta = meta.empty() ? nullptr : meta.data();
    check.meta_count = meta.size();
    tolva_sig_meta verified{};
    tolva_sig_error err{};
    EXPECT_EQ(tolva_sig_verify(&check, &verified, &err), k.expected) << err.text;
    // The error record is filled in on success too, with the OK code.
    EXPECT_EQ(err.code, k.expected);
    EXPECT_NE(std::strstr(err.text, k.text), nullptr) << err.text;
    if (k.expected == TOLVA_SIG_OK) {
      EXPECT_EQ(verified.version, kVersion);
      EXPECT_STREQ(verified.id, "dist-1");
    } else {
      // A caller that overlooks the return code must not find a version here that it could record.
      EXPECT_EQ(verified.version, 0u) << "a refused distribution hands out no metadata";
    }
  }
}

TEST_F(Verify, NothingTrustedAcceptsWithoutChecking) {
  Trust empty(tolva_sig_trust_new());
  const std::vector<uint8_t> garbage = {1, 2, 3};
  // Both an empty trust set and no trust set at all mean that nothing is trusted. Combined with
  // missing and unreadable metadata this makes four rounds, all accepted. The casts give both list
  // items the same type.
  for (const tolva_sig_trust *t : {static_cast<const tolva_sig_trust *>(empty.get()),
                                   static_cast<const tolva_sig_trust *>(nullptr)}) {
    for (const std::vector<uint8_t> *meta : {static_cast<const std::vector<uint8_t> *>(nullptr),
                                             &garbage}) {
      tolva_sig_check check{};
      check.id = "dist-1";
      check.toc = toc.get();
      check.trust = t;
      check.now = kNow;
      check.meta = meta ? meta->data() : nullptr;
      check.meta_count = meta ? meta->size() : 0;
      tolva_sig_meta verified{};
      // A value that cannot be the expected one, so the check below shows that verification resets
      // the record instead of leaving it untouched.
      verified.version = 99;
      EXPECT_EQ(tolva_sig_verify(&check, &verified, nullptr), TOLVA_SIG_OK);
      EXPECT_EQ(verified.version, 0u) << "nothing was verified, so no version to record";
    }
  }
}

TEST_F(Verify, EveryTruncatedPrefixIsMalformed) {
  const std::vector<uint8_t> meta = sign(trusted.get(), toc.get(), "dist-1", kVersion, kExpires);
  // 130 bytes are the same for every record, and the id "dist-1" adds 6. The exact size matters
  // because the loop must cover each shorter length.
  ASSERT_EQ(meta.size(), 130u + 6u);
  // Starts at 1 because a count of 0 means unsigned, not malformed. The last prefix has 135 bytes,
  // one short of the full record.
  for (size_t n = 1; n < meta.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past the end.
    std::vector<uint8_t> prefix(meta.begin(), meta.begin() + static_cast<long>(n));
    tolva_sig_check check{};
    check.id = "dist-1";
    check.toc = toc.get();
    check.trust = trust.get();
    check.now = kNow;
    check.meta = prefix.data();
    check.meta_count = n;
    tolva_sig_error err{};
    EXPECT_EQ(tolva_sig_verify(&check, nullptr, &err), TOLVA_SIG_MALFORMED) << n << " bytes";
    // 27 is the length of the fixed beginning; what follows it depends on where the record was cut
    // off.
    EXPECT_EQ(std::strncmp(err.text, "malformed signed metadata: ", 27), 0) << err.text;
  }
}

TEST(SignedMeta, EncodeRefusesWhatARecordCannotHold) {
  Key key = generate();
  uint8_t out[TOLVA_SIG_META_MAX];
  // Not zero, so that the reset to 0 on a refusal can be seen.
  size_t count = 99;
  const std::string longest(TOLVA_SIG_ID_MAX, 'x');
  struct Row {
    const char *id;
    uint64_t version;
    size_t capacity;
    int32_t expected;
  };
  const Row rows[] = {
      {longest.c_str(), 1, sizeof out, TOLVA_SIG_OK},  // the largest record fits the max
      {"", 1, sizeof out, TOLVA_SIG_ARGUMENT},
      {"a/b", 1, sizeof out, TOLVA_SIG_ARGUMENT},
      {"..", 1, sizeof out, TOLVA_SIG_ARGUMENT},
      {"id", 0, sizeof out, TOLVA_SIG_ARGUMENT},
      {"id", 1, 130 + 2 - 1, TOLVA_SIG_ARGUMENT},  // one byte short
      {"id", 1, 130 + 2, TOLVA_SIG_OK},
  };
  // The capacity must hold 130 bytes plus the id. For "id" that is 132: 131 is refused and 132 is
  // enough. Version 0 is refused because a loaded version of 0 stands for no record.
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.id).substr(0, 8) + " capacity " + std::to_string(r.capacity));
    tolva_sig_meta meta{};
    std::snprintf(meta.id, sizeof meta.id, "%s", r.id);
    // The expiry and the digest stay zero, and the encoder does not object to either.
    meta.version = r.version;
    EXPECT_EQ(tolva_sig_meta_sign(key.get(), &meta, out, r.capacity, &count, nullptr), r.expected);
    if (r.expected == TOLVA_SIG_OK) {
      EXPECT_EQ(count, 130 + std::strlen(r.id));
      tolva_sig_meta back{};
      ASSERT_EQ(tolva_sig_meta_decode(out, count, &back, nullptr), TOLVA_SIG_OK);
      EXPECT_STREQ(back.id, r.id);
      // Signing also writes the signature back into meta, so the decoded one has something to be
      // compared with.
      EXPECT_EQ(std::memcmp(back.signature, meta.signature, sizeof back.signature), 0);
    } else {
      EXPECT_EQ(count, 0u);
    }
  }
}

// A distribution may be checked from a list or from its octets, so both ways must lead to the same
// digest; otherwise a signature made over one would fail on the other.
TEST(SignedMeta, TocDigestIsTheSameFromAListAndFromItsOctets) {
  HeapListList toc = make_toc();
  RtBytes octets;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, toc.get(), &octets.data,
                    &octets.count);
  uint8_t a[32], b[32], c[32];
  ASSERT_EQ(tolva_sig_toc_digest(toc.get(), a, nullptr), TOLVA_SIG_OK);
  ASSERT_EQ(tolva_sig_toc_digest_octets(octets.data, octets.count, b, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  // Differs from the first list in one letter of the same length, so a digest that took in only
  // sizes or counts would not tell them apart.
  HeapListList other = make_toc("betb");
  ASSERT_EQ(tolva_sig_toc_digest(other.get(), c, nullptr), TOLVA_SIG_OK);
  EXPECT_NE(std::memcmp(a, c, 32), 0);
  const uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  tolva_sig_error err{};
  // Octets that cannot be read as a list are refused with a code of their own, not hashed as they
  // are.
  EXPECT_EQ(tolva_sig_toc_digest_octets(junk, sizeof junk, b, &err), TOLVA_SIG_BAD_TOC) << err.text;
}

// Gives each test its own empty directory. Some tests count the files in it or load it whole, so
// nothing left by another test may be there.
class Files : public ::testing::Test {
 protected:
  stdfs::path dir;
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // final X characters.
    char tmpl[] = "/tmp/tolva-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string path(const std::string &name) const { return (dir / name).string(); }
  void write(const std::string &name, const std::string &content) const {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the library opens it. Binary mode keeps the bytes exact.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Files, KeyPairWrittenOnceAndReadBack) {
  Key key = generate();
  tolva_sig_error err{};
  // The path is given without an extension; the call makes k.key for the private half and k.pub
  // for the public half.
  ASSERT_EQ(tolva_sig_key_write(key.get(), path("k").c_str(), &err), TOLVA_SIG_OK) << err.text;
  struct stat st {};
  ASSERT_EQ(::stat(path("k.key").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = read("k.key");
  // rfind with position 0 tries only the start of the text, so this tests for a prefix.
  EXPECT_EQ(secret.rfind("tolva ed25519 private key\n", 0), 0u);

  tolva_sig_key *back = nullptr;
  ASSERT_EQ(tolva_sig_key_read(path("k.key").c_str(), &back, &err), TOLVA_SIG_OK) << err.text;
  Key owned(back);
  uint8_t pub[32];
  ASSERT_EQ(tolva_sig_public_read(path("k.pub").c_str(), pub, &err), TOLVA_SIG_OK) << err.text;
  EXPECT_EQ(std::vector<uint8_t>(pub, pub + 32), public_of(key.get()));
  // The public key is worked out from the private file that was read back, so agreement shows that
  // the secret itself survived the trip.
  EXPECT_EQ(public_of(back), public_of(key.get()));

  // A second key under the same name is refused and changes nothing, and
  // an existing NAME.pub alone is enough to stop NAME.key being made.
  Key other = generate();
  EXPECT_EQ(tolva_sig_key_write(other.get(), path("k").c_str(), &err), TOLVA_SIG_EXISTS);
  // Comparing the content, and not just the return code, shows that the refusal came before
  // anything was overwritten.
  EXPECT_EQ(read("k.key"), secret);
  write("p.pub", "x");
  EXPECT_EQ(tolva_sig_key_write(other.get(), path("p").c_str(), &err), TOLVA_SIG_EXISTS);
  // Both names have to be free before either file stays behind, or a private key would be left
  // beside a public key it does not belong to.
  EXPECT_FALSE(stdfs::exists(path("p.key")));
  // Nor is a key written through a link planted where it goes.
  stdfs::create_symlink(path("elsewhere"), path("l.key"));
  // The link's target does not exist, so a test that follows links would find the name free. The
  // link itself has to count as an existing file.
  EXPECT_EQ(tolva_sig_key_write(other.get(), path("l").c_str(), &err), TOLVA_SIG_EXISTS);
  EXPECT_FALSE(stdfs::exists(path("elsewhere")));
}

TEST_F(Files, KeyFilesOutOfShapeAreRefused) {
  // A key is 32 bytes, written as 64 hex digits.
  const std::string hex64(64, 'a');
  const std::string header = "tolva ed25519 public key\n";
  // Each content breaks one rule of the form: header line, 64 hex digits, one line feed, end of
  // file. "not hex" keeps the length at 64 by replacing the last digit, so only the letter g can
  // be the cause.
  const std::vector<std::pair<const char *, std::string>> bad = {
      {"empty", ""},
      {"private header", "tolva ed25519 private key\n" + hex64 + "\n"},
      {"short", header + hex64.substr(1) + "\n"},
      {"not hex", header + std::string(63, 'a') + "g\n"},
      {"no final line feed", header + hex64},
      {"trailing line", header + hex64 + "\nmore\n"},
      {"long", header + std::string(1000, 'a')},
  };
  for (const auto &[name, content] : bad) {
    SCOPED_TRACE(name);
    write("bad.pub", content);
    uint8_t pub[32];
    tolva_sig_error err{};
    EXPECT_EQ(tolva_sig_public_read(path("bad.pub").c_str(), pub, &err), TOLVA_SIG_BAD_KEY_FILE)
        << err.text;
  }
  write("good.pub", header + hex64 + "\n");
  uint8_t pub[32];
  EXPECT_EQ(tolva_sig_public_read(path("good.pub").c_str(), pub, nullptr), TOLVA_SIG_OK);
  // A file that is not there is an input error, kept apart from a file whose content is wrong.
  EXPECT_EQ(tolva_sig_public_read(path("missing.pub").c_str(), pub, nullptr), TOLVA_SIG_IO);
}

TEST_F(Files, TrustDirectoryTakesEveryPubFileAndNothingElse) {
  Key a = generate(), b = generate();
  ASSERT_EQ(tolva_sig_key_write(a.get(), path("a").c_str(), nullptr), TOLVA_SIG_OK);
  ASSERT_EQ(tolva_sig_key_write(b.get(), path("b").c_str(), nullptr), TOLVA_SIG_OK);
  // The directory now holds three .pub files with two different keys, besides the two private .key
  // files, which must be passed over.
  stdfs::copy_file(path("a.pub"), path("a-again.pub"));  // the same key twice counts once
  write("notes.txt", "not a key");
  Trust trust(tolva_sig_trust_new());
  tolva_sig_error err{};
  ASSERT_EQ(tolva_sig_trust_add_dir(trust.get(), dir.c_str(), &err), TOLVA_SIG_OK) << err.text;
  EXPECT_EQ(tolva_sig_trust_count(trust.get()), 2u);

  write("c.pub", "garbage\n");
  Trust second(tolva_sig_trust_new());
  // One bad .pub file fails the whole load instead of being skipped, and the error names the file
  // so that it can be found.
  EXPECT_EQ(tolva_sig_trust_add_dir(second.get(), dir.c_str(), &err), TOLVA_SIG_BAD_KEY_FILE);
  EXPECT_NE(std::strstr(err.text, "c.pub"), nullptr) << err.text;
  EXPECT_EQ(tolva_sig_trust_add_dir(second.get(), path("none").c_str(), &err), TOLVA_SIG_IO);
}

TEST_F(Files, MetadataFile) {
  uint8_t buf[TOLVA_SIG_META_MAX];
  // Not zero, so that the count of 0 for a missing file is seen to be written by the call.
  size_t count = 7;
  // A missing file is not an error at this point. Verification decides what the absence means: a
  // refusal when a key is trusted, acceptance when none is.
  EXPECT_EQ(tolva_sig_meta_load(path("toc.sig").c_str(), buf, &count, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(count, 0u) << "a missing file is no metadata";
  write("toc.sig", "");
  // An empty file is different from a missing one: something was put there, and it is no record.
  EXPECT_EQ(tolva_sig_meta_load(path("toc.sig").c_str(), buf, &count, nullptr), TOLVA_SIG_MALFORMED);
  write("toc.sig", std::string(TOLVA_SIG_META_MAX + 1, 'x'));
  EXPECT_EQ(tolva_sig_meta_load(path("toc.sig").c_str(), buf, &count, nullptr), TOLVA_SIG_MALFORMED);
  // Loading checks the size and not the content, so filler bytes of the largest allowed length
  // pass. Decoding them is left to later calls.
  const std::string bytes(TOLVA_SIG_META_MAX, 'y');
  ASSERT_EQ(tolva_sig_meta_save(path("toc.sig").c_str(), reinterpret_cast<const uint8_t *>(bytes.data()),
                                bytes.size(), nullptr),
            TOLVA_SIG_OK);
  ASSERT_EQ(tolva_sig_meta_load(path("toc.sig").c_str(), buf, &count, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), count), bytes);
  // Counts the directory's entries: only toc.sig may be there after the save.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), {}), 1) << "no temporary left";
}

TEST_F(Files, VersionRecordOnlyGrows) {
  const char *d = dir.c_str();
  // Set to another value so that the 0 for an id without a record is known to come from the call.
  uint64_t v = 9;
  ASSERT_EQ(tolva_sig_version_load(d, "dist-1", &v, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(tolva_sig_version_store(d, "dist-1", 3, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(read("dist-1.ver"), "3\n");
  tolva_sig_error err{};
  // 2 is below the stored 3 and refused; storing 3 again just below is accepted, which a resumed
  // distribution needs.
  EXPECT_EQ(tolva_sig_version_store(d, "dist-1", 2, &err), TOLVA_SIG_ROLLBACK) << err.text;
  EXPECT_EQ(tolva_sig_version_store(d, "dist-1", 3, nullptr), TOLVA_SIG_OK);
  ASSERT_EQ(tolva_sig_version_store(d, "dist-1", UINT64_MAX, nullptr), TOLVA_SIG_OK);
  ASSERT_EQ(tolva_sig_version_load(d, "dist-1", &v, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), {}), 1) << "no temporary left";

  // The form is strict: decimal digits without a leading zero, then exactly one line feed. The
  // long number is one more than UINT64_MAX, so it must be refused and not wrap round to 0.
  for (const char *content : {"", "3", "03\n", "-1\n", "3\n\n", "18446744073709551616\n", "x\n"}) {
    SCOPED_TRACE(content);
    write("bad.ver", content);
    EXPECT_EQ(tolva_sig_version_load(d, "bad", &v, nullptr), TOLVA_SIG_IO);
    // Storing reads the old record first in order to compare versions. If that cannot be read,
    // writing 5 could hide a higher version, so the damaged file stays.
    EXPECT_EQ(tolva_sig_version_store(d, "bad", 5, nullptr), TOLVA_SIG_IO)
        << "a damaged record is not replaced";
  }
  // The id becomes part of a file name, so one that is empty, means a directory, or contains a
  // slash or a line feed is refused before any path is made from it.
  for (const char *id : {"", ".", "..", "a/b", "a\nb"})
    EXPECT_EQ(tolva_sig_version_store(d, id, 1, nullptr), TOLVA_SIG_ARGUMENT) << id;
}

TEST_F(Files, VersionRecordDefaultsToTheStatusDirectory) {
  // With no directory given, the record goes to mstat under ZEL_WORK_DIR. The test's directory
  // starts out empty, so the call has to create mstat itself.
  test_env::EnvVar work("ZEL_WORK_DIR", dir.c_str());
  ASSERT_EQ(tolva_sig_version_store(nullptr, "dist-1", 4, nullptr), TOLVA_SIG_OK);
  EXPECT_EQ(read("mstat/dist-1.ver"), "4\n");
}

}  // namespace
