// Writing through streams: the local output file of kind 4 streams, and
// the gateway kinds when no gateway is there.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/status.h>
#include <tolva/stream.h>
#include <zel/except.h>
#include <zel/memory.h>

#include "scripted_gateway.h"
#include "stream_fixture.h"

namespace {

using namespace stream_test;

// Writes through streams and checks return values, buffered bytes, files on disk and open
// descriptors. Output runs from begin through writes to end: whole blocks reach the file during
// the writes, and end sends the remainder. The fixture installs a scripted gateway marked
// unreachable, so gateway kinds fail in a controlled way while kind 4 writes under the work
// directory. That gateway is a member registered by address, so it must be unregistered before the
// fixture is destroyed.
class WriteTest : public StreamTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because work_ is used on the next line.
    StreamTest::SetUp();
    output_dir_ = work_ / "tolva";
    no_gateway_.reachable = false;
    rt_channel_test_set_env(&no_gateway_);
  }
  void TearDown() override {
    rt_channel_test_set_env(nullptr);
    StreamTest::TearDown();
  }
  Stream FileStream(const std::string &name) {
    // Octet 2 turns progress off. The key is released on return, so the stream has to work without
    // it.
    Key key = MakeKey(4, 2, name);
    return Stream(net_stream_open(key.get()));
  }
  stdfs::path output_dir_;
  test_gateway::ScriptedGateway no_gateway_;
};

TEST_F(WriteTest, LocalFileGetsWholeBlocksThenTheRest) {
  Stream s = FileStream("d42");
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(s->buffer_size, 16384);
  ASSERT_NE(s->write_buffer, nullptr);
  // Two whole blocks and 100 bytes more: 32768 bytes reach the file at once and 100 wait in the
  // buffer until end.
  const std::string bytes = Pattern(2 * 16384 + 100, 9);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  const stdfs::path out = output_dir_ / "d42";
  EXPECT_EQ(stdfs::file_size(out), 2u * 16384);
  EXPECT_EQ(s->fill, 100);
  // A write of no bytes is a success, not an error.
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 0), 0);
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(s->write_buffer, nullptr);
  EXPECT_EQ(s->output_file, nullptr);
  EXPECT_EQ(ReadFile(out), bytes);
  struct stat status {};
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  // Only the owner may read or write the output, and only the owner may enter its directory.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(output_dir_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A second output on the same name starts the file again.
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(net_stream_write(s.get(), "again", 5), 5);
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(ReadFile(out), "again");
  // An end without a begin has nothing to do.
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
}

