// The XMP scrubber: regional content of an XMP packet is overwritten with
// spaces, so that the packet keeps its length and every offset around it
// stays (TIFF, ISO base media and PDF streams embed packets in place).
//
// The packet is read with expat, namespace-aware and checking
// well-formedness; for every token expat reports where its bytes lie, and the
// ranges to blank are taken from there.
//
// What is refused (ErrUnsupportedFormat), beyond malformed XML:
//   - a packet that is not UTF-8. Blanking writes one-byte spaces, which
//     would corrupt UTF-16 or UTF-32, so the parser is told the packet is
//     UTF-8 (any other byte form fails to parse) and an XML declaration
//     naming another encoding is refused. Callers that pass packets found
//     in other files rely on this;
//   - a document type declaration. XMP packets carry none, and without one
//     no entity can be declared: nothing is expanded, no external entity
//     is ever loaded, and every token's bytes are the packet's own;
//   - more than 65,536 tokens or more than 128 open elements;
//   - regional content in a namespace other than the known XMP ones, and a
//     packet whose root is not x:xmpmeta or rdf:RDF.
#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {

namespace {

// Separates the namespace name from the local name in expat's names. It
// cannot occur in XML 1.0 text, so a namespace name never holds it.
constexpr char kNsSep = '\x01';

constexpr size_t kMaxTokens = 65536;
constexpr size_t kMaxDepth = 128;

constexpr std::string_view kMetaNs = "adobe:ns:meta/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";

// The namespaces whose regional content is removed.
constexpr std::array<std::string_view, 8> kKnownNamespaces = {
    "http://cipa.jp/exif/1.0/",                     // EXIF in XMP (exifEX)
    "http://ns.adobe.com/xap/1.0/",                 // XMP basic
    "http://ns.adobe.com/exif/1.0/",                // EXIF
    "http://ns.adobe.com/exif/1.0/aux/",            // EXIF auxiliary
    "http://ns.adobe.com/photoshop/1.0/",           // Photoshop
    kDcNs,                                          // Dublin Core
    "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/",  // IPTC Core
    "http://iptc.org/std/Iptc4xmpExt/2008-02-29/",  // IPTC Extension
};

bool Known(std::string_view space) {
  return std::find(kKnownNamespaces.begin(), kKnownNamespaces.end(), space) !=
         kKnownNamespaces.end();
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

base::Error XmpRefuse(std::string_view rule) {
  return base::Wrap(ErrUnsupportedFormat(), std::string("xmp: ") + std::string(rule));
}

// Splits an expat name "namespace<sep>local" (or just "local").
void SplitName(const XML_Char* name, std::string_view* space, std::string_view* local) {
  std::string_view n(name);
  size_t cut = n.rfind(kNsSep);
  if (cut == std::string_view::npos) {
    *space = {};
    *local = n;
  } else {
    *space = n.substr(0, cut);
    *local = n.substr(cut + 1);
  }
}

// The text of a language element and everything inside it, kept only as far
// as a language tag can reach: a tag has at most 12 characters and no inner
// white space, so longer or broken text is just marked as not a tag.
// Language elements nested in each other therefore never copy their text.
class LanguageText {
 public:
  void Feed(std::string_view s) {
    for (char c : s) {
      if (IsXmlSpace(c)) {
        if (core_.empty() && !spoiled_)
          lead_space_ = true;
        else
          trail_space_ = true;
      } else if (!spoiled_) {
        if (trail_space_ || core_.size() >= 16) {
          spoiled_ = true;
        } else {
          core_.push_back(c);
        }
      }
    }
  }
  void FeedChild(const LanguageText& child) {
    if (child.spoiled_) {
      spoiled_ = true;
      return;
    }
    if (child.lead_space_) Feed(" ");
    Feed(child.core_);
    if (child.trail_space_) Feed(" ");
  }
  bool IsRegionTag() const { return !spoiled_ && IsLanguageRegionTag(core_); }

 private:
  bool lead_space_ = false;
  bool trail_space_ = false;
  bool spoiled_ = false;
  std::string core_;
};

struct Element {
  int64_t start = 0;    // first byte of the start tag
  int64_t tag_end = 0;  // just after the start tag
  std::string local;
  std::string space;
  bool remove = false;
  // Only names holding "date" or "time" can be zoned dates, so only those
  // keep their text.
  bool keeps_text = false;
  std::string text;
  // Inside a language element (or one itself): text goes up to it.
  bool in_language = false;
  LanguageText language;
};

bool NameHoldsDateOrTime(std::string_view local) {
  std::string lower(local);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("date") != std::string::npos || lower.find("time") != std::string::npos;
}

class Scrubber {
 public:
  explicit Scrubber(std::string_view packet) : packet_(packet) {}
  ~Scrubber() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  base::Result<ScrubbedXML> Run();

 private:
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Scrubber*>(self)->Start(name, atts);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* name) {
    static_cast<Scrubber*>(self)->End(name);
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<Scrubber*>(self)->Text({s, static_cast<size_t>(len)});
  }
  static void XMLCALL OnComment(void* self, const XML_Char*) {
    static_cast<Scrubber*>(self)->Comment();
  }
  static void XMLCALL OnInstruction(void* self, const XML_Char*, const XML_Char*) {
    static_cast<Scrubber*>(self)->Token();
  }
  static void XMLCALL OnDeclaration(void* self, const XML_Char*, const XML_Char* encoding, int) {
    static_cast<Scrubber*>(self)->Declaration(encoding);
  }
  static void XMLCALL OnNamespace(void* self, const XML_Char*, const XML_Char*) {
    static_cast<Scrubber*>(self)->namespace_decls_++;
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    static_cast<Scrubber*>(self)->Stop(XmpRefuse("document type declaration"));
  }
  static int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                      const XML_Char*) {
    return XML_STATUS_ERROR;
  }

