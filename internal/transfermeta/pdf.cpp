// PDF: the document information dictionary and every XMP metadata stream
// lose their regional entries, pictures stored as JPEG streams are cleaned,
// and a document with earlier revisions is always written anew (an
// incremental update leaves the old metadata in the file). qpdf reads and
// writes; it runs in a worker process (pdfworker.cpp), never in the service
// itself.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/FileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/transfermeta/cleaner.h"
#include "internal/transfermeta/errors.h"
#include "internal/transfermeta/regional.h"

namespace tolv::transfermeta::detail {
namespace {

constexpr int64_t kMaxInput = int64_t{256} << 20;
constexpr int64_t kMaxStream = int64_t{64} << 20;
// Direct objects nest at most this deep inside one indirect object.
constexpr int kMaxDepth = 512;

base::Error Refuse(std::string why) {
  return base::WithCause("pdf: " + std::move(why), ErrUnsupportedFormat());
}

// Thrown out of our pipelines; qpdf unwinds through it.
struct StopError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Collects decoded stream data and stops past the stream limit.
class LimitedBuffer final : public Pipeline {
 public:
  LimitedBuffer() : Pipeline("limited buffer", nullptr) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > static_cast<size_t>(kMaxStream) - std::min(bytes.size(), size_t(kMaxStream))) {
      over = true;
      throw StopError("decoded stream over its limit");
    }
    bytes.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  std::string bytes;
  bool over = false;
};

// Sends the written document to a base::Writer.
class WriterPipeline final : public Pipeline {
 public:
  explicit WriterPipeline(base::Writer& out) : Pipeline("output", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    buf_.append(reinterpret_cast<const char*>(data), len);
    if (buf_.size() >= 64 * 1024) Drain();
  }
  void finish() override { Drain(); }
  base::Error error;

 private:
  void Drain() {
    if (buf_.empty()) return;
    base::Error e = out_.Write(buf_);
    buf_.clear();
    if (e) {
      error = e;
      throw StopError("write failed");
    }
  }
  base::Writer& out_;
  std::string buf_;
};

bool IsOnlyFilter(QPDFObjectHandle dict, std::string_view name) {
  QPDFObjectHandle f = dict.getKey("/Filter");
  if (f.isName()) return f.getName() == name;
  if (f.isArray() && f.getArrayNItems() == 1) {
    QPDFObjectHandle one = f.getArrayItem(0);
    return one.isName() && one.getName() == name;
  }
  return false;
}

bool HasFilter(QPDFObjectHandle dict) {
  QPDFObjectHandle f = dict.getKey("/Filter");
  return !f.isNull() && !(f.isArray() && f.getArrayNItems() == 0);
}

bool HasDecodeParms(QPDFObjectHandle dict) {
  QPDFObjectHandle p = dict.getKey("/DecodeParms");
  if (p.isNull()) return false;
  if (p.isArray()) {
    for (int i = 0; i < p.getArrayNItems(); ++i) {
      if (!p.getArrayItem(i).isNull()) return true;
    }
    return false;
  }
  return true;
}

bool IsSignatureDict(QPDFObjectHandle dict) {
  return dict.getKey("/Type").isNameAndEquals("/Sig") || dict.hasKey("/ByteRange");
}

// True when the object, or any dictionary stored directly inside it, is a
// signature. References are not followed: each indirect object is visited
// on its own.
bool HoldsSignature(QPDFObjectHandle obj, int depth) {
  if (depth > kMaxDepth) throw StopError("objects nested too deeply");
  if (obj.isStream()) return HoldsSignature(obj.getDict(), depth + 1);
  if (obj.isDictionary()) {
    if (IsSignatureDict(obj)) return true;
    for (const std::string& key : obj.getKeys()) {
      QPDFObjectHandle v = obj.getKey(key);
      if (!v.isIndirect() && HoldsSignature(v, depth + 1)) return true;
    }
    return false;
  }
  if (obj.isArray()) {
    for (int i = 0; i < obj.getArrayNItems(); ++i) {
      QPDFObjectHandle v = obj.getArrayItem(i);
      if (!v.isIndirect() && HoldsSignature(v, depth + 1)) return true;
    }
  }
  return false;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Zlib(std::string_view data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw StopError("deflate failed");
  }
  out.resize(n);
  return out;
}

// The metadata stream's XMP with its regional content blanked; nothing when
// nothing changed.
base::Result<bool> ScrubMetadataStream(QPDFObjectHandle stream) {
  QPDFObjectHandle dict = stream.getDict();
  LimitedBuffer decoded;
  bool attempted = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&decoded, &attempted, 0, qpdf_dl_generalized, true);
  } catch (const StopError&) {
    ok = false;
  }
  if (decoded.over) return base::Fail(Refuse("metadata stream decodes past its limit"));
  if (!ok || (HasFilter(dict) && !attempted)) {
    return base::Fail(Refuse("metadata stream cannot be decoded"));
  }
  auto scrubbed = ScrubRegionalXML(decoded.bytes);
  if (!scrubbed) return base::Fail(scrubbed.error());
  if (!scrubbed->changed) return false;
  // Encoded again with the stream's own filter: none, or Flate without
  // parameters; qpdf cannot write the others.
  if (!HasFilter(dict)) {
    stream.replaceStreamData(scrubbed->bytes, QPDFObjectHandle(), QPDFObjectHandle());
  } else if (IsOnlyFilter(dict, "/FlateDecode") && !HasDecodeParms(dict)) {
    stream.replaceStreamData(Zlib(scrubbed->bytes), QPDFObjectHandle(), QPDFObjectHandle());
  } else {
    return base::Fail(Refuse("metadata stream filter cannot be written again"));
  }
  return true;
}

