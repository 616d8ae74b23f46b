#include "internal/vm/drivers/iso9660/writer.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "internal/foundation/platform/private_files.h"

namespace tolv::vm::drivers::iso9660 {
namespace {

constexpr uint32_t kBlock = 2048;
// The system area: sectors 0 to 15 are left zero.
constexpr uint32_t kPrimarySector = 16;
constexpr uint32_t kTerminatorSector = 17;
constexpr uint32_t kLPathTableSector = 18;
constexpr uint32_t kMPathTableSector = 19;
constexpr uint32_t kRootSector = 20;
// A directory record's fixed part, before the file identifier.
constexpr size_t kRecordFixed = 33;

bool IsDChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool AllDChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDChar); }

// The base name and extension of a valid level-1 name; false for any other.
bool SplitName(std::string_view name, std::string_view& base, std::string_view& ext) {
  size_t dot = name.find('.');
  base = name.substr(0, dot);
  ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || !AllDChars(base)) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3 || !AllDChars(ext))) return false;
  return true;
}

void Put16Both(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
  b[off + 2] = static_cast<char>(v >> 8);
  b[off + 3] = static_cast<char>(v & 0xff);
}

void Put32LE(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void Put32BE(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}

void Put32Both(std::string& b, size_t off, uint32_t v) {
  Put32LE(b, off, v);
  Put32BE(b, off + 4, v);
}

// A text field padded with spaces to its width.
void PutText(std::string& b, size_t off, size_t width, std::string_view text) {
  for (size_t i = 0; i < width; ++i) b[off + i] = i < text.size() ? text[i] : ' ';
}

// The 17-byte date of a volume descriptor: "YYYYMMDDHHMMSScc" in digits and
// the offset from UTC in 15-minute steps (0: the time is UTC).
void PutLongDate(std::string& b, size_t off, const struct tm* t) {
  char digits[17];
  if (t == nullptr) {
    std::snprintf(digits, sizeof digits, "%s", "0000000000000000");
  } else {
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d00", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                  t->tm_hour, t->tm_min, t->tm_sec);
  }
  for (int i = 0; i < 16; ++i) b[off + i] = digits[i];
  b[off + 16] = 0;
}

// The 7-byte date of a directory record: years since 1900, month, day, hour,
// minute, second, and the offset from UTC in 15-minute steps.
void PutShortDate(std::string& b, size_t off, const struct tm& t) {
  b[off] = static_cast<char>(t.tm_year);
  b[off + 1] = static_cast<char>(t.tm_mon + 1);
  b[off + 2] = static_cast<char>(t.tm_mday);
  b[off + 3] = static_cast<char>(t.tm_hour);
  b[off + 4] = static_cast<char>(t.tm_min);
  b[off + 5] = static_cast<char>(t.tm_sec);
  b[off + 6] = 0;
}

std::string DirectoryRecord(std::string_view id, uint32_t extent, uint32_t size, bool directory, const struct tm& t) {
  size_t len = kRecordFixed + id.size();
  if (len % 2 != 0) ++len;  // a padding byte keeps records at even lengths
  std::string r(len, '\0');
  r[0] = static_cast<char>(len);
  Put32Both(r, 2, extent);
  Put32Both(r, 10, size);
  PutShortDate(r, 18, t);
  r[25] = directory ? 0x02 : 0x00;
  Put16Both(r, 28, 1);  // volume sequence number
  r[32] = static_cast<char>(id.size());
  for (size_t i = 0; i < id.size(); ++i) r[kRecordFixed + i] = id[i];
  return r;
}

uint64_t SectorsFor(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

struct Entry {
  std::string base, ext;  // the two parts of the name, for the directory's order
  std::string id;         // the file identifier: "BASE.EXT;1"
  const std::string* data = nullptr;
  uint32_t extent = 0;
};

}  // namespace

base::Error WriteISO(const std::string& path, std::string_view volume_id, const std::vector<File>& files) {
  if (volume_id.empty() || volume_id.size() > 32 || !AllDChars(volume_id)) {
    return base::Error::New("iso9660: bad volume id \"" + std::string(volume_id) +
                            "\": 1 to 32 characters of A-Z, 0-9 and _");
  }
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (const File& f : files) {
    std::string_view base, ext;
    if (!SplitName(f.name, base, ext)) {
      return base::Error::New("iso9660: bad file name \"" + f.name +
                              "\": an 8.3 name of A-Z, 0-9 and _ with at most one '.'");
    }
    if (!seen.insert(f.name).second) return base::Error::New("iso9660: file name \"" + f.name + "\" given twice");
    if (f.data.size() > UINT32_MAX) return base::Error::New("iso9660: file \"" + f.name + "\" is larger than 4 GiB");
    // Every file identifier has the separator, even without an extension,
    // and version 1.
    entries.push_back(Entry{std::string(base), std::string(ext), std::string(base) + "." + std::string(ext) + ";1",
                            &f.data, 0});
  }
  // Directory records are in the order of their names, then extensions, each
  // compared as if padded with spaces (no character of a name sorts below one).
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.base != b.base) return a.base < b.base;
    return a.ext < b.ext;
  });

  time_t now = ::time(nullptr);
  struct tm t {};
  ::gmtime_r(&now, &t);

  // The root directory: "." and "..", then the files; a record never crosses
  // a sector's end.
  std::vector<std::string> records;
  records.push_back(DirectoryRecord(std::string_view("\0", 1), kRootSector, 0, true, t));
  records.push_back(DirectoryRecord(std::string_view("\1", 1), kRootSector, 0, true, t));
  for (const Entry& e : entries) records.push_back(DirectoryRecord(e.id, 0, 0, false, t));
  uint64_t root_sectors = 1, used = 0;
  for (const std::string& r : records) {
    if (used + r.size() > kBlock) {
      ++root_sectors;
      used = 0;
    }
    used += r.size();
  }
  uint64_t next = kRootSector + root_sectors;
  for (Entry& e : entries) {
    if (next > UINT32_MAX) return base::Error::New("iso9660: the volume is larger than 8 TiB");
    e.extent = static_cast<uint32_t>(next);
    next += SectorsFor(e.data->size());
  }
  if (next > UINT32_MAX) return base::Error::New("iso9660: the volume is larger than 8 TiB");
  const uint32_t total = static_cast<uint32_t>(next);
  const uint32_t root_size = static_cast<uint32_t>(root_sectors * kBlock);

  std::string image(static_cast<size_t>(total) * kBlock, '\0');

  // Root directory, with its own size now known.
  records[0] = DirectoryRecord(std::string_view("\0", 1), kRootSector, root_size, true, t);
  records[1] = DirectoryRecord(std::string_view("\1", 1), kRootSector, root_size, true, t);
  for (size_t i = 0; i < entries.size(); ++i) {
    records[i + 2] = DirectoryRecord(entries[i].id, entries[i].extent,
                                     static_cast<uint32_t>(entries[i].data->size()), false, t);
  }
  size_t pos = static_cast<size_t>(kRootSector) * kBlock;
  size_t sector_end = pos + kBlock;
  for (const std::string& r : records) {
    if (pos + r.size() > sector_end) {
      pos = sector_end;
      sector_end += kBlock;
    }
    image.replace(pos, r.size(), r);
    pos += r.size();
  }
  for (const Entry& e : entries) {
    image.replace(static_cast<size_t>(e.extent) * kBlock, e.data->size(), *e.data);
  }

  // The path tables: one record, the root (its own parent), in little-endian
  // (type L) and big-endian (type M) order.
  constexpr uint32_t kPathTableSize = 10;  // 8 bytes, the 1-byte identifier and a padding byte
  for (bool big : {false, true}) {
    size_t off = static_cast<size_t>(big ? kMPathTableSector : kLPathTableSector) * kBlock;
    image[off] = 1;  // identifier length
    image[off + 1] = 0;
    if (big) {
      Put32BE(image, off + 2, kRootSector);
      image[off + 6] = 0;
      image[off + 7] = 1;
    } else {
      Put32LE(image, off + 2, kRootSector);
      image[off + 6] = 1;
      image[off + 7] = 0;
    }
    image[off + 8] = 0;  // the root's identifier
  }

  // The primary volume descriptor.
  size_t d = static_cast<size_t>(kPrimarySector) * kBlock;
  std::string pvd(kBlock, '\0');
  pvd[0] = 1;
  PutText(pvd, 1, 5, "CD001");
  pvd[6] = 1;
  PutText(pvd, 8, 32, "LINUX");
  PutText(pvd, 40, 32, volume_id);
  Put32Both(pvd, 80, total);
  Put16Both(pvd, 120, 1);  // volume set size
  Put16Both(pvd, 124, 1);  // volume sequence number
  Put16Both(pvd, 128, kBlock);
  Put32Both(pvd, 132, kPathTableSize);
  Put32LE(pvd, 140, kLPathTableSector);
  Put32BE(pvd, 148, kMPathTableSector);
  pvd.replace(156, 34, records[0]);
  PutText(pvd, 190, 128, "");  // volume set
  PutText(pvd, 318, 128, "");  // publisher
  PutText(pvd, 446, 128, "");  // data preparer
  PutText(pvd, 574, 128, "TOLV");
  PutText(pvd, 702, 37, "");  // copyright file
  PutText(pvd, 739, 37, "");  // abstract file
  PutText(pvd, 776, 37, "");  // bibliographic file
  PutLongDate(pvd, 813, &t);      // created
  PutLongDate(pvd, 830, &t);      // modified
  PutLongDate(pvd, 847, nullptr);  // never expires
  PutLongDate(pvd, 864, &t);      // effective
  pvd[881] = 1;                   // file structure version
  image.replace(d, kBlock, pvd);

  // The set terminator.
  size_t term = static_cast<size_t>(kTerminatorSector) * kBlock;
  image[term] = static_cast<char>(255);
  image.replace(term + 1, 5, "CD001");
  image[term + 6] = 1;

  platform::WriteOptions opts;
  opts.make_dir_private = false;
  return platform::WritePrivateFile(path, image, opts);
}

}  // namespace tolv::vm::drivers::iso9660
