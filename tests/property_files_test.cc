// Property lists in encoded form and in files: round trips, the layout of
// the two file forms, the messages for damaged files, and what a failed or
// interrupted save leaves on disk.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/codec.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

namespace stdfs = std::filesystem;

const rt_typecode *const kPropertiesTc =
    &TC_ZEL_Tolva2__sequence_Property_Properties;
const rt_typecode *const kListTc =
    &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;

// A list on the stack that releases what it holds.
struct List {
  Properties seq{};
  List() = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { rt_free_generic(&seq, kPropertiesTc); }
  bool empty() const { return seq.length == 0 && seq.buffer == nullptr; }
};

void Add(Properties *list, const char *key, const rt_typecode *tc,
         const void *value) {
  Property entry{rt_strdup(key), rt_any_make(tc, value)};
  rt_seq_add(list, &entry, sizeof entry);
}

void AddString(Properties *list, const char *key, const char *text) {
  char *value = const_cast<char *>(text);
  Add(list, key, &TC_string, &value);
}

// Every kind a property file carries in practice; variant changes every
// value so that two lists differ throughout.
void Fill(Properties *list, int variant) {
  const int32_t size = -5 - variant;
  const uint32_t total = 4000000000u + static_cast<uint32_t>(variant);
  const int16_t small = static_cast<int16_t>(-3 * (variant + 1));
  const uint8_t flag = variant % 2 == 0 ? 1 : 0;
  uint8_t octets[] = {0, 1, 255, static_cast<uint8_t>(variant)};
  rt_OctetList octet_list{4, 4, octets};
  AddString(list, "msid", variant == 0 ? "1234.5678" : "8765.4321.other");
  Add(list, "size", &TC_long, &size);
  Add(list, "t_len", &TC_ulong, &total);
  Add(list, "short", &TC_short, &small);
  Add(list, "err", &TC_boolean, &flag);
  Add(list, "octets", &rt_tc_OctetList, &octet_list);
  AddString(list, "text", variant == 0 ? "" : "gr\xc3\xbc\xc3\x9f");
  Properties nested{};
  AddString(&nested, "inner", variant == 0 ? "a" : "b");
  Add(list, "nested", kPropertiesTc, &nested);
  PropertiesList lists{};
  rt_seq_add(&lists, &nested, sizeof nested);  // the list takes nested over
  Add(list, "lists", kListTc, &lists);
  rt_free_generic(&lists, kListTc);
  AddString(list, "msid", "second entry with the same key");
}

void FillLarge(Properties *list, int entries) {
  for (int i = 0; i < entries; ++i) {
    const std::string key = "key." + std::to_string(i);
    if (i % 2 == 0) {
      const int32_t value = i;
      Add(list, key.c_str(), &TC_long, &value);
    } else {
      AddString(list, key.c_str(), ("value number " + std::to_string(i)).c_str());
    }
  }
}

// Entries, their order, keys, TypeCodes and values.
void ExpectSameList(const Properties &expected, const Properties &actual) {
  ASSERT_EQ(actual.length, expected.length);
  const auto *a = static_cast<const Property *>(expected.buffer);
  const auto *b = static_cast<const Property *>(actual.buffer);
  for (uint32_t i = 0; i < expected.length; ++i) {
    SCOPED_TRACE(a[i].key);
    EXPECT_STREQ(b[i].key, a[i].key);
    ASSERT_EQ(rt_typecode_equal(a[i].value.type, nullptr, b[i].value.type), 1);
    rt_env env = RT_ENV_INIT;
    EXPECT_EQ(rt_generic_equal(a[i].value.type, a[i].value.value,
                               b[i].value.value, &env),
              1);
    rt_env_clear(&env);
  }
}

std::string Encoding(const rt_typecode *tc, const void *value) {
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(tc, value, &bytes, &count);
  std::string out(reinterpret_cast<const char *>(bytes), count);
  rt_free(bytes);
  return out;
}

std::string LengthField(uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
}

// The code the codec itself gives for decoding bytes as a property list.
int32_t CodecError(const std::string &bytes) {
  rt_buffer *buffer = rt_decode_buffer_new(bytes.data(),
                                           static_cast<uint32_t>(bytes.size()));
  Properties list{};
  const int32_t error = rt_marshal_item(buffer, kPropertiesTc, &list);
  rt_buffer_free(buffer);
  rt_free_generic(&list, kPropertiesTc);
  return error;
}