// A picture stored as JPEG data, cleaned as a JPEG file.
base::Result<bool> CleanJPEGStream(QPDFObjectHandle stream, const CleanContext& parent) {
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  if (parent.depth + 1 > kMaxNestingDepth) return base::Fail(ErrUnsupportedFormat());
  CleanContext child = parent;
  child.name = "image.jpg";
  child.size = static_cast<int64_t>(data.size());
  child.kind = Kind::kJPEG;
  child.depth = parent.depth + 1;
  base::BytesSource src(data);
  std::string cleaned;
  base::StringWriter sink(&cleaned);
  auto changed = SanitizeJPEG(src, sink, child);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return false;
  stream.replaceStreamData(cleaned, QPDFObjectHandle(), QPDFObjectHandle());
  return true;
}

base::Result<bool> Clean(QPDF& pdf, base::Writer& out, CleanContext& ctx) {
  if (pdf.isEncrypted()) return base::Fail(Refuse("encrypted document"));
  QPDFObjectHandle trailer = pdf.getTrailer();
  QPDFObjectHandle root = trailer.getKey("/Root");
  if (!root.isDictionary()) return base::Fail(Refuse("document has no catalog"));
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (form.isDictionary()) {
    QPDFObjectHandle flags = form.getKey("/SigFlags");
    if (!flags.isNull() && (!flags.isInteger() || flags.getIntValue() != 0)) {
      return base::Fail(Refuse("signed document"));
    }
  }

  // A document with an earlier revision still holds that revision's
  // objects; writing it anew keeps only the current ones.
  bool changed = trailer.hasKey("/Prev");

  for (QPDFObjectHandle obj : pdf.getAllObjects()) {
    if (HoldsSignature(obj, 0)) return base::Fail(Refuse("signed document"));
    if (!obj.isStream()) continue;
    QPDFObjectHandle dict = obj.getDict();
    QPDFObjectHandle length = dict.getKey("/Length");
    if (!length.isInteger() || length.getIntValue() < 0 || length.getIntValue() > kMaxStream) {
      return base::Fail(Refuse("stream length missing or over its limit"));
    }
    if (dict.getKey("/Type").isNameAndEquals("/Metadata")) {
      auto r = ScrubMetadataStream(obj);
      if (!r) return base::Fail(r.error());
      changed = changed || *r;
    } else if (IsOnlyFilter(dict, "/DCTDecode")) {
      auto r = CleanJPEGStream(obj, ctx);
      if (!r) return base::Fail(r.error());
      changed = changed || *r;
    }
  }

  // qpdf repairs some damage while it reads (a stream length that misses
  // its data, for one) and only warns; such a document is not guessed at.
  if (pdf.anyWarnings()) return base::Fail(Refuse("damaged document"));

  if (trailer.hasKey("/Info")) {
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (!info.isDictionary()) return base::Fail(Refuse("information dictionary is not one"));
    for (const std::string& key : info.getKeys()) {
      std::string_view name = std::string_view(key).substr(1);
      QPDFObjectHandle value = info.getKey(key);
      bool drop = RegionalKey(name);
      if (!drop && value.isString()) {
        std::string text = value.getUTF8Value();
        drop = RegionalDate(name, text) ||
               (EqualFoldASCII(name, "Language") && IsLanguageRegionTag(text));
      }
      if (drop) {
        info.removeKey(key);
        changed = true;
      }
    }
  } else if (changed) {
    trailer.replaceKey("/Info", pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
  }
  if (!changed) return false;

  WriterPipeline sink(out);
  try {
    QPDFWriter w(pdf);
    w.setOutputPipeline(&sink);
    w.setObjectStreamMode(qpdf_o_disable);
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setRecompressFlate(false);
    w.setLinearization(false);
    w.setQDFMode(false);
    w.write();
  } catch (const StopError&) {
    if (sink.error) return base::Fail(sink.error);
    throw;
  }
  return true;
}

}  // namespace

base::Result<bool> CleanPDFInProcess(base::Source& in, base::Writer& out, CleanContext& ctx) {
  auto size = in.Size();
  if (!size) return base::Fail(size.error());
  if (*size > kMaxInput) return base::Fail(Refuse("document over 256 MiB"));
  // Bytes in memory are read in place; a file is read through stdio's
  // buffer on a descriptor of its own.
  std::string bytes;
  FILE* file = nullptr;
  if (in.fd() >= 0) {
    int fd = fcntl(in.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return base::Fail(base::SysErr("fcntl", errno));
    file = fdopen(fd, "rb");
    if (!file) {
      int err = errno;
      close(fd);
      return base::Fail(base::SysErr("fdopen", err));
    }
  } else if (base::Error e = base::ReadFullAt(in, 0, static_cast<size_t>(*size), &bytes)) {
    return base::Fail(e);
  }
  try {
    std::shared_ptr<InputSource> source;
    if (file) {
      auto fs = std::make_shared<FileInputSource>();
      // From here on the source closes the file, also when it throws.
      FILE* f = std::exchange(file, nullptr);
      fs->setFile("document", f, true);
      source = fs;
    } else {
      source = std::make_shared<BufferInputSource>(
          "document", new Buffer(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()),
          true);
    }
    auto log = QPDFLogger::create();
    log->setInfo(log->discard());
    log->setWarn(log->discard());
    log->setError(log->discard());
    QPDF pdf;
    pdf.setLogger(log);
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(false);
    pdf.processInputSource(source);
    return Clean(pdf, out, ctx);
  } catch (...) {
    if (file) fclose(file);
    return base::Fail(Refuse("unreadable document"));
  }
}

}  // namespace tolv::transfermeta::detail
