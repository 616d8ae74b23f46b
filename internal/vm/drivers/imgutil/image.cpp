/*
 * Opens disk images, tells their format from the leading bytes, and copies guest contents into a
 * file while leaving zero ranges unwritten. OpenImage and DetectFormat go through OpenFile and
 * OpenAt, which picks a raw, qcow2 or opaque reader; a qcow2 image opens its backing file in turn,
 * so images form a chain. A qcow2 read asks Map where the bytes live, then takes them from the
 * file, a decompressor or the backing image. ConvertToFile runs several threads over one image, so
 * reads use positioned I/O and the L2 cache sits behind a mutex. An image can open and still be
 * unreadable, which Readable reports.
 */
#include "internal/foundation/platform/private_files.h"
#include "internal/vm/drivers/imgutil/image.h"
#include "internal/vm/drivers/imgutil/imgutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "internal/foundation/base/text.h"

namespace tolv::vm::drivers::imgutil {
namespace {

uint32_t BE32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; a plain int promotion would shift a byte of
  // 0x80 or more into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t BE64(const unsigned char* p) { return (uint64_t{BE32(p)} << 32) | BE32(p + 4); }
uint32_t LE32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// An owned descriptor shared by the readers of one image, with the file's
// size when it was opened.
struct File {
  int fd = -1;
  std::string path;
  int64_t size = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading. The open never blocks (a FIFO or a
// device named by an image must not hang the reader) and anything but a
// regular file is refused before a byte is read.
base::Result<std::shared_ptr<File>> OpenFile(const std::string& path) {
  auto f = std::make_shared<File>();
  f->path = path;
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f->fd < 0) return base::Fail(base::PathErr("open", path, errno));
  struct stat st {};
  // The check is made on the open descriptor, not the path, so the file examined is the one that
  // is read even if the path is replaced meanwhile.
  if (::fstat(f->fd, &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::New(base::QuoteBackquoted(path) + " is not a regular file"));
  f->size = static_cast<int64_t>(st.st_size);
  return f;
}

// The limits on what a qcow2 header may ask the reader to hold: the L1
// table (the same ceiling qemu keeps, enough for petabytes of guest disk)
// and one header extension.
constexpr uint64_t kMaxL1Bytes = uint64_t{32} << 20;
constexpr uint32_t kMaxExtensionBytes = 65536;
// The cached L2 tables of one image hold at most this many bytes.
constexpr int64_t kL2CacheBytes = int64_t{64} << 20;

// Reads exactly n bytes at off; what lies past the end of the file reads
// as zero.
base::Error PreadFull(const File& f, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    // pread takes its own offset and leaves the descriptor's position alone, so threads can share
    // one File. A short read just continues from done.
    ssize_t r = ::pread(f.fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", f.path, errno);
    }
    if (r == 0) {
      // End of file: the rest of the buffer is cleared and success returned, so a caller that must
      // know about truncation has to compare against File::size first.
      std::memset(buf + done, 0, n - done);
      return {};
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

class RawImage final : public DiskImage {
 public:
  RawImage(std::shared_ptr<File> f, int64_t size) : f_(std::move(f)), size_(size) {}
  const std::string& type() const override { return type_; }
  int64_t virtual_size() const override { return size_; }
  base::Error Readable() const override { return {}; }
  base::Error ReadAt(char* buf, size_t n, int64_t off) const override { return PreadFull(*f_, buf, n, off); }
  bool KnownZero(int64_t off, int64_t n) const override {
    // A hole of the file reads as zero.
    off_t data = ::lseek(f_->fd, off, SEEK_DATA);
    // ENXIO means there is no data from off to the end of the file, so the range is a hole. Any
    // other error answers false, and the caller then reads the bytes instead.
    if (data < 0) return errno == ENXIO;
    // SEEK_DATA gives the first data at or after off. With off 0 and n 65536, data at 131072 means
    // the range is all hole, while data at 4096 does not. The seek moves the shared position,
    // which pread ignores.
    return data >= off + n;
  }

 private:
  std::shared_ptr<File> f_;
  int64_t size_;
  std::string type_ = "raw";
};

// A format that is recognised but whose contents this reader does not read.
class OpaqueImage final : public DiskImage {
 public:
  OpaqueImage(std::string type, int64_t size) : type_(std::move(type)), size_(size) {}
  const std::string& type() const override { return type_; }
  int64_t virtual_size() const override { return size_; }
  base::Error Readable() const override {
    return base::Error::New("reading " + type_ + " images is not supported");
  }
  base::Error ReadAt(char*, size_t, int64_t) const override { return Readable(); }
  // Nothing is known about the contents, so no range may be claimed as zero.
  bool KnownZero(int64_t, int64_t) const override { return false; }

 private:
  std::string type_;
  int64_t size_;
};

// Keeps bits 9 to 55 of a table entry. The result is a multiple of 512 and below 2^56, so it fits
// in a signed file offset, and the flag bits at both ends are gone.
constexpr uint64_t kOffsetMask = 0x00fffffffffffe00ULL;
constexpr uint64_t kCompressedFlag = 1ULL << 62;
constexpr uint64_t kZeroFlag = 1ULL;

constexpr uint64_t kIncompatDirty = 1, kIncompatCorrupt = 2, kIncompatDataFile = 4, kIncompatCompression = 8,
                   kIncompatExtendedL2 = 16;

// How far opening an image goes: the header alone (the format and what the
// header says), or everything reading needs, the backing chain included.
enum class Depth { kHeader, kContents };

// Reads guest data through two table levels: an L1 entry locates an L2 table, whose entry locates
// a cluster. Open fills the fields before the image is handed out; after that only the L2 cache
// changes, which is why the read methods can be const and run in parallel.
class Qcow2Image final : public DiskImage {
 public:
  static base::Result<std::unique_ptr<DiskImage>> Open(std::shared_ptr<File> f, int depth, Depth mode);

  const std::string& type() const override { return type_; }
  int64_t virtual_size() const override { return size_; }
  base::Error Readable() const override { return unreadable_; }
  const std::string& backing_file() const override { return backing_name_; }
  base::Error ReadAt(char* buf, size_t n, int64_t off) const override;
  bool KnownZero(int64_t off, int64_t n) const override;

 private:
  // How one subcluster (or whole cluster) reads.
  enum class Kind { kZero, kBacking, kData, kCompressed };
  struct Mapping {
    Kind kind = Kind::kZero;
    uint64_t host = 0;  // data: host offset of the unit; compressed: the L2 entry
  };
  // Sets unit_end to the guest offset where the returned mapping stops applying, so callers can
  // walk a range unit by unit.
  base::Result<Mapping> Map(int64_t off, int64_t* unit_end) const;
  base::Result<std::shared_ptr<const std::vector<uint64_t>>> L2(uint64_t index) const;
  base::Error ReadCompressed(uint64_t entry, std::string& cluster) const;
  base::Error ReadBacking(char* buf, size_t n, int64_t off) const;

  std::shared_ptr<File> f_;
  std::string type_ = "qcow2";
  int64_t size_ = 0;
  int cluster_bits_ = 16;
  int64_t cluster_size_ = 65536;
  bool extended_l2_ = false;
  bool zstd_ = false;
  std::vector<uint64_t> l1_;
  std::string backing_name_;
  // Null when the image names no backing file or was opened at header depth; Map yields kBacking
  // only when this is set.
  std::unique_ptr<DiskImage> backing_;
  // The reason the contents cannot be read, or empty. Keeping it here instead of failing Open lets
  // the type and size still be reported.
  base::Error unreadable_;
  // Guards l2_cache_ alone. The tables are immutable once cached and are held by shared_ptr, so
  // they can be used after the lock is released.
  mutable std::mutex mu_;
  mutable std::map<uint64_t, std::shared_ptr<const std::vector<uint64_t>>> l2_cache_;
};

base::Result<std::unique_ptr<DiskImage>> OpenAt(std::shared_ptr<File> f, int depth, Depth mode);

base::Result<std::unique_ptr<DiskImage>> Qcow2Image::Open(std::shared_ptr<File> f, int depth, Depth mode) {
  // Zeroed and long enough to reach byte 104. A file shorter than this reads as zeros beyond its
  // end, and the field checks below then decide.
  unsigned char h[112] = {};
  if (base::Error e = PreadFull(*f, reinterpret_cast<char*>(h), sizeof h, 0)) return base::Fail(e);
  std::unique_ptr<Qcow2Image> img(new Qcow2Image());
  img->f_ = f;
  auto invalid = [&](const std::string& why) {
    return base::Fail(base::Error::New("invalid qcow2 header in " + base::QuoteBackquoted(f->path) + ": " + why));
  };
  uint32_t version = BE32(h + 4);
  uint64_t backing_off = BE64(h + 8);
  uint32_t backing_len = BE32(h + 16);
  img->cluster_bits_ = static_cast<int>(BE32(h + 20));
  img->size_ = static_cast<int64_t>(BE64(h + 24));
  uint32_t crypt = BE32(h + 32);
  uint32_t l1_size = BE32(h + 36);
  uint64_t l1_off = BE64(h + 40);
  // The later fields are not interpreted for an unknown version, so this returns before the
  // geometry checks.
  if (version != 2 && version != 3) {
    img->unreadable_ = base::Error::New("unsupported qcow2 version " + std::to_string(version));
    return std::unique_ptr<DiskImage>(std::move(img));
  }
  // Allows clusters from 512 bytes (9 bits) to 2 MiB (21 bits). Header values too big for the
  // signed types turn negative and are refused here as well. This must precede the shift that
  // computes cluster_size_.
  if (img->cluster_bits_ < 9 || img->cluster_bits_ > 21 || img->size_ < 0) {
    return base::Fail(base::Error::New("invalid qcow2 header in " + base::QuoteBackquoted(f->path)));
  }
  // Every table the header sizes must lie inside the file, and within the
  // reader's limits, before anything is allocated for it.
  const uint64_t file_size = static_cast<uint64_t>(f->size);
  // Written as a subtraction because off + len could wrap around. For a 1000-byte file, off 900
  // with len 200 fails since 200 exceeds the 100 bytes left.
  auto fits = [&](uint64_t off, uint64_t len) { return off <= file_size && len <= file_size - off; };
  img->cluster_size_ = int64_t{1} << img->cluster_bits_;
  uint64_t incompat = 0;
  // Version 2 has a fixed header of 72 bytes, with no feature bits or length field; its extensions
  // start right after.
  uint32_t header_len = 72;
  if (version == 3) {
    incompat = BE64(h + 72);
    header_len = BE32(h + 100);
    if (header_len < 104 || header_len > img->cluster_size_) {
      return invalid("header length " + std::to_string(header_len) + " is outside 104 to the cluster size");
    }
    // Byte 104 belongs to the header only when the header is longer than 104 bytes; otherwise it
    // may already be extension data. Without this the decoder stays deflate.
    if (header_len > 104 && (incompat & kIncompatCompression)) img->zstd_ = h[104] == 1;
  }
  const uint64_t known = kIncompatDirty | kIncompatCorrupt | kIncompatDataFile | kIncompatCompression |
                         kIncompatExtendedL2;
  // The first matching reason is kept. Parsing goes on regardless, so the backing name is still
  // filled in and malformed headers still fail.
  if (incompat & ~known) {
    img->unreadable_ = base::Error::New("qcow2 image has unknown incompatible features");
  } else if (crypt != 0) {
    img->unreadable_ = base::Error::New("encrypted qcow2 images are not supported");
  } else if (incompat & kIncompatCorrupt) {
    img->unreadable_ = base::Error::New("qcow2 image is marked corrupt");
  }
  img->extended_l2_ = (incompat & kIncompatExtendedL2) != 0;
  if (backing_len > 0) {
    // Bounds the length before the string is allocated. The name is recorded at header depth too,
    // though the file it names is not opened there.
    if (backing_len > 1023) return base::Fail(base::Error::New("qcow2 backing file name too long"));
    if (!fits(backing_off, backing_len)) return invalid("the backing file name lies outside the file");
    std::string name(backing_len, '\0');
    if (base::Error e = PreadFull(*f, name.data(), backing_len, static_cast<int64_t>(backing_off))) {
      return base::Fail(e);
    }
    img->backing_name_ = name;
  }
  // Header extensions: the external data file's name and the backing format.
  std::string data_file, backing_format;
  bool names_data_file = false;
  int64_t pos = header_len;
  // Three things end the walk: a type of 0, the end of the first cluster, or 64 extensions. The
  // count bounds the work when a large cluster is packed with empty extensions.
  for (int i = 0; i < 64 && pos + 8 <= img->cluster_size_; ++i) {
    unsigned char eh[8];
    if (base::Error e = PreadFull(*f, reinterpret_cast<char*>(eh), 8, pos)) return base::Fail(e);
    uint32_t ext = BE32(eh), len = BE32(eh + 4);
    if (ext == 0) break;
    if (len > kMaxExtensionBytes || !fits(static_cast<uint64_t>(pos) + 8, len)) {
      return invalid("header extension of " + std::to_string(len) + " bytes lies outside the file");
    }
    std::string data(len, '\0');
    if (base::Error e = PreadFull(*f, data.data(), len, pos + 8)) return base::Fail(e);
    if (ext == 0x44415441) {
      data_file = data;
      names_data_file = true;
    }
    if (ext == 0xe2792aca) backing_format = data;
    // Extension data is padded to 8 bytes. A len of 5 rounds up to 8, so pos moves by 16 including
    // the 8-byte extension header. The size limit above keeps len + 7 from overflowing.
    pos += 8 + ((len + 7) & ~7u);
  }
  // An image whose guest data lives in another file is not read: that file
  // is whatever the image's maker chose to name, and it is never opened.
  if (names_data_file || (incompat & kIncompatDataFile)) {
    // Replaces any reason set earlier, so the external data file is what gets reported even for an
    // image that is also encrypted or marked corrupt.
    img->unreadable_ =
        names_data_file
            ? base::Error::New("image (" + base::QuoteBackquoted(f->path) + ") must not have an external data file (" +
                               base::QuoteBackquoted(data_file) + ")")
            : base::Error::New("image (" + base::QuoteBackquoted(f->path) +
                               ") must not have an external data file (it needs one but does not name it)");
  }
  // The L1 table.
  const uint64_t l1_bytes = uint64_t{l1_size} * 8;
  if (l1_bytes > kMaxL1Bytes) {
    return invalid("L1 table of " + std::to_string(l1_size) + " entries exceeds the limit of " +
                   std::to_string(kMaxL1Bytes / 8));
  }
  if (l1_size > 0 && !fits(l1_off, l1_bytes)) {
    return invalid("L1 table of " + std::to_string(l1_size) + " entries at offset " + std::to_string(l1_off) +
                   " does not fit in the file of " + std::to_string(file_size) + " bytes");
  }
  // Detection stops here; so does an image that cannot be read anyway.
  if (mode == Depth::kHeader || img->unreadable_) return std::unique_ptr<DiskImage>(std::move(img));
  std::string l1(l1_bytes, '\0');
  if (base::Error e = PreadFull(*f, l1.data(), l1.size(), static_cast<int64_t>(l1_off))) return base::Fail(e);
  img->l1_.resize(l1_size);
  for (uint32_t i = 0; i < l1_size; ++i) {
    // With the flag bits masked off, an entry of 0 plainly means that no L2 table exists, which is
    // what Map tests.
    img->l1_[i] = BE64(reinterpret_cast<const unsigned char*>(l1.data()) + 8 * i) & kOffsetMask;
  }
  if (!img->backing_name_.empty() && !img->unreadable_) {
    // The first image has depth 0 and each detected backing file adds one. The limit also ends a
    // chain that loops back to itself, which would otherwise recurse without end.
    if (depth >= 16) return base::Fail(base::Error::New("qcow2 backing chain too long"));
    // A relative name is resolved against the directory of the image that names it, not the
    // process's working directory.
    std::string p = img->backing_name_[0] == '/' ? img->backing_name_ : platform::DirOf(f->path) + "/" + img->backing_name_;
    auto bf = OpenFile(p);
    if (!bf) return base::Fail(base::Wrap(bf.error(), "cannot open backing file"));
    base::Result<std::unique_ptr<DiskImage>> b;
    // A declared raw format skips detection, so a raw disk whose first bytes happen to look like
    // another format is still read as plain bytes. Any other declared format, or none, leaves the
    // choice to OpenAt.
    if (backing_format == "raw") {
      b = std::unique_ptr<DiskImage>(std::make_unique<RawImage>(*bf, (*bf)->size));
    } else {
      b = OpenAt(*bf, depth + 1, Depth::kContents);
    }
    if (!b) return base::Fail(b.error());
    // An unreadable backing file makes this image unreadable too, and the reason travels up the
    // chain, so checking Readable on the top image is enough.
    if (base::Error e = (*b)->Readable()) img->unreadable_ = base::Wrap(e, "backing file " + p);
    img->backing_ = std::move(*b);
  }
  return std::unique_ptr<DiskImage>(std::move(img));
}

// Returns the table for one L1 entry, from the cache or the file. The caller must have checked
// that index is in range and that the entry is not 0.
base::Result<std::shared_ptr<const std::vector<uint64_t>>> Qcow2Image::L2(uint64_t index) const {
  {
    std::lock_guard lock(mu_);
    auto it = l2_cache_.find(index);
    if (it != l2_cache_.end()) return it->second;
  }
  // The file is read without the lock so that a slow read does not stall other threads. Two
  // threads may load the same table at once; the later one just stores an equal copy.
  std::string raw(static_cast<size_t>(cluster_size_), '\0');
  if (base::Error e = PreadFull(*f_, raw.data(), raw.size(), static_cast<int64_t>(l1_[index]))) return base::Fail(e);
  auto table = std::make_shared<std::vector<uint64_t>>(raw.size() / 8);
  for (size_t i = 0; i < table->size(); ++i) {
    (*table)[i] = BE64(reinterpret_cast<const unsigned char*>(raw.data()) + 8 * i);
  }
  std::lock_guard lock(mu_);
  // The limit counts tables, each one cluster long: 64 KiB clusters allow 1024 of them, 2 MiB
  // clusters 32. A full cache is emptied whole, and readers still holding a table keep it alive
  // through their own pointer.
  if (static_cast<int64_t>(l2_cache_.size()) >= std::max<int64_t>(8, kL2CacheBytes / cluster_size_)) l2_cache_.clear();
  l2_cache_[index] = table;
  return std::shared_ptr<const std::vector<uint64_t>>(table);
}

base::Result<Qcow2Image::Mapping> Qcow2Image::Map(int64_t off, int64_t* unit_end) const {
  // With 64 KiB clusters an L2 table has 8192 entries and covers 512 MiB. Offset 0x30005000 lies
  // in cluster 12288, so it uses L1 index 1 and slot 4096. Extended entries take 16 bytes, which
  // halves the count to 4096.
  const int64_t entries_per_l2 = cluster_size_ / (extended_l2_ ? 16 : 8);
  const int64_t cluster = off >> cluster_bits_;
  const int64_t cluster_start = cluster << cluster_bits_;
  *unit_end = cluster_start + cluster_size_;
  const uint64_t l1_index = static_cast<uint64_t>(cluster / entries_per_l2);
  // The answer for anything unallocated: the backing image shows through if there is one,
  // otherwise it reads as zero.
  Mapping none{backing_ ? Kind::kBacking : Kind::kZero, 0};
  if (l1_index >= l1_.size() || l1_[l1_index] == 0) return none;
  auto table = L2(l1_index);
  if (!table) return base::Fail(table.error());
  // An extended entry is two words, the cluster entry followed by a subcluster bitmap, so the slot
  // index is doubled.
  const size_t slot = static_cast<size_t>(cluster % entries_per_l2) * (extended_l2_ ? 2 : 1);
  uint64_t entry = (**table)[slot];
  // Tested before the subcluster bitmap because a compressed cluster is one unit; unit_end still
  // marks the whole cluster. The raw entry is passed on, since it packs both the offset and the
  // length.
  if (entry & kCompressedFlag) return Mapping{Kind::kCompressed, entry};
  uint64_t host = entry & kOffsetMask;
  if (!extended_l2_) {
    // The zero flag wins even when a host offset is present, and it hides the backing image.
    if (entry & kZeroFlag) return Mapping{Kind::kZero, 0};
    if (host == 0) return none;
    return Mapping{Kind::kData, host};
  }
  const int64_t sub_size = cluster_size_ / 32;
  // With 64 KiB clusters a subcluster is 2 KiB, so offset 0x5000 within the cluster is subcluster
  // 10. Its bits are 10 for allocated and 42 for zero, and the unit ends at 22528.
  const int sub = static_cast<int>((off - cluster_start) / sub_size);
  *unit_end = cluster_start + (sub + 1) * sub_size;
  uint64_t bitmap = (**table)[slot + 1];
  // Checked before the allocated bit, so a subcluster with both bits set reads as zero.
  if (bitmap & (1ULL << (32 + sub))) return Mapping{Kind::kZero, 0};
  if (bitmap & (1ULL << sub)) return Mapping{Kind::kData, host + static_cast<uint64_t>(sub * sub_size)};
  return none;
}

base::Error Qcow2Image::ReadCompressed(uint64_t entry, std::string& cluster) const {
  // Splits the entry at bit x. With 16 cluster bits x is 54: bits 0 to 53 are the host offset,
  // which may be unaligned, and bits 54 to 61 count the further 512-byte sectors.
  const int x = 62 - (cluster_bits_ - 8);
  const uint64_t host = entry & ((1ULL << x) - 1);
  const uint64_t sectors = (entry & ((1ULL << 62) - 1)) >> x;
  // The count includes the sector where the data starts, so the bytes before host are taken off.
  // One further sector at host 0x10100 gives 1024 - 256 = 768 bytes.
  const size_t csize = static_cast<size_t>((sectors + 1) * 512 - (host & 511));
  std::string in(csize, '\0');
  if (base::Error e = PreadFull(*f_, in.data(), csize, static_cast<int64_t>(host))) return e;
  cluster.assign(static_cast<size_t>(cluster_size_), '\0');
  if (zstd_) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{cluster.data(), cluster.size(), 0};
    size_t r = 0;
    while (ob.pos < ob.size) {
      r = ZSTD_decompressStream(dctx, &ob, &ib);
      // Stops on an error, at the end of the frame, or when the input is used up. The checks after
      // the loop tell these apart from a full cluster.
      if (ZSTD_isError(r) || r == 0 || ib.pos == ib.size) break;
    }
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(r)) return base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(r));
    if (ob.pos != ob.size) return base::Error::New("compressed cluster is short");
    return {};
  }
  z_stream zs{};
  // Negative window bits select raw deflate without a zlib header or checksum; 12 means a 4 KiB
  // window.
  if (inflateInit2(&zs, -12) != Z_OK) return base::Error::New("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(cluster.data());
  zs.avail_out = static_cast<uInt>(cluster.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  // The input length is rounded to sectors and the output is exactly one cluster, so inflate may
  // fill the output without reporting the end of the stream. That counts as success as long as no
  // output space is left.
  if (rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_out == 0) && !(rc == Z_OK && zs.avail_out == 0)) {
    return base::Error::New("inflate of a compressed cluster failed");
  }
  if (zs.avail_out != 0) return base::Error::New("compressed cluster is short");
  return {};
}

base::Error Qcow2Image::ReadBacking(char* buf, size_t n, int64_t off) const {
  int64_t bsize = backing_->virtual_size();
  if (off >= bsize) {
    std::memset(buf, 0, n);
    return {};
  }
  // The backing image may be smaller than this one. For a 1 MiB backing image, a 64 KiB read
  // starting 4 KiB before its end takes 4096 bytes from it and clears the other 61440.
  size_t inside = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), bsize - off));
  if (base::Error e = backing_->ReadAt(buf, inside, off)) return e;
  std::memset(buf + inside, 0, n - inside);
  return {};
}

// Walks the range one mapped unit at a time, so a read may cross clusters stored in different
// ways. Anything past the virtual size is filled with zeros, not treated as an error.
base::Error Qcow2Image::ReadAt(char* buf, size_t n, int64_t off) const {
  if (unreadable_) return unreadable_;
  std::string cluster;
  uint64_t cluster_entry = 0;
  while (n > 0) {
    if (off >= size_) {
      std::memset(buf, 0, n);
      return {};
    }
    int64_t unit_end = 0;
    auto m = Map(off, &unit_end);
    if (!m) return m.error();
    unit_end = std::min(unit_end, size_);
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), unit_end - off));
    switch (m->kind) {
      case Kind::kZero:
        std::memset(buf, 0, take);
        break;
      case Kind::kBacking:
        if (base::Error e = ReadBacking(buf, take, off)) return e;
        break;
      case Kind::kData: {
        // The mapped host offset is already that of the unit, so only the distance into the unit
        // is added. For offset 0x5123 with 64 KiB clusters that is 0x5123, or 0x123 with
        // subclusters, whose unit starts at 0x5000.
        int64_t unit_start = off - (off & (extended_l2_ ? (cluster_size_ / 32 - 1) : (cluster_size_ - 1)));
        if (base::Error e = PreadFull(*f_, buf, take, static_cast<int64_t>(m->host) + (off - unit_start))) return e;
        break;
      }
      case Kind::kCompressed: {
        // The last decompressed cluster is kept for this call, so units that follow with the same
        // entry skip the decoder. It is a local, so threads do not share it.
        if (cluster.empty() || cluster_entry != m->host) {
          if (base::Error e = ReadCompressed(m->host, cluster)) return e;
          cluster_entry = m->host;
        }
        std::memcpy(buf, cluster.data() + (off & (cluster_size_ - 1)), take);
        break;
      }
    }
    buf += take;
    off += static_cast<int64_t>(take);
    n -= take;
  }
  return {};
}