// The raised error of fn, or none.
std::optional<zel::Exception> Raised(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const zel::Exception &e) {
    return e;
  }
  return std::nullopt;
}

// The number of the message fn raises, 0 when it raises none.
int32_t RaisedNumber(const std::function<void()> &fn) {
  const auto e = Raised(fn);
  return e ? e->number() : 0;
}

// Checks the number and the leading arguments (errno, where it is the last
// argument of a short read, is whatever the last call left).
void ExpectRaise(const std::function<void()> &fn, int32_t number,
                 const std::vector<std::string> &leading, size_t count) {
  const auto e = Raised(fn);
  ASSERT_TRUE(e) << "expected message " << number << ", nothing raised";
  EXPECT_EQ(e->number(), number) << e->what();
  const auto args = e->arguments();
  ASSERT_EQ(args.size(), count) << e->what();
  for (size_t i = 0; i < leading.size(); ++i) {
    EXPECT_EQ(args[i], leading[i]) << "argument " << i + 1;
  }
}

int OpenDescriptors() {
  int count = 0;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

struct Form {
  const char *name;
  void (*save)(const Properties *, const char *);
  void (*load)(Properties *, const char *);
  bool with_length;
};
const Form kForms[] = {
    {"with length", properties_save, properties_load, true},
    {"without length", properties_save_without_len,
     properties_load_without_len, false},
};

class PropertyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolva_init();
    ::unsetenv("TOLVA_SYNC_SAVES");
    std::string pattern = stdfs::temp_directory_path() / "plist_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    descriptors_ = OpenDescriptors();
  }
  void TearDown() override {
    ::unsetenv("TOLVA_SYNC_SAVES");
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "a descriptor was left open";
    stdfs::remove_all(dir_);
  }

  std::string Path(const std::string &name) const { return dir_ / name; }

  std::string Make(const std::string &name, const std::string &content) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  static std::string Content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto &entry : stdfs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  stdfs::path dir_;
  int descriptors_ = 0;
};

TEST_F(PropertyFilesTest, SavedListsLoadBackUnchanged) {
  const struct {
    const char *what;
    int entries;  // -1: the list of every kind
    const char *sync;
  } lists[] = {
      {"every kind", -1, nullptr},
      {"empty", 0, nullptr},
      {"1000 entries", 1000, nullptr},
      {"every kind, synced", -1, "1"},
  };
  for (const Form &form : kForms) {
    for (const auto &l : lists) {
      SCOPED_TRACE(std::string(form.name) + ", " + l.what);
      if (l.sync != nullptr) ::setenv("TOLVA_SYNC_SAVES", l.sync, 1);
      List saved;
      if (l.entries < 0) {
        Fill(&saved.seq, 1);
      } else {
        FillLarge(&saved.seq, l.entries);
      }
      const std::string before = Encoding(kPropertiesTc, &saved.seq);
      const std::string path = Path("list");
      form.save(&saved.seq, path.c_str());
      EXPECT_EQ(Encoding(kPropertiesTc, &saved.seq), before)
          << "the list written was changed";
      List loaded;
      form.load(&loaded.seq, path.c_str());
      ExpectSameList(saved.seq, loaded.seq);
      // The loader of either layout tells which one this is.
      List either;
      properties_load_either(&either.seq, path.c_str());
      ExpectSameList(saved.seq, either.seq);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(Names(), std::vector<std::string>{"list"});
      ::unsetenv("TOLVA_SYNC_SAVES");
    }
  }
}

TEST_F(PropertyFilesTest, SyncedSaveToARelativePath) {
  ::setenv("TOLVA_SYNC_SAVES", "1", 1);
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(dir_);
  List saved;
  Fill(&saved.seq, 0);
  properties_save(&saved.seq, "relative");
  stdfs::current_path(cwd);
  List loaded;
  properties_load(&loaded.seq, Path("relative").c_str());
  ExpectSameList(saved.seq, loaded.seq);
}

TEST_F(PropertyFilesTest, TheLengthFieldIsTheEncodedSizeLowByteFirst) {
  List list;
  Fill(&list.seq, 0);
  const std::string with = Path("with"), without = Path("without");
  properties_save(&list.seq, with.c_str());
  properties_save_without_len(&list.seq, without.c_str());
  const std::string w = Content(with), n = Content(without);
  ASSERT_EQ(w.size(), n.size() + 4);
  EXPECT_EQ(w.substr(0, 4), LengthField(static_cast<uint32_t>(n.size())));
  EXPECT_EQ(w.substr(4), n);
  EXPECT_EQ(n, Encoding(kPropertiesTc, &list.seq));
}

