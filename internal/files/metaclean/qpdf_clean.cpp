#include "internal/files/metaclean/qpdf_clean.h"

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
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolv::files::metaclean::detail::qpdfclean {
namespace {

constexpr long long kMaxStream = 64LL << 20;
// Direct objects nest at most this deep inside one indirect object.
constexpr int kMaxDepth = 512;

// Thrown to end the cleaning with an outcome; qpdf unwinds through it.
struct Stop {
  Outcome outcome;
  std::string why;
};

[[noreturn]] void Refuse(std::string why) { throw Stop{Outcome::kRefused, std::move(why)}; }

// Collects decoded stream data and stops past the stream limit.
class LimitedBuffer final : public Pipeline {
 public:
  LimitedBuffer() : Pipeline("limited buffer", nullptr) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > static_cast<size_t>(kMaxStream) - bytes.size()) {
      over = true;
      throw std::length_error("decoded stream over its limit");
    }
    bytes.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  std::string bytes;
  bool over = false;
};

// Sends the written document to the write hook in large runs.
class HookPipeline final : public Pipeline {
 public:
  explicit HookPipeline(const Hooks& hooks) : Pipeline("output", nullptr), hooks_(hooks) {}
  void write(unsigned char const* data, size_t len) override {
    buf_.append(reinterpret_cast<const char*>(data), len);
    if (buf_.size() >= 64 * 1024) Drain();
  }
  void finish() override { Drain(); }

 private:
  void Drain() {
    if (buf_.empty()) return;
    bool ok = hooks_.write(buf_.data(), buf_.size());
    buf_.clear();
    if (!ok) throw Stop{Outcome::kWriteFailed, "write failed"};
  }
  const Hooks& hooks_;
  std::string buf_;
};

bool IsOnlyFilter(QPDFObjectHandle dict, const std::string& name) {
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
  if (depth > kMaxDepth) Refuse("objects nested too deeply");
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

std::string Zlib(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    Refuse("deflate failed");
  }
  out.resize(n);
  return out;
}

bool Apply(Verdict v) {
  if (v == Verdict::kRefuse) throw Stop{Outcome::kHookRefused, {}};
  return v == Verdict::kReplace;
}

// Blanks the regional content of an XMP stream; true when it changed.
bool ScrubMetadataStream(QPDFObjectHandle stream, const Hooks& hooks) {
  QPDFObjectHandle dict = stream.getDict();
  LimitedBuffer decoded;
  bool attempted = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&decoded, &attempted, 0, qpdf_dl_generalized, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (decoded.over) Refuse("metadata stream decodes past its limit");
  if (!ok || (HasFilter(dict) && !attempted)) Refuse("metadata stream cannot be decoded");
  std::string packet = std::move(decoded.bytes);
  if (!Apply(hooks.scrub_xmp(packet))) return false;
  // Encoded again with the stream's own filter: none, or Flate without
  // parameters; the others cannot be written here.
  if (!HasFilter(dict)) {
    stream.replaceStreamData(packet, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  } else if (IsOnlyFilter(dict, "/FlateDecode") && !HasDecodeParms(dict)) {
    stream.replaceStreamData(Zlib(packet), dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  } else {
    Refuse("metadata stream filter cannot be written again");
  }
  return true;
}

// A picture stored as JPEG data, cleaned as a JPEG file.
bool CleanJPEGStream(QPDFObjectHandle stream, const Hooks& hooks) {
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  raw.reset();
  if (!Apply(hooks.clean_jpeg(data))) return false;
  QPDFObjectHandle dict = stream.getDict();
  stream.replaceStreamData(data, dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  return true;
}

Outcome CleanDocument(QPDF& pdf, const Hooks& hooks) {
  if (pdf.isEncrypted()) Refuse("encrypted document");
  QPDFObjectHandle trailer = pdf.getTrailer();
  QPDFObjectHandle root = trailer.getKey("/Root");
  if (!root.isDictionary()) Refuse("document has no catalog");
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (form.isDictionary()) {
    QPDFObjectHandle flags = form.getKey("/SigFlags");
    if (!flags.isNull() && (!flags.isInteger() || flags.getIntValue() != 0)) {
      Refuse("signed document");
    }
  }

  // A document with an earlier revision still holds that revision's
  // objects; writing it anew keeps only the current ones.
  bool changed = trailer.hasKey("/Prev");

  for (QPDFObjectHandle obj : pdf.getAllObjects()) {
    if (HoldsSignature(obj, 0)) Refuse("signed document");
    if (!obj.isStream()) continue;
    QPDFObjectHandle dict = obj.getDict();
    QPDFObjectHandle length = dict.getKey("/Length");
    if (!length.isInteger() || length.getIntValue() < 0 || length.getIntValue() > kMaxStream) {
      Refuse("stream length missing or over its limit");
    }
    if (dict.getKey("/Type").isNameAndEquals("/Metadata")) {
      changed = ScrubMetadataStream(obj, hooks) || changed;
    } else if (IsOnlyFilter(dict, "/DCTDecode")) {
      changed = CleanJPEGStream(obj, hooks) || changed;
    }
  }

  // qpdf repairs some damage while it reads (a stream length that misses
  // its data, for one) and only warns; such a document is not guessed at.
  if (pdf.anyWarnings()) Refuse("damaged document");

  if (trailer.hasKey("/Info")) {
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (!info.isDictionary()) Refuse("information dictionary is not one");
    for (const std::string& key : info.getKeys()) {
      QPDFObjectHandle value = info.getKey(key);
      std::string text;
      if (value.isString()) text = value.getUTF8Value();
      if (hooks.drop_info_entry(key.substr(1), value.isString() ? &text : nullptr)) {
        info.removeKey(key);
        changed = true;
      }
    }
  } else if (changed) {
    trailer.replaceKey("/Info", pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
  }
  if (!changed) return Outcome::kUnchanged;

  HookPipeline sink(hooks);
  QPDFWriter w(pdf);
  w.setOutputPipeline(&sink);
  w.setObjectStreamMode(qpdf_o_disable);
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.setRecompressFlate(false);
  w.setLinearization(false);
  w.setQDFMode(false);
  // The same document always gives the same bytes (the /ID is a digest of
  // the content, not of the time).
  w.setDeterministicID(true);
  w.write();
  return Outcome::kChanged;
}

}  // namespace

Outcome Clean(FILE* file, const char* data, size_t size, const Hooks& hooks, std::string* why) {
  try {
    std::shared_ptr<InputSource> source;
    if (file) {
      auto fs = std::make_shared<FileInputSource>();
      // From here on the source closes the file, also when it throws.
      fs->setFile("document", std::exchange(file, nullptr), true);
      source = fs;
    } else {
      source = std::make_shared<BufferInputSource>(
          "document", new Buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), size),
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
    return CleanDocument(pdf, hooks);
  } catch (const Stop& stop) {
    if (file) fclose(file);
    *why = stop.why;
    return stop.outcome;
  } catch (...) {
    if (file) fclose(file);
    *why = "unreadable document";
    return Outcome::kRefused;
  }
}

}  // namespace tolv::files::metaclean::detail::qpdfclean