// Answers from the tables alone without reading guest data. False only means not known: a failed
// lookup also gives false, so the caller goes on to ReadAt, which reports the error.
bool Qcow2Image::KnownZero(int64_t off, int64_t n) const {
  if (unreadable_) return false;
  int64_t end = std::min(off + n, size_);
  while (off < end) {
    int64_t unit_end = 0;
    auto m = Map(off, &unit_end);
    if (!m) return false;
    if (m->kind == Kind::kBacking) {
      int64_t stop = std::min(unit_end, end);
      // Beyond the backing image's end everything reads as zero, so only the part inside it is
      // asked about. This recurses down the chain.
      if (off < backing_->virtual_size() &&
          !backing_->KnownZero(off, std::min(stop, backing_->virtual_size()) - off)) {
        return false;
      }
    } else if (m->kind != Kind::kZero) {
      return false;
    }
    off = unit_end;
  }
  return true;
}

// The format named by the first bytes of a file.
std::string Detect(const unsigned char* h, size_t n) {
  auto at = [&](size_t off, const char* magic) {
    size_t len = std::strlen(magic);
    // The length test comes first, so a file shorter than the magic cannot match on buffer bytes
    // that were never read.
    return off + len <= n && std::memcmp(h + off, magic, len) == 0;
  };
  if (at(0, "QFI\xfb")) return "qcow2";
  if (at(0, "KDMV") || at(0, "COWD") || at(0, "# Disk DescriptorFile")) return "vmdk";
  if (at(0, "vhdxfile")) return "vhdx";
  if (at(0, "conectix")) return "vpc";
  if (n >= 0x44 && LE32(h + 0x40) == 0xbeda107fU) return "vdi";
  if (at(0, "WithoutFreeSpace") || at(0, "WithouFreSpacExt")) return "parallels";
  if (at(0, "shdw")) return "asif";
  return "raw";
}