TEST_F(PropertyFilesTest, ListsGoThroughOpenFiles) {
  List saved;
  Fill(&saved.seq, 1);
  const std::string path = Path("open");
  file *out = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
  properties_write(&saved.seq, out);
  file_delete(out);
  file *in = file_open(path.c_str(), O_RDONLY);
  List loaded;
  properties_read(&loaded.seq, in);
  file_delete(in);
  ExpectSameList(saved.seq, loaded.seq);

  const std::string bare = Make("bare", Encoding(kPropertiesTc, &saved.seq));
  in = file_open(bare.c_str(), O_RDONLY);
  List bare_loaded;
  properties_read_without_len(&bare_loaded.seq, in);
  file_delete(in);
  ExpectSameList(saved.seq, bare_loaded.seq);

  ExpectRaise([&] { properties_write(&saved.seq, nullptr); }, 20, {}, 0);
  ExpectRaise([&] { properties_read(&loaded.seq, nullptr); }, 18, {}, 0);
  ExpectRaise([&] { properties_read_without_len(&loaded.seq, nullptr); }, 18,
              {}, 0);
}

TEST_F(PropertyFilesTest, EncodeAndDecodeTakeAnyTypeCode) {
  List empty;
  const std::string bytes = Encoding(kPropertiesTc, &empty.seq);
  EXPECT_FALSE(bytes.empty());
  List decoded;
  properties_decode(kPropertiesTc, bytes.data(),
                    static_cast<uint32_t>(bytes.size()), &decoded.seq);
  EXPECT_TRUE(decoded.empty());

  const int32_t number = -123456;
  const std::string long_bytes = Encoding(&TC_long, &number);
  int32_t back = 0;
  properties_decode(&TC_long, long_bytes.data(),
                    static_cast<uint32_t>(long_bytes.size()), &back);
  EXPECT_EQ(back, number);

  PropertiesList lists{};
  List a, b;
  Fill(&a.seq, 0);
  Fill(&b.seq, 1);
  rt_seq_add(&lists, &a.seq, sizeof a.seq);
  rt_seq_add(&lists, &b.seq, sizeof b.seq);
  const std::string list_bytes = Encoding(kListTc, &lists);
  lists.length = 0;  // a and b still own their entries
  rt_seq_free_buffer(&lists);
  PropertiesList decoded_lists{};
  properties_decode(kListTc, list_bytes.data(),
                    static_cast<uint32_t>(list_bytes.size()), &decoded_lists);
  ASSERT_EQ(decoded_lists.length, 2u);
  ExpectSameList(a.seq, static_cast<const Properties *>(decoded_lists.buffer)[0]);
  ExpectSameList(b.seq, static_cast<const Properties *>(decoded_lists.buffer)[1]);
  rt_free_generic(&decoded_lists, kListTc);
}

TEST_F(PropertyFilesTest, CodecFailuresCarryTheCodecsCode) {
  // An any that names a type but holds no value cannot be encoded.
  Properties bad{};
  Property entry{rt_strdup("bad"), {&TC_long, nullptr}};
  rt_seq_add(&bad, &entry, sizeof entry);
  uint8_t *bytes = nullptr;
  uint32_t count = 7;
  ExpectRaise([&] { properties_encode(kPropertiesTc, &bad, &bytes, &count); },
              34, {std::to_string(RT_CODEC_NULL)}, 1);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(count, 7u);
  rt_free(entry.key);
  rt_seq_free_buffer(&bad);

  List good;
  Fill(&good.seq, 0);
  const std::string valid = Encoding(kPropertiesTc, &good.seq);
  const std::string inputs[] = {"", std::string(1, '\x07'),
                                valid.substr(0, valid.size() / 2)};
  for (const std::string &input : inputs) {
    SCOPED_TRACE(input.size());
    const int32_t code = CodecError(input);
    ASSERT_NE(code, RT_CODEC_OK);
    List decoded;
    ExpectRaise(
        [&] {
          properties_decode(kPropertiesTc, input.data(),
                            static_cast<uint32_t>(input.size()), &decoded.seq);
        },
        35, {std::to_string(code)}, 1);
    EXPECT_TRUE(decoded.empty());
  }
}

