#include "core/io/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broken_reader.h"
#include "tests/support/counting_reader.h"
#include "tests/support/status_printer.h"
#include "tests/support/temp_dir.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using test::BrokenReader;

TEST(ReadChecked, MapsBoundsAndFailures) {
  const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  MemoryReader r(bytes, sizeof bytes);
  uint8_t dst[4] = {};
  EXPECT_EQ(r.readChecked(1000, dst, 0), Status::Ok);  // nothing to read, even past the end
  EXPECT_EQ(r.readChecked(12, dst, 4), Status::Ok);    // ends exactly at size()
  EXPECT_EQ(dst[0], 12);
  EXPECT_EQ(dst[3], 15);
  EXPECT_EQ(r.readChecked(13, dst, 4), Status::Truncated);
  EXPECT_EQ(r.readChecked(UINT64_MAX - 1, dst, 4), Status::Malformed);  // offset + len wraps

  BrokenReader broken(16);
  EXPECT_EQ(broken.readChecked(0, dst, 4), Status::ReadError);
  EXPECT_EQ(broken.readChecked(0, dst, 0), Status::Ok);
}

TEST(MemoryReader, ReadsOnlyWithinItsBytes) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  MemoryReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.size(), 8u);
  uint8_t dst[8] = {};
  EXPECT_TRUE(r.read(8, dst, 0));
  EXPECT_FALSE(r.read(0, nullptr, 1));
  EXPECT_FALSE(r.read(5, dst, 4));
  EXPECT_FALSE(r.read(UINT64_MAX, dst, 2));
  ASSERT_TRUE(r.read(5, dst, 3));
  EXPECT_EQ(dst[0], 6);
  EXPECT_EQ(dst[2], 8);
}

TEST(SliceReader, ForwardsWithinItsWindow) {
  std::vector<uint8_t> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  MemoryReader mem(bytes.data(), bytes.size());
  test::CountingReader inner(mem);
  SliceReader slice(&inner, 20, 10);  // [20, 30), inside the inner reader
  EXPECT_EQ(slice.size(), 10u);

  uint8_t dst[4] = {};
  ASSERT_TRUE(slice.read(2, dst, 3));
  EXPECT_EQ(dst[0], 22);
  EXPECT_EQ(dst[2], 24);
  ASSERT_TRUE(slice.read(10, dst, 0));  // the end of the window is still forwarded
  ASSERT_EQ(inner.reads.size(), 2u);
  EXPECT_EQ(inner.reads[1].first, 30u);
  EXPECT_FALSE(slice.read(11, dst, 0));
  EXPECT_FALSE(slice.read(8, dst, 3));
  EXPECT_FALSE(slice.read(UINT64_MAX, dst, 1));
  EXPECT_EQ(inner.reads.size(), 2u);  // refused reads never reach the inner reader
  EXPECT_EQ(slice.readChecked(8, dst, 3), Status::Truncated);

  // A window reaching past the inner reader: the inner reader refuses.
  SliceReader overhang(&mem, 28, 10);
  EXPECT_FALSE(overhang.read(2, dst, 4));
  EXPECT_TRUE(overhang.read(0, dst, 4));
}

TEST(ReadWhole, ReadsUpToItsLimitAndLeavesNothingOnFailure) {
  const std::string text = "S 'light_' 1 2 2 5 0 4\nI 1 1\n";
  MemoryReader mem(text.data(), text.size());
  std::vector<char> bytes = {'x'};
  ASSERT_EQ(readWhole(mem, text.size(), bytes), Status::Ok);  // exactly at the limit
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);

  MemoryReader empty(text.data(), 0);
  BrokenReader broken(16);
  BrokenReader endless(UINT64_MAX);  // more than any vector can hold
  struct Case {
    const char* what;
    Reader* source;
    uint64_t maxBytes;
    Status want;
  };
  const Case cases[] = {
      {"one byte over the limit", &mem, text.size() - 1, Status::ResourceLimit},
      {"empty file", &empty, 100, Status::NotRecognized},
      {"failing read", &broken, 100, Status::ReadError},
      {"size beyond memory", &endless, UINT64_MAX, Status::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CountingReader counted(*c.source);
    bytes = {'x'};
    EXPECT_EQ(readWhole(counted, c.maxBytes, bytes), c.want);
    EXPECT_TRUE(bytes.empty());
    if (c.want != Status::ReadError) {
      EXPECT_TRUE(counted.reads.empty()) << "refused before reading";
    }
  }
}

class FileReaderTest : public ::testing::Test {
 protected:
  fs::path make(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(test::writeFile(path, content));
    return path;
  }
  static size_t openDescriptors() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }

 private:
  test::TempDir dir_;
};

