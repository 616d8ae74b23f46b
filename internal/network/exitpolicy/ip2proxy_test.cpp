/*
 * Builds small IP2Proxy files in memory, writes them to a temporary directory and looks addresses
 * up in them. MakeBIN lays out header, index, rows and strings so that the reader's offsets can be
 * checked against an independent writer. The tests then damage single header or index bytes,
 * shorten the file, or cut the read budget, and expect no classification or the matching error.
 */
#include "internal/network/exitpolicy/ip2proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::network::exitpolicy {
namespace {

// The inverse of the reader's U32, lowest byte first; b must already reach past at + 3.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Row {
  // The first address of the range. It ends where the next row begins, so rows must be given in
  // ascending order.
  uint32_t from;
  std::string proxy, country, country_long, isp, domain, usage, asn, as_name;
};

// A type-8 database (11 columns) of IPv4 ranges written the way the
// vendor's files are laid out: header, first-16-bit index, rows, strings.
std::string MakeBIN(const std::vector<Row>& rows, int type = 8, int columns = 11) {
  const size_t header = 64, index = 65536 * 8, row = static_cast<size_t>(columns) * 4;
  const size_t rows_at = header + index;
  // Leaves room for one row more than given, because the reader takes the last range's upper end
  // from the row after it.
  const size_t strings_at = rows_at + (rows.size() + 1) * row;
  std::string b(strings_at, '\0');
  std::string strings;
  auto add = [&](const std::string& s, const std::string& tail = {}) {
    // A 0-based file offset, as string pointers are; the table addresses put in the header below
    // are one higher.
    uint32_t at = static_cast<uint32_t>(strings_at + strings.size());
    strings.push_back(static_cast<char>(s.size()));
    strings += s;
    // A two-letter string gets a second length byte even with an empty tail, so the long name can
    // be found three bytes after the pointer.
    if (!tail.empty() || s.size() == 2) {
      strings.push_back(static_cast<char>(tail.size()));
      strings += tail;
    }
    return at;
  };
  b[0] = static_cast<char>(type);
  b[1] = static_cast<char>(columns);
  Put32(b, 5, static_cast<uint32_t>(rows.size()));
  Put32(b, 9, static_cast<uint32_t>(rows_at + 1));
  Put32(b, 21, static_cast<uint32_t>(header + 1));
  b[29] = 2;
  // Every slot spans all rows, 0 to 4 for the sample, so the index narrows nothing and the search
  // itself is tested.
  for (size_t s = 0; s < 65536; ++s) {
    Put32(b, header + s * 8, 0);
    Put32(b, header + s * 8 + 4, static_cast<uint32_t>(rows.size() - 1));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    size_t at = rows_at + i * row;
    Put32(b, at, r.from);
    // Ten pointers, for columns 2 to 11; columns may therefore be at most 11, or the copy loop
    // below would run past the array.
    uint32_t cols[] = {add(r.proxy),
                       add(r.country, r.country_long),
                       0,
                       0,
                       add(r.isp),
                       add(r.domain),
                       add(r.usage),
                       add(r.asn),
                       add(r.as_name),
                       add("-")};
    cols[2] = add("-");  // region
    cols[3] = add("-");  // city
    for (int c = 0; c < columns - 1; ++c) Put32(b, at + 4 + c * 4, cols[c]);
  }
  // The closing address, without which the last range would end at 0 and match nothing.
  Put32(b, rows_at + rows.size() * row, 0xffffffffu);
  return b + strings;
}

// The first row starts at 0, so each IPv4 address falls into some row; the "-" rows are the gaps
// between the two real ranges.
std::vector<Row> Sample() {
  return {
      {0, "-", "-", "-", "-", "-", "-", "-", "-"},
      {0x01020300, "DCH", "US", "United States of America", "Cloud Inc", "cloud.example", "DCH",
       "13335", "CLOUDFLARENET"},
      {0x01020400, "-", "-", "-", "-", "-", "-", "-", "-"},
      {0x08080800, "PUB", "de", "Germany", "-", "-", "ISP/MOB", "AS3320", "NOT SUPPORTED"},
      {0x08080900, "-", "-", "-", "-", "-", "-", "-", "-"},
  };
}

