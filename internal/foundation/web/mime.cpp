/*
 * Finds a content type in two independent ways: from a file extension by table, or from the first
 * 512 bytes of the content. Detection goes from the specific to the general: HTML and XML after
 * white space, fixed signatures at the very start, the MP4 header, and at last text or binary by
 * the control bytes present. The first match wins, so the order of the steps is part of the
 * result. An unknown extension gives an empty string, while detection always names some type.
 */
#include "internal/foundation/web/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tolv::web {
namespace {

struct ExtType {
  const char* ext;
  const char* type;
};

// Keys are lower case and include the dot, because the lookup lowers its argument and then
// compares whole strings. An upper-case key would never match.
constexpr ExtType kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Folds ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// An HTML signature: case-insensitive, after white space, followed by a space
// or ">".
bool HTMLSig(std::string_view data, std::string_view sig) {
  // One byte more than the signature is needed for the character that ends the tag name: "<B"
  // takes at least three bytes.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    // Only the data is folded, so signatures have to be written in upper case.
    if (Upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(sig[i])) {
      return false;
    }
  }
  // Without this check "<A" would also match "<ABBR>", and plain text such as "<Bob" would count
  // as HTML.
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

// A prefix where '?' stands for any byte.
bool Masked(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    // A signature therefore cannot ask for a literal question mark.
    if (sig[i] != '?' && data[i] != sig[i]) return false;
  }
  return true;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out since they occur in
// text. Bytes from 0x80 up are left out too, so UTF-8 and other 8-bit text is not taken for
// binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An MP4 file starts with a box made of a big-endian size, the type "ftyp", a major brand, a minor
// version and then compatible brands, four bytes each. One brand that starts with "mp4" is enough.
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The casts matter where char is signed: a byte such as 0x80 would otherwise be widened as a
  // negative number and spoil the higher bits.
  uint32_t box = (static_cast<uint8_t>(d[0]) << 24) | (static_cast<uint8_t>(d[1]) << 16) |
                 (static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3]);
  // The whole box must lie within the data, which the caller has cut to 512 bytes; a longer box is
  // not recognised.
  if (box % 4 != 0 || d.size() < box || d.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this looks at offsets 8, 16 and 20. A size of 0 passes the checks above
  // but gives no round here, so the answer is false.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    // Three letters are compared, so "mp41" and "mp42" both match.
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The extension is given with its dot, in any case: ".PNG" finds "image/png", while "png" finds
// nothing.
std::string TypeByExtension(std::string_view ext) {
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const ExtType& t : kTypes) {
    if (lower == t.ext) return t.type;
  }
  return {};
}

std::string DetectContentType(std::string_view data) {
  // Bounds the work for large content; a binary byte further in does not change the answer.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
  // Only the HTML and XML checks skip white space. The signatures below are matched against data,
  // as they count only at offset 0.
  std::string_view trimmed = data.substr(ws);

  static constexpr std::array<std::string_view, 17> kHTML = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view sig : kHTML) {
    if (HTMLSig(trimmed, sig)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is compared exactly, so "<?XML" does not match.
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Sig {
    std::string_view prefix;  // '?' matches any byte
    const char* type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes within a literal. Taken as a C string, "\x00\x00\x01\x00"
  // would have length 0, and an empty prefix matches any data. In the RIFF and FORM entries the
  // four wildcards cover the chunk size, which differs from file to file.
  static constexpr Sig kSigs[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"RIFF????WEBPVP"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"FORM????AIFF"sv, "audio/aiff"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"RIFF????AVI "sv, "video/avi"},
      {"RIFF????WAVE"sv, "audio/wave"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"OTTO"sv, "font/otf"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  // Signatures are tried before the byte scan because some of them contain no binary byte: "%PDF-"
  // would otherwise pass as plain text.
  for (const Sig& s : kSigs) {
    if (Masked(data, s.prefix)) return s.type;
  }
  if (IsMP4(data)) return "video/mp4";
  // One binary byte decides. Empty data passes through every check and ends as plain text.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tolv::web
