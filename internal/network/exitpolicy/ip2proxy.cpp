/*
 * Classifies an address from a local IP2Proxy BIN file. The lookup refuses addresses that are not
 * public, opens and checks the file, then runs the query under a process-wide lock and cleans the
 * raw strings into codes and names. The query narrows the row range with the index on the top 16
 * address bits, searches it by halves and follows the matching row's pointers to its strings.
 * After the header, its reads go through one View, which counts them against the budget and stops
 * once the context is done.
 */
#include "internal/network/exitpolicy/ip2proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/network/exitpolicy/geolocation.h"

namespace tolv::network::exitpolicy {

namespace {

// Columns per database type 1-12, and the column of each field (1-based,
// the address being column 1; 0: the type has no such field).
constexpr int kColumns[13] = {0, 2, 3, 5, 6, 7, 8, 10, 11, 12, 12, 13, 14};
// Type 1 has no proxy type, so its country sits in column 2; from type 2 on the proxy type takes
// that place and the country moves to 3. No entry in these tables exceeds kColumns for its type,
// so a checked header keeps field reads inside the row.
constexpr int kCountryCol[13] = {0, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr int kProxyTypeCol[13] = {0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr int kISPCol[13] = {0, 0, 0, 0, 6, 6, 6, 6, 6, 6, 6, 6, 6};
constexpr int kUsageCol[13] = {0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8};
constexpr int kASNCol[13] = {0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9};
constexpr int kASCol[13] = {0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 10};

// Little-endian and without a bounds check: b must hold four bytes from at.
uint32_t U32(const std::string& b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Positioned reads with a budget.
class View {
 public:
  // Keeps a reference to ctx and does not own fd; both must outlive the View.
  View(const base::Context& ctx, int fd, int budget) : ctx_(ctx), fd_(fd), left_(budget) {}
  base::Result<std::string> ReadAt(uint64_t off, size_t n) {
    if (ctx_.done()) return base::Fail(ctx_.err());
    // The budget counts calls, not bytes: with 3, three reads go through and the fourth fails.
    // Retries inside the loop below cost nothing extra.
    if (left_-- <= 0) return base::Fail(ErrIP2ProxyReadLimit());
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::SysErr("pread", errno));
      // End of file before n bytes is an error, so callers can index the result without checking
      // its length.
      if (r == 0) return base::Fail(base::ErrUnexpectedEOF());
      got += static_cast<size_t>(r);
    }
    return out;
  }

 private:
  const base::Context& ctx_;
  int fd_;
  int left_;
};

// The 128-bit number of a 16-byte address, as two halves, for comparing.
struct U128 {
  uint64_t hi = 0, lo = 0;
  // The defaulted comparison goes in declaration order, so hi must stay before lo for the order to
  // be numeric.
  friend auto operator<=>(const U128&, const U128&) = default;
};

U128 FromBE(const std::string& b) {  // an address, network order
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | static_cast<unsigned char>(b[i]);
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

U128 FromLE(const std::string& b, size_t at) {  // a row's address, little-endian
  U128 v;
  for (int i = 15; i >= 8; --i) v.hi = (v.hi << 8) | static_cast<unsigned char>(b[at + i]);
  for (int i = 7; i >= 0; --i) v.lo = (v.lo << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::mutex& LookupMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

const base::Error& ErrIP2ProxyReadLimit() {
  return base::Sentinel<ErrIP2ProxyReadLimit>("IP2Proxy lookup exceeded its read limit");
}

base::Result<IP2ProxyRecord> IP2ProxyQuery(const base::Context& ctx, int fd,
                                           const netip::IPAddr& raw, int max_reads) {
  View view(ctx, fd, max_reads);
  std::optional<std::string> head(std::in_place, 64, '\0');
  // Read directly and not through the View, so the header costs nothing from max_reads.
  if (::pread(fd, head->data(), 64, 0) != 64)
    return base::Fail("IP2Proxy database header is short");
  int type = static_cast<unsigned char>((*head)[0]);
  int columns = static_cast<unsigned char>((*head)[1]);
  // The range test must come first, as it guards the index into kColumns.
  if (type < 1 || type > 12 || columns != kColumns[type])
    return base::Fail("IP2Proxy database header does not match its type");
  netip::IPAddr ip = raw.Unmap();
  bool v4 = ip.Is4();
  uint32_t count = U32(*head, v4 ? 5 : 13);
  uint32_t base_addr = U32(*head, v4 ? 9 : 17);
  uint32_t index_addr = U32(*head, v4 ? 21 : 25);
  if (count == 0 || base_addr == 0) return base::Fail("IP2Proxy database holds no such addresses");
  size_t first = v4 ? 4 : 16;
  // The address plus four bytes for each other column: type 8 with 11 columns gives 4 + 10 * 4 =
  // 44 for IPv4 and 56 for IPv6.
  size_t row = first + static_cast<size_t>(columns - 1) * 4;

  U128 want;
  uint32_t want4 = 0;
  if (v4) {
    want4 = ip.V4();
    // A range excludes its upper end, so the highest address would match no row closed by
    // 0xffffffff. One less falls into the last range; IPv6 gets the same treatment below.
    if (want4 == 0xffffffffu) --want4;
  } else {
    want = FromBE(ip.bytes);
    if (want.hi == ~0ull && want.lo == ~0ull) --want.lo;
  }
  uint64_t low = 0, high = count;
  if (index_addr > 0) {
    uint64_t slot = v4 ? (want4 >> 16) : (want.hi >> 48);
    base::Result<std::string> idx = view.ReadAt(index_addr - 1 + slot * 8, 8);
    if (!idx) return base::Fail(idx.error());
    low = U32(*idx, 0);
    high = U32(*idx, 4);
  }
  while (low <= high) {
    uint64_t mid = (low + high) / 2;
    // Table addresses in the header count from 1, hence the -1. The read runs on into the next
    // row's address, which is this row's exclusive upper end.
    base::Result<std::string> r = view.ReadAt(base_addr - 1 + mid * row, row + first);
    if (!r) return base::Fail(r.error());
    bool below, at_or_above_next;
    if (v4) {
      uint32_t from = U32(*r, 0), to = U32(*r, row);
      below = want4 < from;
      at_or_above_next = want4 >= to;
    } else {
      U128 from = FromLE(*r, 0), to = FromLE(*r, row);
      below = want < from;
      at_or_above_next = want >= to;
    }
    if (below) {
      // mid is unsigned, so mid - 1 would wrap round to a huge row number.
      if (mid == 0) break;
      high = mid - 1;
      continue;
    }
    if (at_or_above_next) {
      low = mid + 1;
      continue;
    }
    auto field = [&](const int* cols, bool long_name = false) -> base::Result<std::string> {
      int col = cols[type];
      if (col == 0) return std::string();
      // Column 2 is the first after the address, hence col - 2: the usage type in column 8 of an
      // IPv4 row is at 4 + 6 * 4 = 28.
      uint32_t ptr = U32(*r, first + static_cast<size_t>(col - 2) * 4);
      // String pointers count from 0, unlike the table addresses. long_name skips a length byte
      // and a two-letter code to reach the string behind them.
      base::Result<std::string> len = view.ReadAt(ptr + (long_name ? 3 : 0), 1);
      if (!len) return base::Fail(len.error());
      size_t n = static_cast<unsigned char>((*len)[0]);
      if (n == 0) return std::string();
      // A filled field costs two reads, its length and its text, so six fields can take 12 of the
      // budget.
      return view.ReadAt(ptr + (long_name ? 3 : 0) + 1, n);
    };
    IP2ProxyRecord rec;
    for (auto [cols, out] :
         {std::pair{kCountryCol, &rec.country_short}, std::pair{kProxyTypeCol, &rec.proxy_type},
          std::pair{kISPCol, &rec.isp}, std::pair{kUsageCol, &rec.usage_type},
          std::pair{kASNCol, &rec.asn}, std::pair{kASCol, &rec.as_name}}) {
      base::Result<std::string> v = field(cols);
      if (!v) return base::Fail(v.error());
      *out = std::move(*v);
    }
    // Type 1 has no proxy type to judge by, so a country of "-" is what marks an address as no
    // proxy.
    if (type == 1) {
      rec.is_proxy = rec.country_short == "-" ? 0 : 1;
    } else if (rec.proxy_type == "DCH" || rec.proxy_type == "SES") {
      rec.is_proxy = 2;
    } else {
      rec.is_proxy = rec.proxy_type == "-" || rec.proxy_type.empty() ? 0 : 1;
    }
    return rec;
  }
  return base::Fail("IP2Proxy database has no record for the address");
}

std::optional<IPClassification> LookupIPClassification(const base::Context& ctx,
                                                       const std::string& db_path,
                                                       const std::string& address) {
  std::optional<netip::IPAddr> parsed = netip::ParseIP(address);
  if (!parsed) return std::nullopt;
  // Unmapped first, so that the IPv4 ranges below also catch mapped forms.
  netip::IPAddr ip = parsed->Unmap();
  // Global unicast and not private.
  for (const char* p :
       {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/3", "10.0.0.0/8", "172.16.0.0/12",
        "192.168.0.0/16", "::/128", "::1/128", "fe80::/10", "ff00::/8", "fc00::/7"})
    if (netip::ParsePrefix(p)->Contains(ip)) return std::nullopt;
  struct stat st {};
  // lstat looks at the path itself, so a link is refused; O_NOFOLLOW makes open refuse one too if
  // the path changed in between.
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  std::string head(64, '\0');
  if (::pread(fd, head.data(), 64, 0) != 64) return std::nullopt;
  int type = static_cast<unsigned char>(head[0]);
  // The byte at 29 is checked here and not in IP2ProxyQuery, which repeats just the type and
  // column checks.
  if (static_cast<unsigned char>(head[29]) != 2 || type < 1 || type > 12 ||
      static_cast<unsigned char>(head[1]) != kColumns[type])
    return std::nullopt;
  // Taken after the cheap checks, so a refused address or file does not wait for another lookup.
  std::lock_guard lock(LookupMutex());
  base::Result<IP2ProxyRecord> rec = IP2ProxyQuery(ctx, fd, ip);
  if (!rec || rec->is_proxy < 0) return std::nullopt;
  IPClassification c;
  // The helpers turn placeholders and malformed codes into 0 or empty: "-" and a lower-case "de"
  // both give no country.
  c.asn = ASNValue(rec->asn);
  c.organization = NetworkName({rec->as_name}).value_or("");
  c.isp = NetworkName({rec->isp}).value_or("");
  c.country_code = DBCode(rec->country_short, 2);
  c.usage_type = DBUsageType(rec->usage_type);
  c.proxy_type = DBCode(rec->proxy_type, 3);
  if (c.asn == 0 && c.organization.empty() && c.isp.empty() && c.country_code.empty() &&
      c.usage_type.empty() && c.proxy_type.empty())
    return std::nullopt;
  c.source = "IP2Proxy";
  return c;
}

}  // namespace tolv::network::exitpolicy