TEST_F(FileReaderTest, ReadsWholeRanges) {
  fs::path p = make("a", "SIMPLE  =                    T");
  FileReader r;
  ASSERT_TRUE(r.open(p.c_str()));
  EXPECT_TRUE(r.isOpen());
  EXPECT_EQ(r.size(), 30u);
  char dst[7] = {};
  ASSERT_TRUE(r.read(0, dst, 6));
  EXPECT_STREQ(dst, "SIMPLE");
  ASSERT_TRUE(r.read(29, dst, 1));
  EXPECT_EQ(dst[0], 'T');
  EXPECT_TRUE(r.read(30, dst, 0));
  EXPECT_FALSE(r.read(29, dst, 2));
  EXPECT_FALSE(r.read(UINT64_MAX, dst, 2));
  EXPECT_FALSE(r.read(0, nullptr, 1));
  EXPECT_EQ(r.readChecked(25, dst, 6), Status::Truncated);
}

// Positioned reads: threads sharing one reader each get their own bytes.
TEST_F(FileReaderTest, ReadsFromSeveralThreadsAtOnce) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 24);
  fs::path p = make("shared", content);
  FileReader r;
  ASSERT_TRUE(r.open(p.c_str()));
  EXPECT_TRUE(r.concurrentReads());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<char> buf(4093);
      for (uint64_t at = static_cast<uint64_t>(t) * 997; at + buf.size() <= content.size();
           at += 4 * 8191) {
        if (!r.read(at, buf.data(), buf.size()) ||
            memcmp(buf.data(), content.data() + at, buf.size()) != 0)
          wrong.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FileReaderTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const fs::path fifo = make("a", "").parent_path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const size_t baseline = openDescriptors();
  for (const fs::path& p : {fifo, fifo.parent_path()}) {
    SCOPED_TRACE(p.string());
    FileReader r;
    EXPECT_FALSE(r.open(p.c_str()));  // a FIFO without a writer would block a plain open
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(openDescriptors(), baseline);
  }
}

TEST_F(FileReaderTest, ReopensAndCloses) {
  fs::path first = make("first", "0123456789");
  fs::path second = make("second", "abc");
  size_t baseline = openDescriptors();
  {
    FileReader r;
    ASSERT_TRUE(r.open(first.c_str()));
    ASSERT_TRUE(r.open(second.c_str()));  // closes the first
    EXPECT_EQ(openDescriptors(), baseline + 1);
    EXPECT_EQ(r.size(), 3u);
    char c = 0;
    ASSERT_TRUE(r.read(2, &c, 1));
    EXPECT_EQ(c, 'c');

    // A failed open leaves the reader closed.
    EXPECT_FALSE(r.open((first.string() + ".missing").c_str()));
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.size(), 0u);
    EXPECT_FALSE(r.read(0, &c, 1));
    EXPECT_EQ(openDescriptors(), baseline);

    ASSERT_TRUE(r.open(first.c_str()));
    EXPECT_FALSE(r.open(nullptr));
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(openDescriptors(), baseline);
    ASSERT_TRUE(r.open(first.c_str()));
  }
  EXPECT_EQ(openDescriptors(), baseline);  // the destructor closed it
}

// Both the file reader and the gdk-pixbuf loader read through it: whole ranges or nothing,
// with the descriptor's offset (the loader's caller owns it) left where it was.
TEST_F(FileReaderTest, PreadFullyReadsWholeRangesOnly) {
  const fs::path p = make("digits", "0123456789");
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  struct Case {
    const char* what;
    uint64_t offset;
    size_t len;
    const char* want;  // null: the read fails
  };
  const Case cases[] = {
      {"the whole file", 0, 10, "0123456789"},  {"a middle range", 3, 4, "3456"},
      {"nothing at the end", 10, 0, ""},        {"the file ends inside the range", 8, 4, nullptr},
      {"a range past the end", 10, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got(c.len, '\0');
    const bool ok = preadFully(fd, c.offset, got.data(), c.len);
    EXPECT_EQ(ok, c.want != nullptr);
    if (ok && c.want) {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  }
  char c = 0;
  EXPECT_FALSE(preadFully(-1, 0, &c, 1));  // an error ends the loop rather than retrying
  ::close(fd);
}

// The size is taken at open: a file cut short later fails the read instead of returning
// whatever part is still there.
TEST_F(FileReaderTest, FailsAReadPastTheEndOfAFileCutShortSinceOpening) {
  const fs::path p = make("shrinks", std::string(4096, 'x'));
  FileReader r;
  ASSERT_TRUE(r.open(p.c_str()));
  fs::resize_file(p, 1000);
  std::vector<char> dst(100);
  EXPECT_TRUE(r.read(900, dst.data(), dst.size()));
  EXPECT_FALSE(r.read(950, dst.data(), dst.size()));
  EXPECT_FALSE(r.read(2000, dst.data(), dst.size()));
}

}  // namespace
}  // namespace sv