  void Stop(base::Error e) {
    if (!err_) err_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool Token();
  // The bytes of the current event; false (and stopped) when expat reports
  // a range outside the packet.
  bool EventRange(int64_t* start, int64_t* end);
  void Start(const XML_Char* name, const XML_Char** atts);
  void End(const XML_Char* name);
  void Text(std::string_view s);
  void Comment();
  void Declaration(const XML_Char* encoding);

  std::string_view packet_;
  XML_Parser parser_ = nullptr;
  base::Error err_;
  std::vector<Element> open_;
  std::vector<ByteRange> blank_;
  size_t tokens_ = 0;
  bool in_text_ = false;  // contiguous character data is one token
  int roots_ = 0;
  int namespace_decls_ = 0;  // declared on the start tag being reported
};

bool Scrubber::Token() {
  in_text_ = false;
  if (++tokens_ > kMaxTokens) {
    Stop(XmpRefuse("more than 65536 tokens"));
    return false;
  }
  return true;
}

bool Scrubber::EventRange(int64_t* start, int64_t* end) {
  const XML_Index index = XML_GetCurrentByteIndex(parser_);
  const int count = XML_GetCurrentByteCount(parser_);
  if (index < 0 || count < 0 || static_cast<uint64_t>(index) + count > packet_.size()) {
    Stop(XmpRefuse("token outside the packet"));
    return false;
  }
  *start = index;
  *end = index + count;
  return true;
}

void Scrubber::Declaration(const XML_Char* encoding) {
  if (!Token()) return;
  if (encoding == nullptr) return;
  std::string enc(encoding);
  for (char& c : enc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (enc != "UTF-8") Stop(XmpRefuse("packet not in UTF-8"));
}

void Scrubber::Comment() {
  if (!Token()) return;
  int64_t start, end;
  if (!EventRange(&start, &end)) return;
  blank_.push_back({start, end});
}

void Scrubber::Text(std::string_view s) {
  if (!in_text_) {
    if (!Token()) return;
    in_text_ = true;
  }
  if (open_.empty()) {
    if (!std::all_of(s.begin(), s.end(), IsXmlSpace)) Stop(XmpRefuse("text outside the root"));
    return;
  }
  Element& top = open_.back();
  if (top.keeps_text) top.text.append(s);
  if (top.in_language) top.language.Feed(s);
}

void Scrubber::Start(const XML_Char* name, const XML_Char** atts) {
  const int declared = namespace_decls_;
  namespace_decls_ = 0;
  if (!Token()) return;
  if (open_.size() >= kMaxDepth) return Stop(XmpRefuse("more than 128 open elements"));
  std::string_view space, local;
  SplitName(name, &space, &local);
  if (open_.empty()) {
    const bool root =
        (local == "xmpmeta" && space == kMetaNs) || (local == "RDF" && space == kRdfNs);
    if (!root) return Stop(XmpRefuse("root is neither x:xmpmeta nor rdf:RDF"));
    roots_++;
  }
  Element el;
  if (!EventRange(&el.start, &el.tag_end)) return;
  el.local = local;
  el.space = space;
  el.remove = RegionalKey(local);
  if (el.remove && !Known(space))
    return Stop(XmpRefuse("regional element in an unknown namespace"));
  el.keeps_text = NameHoldsDateOrTime(local);
  el.in_language = local == "language" || (!open_.empty() && open_.back().in_language);

  // Expat reports namespace declarations apart from the attributes; the
  // raw tag holds both in document order. So the declarations count with
  // the attributes, and are passed over when the two lists are paired.
  const std::string_view tag = packet_.substr(el.start, el.tag_end - el.start);
  auto ranges = XmlAttributeRanges(tag);
  if (!ranges) return Stop(XmpRefuse("unreadable start tag"));
  const int specified = XML_GetSpecifiedAttributeCount(parser_) / 2;
  if (ranges->size() != static_cast<size_t>(specified + declared))
    return Stop(XmpRefuse("attributes do not match the start tag"));
  int next = 0;
  for (const ByteRange& r : *ranges) {
    std::string_view raw = tag.substr(r.start, r.end - r.start);
    std::string_view raw_name = raw.substr(0, raw.find('='));
    while (!raw_name.empty() && IsXmlSpace(raw_name.back())) raw_name.remove_suffix(1);
    if (raw_name == "xmlns" || raw_name.starts_with("xmlns:")) continue;
    if (next >= specified) return Stop(XmpRefuse("attributes do not match the start tag"));
    std::string_view attr_space, attr_local;
    SplitName(atts[2 * next], &attr_space, &attr_local);
    const std::string_view value(atts[2 * next + 1]);
    next++;
    const size_t colon = raw_name.find(':');
    const std::string_view raw_local =
        colon == std::string_view::npos ? raw_name : raw_name.substr(colon + 1);
    if (raw_local != attr_local) return Stop(XmpRefuse("attributes do not match the start tag"));
    if (!RegionalKey(attr_local) && !RegionalDate(attr_local, value)) continue;
    if (!Known(attr_space)) return Stop(XmpRefuse("regional attribute in an unknown namespace"));
    blank_.push_back({el.start + r.start, el.start + r.end});
  }
  open_.push_back(std::move(el));
}

void Scrubber::End(const XML_Char*) {
  if (!Token()) return;
  if (open_.empty()) return Stop(XmpRefuse("end tag without an element"));
  int64_t start, end;
  if (!EventRange(&start, &end)) return;
  Element el = std::move(open_.back());
  open_.pop_back();
  // An empty-element tag is one token for both events: the element ends
  // where its start tag does.
  end = std::max(end, el.tag_end);
  if (!open_.empty()) {
    Element& parent = open_.back();
    // Text inside a language element goes up to it, through any container
    // (rdf:Bag, rdf:Alt) in between.
    if (parent.in_language) parent.language.FeedChild(el.language);
  }
  bool regional = el.remove;
  if (!regional && el.keeps_text && RegionalDate(el.local, el.text)) {
    if (!Known(el.space)) return Stop(XmpRefuse("regional date in an unknown namespace"));
    regional = true;
  }
  if (!regional && el.local == "language" && el.space == kDcNs && el.language.IsRegionTag())
    regional = true;
  if (!regional) return;
  if (open_.empty()) return Stop(XmpRefuse("the root element is regional"));
  blank_.push_back({el.start, end});
}

base::Result<ScrubbedXML> Scrubber::Run() {
  if (packet_.size() > static_cast<size_t>(INT_MAX))
    return base::Fail(XmpRefuse("packet too large"));
  const XML_Char sep = kNsSep;
  parser_ = XML_ParserCreateNS("UTF-8", sep);
  if (parser_ == nullptr) return base::Fail(base::Error::New("xmp: cannot create the parser"));
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser_, OnText);
  XML_SetCommentHandler(parser_, OnComment);
  XML_SetProcessingInstructionHandler(parser_, OnInstruction);
  XML_SetXmlDeclHandler(parser_, OnDeclaration);
  XML_SetStartNamespaceDeclHandler(parser_, OnNamespace);
  XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
  XML_SetExternalEntityRefHandler(parser_, OnExternalEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

  const XML_Status status =
      XML_Parse(parser_, packet_.data(), static_cast<int>(packet_.size()), XML_TRUE);
  if (err_) return base::Fail(err_);
  if (status != XML_STATUS_OK) {
    return base::Fail(
        XmpRefuse(std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(parser_))));
  }
  if (roots_ != 1 || !open_.empty()) return base::Fail(XmpRefuse("not exactly one closed root"));

  ScrubbedXML out;
  out.bytes.assign(packet_);
  for (const ByteRange& r : blank_) {
    std::fill(out.bytes.begin() + r.start, out.bytes.begin() + r.end, ' ');
  }
  out.changed = !blank_.empty();
  return out;
}

}  // namespace

base::Result<ScrubbedXML> ScrubRegionalXML(std::string_view packet) {
  Scrubber scrubber(packet);
  return scrubber.Run();
}

base::Result<std::vector<ByteRange>> XmlAttributeRanges(std::string_view tag) {
  const auto bad = [] { return base::Fail(XmpRefuse("malformed attribute")); };
  if (tag.empty() || tag[0] != '<') return bad();
  const size_t n = tag.size();
  size_t i = 1;
  while (i < n && !IsXmlSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') i++;
  std::vector<ByteRange> ranges;
  for (;;) {
    while (i < n && IsXmlSpace(tag[i])) i++;
    if (i >= n || tag[i] == '>' || tag[i] == '/') return ranges;
    const size_t start = i;
    const size_t eq = tag.find('=', i);
    if (eq == std::string_view::npos) return bad();
    i = eq + 1;
    while (i < n && IsXmlSpace(tag[i])) i++;
    if (i >= n || (tag[i] != '"' && tag[i] != '\'')) return bad();
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return bad();
    i = close + 1;
    ranges.push_back({static_cast<int64_t>(start), static_cast<int64_t>(i)});
  }
}

}  // namespace tolv::files::metaclean::detail