class IP2Proxy : public ::testing::Test {
 protected:
  platform::testing::TempDir dir;
  std::string path = dir.path() + "/IP2PROXY.BIN";
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // lookup opens the file.
  void Write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

TEST_F(IP2Proxy, Classifies) {
  Write(MakeBIN(Sample()));
  std::optional<IPClassification> c =
      LookupIPClassification(base::Context::Background(), path, "1.2.3.9");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->asn, 13335u);
  EXPECT_EQ(c->organization, "CLOUDFLARENET");
  EXPECT_EQ(c->isp, "Cloud Inc");
  EXPECT_EQ(c->country_code, "US");
  EXPECT_EQ(c->usage_type, "DCH");
  EXPECT_EQ(c->proxy_type, "DCH");
  EXPECT_EQ(c->source, "IP2Proxy");
  EXPECT_EQ(
      *json::Encode(*c),
      R"({"asn":13335,"organization":"CLOUDFLARENET","isp":"Cloud Inc","source":"IP2Proxy","country_code":"US","usage_type":"DCH","proxy_type":"DCH"})");
  // The mapped form of the address, and the codes' rules.
  c = LookupIPClassification(base::Context::Background(), path, "::ffff:8.8.8.8");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->asn, 3320u);
  // "NOT SUPPORTED" is a placeholder and leaves the name empty, yet the record still counts
  // because other fields are filled.
  EXPECT_EQ(c->organization, "");
  EXPECT_EQ(c->country_code, "");  // lower case is no code
  EXPECT_EQ(c->usage_type, "ISP/MOB");
  EXPECT_EQ(c->proxy_type, "PUB");
  // A record of "-" only is no classification.
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, "1.2.4.1"));
}

TEST_F(IP2Proxy, Refusals) {
  Write(MakeBIN(Sample()));
  for (const char* a : {"10.0.0.1", "192.168.1.1", "169.254.1.1", "fe80::1", "127.0.0.1", "x"})
    EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, a)) << a;
  EXPECT_FALSE(
      LookupIPClassification(base::Context::Background(), dir.path() + "/missing", "1.2.3.9"));
  std::string link = dir.path() + "/link.BIN";
  // The link points to a valid database, so the refusal is due to the link alone.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), link, "1.2.3.9"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(LookupIPClassification(ctx, path, "1.2.3.9"));
  // Type 4 with 7 columns; a product code other than 2.
  std::string bad = MakeBIN(Sample());
  // Type 4 needs 6 columns, so 7 contradicts it although both values are possible by themselves.
  bad[0] = 4;
  bad[1] = 7;
  Write(bad);
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, "1.2.3.9"));
  bad = MakeBIN(Sample());
  bad[29] = 1;
  Write(bad);
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, "1.2.3.9"));
  // 40 bytes are fewer than the 64 of the header.
  Write(MakeBIN(Sample()).substr(0, 40));
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, "1.2.3.9"));
}

TEST_F(IP2Proxy, ReadBudget) {
  Write(MakeBIN(Sample()));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  netip::IPAddr ip = *netip::ParseIP("1.2.3.9");
  base::Result<IP2ProxyRecord> r = IP2ProxyQuery(base::Context::Background(), fd, ip, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrIP2ProxyReadLimit()));
  EXPECT_EQ(r.error().message(), "IP2Proxy lookup exceeded its read limit");
  r = IP2ProxyQuery(base::Context::Background(), fd, ip);
  ASSERT_TRUE(r) << r.error().message();
  // 2 because the proxy type is "DCH".
  EXPECT_EQ(r->is_proxy, 2);
  ::close(fd);
}

// A hostile file: an index that sends the search everywhere and rows whose
// addresses never bracket the target end within the budget.
TEST_F(IP2Proxy, HostileFilesEndWithinTheBudget) {
  std::string b = MakeBIN(Sample());
  // The upper bound becomes 0xfffffff0, so the first middle row is 0x7ffffff8, far past the end of
  // this file; the read fails there and the lookup gives none.
  for (size_t s = 0; s < 65536; ++s) Put32(b, 64 + s * 8 + 4, 0xfffffff0u);
  Write(b);
  EXPECT_FALSE(LookupIPClassification(base::Context::Background(), path, "8.8.9.9"));
}

}  // namespace
}  // namespace tolv::network::exitpolicy