TEST_F(PropertyFilesTest, DamagedFilesRaiseTheirMessages) {
  List list;
  Fill(&list.seq, 0);
  const std::string encoded = Encoding(kPropertiesTc, &list.seq);
  const std::string L = std::to_string(encoded.size());
  const std::string with = LengthField(static_cast<uint32_t>(encoded.size())) + encoded;
  const uint32_t first4 = static_cast<uint8_t>(encoded[0]) |
                          static_cast<uint8_t>(encoded[1]) << 8 |
                          static_cast<uint8_t>(encoded[2]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(encoded[3])) << 24;
  ASSERT_NE(first4, encoded.size() - 4);

  // No call fails on these files, so the code of message 19 says what is
  // wrong with the file: it ends before its length field or its size is
  // not the one the field gives. It must not be whatever errno held.
  const std::string ended = std::to_string(ENODATA);
  const std::string mismatch = std::to_string(EBADMSG);
  const struct {
    const char *what;
    std::string content;
    void (*load)(Properties *, const char *);
    int32_t number;
    std::vector<std::string> leading;  // after the path
    size_t count;
  } cases[] = {
      {"2-byte file", "ab", properties_load, 19, {"4", ended}, 3},
      {"empty file with length", "", properties_load, 19, {"4", ended}, 3},
      {"file without length", encoded, properties_load, 19,
       {std::to_string(first4), mismatch}, 3},
      {"last byte cut", with.substr(0, with.size() - 1), properties_load, 19,
       {L, mismatch}, 3},
      {"a byte appended", with + "x", properties_load, 19, {L, mismatch}, 3},
      {"length field of 4 GiB - 1", LengthField(UINT32_MAX) + "abcd",
       properties_load, 19, {std::to_string(UINT32_MAX), mismatch}, 3},
      {"empty file without length", "", properties_load_without_len, 35,
       {}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Make("damaged", c.content);
    List loaded;
    std::vector<std::string> leading = c.leading;
    if (c.number == 19) leading.insert(leading.begin(), path);
    // A failed call just before must not leak its errno into the message.
    errno = ENOENT;
    ExpectRaise([&] { c.load(&loaded.seq, path.c_str()); }, c.number, leading,
                c.count);
    EXPECT_TRUE(loaded.empty());
  }

  List loaded;
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string missing = Path("missing");
    ExpectRaise([&] { form.load(&loaded.seq, missing.c_str()); }, 11,
                {missing}, 1);
    const std::string nowhere = Path("no/such/dir/list");
    ExpectRaise([&] { form.save(&list.seq, nowhere.c_str()); }, 12,
                {nowhere, std::to_string(ENOENT)}, 2);
  }
}

// Loading a file planted under an expected name: a FIFO must not make the
// load wait for a writer, and nothing but a regular file is read (message
// 11, as a file that cannot be opened); a file far larger than any
// property list is refused before it is read (19 with EFBIG).
TEST_F(PropertyFilesTest, LoadsTakeOnlyRegularFilesOfBoundedSize) {
  const std::string fifo = Path("planted.toc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.string();
  for (const Form &form : kForms) {
    for (const std::string &path : {fifo, directory, std::string("/dev/null")}) {
      SCOPED_TRACE(std::string(form.name) + ", " + path);
      std::packaged_task<std::optional<zel::Exception>()> load([&] {
        List loaded;
        return Raised([&] { form.load(&loaded.seq, path.c_str()); });
      });
      auto raised = load.get_future();
      std::thread loader(std::move(load));
      if (raised.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits for a writer";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer != -1) ::close(writer);
      }
      loader.join();
      const auto e = raised.get();
      ASSERT_TRUE(e) << "nothing raised";
      EXPECT_EQ(e->number(), 11) << e->what();
      EXPECT_EQ(e->arguments(), std::vector<std::string>{path});
    }
  }

  // Sparse files: their size costs no disk.
  constexpr off_t kBound = 64 << 20;
  for (const Form &form : kForms) {
    for (const off_t size : {kBound, kBound + 1}) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(size) + " bytes");
      const std::string path = Make("large", form.with_length
                                                 ? LengthField(static_cast<uint32_t>(size - 4))
                                                 : std::string());
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
      List loaded;
      const auto e = Raised([&] { form.load(&loaded.seq, path.c_str()); });
      if (size == kBound) {
        // Read whole: what it holds is the codec's to judge.
        EXPECT_TRUE(!e || e->number() != 19) << e->what();
        continue;
      }
      ASSERT_TRUE(e);
      const std::string count = std::to_string(form.with_length ? size - 4 : size);
      EXPECT_EQ(e->number(), 19) << e->what();
      EXPECT_EQ(e->arguments(), (std::vector<std::string>{path, count, std::to_string(EFBIG)}));
    }
  }
}

