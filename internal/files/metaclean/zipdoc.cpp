// Zip-based office documents (OOXML and ODF): the property parts are emptied,
// every other part is cleaned by its own format, and the archive is written
// anew with fixed times and no extra fields but the timestamp.
#include <expat.h>
#include <unzip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/regional.h"
#include "internal/files/metaclean/zipdoc.h"
#include "internal/files/metaclean/zipwriter.h"

namespace tolv::files::metaclean::detail {
namespace {

// SanitizeZipDoc applies this limit twice, to the count in the end record and to the entries it
// walks, since the two need not agree.
constexpr uint64_t kMaxEntries = 4096;
// Each entry is held in memory as a whole, so this bounds one buffer; kMaxTotalSize bounds the
// work for the whole archive.
constexpr uint64_t kMaxEntrySize = uint64_t{64} << 20;
constexpr uint64_t kMaxTotalSize = uint64_t{256} << 20;
// A deflated entry is never much larger than its data; anything beyond this
// is not an honest entry of at most 64 MiB.
constexpr uint64_t kMaxCompressedSize = kMaxEntrySize + (uint64_t{1} << 20);
constexpr uint16_t kZipFlagEncrypted = 1 << 0;

constexpr std::string_view kCoreNS =
    "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
constexpr std::string_view kExtendedNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
constexpr std::string_view kCustomNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
constexpr std::string_view kOfficeNS = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";

// minizip reads through these callbacks, at its own position, from the
// source (a staged file or bytes in memory).
struct SourceStream {
  base::Source* src = nullptr;
  // Shared by read, tell and seek; ReadAt itself is given the position each time.
  uint64_t pos = 0;
  // Once set it stays set. ReadStream returns 0 both at the end of the data and on failure, and
  // ErrorStream uses this flag to tell the two apart.
  bool failed = false;
};

// The opaque pointer is the SourceStream that Unzip put in the callback table; it becomes the
// stream handle of the other callbacks. The name is ignored, and opening for anything but reading
// gives null.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return opaque;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<SourceStream*>(stream);
  auto n = s->src->ReadAt(static_cast<char*>(buf), size, static_cast<int64_t>(s->pos));
  if (!n) {
    s->failed = true;
    return 0;
  }
  s->pos += *n;
  return static_cast<uLong>(*n);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  return static_cast<SourceStream*>(stream)->pos;
}

// Works out an absolute position from one of three origins; returns 0 on success and -1 otherwise,
// as fseek does. No I/O happens here except asking the source for its size.
long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<SourceStream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      auto size = s->src->Size();
      if (!size) return -1;
      base = static_cast<uint64_t>(*size);
      break;
    }
    default:
      return -1;
  }
  // minizip seeks backwards from the end with an unsigned offset that wraps.
  s->pos = base + offset;
  // The wrapped sum comes out right: with a size of 1000, an offset of 2^64 - 22 gives 978. A
  // result that does not fit int64_t is refused, because ReadStream casts the position to that
  // type.
  if (s->pos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -1;
  return 0;
}

// Nothing to release: the source belongs to the caller and the SourceStream is a member of Unzip.
int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }

int ZCALLBACK ErrorStream(voidpf, voidpf stream) {
  return static_cast<SourceStream*>(stream)->failed ? 1 : 0;
}

// Owns an open archive.
class Unzip {
 public:
  // The source is borrowed and must outlive this object. minizip copies the callback table, so a
  // local one is enough, but it keeps the pointer to stream_.
  explicit Unzip(base::Source& src) {
    stream_.src = &src;
    zlib_filefunc64_def funcs{OpenStream, ReadStream,  WriteStream, TellStream,
                              SeekStream, CloseStream, ErrorStream, &stream_};
    static const char kName[] = "document";
    // Null when the source cannot be read as a zip; callers must check get() before use.
    handle_ = unzOpen2_64(kName, &funcs);
  }
  ~Unzip() {
    if (handle_) unzClose(handle_);
  }
  // A copy would close the same handle twice, and its callbacks would still point at the first
  // object's stream_.
  Unzip(const Unzip&) = delete;
  Unzip& operator=(const Unzip&) = delete;
  unzFile get() const { return handle_; }

 private:
  SourceStream stream_;
  unzFile handle_ = nullptr;
};

base::Error ZipError(std::string_view what, int rc) {
  return base::Error::New("zip: " + std::string(what) + " failed (" + std::to_string(rc) + ")");
}

