/*
 * Checks the zip Writer and Reader against Python's zipfile module, so that neither is judged only
 * by its own counterpart. One test writes the same entries to memory and to a descriptor and lets
 * Python describe the result; the next walks an archive written by Python from both kinds of
 * source. The last feeds the Reader cut and mismatching archives that were built with the Writer.
 * Writer steps give an error that is true on failure, hence ASSERT_FALSE around them, while
 * results that carry a value are true on success.
 */
#include "internal/foundation/zip/zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/zip/test_util.h"

namespace tolv::zip {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using testing::kDescribeZip;
using testing::Python;
using testing::ShellQuote;

class ZipTest : public TempDirTest {};

// The number wraps at 977, so the text repeats and compresses well. With 18 to 20 bytes a line it
// comes to just under 4 MB, which the test writes in about 40 pieces.
std::string Big() {
  std::string s;
  for (int i = 0; i < 200'000; ++i) s += "line " + std::to_string(i % 977) + " of the log\n";
  return s;
}

// Both targets give the same plain archive, which Python's reader accepts
// with the fields the bundles promise: deflate, DOS date and time zero, no
// extra field, the UTF-8 flag only on a non-ASCII name.
TEST_F(ZipTest, WrittenArchiveIsPlainDeflateWithoutTimesOrExtras) {
  const std::string big = Big();
  struct Target {
    const char* name;
    bool to_fd;
  };
  for (const Target& t : {Target{"memory", false}, Target{"fd", true}}) {
    SCOPED_TRACE(t.name);
    const std::string path = Path(std::string(t.name) + ".zip");
    std::string mem;
    int fd = -1;
    base::Result<std::unique_ptr<Writer>> w;
    if (t.to_fd) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      w = Writer::ToFd(fd);
    } else {
      w = Writer::ToMemory(&mem);
    }
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE((*w)->Add("manifest.json", "{}"));
    ASSERT_FALSE((*w)->Begin("logs/events.jsonl"));
    // substr cuts the count to what is left, so the last piece may be shorter than 100,000 bytes.
    for (size_t off = 0; off < big.size(); off += 100'000) {
      ASSERT_FALSE((*w)->Write(std::string_view(big).substr(off, 100'000)));
    }
    // The data is already compressed here, so the caller must state the plain size (4 bytes for
    // "pre" and its newline) and the CRC of the plain text.
    ASSERT_FALSE((*w)->AddDeflated("logs/pre.jsonl", Deflate("pre\n"), 4, Crc32("pre\n")));
    ASSERT_FALSE((*w)->Add("日志/说明.txt", ""));
    ASSERT_FALSE((*w)->Close());
    EXPECT_TRUE((*w)->Add("late", "x")) << "a closed archive takes no more entries";
    // The count is taken before reset destroys the writer, and is later compared with the size of
    // the file.
    uint64_t written = (*w)->Written();
    w->reset();
    if (t.to_fd) {
      ::close(fd);
    } else {
      platform::testing::WriteFile(path, mem, 0600);
    }
    EXPECT_EQ(written, ReadFile(path).size());
    auto r = Python(kDescribeZip, ShellQuote(path));
    ASSERT_EQ(r.status, 0);
    // The last column is the plain size: 2 for "{}", 4 for the ready-made entry, 0 for the empty
    // one, which still uses method 8. Flag value 2048 is bit 11, the mark of a UTF-8 name.
    EXPECT_EQ(r.out,
              "manifest.json|8|1980-0-0-0-0-0|0|0|2\n"
              "logs/events.jsonl|8|1980-0-0-0-0-0|0|0|" +
                  std::to_string(big.size()) +
                  "\n"
                  "logs/pre.jsonl|8|1980-0-0-0-0-0|0|0|4\n"
                  "日志/说明.txt|8|1980-0-0-0-0-0|0|2048|0\n"
                  "test None\n");
    auto content = Python(
        "import sys,zipfile; sys.stdout.buffer.write("
        "zipfile.ZipFile(sys.argv[1]).read('logs/events.jsonl'))",
        ShellQuote(path));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of text on a mismatch.
    EXPECT_TRUE(content.out == big) << "entry data differs";
  }
}

// The reader gives entries in archive order with their declared sizes, also
// directory entries and repeated names, and reads stored and deflated data.
TEST_F(ZipTest, ReaderWalksForeignArchiveInOrder) {
  const std::string path = Path("in.zip");
  // Python warns on standard error about the repeated a.txt, which the redirection hides.
  auto made = Python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'alpha', compress_type=zipfile.ZIP_STORED)
    z.writestr('dir/', '')
    z.writestr('b.txt', 'beta' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('a.txt', 'again', compress_type=zipfile.ZIP_DEFLATED)
)",
                     ShellQuote(path) + " 2>/dev/null");
  ASSERT_EQ(made.status, 0);
  const std::string bytes = ReadFile(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (bool fromFd : {false, true}) {
    SCOPED_TRACE(fromFd ? "fd" : "memory");
    auto r = fromFd ? Reader::FromFd(fd) : Reader::FromMemory(bytes);
    ASSERT_TRUE(r) << r.error().message();
    struct Want {
      std::string name;
      uint64_t size;
      int method;
      std::string data;
    };
    // The two a.txt entries differ in method and data, so mixing them up by name would show. The
    // text of b.txt is filled in below: 1000 times "beta" is 4000 bytes.
    std::vector<Want> want = {{"a.txt", 5, 0, "alpha"},
                              {"dir/", 0, 0, ""},
                              {"b.txt", 4000, 8, std::string()},
                              {"a.txt", 5, 8, "again"}};
    for (int i = 0; i < 1000; ++i) want[2].data += "beta";
    for (const Want& w : want) {
      Entry e;
      auto more = (*r)->Next(e);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(e.name, w.name);
      EXPECT_EQ(e.size, w.size);
      EXPECT_EQ(e.method, w.method);
      auto data = (*r)->ReadAll(1 << 20);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, w.data);
    }
    // The end of the archive is a successful result holding false, not an error, so both layers
    // are checked.
    Entry e;
    auto more = (*r)->Next(e);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
  ::close(fd);
}

// Damaged input: not an archive, a cut archive, a changed data byte (CRC),
// and an entry longer than the caller's limit.
TEST_F(ZipTest, ReaderRefusesDamage) {
  std::string good;
  {
    auto w = Writer::ToMemory(&good);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Add("x", "hello"));
    ASSERT_FALSE((*w)->Close());
  }
  EXPECT_FALSE(Reader::FromMemory("<html>not a zip</html>"));
  // The end record of a zip stands at its end, so half an archive is already refused on opening.
  EXPECT_FALSE(Reader::FromMemory(std::string_view(good).substr(0, good.size() / 2)));

  // A deflated entry whose CRC does not match its data fails at its end.
  std::string arch;
  {
    auto w = Writer::ToMemory(&arch);
    ASSERT_TRUE(w);
    // Data and size are right and only the checksum belongs to another word, so nothing but the
    // CRC comparison can fail.
    ASSERT_FALSE((*w)->AddDeflated("x", Deflate("hello"), 5, Crc32("hellp")));
    ASSERT_FALSE((*w)->Add("y", std::string(1000, 'y')));
    ASSERT_FALSE((*w)->Close());
  }
  auto r = Reader::FromMemory(arch);
  ASSERT_TRUE(r);
  Entry e;
  ASSERT_TRUE(*(*r)->Next(e));
  auto data = (*r)->ReadAll(100);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().message().find("CRC"), std::string::npos) << data.error().message();
  // A failed read does not stop the walk. The next entry has 1000 bytes, one more than the limit
  // of 999.
  ASSERT_TRUE(*(*r)->Next(e));
  auto over = (*r)->ReadAll(999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrEntryTooLarge()));
}

}  // namespace
}  // namespace tolv::zip