TEST_F(PropertyFilesTest, EveryTruncatedFileIsRefusedAndLeavesTheListEmpty) {
  List list;
  Fill(&list.seq, 1);
  const std::string encoded = Encoding(kPropertiesTc, &list.seq);
  const std::string with = LengthField(static_cast<uint32_t>(encoded.size())) + encoded;
  for (size_t cut = 0; cut < with.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string path = Make("cut", with.substr(0, cut));
    List loaded;
    EXPECT_EQ(RaisedNumber([&] { properties_load(&loaded.seq, path.c_str()); }),
              19);
    EXPECT_TRUE(loaded.empty());
  }
  for (size_t cut = 0; cut < encoded.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string prefix = encoded.substr(0, cut);
    // Without length, and with a length field that agrees with the cut, so
    // that the decoder rather than the size check meets the damage.
    const std::string bare = Make("bare", prefix);
    const std::string framed =
        Make("framed", LengthField(static_cast<uint32_t>(cut)) + prefix);
    List a, b;
    EXPECT_EQ(
        RaisedNumber([&] { properties_load_without_len(&a.seq, bare.c_str()); }),
        35);
    EXPECT_EQ(RaisedNumber([&] { properties_load(&b.seq, framed.c_str()); }),
              35);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
  }
}

TEST_F(PropertyFilesTest, GarbageIsRefused) {
  std::mt19937 random(20261222);
  std::string noise(300, '\0');
  for (char &c : noise) c = static_cast<char>(random());
  noise[0] = '\x05';  // not a byte-order octet
  List list;
  Fill(&list.seq, 0);
  std::string flipped = Encoding(kPropertiesTc, &list.seq);
  flipped[0] = '\x02';
  std::string huge_count = Encoding(kPropertiesTc, &list.seq);
  for (size_t i = 4; i < 8 && i < huge_count.size(); ++i) huge_count[i] = '\xff';

  const std::string inputs[] = {std::string(64, '\xff'), noise, flipped,
                                huge_count, std::string(1, '\x01')};
  for (const std::string &input : inputs) {
    SCOPED_TRACE(input.size());
    const std::string bare = Make("bare", input);
    const std::string framed =
        Make("framed", LengthField(static_cast<uint32_t>(input.size())) + input);
    using Load = void (*)(Properties *, const char *);
    const std::pair<std::string, Load> loads[] = {
        {bare, properties_load_without_len},
        {framed, properties_load},
        {bare, properties_load}};
    for (const auto &target : loads) {
      List loaded;
      const int32_t number = RaisedNumber(
          [&] { target.second(&loaded.seq, target.first.c_str()); });
      EXPECT_TRUE(number == 19 || number == 35) << number;
      EXPECT_TRUE(loaded.empty());
    }
  }
}

TEST_F(PropertyFilesTest, ASaveReplacesTheWholeFile) {
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string path = Path("list");
    List big, small;
    FillLarge(&big.seq, 200);
    Fill(&small.seq, 0);
    form.save(&big.seq, path.c_str());
    form.save(&small.seq, path.c_str());
    const std::string expected =
        (form.with_length ? LengthField(static_cast<uint32_t>(
                                Encoding(kPropertiesTc, &small.seq).size()))
                          : std::string()) +
        Encoding(kPropertiesTc, &small.seq);
    EXPECT_EQ(Content(path), expected);
    List loaded;
    form.load(&loaded.seq, path.c_str());
    ExpectSameList(small.seq, loaded.seq);
    EXPECT_EQ(Names(), std::vector<std::string>{"list"});
  }
}

// The name of the n-th temporary a save by this thread tries.
std::string TemporaryName(pid_t pid, pid_t tid, int n) {
  return ".tolva." + std::to_string(pid) + "." + std::to_string(tid) + "." +
         std::to_string(n) + ".tmp";
}