// Reads the current entry decompressed (raw false) or as its stored bytes
// (raw true). minizip stops at the declared size and checks the CRC when the
// entry is closed after a complete read.
base::Result<std::string> ReadCurrent(unzFile uf, bool raw, uint64_t expect, uint64_t limit) {
  int method = 0;
  int level = 0;
  // For a raw read, `expect` must be the compressed size and no CRC is checked; otherwise it is
  // the uncompressed size.
  int rc = unzOpenCurrentFile2(uf, &method, &level, raw ? 1 : 0);
  if (rc != UNZ_OK) return base::Fail(ZipError("opening an entry", rc));
  std::string data;
  // Capped by the limit, so a huge declared size cannot force a huge allocation.
  data.reserve(std::min<uint64_t>(expect, limit));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    int n = unzReadCurrentFile(uf, buf.data(), buf.size());
    if (n < 0) {
      unzCloseCurrentFile(uf);
      return base::Fail(ZipError("reading an entry", n));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    // Checked after each chunk, so the buffer can pass the limit by at most one 64 KiB chunk
    // before the read is given up.
    if (data.size() > limit) {
      unzCloseCurrentFile(uf);
      return base::Fail(ErrUnsupportedFormat());
    }
  }
  rc = unzCloseCurrentFile(uf);
  if (rc == UNZ_CRCERROR) return base::Fail(base::Error::New("zip: entry fails its CRC check"));
  if (rc != UNZ_OK) return base::Fail(ZipError("closing an entry", rc));
  // Catches an entry whose data ends early, for which minizip does not compare the CRC.
  if (data.size() != expect) {
    return base::Fail(base::Error::New("zip: entry size differs from its declared size"));
  }
  return data;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// State of the root check of a property part.
struct RootScan {
  int depth = 0;
  // Elements seen at depth 0. It is still 0 if no element was found.
  int roots = 0;
  bool failed = false;
  std::string root_space;
  std::string root_name;
};

// Expat hands names as "namespace\nlocal" (or "local" without one).
void SplitPartName(const XML_Char* name, std::string* space, std::string* local) {
  // The prefix used in the document is already gone here: <cp:coreProperties> arrives as its
  // namespace URI, a newline and "coreProperties".
  std::string_view n(name);
  size_t cut = n.find('\n');
  if (cut == std::string_view::npos) {
    space->clear();
    *local = std::string(n);
  } else {
    *space = std::string(n.substr(0, cut));
    *local = std::string(n.substr(cut + 1));
  }
}

void XMLCALL RootStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<RootScan*>(data);
  // Tests the depth before raising it, so only an element opened outside all others counts as a
  // root. The name of the first one is kept.
  if (s->depth++ == 0) {
    if (++s->roots == 1) SplitPartName(name, &s->root_space, &s->root_name);
  }
}

void XMLCALL RootEnd(void* data, const XML_Char*) { static_cast<RootScan*>(data)->depth--; }

void XMLCALL RootText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<RootScan*>(data);
  // Text inside the root is of no interest since it is dropped; outside it only whitespace may
  // stand, such as a newline after the XML declaration.
  if (s->depth > 0) return;
  for (int i = 0; i < len; ++i) {
    if (!IsSpace(text[i])) s->failed = true;
  }
}

// Nothing is escaped: name and ns must be plain constants, and inner is taken as finished markup,
// which lets one call nest in another.
std::string EmptyElement(std::string_view name, std::string_view ns, std::string_view inner = {}) {
  std::string out;
  out += '<';
  out += name;
  out += " xmlns=\"";
  out += ns;
  out += "\">";
  out += inner;
  out += "</";
  out += name;
  out += '>';
  return out;
}