base::Result<std::unique_ptr<DiskImage>> OpenAt(std::shared_ptr<File> f, int depth, Depth mode) {
  unsigned char h[512] = {};
  // Called directly instead of through PreadFull because Detect needs the real byte count, not a
  // zero-filled buffer.
  ssize_t got = ::pread(f->fd, h, sizeof h, 0);
  if (got < 0) return base::Fail(base::PathErr("read", f->path, errno));
  std::string type = Detect(h, static_cast<size_t>(got));
  if (type == "qcow2") return Qcow2Image::Open(std::move(f), depth, mode);
  if (type == "raw") {
    // Copied first because moving f into the call could empty it before its size is read; argument
    // evaluation order is not fixed.
    const int64_t size = f->size;
    return std::unique_ptr<DiskImage>(std::make_unique<RawImage>(std::move(f), size));
  }
  int64_t vsize = 0;
  // The size is 8 bytes at 0x170, so it is taken only if the file reaches past them. Other opaque
  // formats report a size of 0.
  if (type == "vdi" && got >= 0x180) {
    vsize = static_cast<int64_t>(LE32(h + 0x170)) | (static_cast<int64_t>(LE32(h + 0x174)) << 32);
  }
  return std::unique_ptr<DiskImage>(std::make_unique<OpaqueImage>(type, vsize));
}