// Names a save would choose can be taken: by temporaries a killed process
// that had our pid left, or by links someone planted so that the save
// writes elsewhere. They must be passed over, neither written through nor
// removed (they are not ours to judge).
TEST_F(PropertyFilesTest, TakenTemporaryNamesArePassedOverNeverWrittenThrough) {
  const std::string victim = Make("victim", "not to be written");
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string path = Path("status");
    std::vector<std::string> taken;
    for (int n = 0; n < 16; ++n) {
      taken.push_back(TemporaryName(::getpid(), ::gettid(), n));
      if (n % 2 == 0) {
        Make(taken.back(), "stale " + std::to_string(n));
      } else {
        ASSERT_EQ(::symlink(victim.c_str(), Path(taken.back()).c_str()), 0);
      }
    }
    List list;
    Fill(&list.seq, 0);
    form.save(&list.seq, path.c_str());
    List loaded;
    form.load(&loaded.seq, path.c_str());
    ExpectSameList(list.seq, loaded.seq);
    EXPECT_EQ(Content(victim), "not to be written");
    for (int n = 0; n < 16; n += 2) {
      EXPECT_EQ(Content(Path(taken[n])), "stale " + std::to_string(n));
    }
    for (int n = 1; n < 16; n += 2) {
      EXPECT_TRUE(stdfs::is_symlink(Path(taken[n]))) << taken[n];
    }
    taken.push_back("status");
    taken.push_back("victim");
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(Names(), taken);
    for (const std::string &name : taken) {
      if (name != "victim") stdfs::remove(Path(name));
    }
  }
}

// A temporary's name must fit wherever its target's does: a name of
// NAME_MAX bytes, a path just short of PATH_MAX.
TEST_F(PropertyFilesTest, TargetsWhoseNamesFitCanBeSaved) {
  std::string deep = dir_.string();
  while (deep.size() < 3800) {
    deep += "/" + std::string(200, 'd');
  }
  stdfs::create_directories(deep);
  const std::string longest_name = Path(std::string(NAME_MAX, 'n'));
  const std::string long_path = deep + "/" + std::string(4095 - deep.size() - 1, 'p');
  ASSERT_EQ(long_path.size(), 4095u);
  for (const Form &form : kForms) {
    for (const std::string &path : {longest_name, long_path}) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(path.size()));
      List saved;
      Fill(&saved.seq, 1);
      form.save(&saved.seq, path.c_str());
      form.save(&saved.seq, path.c_str());  // and over an existing file
      List loaded;
      form.load(&loaded.seq, path.c_str());
      ExpectSameList(saved.seq, loaded.seq);
    }
  }
  stdfs::remove_all(dir_ / std::string(200, 'd'));
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(NAME_MAX, 'n')});
}

// Readers load a file while other threads save it over and over, as the
// framework reads status files that methods are writing. Every load must
// give one of the saved lists whole; none may fail.
TEST_F(PropertyFilesTest, LoadsNeverFailWhileOthersSave) {
  constexpr auto kDuration = std::chrono::milliseconds(700);
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string path = Path("busy");
    List a, b;
    Fill(&a.seq, 0);
    FillLarge(&b.seq, 400);  // a different size, so sizes disagree
    const std::string encoded_a = Encoding(kPropertiesTc, &a.seq);
    const std::string encoded_b = Encoding(kPropertiesTc, &b.seq);
    form.save(&a.seq, path.c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> save_failures{0};
    auto saver = [&](const Properties *first, const Properties *second) {
      while (!stop.load()) {
        try {
          form.save(first, path.c_str());
          form.save(second, path.c_str());
        } catch (const zel::Exception &) {
          ++save_failures;
        }
      }
    };
    std::thread one(saver, &a.seq, &b.seq), two(saver, &b.seq, &a.seq);
    int loads = 0, failures = 0, torn = 0;
    std::string first_failure;
    // At least kDuration, and on a loaded machine on until enough loads
    // have raced the savers (within a bound, so a stuck load still ends).
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kDuration, give_up = start + 20 * kDuration;
    for (auto now = start; (now < end || loads <= 100) && now < give_up;
         now = std::chrono::steady_clock::now()) {
      List loaded;
      try {
        form.load(&loaded.seq, path.c_str());
        const std::string got = Encoding(kPropertiesTc, &loaded.seq);
        if (got != encoded_a && got != encoded_b) ++torn;
      } catch (const zel::Exception &e) {
        if (failures++ == 0) first_failure = e.what();
      }
      ++loads;
    }
    stop = true;
    one.join();
    two.join();
    EXPECT_EQ(failures, 0) << "of " << loads << " loads; first: " << first_failure;
    EXPECT_EQ(torn, 0) << "of " << loads << " loads";
    EXPECT_EQ(save_failures.load(), 0);
    EXPECT_GT(loads, 100);
    EXPECT_EQ(Names(), std::vector<std::string>{"busy"});
    stdfs::remove(path);
  }
}