// The property part an entry name is, for this document kind, with the
// local name its root must have.
std::optional<std::string_view> PropertyRoot(std::string_view name, Kind kind) {
  if (kind == Kind::kOOXML) {
    if (name == "docProps/core.xml") return "coreProperties";
    // Both parts have the same local root name; ClearXMLRoot tells them apart by namespace.
    if (name == "docProps/app.xml" || name == "docProps/custom.xml") return "Properties";
  } else if (kind == Kind::kODF && name == "meta.xml") {
    return "document-meta";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ClearXMLRoot(std::string_view xml, std::string_view root) {
  // The parse only validates. The result is built from constants, and the one thing taken from the
  // input is the choice between the two Properties namespaces.
  RootScan scan;
  XML_Parser p = XML_ParserCreateNS(nullptr, '\n');
  if (!p) return std::nullopt;
  XML_SetUserData(p, &scan);
  XML_SetElementHandler(p, RootStart, RootEnd);
  XML_SetCharacterDataHandler(p, RootText);
  // An external DTD named in a DOCTYPE is not loaded.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  while (ok) {
    // XML_Parse takes its length as an int, so the input goes in pieces of at most 1 GiB. The last
    // piece, which may be empty, is marked final so that an unclosed root is an error.
    size_t n = std::min<size_t>(xml.size(), 1 << 30);
    bool last = n == xml.size();
    ok = XML_Parse(p, xml.data(), static_cast<int>(n), last ? 1 : 0) == XML_STATUS_OK;
    xml.remove_prefix(n);
    if (last) break;
  }
  // Freed before the checks, so no return below leaks it.
  XML_ParserFree(p);
  if (!ok || scan.failed || scan.roots != 1 || scan.depth != 0 || scan.root_name != root) {
    return std::nullopt;
  }
  if (root == "coreProperties") return EmptyElement(root, kCoreNS);
  if (root == "Properties") {
    // A root in the custom namespace keeps it; one in any other namespace, or in none, gets the
    // extended one.
    return EmptyElement(root, scan.root_space == kCustomNS ? kCustomNS : kExtendedNS);
  }
  if (root == "document-meta")
    return EmptyElement(root, kOfficeNS, EmptyElement("meta", kOfficeNS));
  return std::nullopt;
}

// Entries go to the writer one at a time, before later ones have been checked, so after a failure
// `out` may hold part of an archive and must not be used. Success returns true whether or not a
// part changed.
base::Result<bool> SanitizeZipDoc(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (ctx.kind != Kind::kOOXML && ctx.kind != Kind::kODF) return base::Fail(ErrUnsupportedFormat());
  Unzip zip(in);
  unzFile uf = zip.get();
  if (!uf) return base::Fail(ErrCannotCleanSafely());
  unz_global_info64 global{};
  if (int rc = unzGetGlobalInfo64(uf, &global); rc != UNZ_OK) {
    return base::Fail(ZipError("reading the central directory", rc));
  }
  if (global.number_entry > kMaxEntries) return base::Fail(ErrUnsupportedFormat());

  ZipWriter zw(out);
  const std::string timestamp = ZipExtendedTimestamp(static_cast<uint32_t>(kTime1980));
  uint64_t total = 0;
  uint64_t count = 0;
  // rc carries the state of the walk: the loop ends on any value but UNZ_OK, and only the
  // end-of-list code counts as a normal end below.
  int rc = unzGoToFirstFile(uf);
  for (; rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    if (++count > kMaxEntries) return base::Fail(ErrUnsupportedFormat());
    unz_file_info64 info{};
    // A zip name has a 16-bit length, so 65535 bytes and a terminator always fit.
    std::string name(0xFFFF + 1, '\0');
    rc = unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return base::Fail(ZipError("reading an entry header", rc));
    // Drops the zero padding, without which no comparison in PropertyRoot could match.
    name.resize(info.size_filename);

    // total never exceeds kMaxTotalSize, so the subtraction cannot wrap. With 200 MiB already
    // counted, an entry of 57 MiB is refused because 56 remain.
    if (info.uncompressed_size > kMaxEntrySize || info.uncompressed_size > kMaxTotalSize - total ||
        info.compressed_size > kMaxCompressedSize) {
      return base::Fail(ErrUnsupportedFormat());
    }
    total += info.uncompressed_size;
    if ((info.flag & kZipFlagEncrypted) != 0) return base::Fail(ErrUnsupportedFormat());
    if (info.compression_method != kZipStored && info.compression_method != kZipDeflated) {
      return base::Fail(ErrUnsupportedFormat());
    }

    // Every entry is inflated, even one later copied raw: this checks its CRC and gives
    // DetectFormat the real content.
    auto data = ReadCurrent(uf, false, info.uncompressed_size, kMaxEntrySize);
    if (!data) return base::Fail(data.error());

    std::optional<std::string> replaced;
    if (auto root = PropertyRoot(name, ctx.kind)) {
      replaced = ClearXMLRoot(*data, *root);
      if (!replaced) return base::Fail(ErrCannotCleanSafely());
    } else if (Kind kind = DetectFormat(name, *data); kind == Kind::kOOXML || kind == Kind::kODF) {
      // An office document inside an office document is not opened.
      if (!ctx.allow_unclean) return base::Fail(ErrUnsupportedFormat());
      *ctx.unclean = true;
    } else if (kind != Kind::kUnknown) {
      // Pictures and thumbnails stay in the document, cleaned.
      auto cleaned = SanitizeNested(name, *data, ctx, ctx.allow_unclean, ctx.unclean);
      if (!cleaned) return base::Fail(cleaned.error());
      // Data that comes back equal leaves `replaced` empty, so the entry keeps its original
      // compressed bytes.
      if (*cleaned != *data) replaced = std::move(*cleaned);
    }

    // Built afresh from chosen fields, so entry comments and the original extra fields are not
    // carried over.
    ZipEntryHeader h;
    h.name = name;
    h.version_made_by = static_cast<uint16_t>(info.version);
    h.version_needed = static_cast<uint16_t>(info.version_needed);
    h.flags = static_cast<uint16_t>(info.flag);
    // The method is kept, so a replaced part is stored or deflated as it was before.
    h.method = static_cast<uint16_t>(info.compression_method);
    h.dos_time = 0;
    h.dos_date = kZipDosDate1980;
    h.external_attributes = static_cast<uint32_t>(info.external_fa);
    h.extra = timestamp;
    base::Error werr;
    if (replaced) {
      werr = zw.Add(h, *replaced);
    } else {
      // The CRC was checked while reading; the stored bytes go over as they
      // are, without inflating and deflating again.
      auto raw = ReadCurrent(uf, true, info.compressed_size, kMaxCompressedSize);
      if (!raw) return base::Fail(raw.error());
      werr = zw.AddRaw(h, *raw, static_cast<uint32_t>(info.crc), info.uncompressed_size);
    }
    if (werr) return base::Fail(werr);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return base::Fail(ZipError("walking the entries", rc));
  if (base::Error e = zw.Finish()) return base::Fail(e);
  return true;
}

}  // namespace tolv::files::metaclean::detail