bool AllZero(const char* p, size_t n) {
  // Word at a time; the tail byte by byte.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copied with memcpy because p + i need not be aligned for a 64-bit load.
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

base::Error PwriteFull(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<DiskImage>> OpenImage(const std::string& path) {
  auto f = OpenFile(path);
  if (!f) return base::Fail(f.error());
  // Success does not mean the contents can be read: callers need to check Readable on the result.
  return OpenAt(*f, 0, Depth::kContents);
}

// The format from the image's own header, checked as far as it sizes
// anything; no other file that the image names is opened.
base::Result<std::string> DetectFormat(const std::string& path) {
  auto f = OpenFile(path);
  if (!f) return base::Fail(f.error());
  // Header depth means an image that could not be read, such as an encrypted one, still yields its
  // format name. A malformed qcow2 header is an error.
  auto img = OpenAt(*f, 0, Depth::kHeader);
  if (!img) return base::Fail(img.error());
  return (*img)->type();
}

// Copies the guest contents to the same offsets in fd. Zero ranges are skipped and the length is
// not set here, so fd must already read as zero wherever nothing is written, and trailing zeros do
// not extend it.
base::Error ConvertToFile(const base::Context& ctx, const DiskImage& image, int fd,
                          const std::function<void(int64_t)>& progress, ConvertOptions options) {
  if (base::Error e = image.Readable()) return e;
  const int64_t size = image.virtual_size();
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  base::Error first;
  auto fail = [&](base::Error e) {
    std::lock_guard lock(mu);
    // Only the first error is kept. Setting failed makes the other workers stop at their next
    // check, so their later errors do not hide the cause.
    if (!first) first = std::move(e);
    failed = true;
  };
  auto work = [&] {
    std::string buf(options.buffer, '\0');
    while (!failed) {
      // The atomic add hands each segment to exactly one worker, so writes do not overlap and need
      // no lock. Both options.segment and options.buffer must be above zero, or the loops make no
      // progress.
      int64_t seg = next.fetch_add(options.segment);
      if (seg >= size) return;
      int64_t seg_end = std::min(size, seg + options.segment);
      for (int64_t off = seg; off < seg_end && !failed;) {
        if (ctx.done()) return fail(ctx.err());
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), seg_end - off));
        if (!image.KnownZero(off, static_cast<int64_t>(n))) {
          if (base::Error e = image.ReadAt(buf.data(), n, off)) return fail(e);
          // Runs of non-zero blocks are written; zero blocks stay holes.
          constexpr size_t kBlock = 64 * 1024;
          for (size_t b = 0; b < n;) {
            size_t len = std::min(kBlock, n - b);
            if (AllZero(buf.data() + b, len)) {
              b += len;
              continue;
            }
            size_t end = b + len;
            // Extends the run over following non-zero blocks to save system calls. In a 192 KiB
            // chunk of one zero block and two data blocks, this makes a single 128 KiB write at
            // off + 64 KiB.
            while (end < n && !AllZero(buf.data() + end, std::min(kBlock, n - end))) {
              end += std::min(kBlock, n - end);
            }
            if (base::Error e = PwriteFull(fd, buf.data() + b, end - b, off + static_cast<int64_t>(b))) return fail(e);
            b = end;
          }
        }
        // Reports the bytes just handled, skipped zeros included, not a running total. Workers
        // call it at the same time without a lock, so the callback must cope with that.
        if (progress) progress(static_cast<int64_t>(n));
        off += static_cast<int64_t>(n);
      }
    }
  };
  int workers = std::max(1, options.workers);
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker too: four workers means three new threads.
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  // The threads use locals of this function by reference, so they must finish before it returns.
  // Joining also makes it valid to read first without the mutex.
  for (auto& t : threads) t.join();
  return first;
}

}  // namespace tolv::vm::drivers::imgutil