// A file that refuses a write (a file size limit, EFBIG): the file layer's
// error passes to the caller of write, whether the block goes out from the
// write buffer or straight from the caller's bytes, and of end; the stream
// still closes and releases its file.
TEST_F(WriteTest, AFileThatRefusesAWriteRaisesToTheCaller) {
  struct sigaction ignore{}, old_action{};
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG so the error
  // can be observed.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const std::string bytes = Pattern(2 * 16384, 4);
  const int before = OpenDescriptors();
  // With 100 bytes already buffered the first block is completed from the buffer; with 0 the
  // blocks start at the caller's own bytes.
  for (const int32_t first : {100, 0}) {
    SCOPED_TRACE(first);
    Stream s = FileStream("limited");
    ASSERT_EQ(net_stream_write_begin(s.get()), 0);
    // Copying the old limit keeps its hard maximum, which lets the soft limit be raised again
    // afterwards.
    rlimit limit = old_limit;
    // The limit of 16434 has room for the first block of 16384 but not for the second, which would
    // end at 32768.
    limit.rlim_cur = 16384 + 50;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(net_stream_write(s.get(), bytes.data(), first), first);
    EXPECT_THROW(net_stream_write(s.get(), bytes.data(), static_cast<int32_t>(bytes.size())),
                 zel::Exception);
    if (first == 0) {
      // Something left to write at the end: end raises it too.
      EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 10), 10);
      // The ten bytes were accepted because they only went into the buffer; end is the first to
      // send them. It must drop the buffer and the file even though it raises.
      EXPECT_THROW(net_stream_write_end(s.get()), zel::Exception);
      EXPECT_EQ(s->write_buffer, nullptr);
      EXPECT_EQ(s->output_file, nullptr);
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // In the pass that starts with 100 no end was called, so closing is what releases the output
    // file.
    s.reset();
    EXPECT_EQ(OpenDescriptors(), before);
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST_F(WriteTest, NamesThatAreNoPlainFileNameWriteNothing) {
  const std::vector<std::string> names = {"", ".", "..", "a/b", "../escape", "a\\b",
                                          std::string("a\nb"), std::string("tab\t"), "x\x7f"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    // The name stops at the first comma, so the added path lets an empty name be tested as an
    // empty first item.
    Stream s(file_stream_open((name + ",/unused").c_str()));
    EXPECT_EQ(net_stream_write_begin(s.get()), -1);
    EXPECT_EQ(s->write_buffer, nullptr);
    EXPECT_EQ(s->output_file, nullptr);
    // A failed begin leaves no output open, so a write after it is refused too.
    EXPECT_EQ(net_stream_write(s.get(), "x", 1), -1);
  }
  // A stream without a name at all.
  Stream unnamed(file_stream_open(""));
  EXPECT_EQ(net_stream_write_begin(unnamed.get()), -1);
  std::vector<std::string> made;
  // The search starts at root_, above the output directory, so that a file made through ".." or
  // "../escape" would be found as well.
  for (const auto &entry : stdfs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) made.push_back(entry.path().string());
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(made.empty()) << made.front();
}

TEST_F(WriteTest, PlantedLinksAreNotFollowed) {
  // The directory must exist before the first begin, or there would be nowhere to place the link.
  stdfs::create_directory(output_dir_);
  const stdfs::path target = root_ / "target";
  WriteFile(target, "precious");
  stdfs::create_symlink(target, output_dir_ / "d42");
  Stream s = FileStream("d42");
  EXPECT_EQ(net_stream_write_begin(s.get()), -1);
  // The intact content shows that the target was not truncated before the refusal.
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST_F(WriteTest, FilesAreSentFromTheirOffset) {
  const std::string bytes = Pattern(300, 3);
  const std::string source = Data("src", bytes);
  struct Case {
    int32_t offset;
    std::string expected;
  };
  // Offset 100 leaves 200 of the 300 bytes, and a negative offset counts as 0. All cases write to
  // the same name, so each send must start the file again.
  for (const Case &c : std::vector<Case>{{100, bytes.substr(100)}, {0, bytes}, {-7, bytes}}) {
    SCOPED_TRACE(c.offset);
    Stream s = FileStream("out");
    // No begin or end is called here: the send does both, and the file is complete when it
    // returns.
    EXPECT_EQ(net_stream_send_file(s.get(), source.c_str(), c.offset), 0);
    EXPECT_EQ(ReadFile(output_dir_ / "out"), c.expected);
  }
  Stream s = FileStream("empty");
  EXPECT_EQ(net_stream_send_file(s.get(), Data("none", "").c_str(), 0), 0);
  EXPECT_TRUE(stdfs::exists(output_dir_ / "empty"));
  EXPECT_EQ(stdfs::file_size(output_dir_ / "empty"), 0u);
  const std::string missing = (data_ / "missing").string();
  // A source that cannot be opened raises message 11, unlike a bad output name, which returns -1.
  expect_message(11, missing, [&] { net_stream_send_file(s.get(), missing.c_str(), 0); });
  // A name that is no file name stops the send before anything is read.
  Stream bad = FileStream("a/b");
  EXPECT_EQ(net_stream_send_file(bad.get(), source.c_str(), 0), -1);
}

TEST_F(WriteTest, ClosingAnUnendedOutputReleasesItsFile) {
  const int before = OpenDescriptors();
  Stream s = FileStream("d42");
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(net_stream_write(s.get(), "abc", 3), 3);
  // The one extra descriptor is the output file; the three bytes are still in the buffer.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  s.reset();
  EXPECT_EQ(OpenDescriptors(), before);
  // The unsent bytes are lost; the file stays.
  EXPECT_EQ(stdfs::file_size(output_dir_ / "d42"), 0u);
}

TEST_F(WriteTest, WritesNeedABegunOutputAndSaneArguments) {
  Stream s = FileStream("d42");
  EXPECT_EQ(net_stream_write(s.get(), "x", 1), -1) << "no begin";
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  // The output is begun by now, so this -1 can only come from the argument.
  EXPECT_EQ(net_stream_write(s.get(), "x", -1), -1);
  EXPECT_EQ(net_stream_write(s.get(), nullptr, 1), -1);
  EXPECT_EQ(net_stream_write(nullptr, "x", 1), -1);
  EXPECT_EQ(net_stream_write_begin(nullptr), -1);
  EXPECT_EQ(net_stream_write_end(nullptr), -1);
  EXPECT_EQ(net_stream_send_file(nullptr, "x", 0), -1);
}

// Without a gateway every gateway operation fails with a negative result
// and leaves nothing behind.
TEST_F(WriteTest, GatewayKindsWithoutAGatewayFailCleanly) {
  const std::string source = Data("src", Pattern(1000));
  for (const uint8_t kind : {2, 3, 6, 9}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Each kind gets its own id, such as "g2", so no status file is shared between passes.
    Key key = MakeKey(kind, 1, "g" + std::to_string(kind));
    net_stream *s = net_stream_open(key.get());
    ASSERT_NE(s, nullptr);
    EXPECT_LT(net_stream_write_begin(s), 0);
    EXPECT_EQ(s->write_buffer, nullptr);
    EXPECT_EQ(net_stream_write(s, "x", 1), -1);
    EXPECT_LT(net_stream_send_file(s, source.c_str(), 0), 0);
    EXPECT_EQ(s->write_buffer, nullptr);
    if (kind == 3) {
      // Kind 3 reports no data rather than an error, even with no gateway.
      EXPECT_EQ(ReadOnce(s).count, 0);
      EXPECT_THROW(net_stream_close(s), zel::Exception);
      rt_free(s);
    } else {
      net_stream_close(s);
    }
  }
}

TEST_F(WriteTest, GatewayReadsWithoutAGatewayAreErrors) {
  Key key = MakeKey(2, 1, "g2");
  Stream s(net_stream_open(key.get()));
  // One segment of 10 bytes gives the total below, which is padded to four digits as "0010".
  s->toc_list = MakeToc({{"x", 10, 0}});
  const Got first = ReadOnce(s.get());
  EXPECT_LT(first.count, 0);
  // The stream counts as started although its first read failed.
  EXPECT_EQ(s->started, 1);
  // The failure is in the status file.
  auto status = Status("g2");
  // The stream is still open, so the failing read itself saved the record rather than the close.
  ASSERT_TRUE(status);
  EXPECT_EQ(properties_get_boolean(status->get(), "err"), 1);
  EXPECT_STREQ(properties_get_string(status->get(), "t_len"), "0010\n");
  // A repeated read must stay an error, since a 0 could be taken for the end of the data.
  EXPECT_LT(ReadOnce(s.get()).count, 0);
}

}  // namespace