// A pid that no process has: a child's, once it has been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Runs fn in a child process, which has made no save yet; its status.
int InChild(const std::function<void()> &fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      fn();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PropertyFilesTest, TemporariesOfDeadProcessesAreSweptByTheNextSave) {
  const pid_t dead = DeadPid();
  ASSERT_EQ(::kill(dead, 0), -1);
  const std::string dead_file = TemporaryName(dead, dead, 0);
  const std::string dead_link = TemporaryName(dead, dead + 1, 3);
  const std::string live = TemporaryName(::getpid(), ::getpid() + 1, 0);
  Make(dead_file, "left by a killed save");
  ASSERT_EQ(::symlink("/nonexistent", Path(dead_link).c_str()), 0);
  Make(live, "a save in progress");
  // Names that only resemble a temporary's are somebody's files.
  const std::vector<std::string> others = {
      ".tolva." + std::to_string(dead) + ".tmp",
      ".tolva." + std::to_string(dead) + ".1.x.tmp",
      "tolva." + std::to_string(dead) + ".1.0.tmp",
      "list.tmp." + std::to_string(dead) + ".0"};
  for (const std::string &name : others) Make(name, "kept");

  List list;
  Fill(&list.seq, 0);
  const std::string path = Path("list");
  EXPECT_EQ(InChild([&] { properties_save_without_len(&list.seq, path.c_str()); }), 0);
  std::vector<std::string> expected = others;
  expected.push_back(live);
  expected.push_back("list");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

// What one load may hold at once: the file's bytes and the decoded list
// together stay below 8 bytes per byte of the file (see
// docs/property-files.md). Checked with the address space of a child
// process limited to that much beyond what it already uses; the most
// memory-hungry shapes a file can take per byte are lists of anys that hold
// nothing or one byte.
TEST_F(PropertyFilesTest, ALoadHoldsAtMostEightBytesPerByteOfTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory takes the address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory takes the address space";
#endif
#endif
  constexpr uint32_t kCount = 3000000;
  const uint8_t yes = 1;
  const struct {
    const char *what;
    const rt_typecode *tc;  // of each any; nullptr: entries of booleans
    const void *value;
  } shapes[] = {
      {"anys of null", &TC_null, nullptr},
      {"anys of boolean", &TC_boolean, &yes},
      {"entries of boolean", nullptr, &yes},
  };
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::string path = Path("hostile");
    {
      List list;
      if (shape.tc == nullptr) {
        for (uint32_t i = 0; i < kCount; ++i) Add(&list.seq, "", &TC_boolean, shape.value);
      } else {
        rt_seq anys{};
        anys.buffer = rt_calloc(kCount, sizeof(rt_any));
        anys.maximum = anys.length = kCount;
        auto *slots = static_cast<rt_any *>(anys.buffer);
        for (uint32_t i = 0; i < kCount; ++i) slots[i] = rt_any_make(shape.tc, shape.value);
        Add(&list.seq, "c", &rt_tc_MsgContext, &anys);
        rt_free_generic(&anys, &rt_tc_MsgContext);
      }
      properties_save_without_len(&list.seq, path.c_str());
    }
    const auto size = static_cast<rlim_t>(stdfs::file_size(path));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const auto in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
      const rlimit limit{in_use + 8 * size + (rlim_t{4} << 20), RLIM_INFINITY};
      if (pages <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
      try {
        List loaded;
        properties_load_without_len(&loaded.seq, path.c_str());
        ::_exit(loaded.seq.length == 1 || loaded.seq.length == kCount ? 0 : 5);
      } catch (...) {
        ::_exit(3);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: the load ran out of its " << 8 * size << " bytes; 4: no limit set";
    stdfs::remove(path);
  }
}

// Keeps the size of the files a process may write below limit while alive.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(PropertyFilesTest, AFailedSaveLeavesTheOldFileWholeAndNoTemporary) {
  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string path = Path("list");
    List old_list;
    Fill(&old_list.seq, 0);
    form.save(&old_list.seq, path.c_str());
    const std::string old_content = Content(path);

    // Encoding fails: nothing is created at all.
    Properties bad{};
    Property entry{rt_strdup("bad"), {&TC_long, nullptr}};
    rt_seq_add(&bad, &entry, sizeof entry);
    ExpectRaise([&] { form.save(&bad, path.c_str()); }, 34,
                {std::to_string(RT_CODEC_NULL)}, 1);
    rt_free(entry.key);
    rt_seq_free_buffer(&bad);
    EXPECT_EQ(Content(path), old_content);
    EXPECT_EQ(Names(), std::vector<std::string>{"list"});

    // A write comes up short: the message names the target, not the
    // temporary.
    List big;
    FillLarge(&big.seq, 100);
    const std::string L =
        std::to_string(Encoding(kPropertiesTc, &big.seq).size());
    {
      FileSizeLimit limit(old_content.size() / 2 + 8);
      ExpectRaise([&] { form.save(&big.seq, path.c_str()); }, 21, {path, L}, 2);
    }
    EXPECT_EQ(Content(path), old_content);
    EXPECT_EQ(Names(), std::vector<std::string>{"list"});

    // The rename fails: the target is a directory.
    const std::string occupied = Path("occupied");
    stdfs::create_directory(occupied);
    Make("occupied/inside", "kept");
    ExpectRaise([&] { form.save(&old_list.seq, occupied.c_str()); }, 122,
                {occupied}, 1);
    EXPECT_EQ(Content(Path("occupied/inside")), "kept");
    EXPECT_EQ(Names(), (std::vector<std::string>{"list", "occupied"}));
    stdfs::remove_all(occupied);
  }
}

// A child saves list A and list B in turn as fast as it can and is killed
// at a random moment; the file must then hold A or B whole. A killed child
// may leave its one temporary; nothing else may be left.
TEST_F(PropertyFilesTest, AKilledSaverLeavesTheOldOrTheNewListWhole) {
  constexpr int kKillsPerForm = 25;
  std::random_device entropy;
  const unsigned start = entropy();
  SCOPED_TRACE("random start " + std::to_string(start));
  std::mt19937 random(start);
  std::uniform_int_distribution<int> delay_us(0, 3000);

  for (const Form &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string path = Path("status");
    List a, b;
    Fill(&a.seq, 0);
    FillLarge(&b.seq, 300);
    const std::string encoded_a = Encoding(kPropertiesTc, &a.seq);
    const std::string encoded_b = Encoding(kPropertiesTc, &b.seq);
    form.save(&a.seq, path.c_str());
    int seen_a = 0, seen_b = 0;

    for (int kill = 0; kill < kKillsPerForm; ++kill) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        ::close(ready[0]);
        try {
          for (bool first = true;; first = false) {
            form.save(&a.seq, path.c_str());
            if (first) (void)!::write(ready[1], "r", 1);
            form.save(&b.seq, path.c_str());
          }
        } catch (...) {
          ::_exit(3);
        }
      }
      ::close(ready[1]);
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the saver died early";
      ::close(ready[0]);
      ::usleep(static_cast<useconds_t>(delay_us(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed: " << status;

      List loaded;
      ASSERT_NO_THROW(form.load(&loaded.seq, path.c_str())) << "kill " << kill;
      const std::string got = Encoding(kPropertiesTc, &loaded.seq);
      if (got == encoded_a) {
        ++seen_a;
      } else if (got == encoded_b) {
        ++seen_b;
      } else {
        ADD_FAILURE() << "kill " << kill << ": the file holds neither list";
      }

      const std::string stale = ".tolva." + std::to_string(child) + ".";
      int temporaries = 0;
      for (const std::string &name : Names()) {
        if (name == "status") continue;
        EXPECT_EQ(name.rfind(stale, 0), 0u) << "unexpected file " << name;
        ++temporaries;
        stdfs::remove(Path(name));
      }
      EXPECT_LE(temporaries, 1);
    }
    // Both lists were seen, so the kills did land between and inside saves.
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
  }
}

}  // namespace
