/*
 * Answers HTTP requests from a tree of files held in memory, and offers the same reply logic for
 * content a caller supplies. FileServer turns the request path into a tree path, redirects when
 * its final slash or a trailing index.html does not fit, and hands the file to ServeContent.
 * ServeContent and ServeContentAt both end in ServeSized and differ only in how bytes are fetched;
 * there the order is fixed: conditions, type, range, status, body. The reply header is shared
 * state on this path: the entity tag has to be in it before ServeSized starts, since the condition
 * checks read it from there.
 */
#include <functional>
#include "internal/foundation/web/fileserver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/mime.h"

namespace tolv::web {
namespace {

// Elements between slashes must be non-empty and neither "." nor "..", so a file has one spelling
// as a key and a plain prefix comparison tells what lies in a folder. "a//b" fails on its empty
// middle element.
bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

bool IsZeroTime(base::Clock::time_point t) { return t == base::Clock::time_point{}; }

// HTTP dates carry whole seconds, so finer times are cut before a comparison. A file changed at
// 22:13:20.250 is announced as 22:13:20; uncut, it would look newer than the very date the client
// sends back.
base::Clock::time_point TruncateToSecond(base::Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Outcome of one conditional header: kNone means it is absent or does not apply, which lets the
// caller turn to another header; kTrue and kFalse tell whether its condition holds.
enum class Cond { kNone, kTrue, kFalse };

// A syntactically valid entity tag at the start of s and what follows it;
// both empty when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = base::Trim(s, " \t");
  // The weak prefix is skipped for the quote check but stays in the returned tag, because
  // StrongMatch and WeakMatch look for it.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Looking at a alone is enough, as the two are equal by then. A weak tag starts with W and so
// never matches here, not even itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks the comma-separated list until a tag matches. A malformed tag ends the walk: tags before
// it count, those after it do not. With no tag in the reply header, nothing but "*" can match.
Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string header = r.header.Get("If-Match");
  if (header.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  std::string_view im = header;
  for (;;) {
    im = base::Trim(im, " \t");
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(im);
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::kTrue;
    im = rest;
  }
  return Cond::kFalse;
}

// The reverse of CheckIfMatch: a match makes the condition fail, and the comparison is weak, so
// W/"v1" matches "v1". Tags that all differ or cannot be read give kTrue, not kNone, which keeps
// CheckPreconditions from looking at If-Modified-Since.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string header = r.header.Get("If-None-Match");
  if (header.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  std::string_view buf = header;
  for (;;) {
    buf = base::Trim(buf, " \t");
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::kFalse;
    auto [tag, rest] = ScanETag(buf);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::kFalse;
    buf = rest;
  }
  return Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Request& r, base::Clock::time_point mod) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  return TruncateToSecond(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, base::Clock::time_point mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  return TruncateToSecond(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

// The value is an entity tag or a date. One that cannot be read gives kFalse, which costs only a
// full reply, whereas continuing a partial copy of a changed file would join bytes of two
// versions.
Cond CheckIfRange(ResponseWriter& w, const Request& r, base::Clock::time_point mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return StrongMatch(tag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (IsZeroTime(mod)) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  // Equality, unlike the date checks above: a date later than the file's own does not name this
  // version either.
  return TruncateToSecond(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

// Headers that describe a body go, as a 304 has none. Last-Modified stays only when no entity tag
// identifies the version.
void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Evaluates the conditional headers; true when the reply has been written.
// Otherwise *range is the Range header still to honour ("" for none).
bool CheckPreconditions(ResponseWriter& w, const Request& r, base::Clock::time_point mod,
                        std::string* range) {
  Cond c = CheckIfMatch(w, r);
  // The date is consulted only when If-Match is absent, so a matching tag wins over an older
  // If-Unmodified-Since.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, mod);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For a read, the match means the client's copy is current, hence 304; for other methods the
      // condition forbids the action, hence 412.
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  // A failed If-Range drops the range, not the request, so the client receives the whole content
  // with 200.
  if (!range->empty() && CheckIfRange(w, r, mod) == Cond::kFalse) range->clear();
  return false;
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

bool ParseInt64(std::string_view s, int64_t* out) {
  // At most 18 digits keep v below 10^18, well inside int64_t, so the loop needs no overflow
  // check. Signs are refused as non-digits.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range header ("bytes=0-99,-20,100-") against a size.
RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeError::kNone;
  if (!s.starts_with("bytes=")) return RangeError::kInvalid;
  s.remove_prefix(6);
  // Ranges beyond the content are dropped and matter only if nothing else is left: against 19
  // bytes, "bytes=0-4,100-" yields the single range 0-4, while "bytes=100-" yields kNoOverlap.
  bool no_overlap = false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view ra = base::Trim(s.substr(i, j - i), " \t");
    i = j + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view start = base::Trim(ra.substr(0, dash), " \t");
    std::string_view end = base::Trim(ra.substr(dash + 1), " \t");
    ByteRange r{};
    if (start.empty()) {
      // "-N": the last N bytes.
      int64_t n = 0;
      if (end.empty() || !ParseInt64(end, &n)) return RangeError::kInvalid;
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      // Asking for more than there is means everything: -100 of 19 bytes gives start 0 and length
      // 19, while -6 gives start 13 and length 6.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t first = 0;
      if (!ParseInt64(start, &first)) return RangeError::kInvalid;
      if (first >= size) {
        no_overlap = true;
        continue;
      }
      r.start = first;
      if (end.empty()) {
        r.length = size - first;
      } else {
        int64_t last = 0;
        if (!ParseInt64(end, &last) || first > last) return RangeError::kInvalid;
        if (last >= size) last = size - 1;
        r.length = last - first + 1;
      }
    }
    out->push_back(r);
  }
  if (no_overlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

// A path element escaped for use in a relative link.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The slash is kept for the final "/" of folder names. A colon is escaped, so a name such as
    // "a:b" is not taken for a link with a scheme.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The entries directly inside folder rel ("." for the root), sorted, folders
// with a final "/".
std::vector<std::string> DirEntries(const EmbeddedFS& fs, const std::string& rel) {
  std::string prefix = rel == "." ? "" : rel + "/";
  std::vector<std::string> names;
  for (const std::string& p : fs.Paths()) {
    if (!p.starts_with(prefix)) continue;
    std::string rest = p.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
    // Paths come sorted, so the files of one folder follow one another and its name is added once:
    // "sub/x" and "sub/y" both give "sub/".
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A plain listing of a folder's entries, one link a line.
void ServeDirList(ResponseWriter& w, const Request& r, const EmbeddedFS& fs,
                  const std::string& rel) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : DirEntries(fs, rel)) {
    body += "<a href=\"" + HTMLEscape(PathEscape(name)) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(body);
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return std::string(p);
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

}  // namespace

// ---- EmbeddedFS ------------------------------------------------------------

base::Error EmbeddedFS::Insert(std::string_view path, EmbeddedFile file,
                               std::shared_ptr<const std::string> owned) {
  if (!ValidPath(path)) return base::Error::New("embedded file: invalid path " + base::Quote(path));
  if (files_.contains(path) || dirs_.contains(path)) {
    return base::Error::New("embedded file: " + base::Quote(path) + " already exists");
  }
  // Both loops visit the proper prefixes of the path, "a" and "a/b" for "a/b/c.txt". The first
  // only checks and the second only writes, so a refused file leaves no folders behind.
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    if (files_.contains(path.substr(0, i))) {
      return base::Error::New("embedded file: " + base::Quote(path.substr(0, i)) +
                              " is a file, not a folder");
    }
  }
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    dirs_.emplace(path.substr(0, i));
  }
  files_.emplace(std::string(path), std::move(file));
  // The stored view points into this string, which must live as long as the tree; shared ownership
  // lets copies and Sub trees keep it too.
  if (owned) owned_.push_back(std::move(owned));
  return {};
}

base::Error EmbeddedFS::Add(std::string_view path, std::string_view data,
                            base::Clock::time_point mod_time, std::string etag) {
  return Insert(path, EmbeddedFile{data, mod_time, std::move(etag)}, nullptr);
}

base::Error EmbeddedFS::AddCopy(std::string_view path, std::string data,
                                base::Clock::time_point mod_time, std::string etag) {
  auto owned = std::make_shared<const std::string>(std::move(data));
  // The string object sits on the heap behind the shared pointer, so the view stays valid when the
  // pointer is moved or owned_ grows, even for a short string.
  std::string_view view = *owned;
  return Insert(path, EmbeddedFile{view, mod_time, std::move(etag)}, std::move(owned));
}

const EmbeddedFile* EmbeddedFS::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool EmbeddedFS::IsDir(std::string_view path) const {
  return path == "." || path.empty() || dirs_.contains(path);
}

std::vector<std::string> EmbeddedFS::Paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [p, f] : files_) out.push_back(p);
  return out;
}

base::Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  if (dir == ".") return *this;
  if (!ValidPath(dir)) return base::Fail("embedded files: invalid folder " + base::Quote(dir));
  if (!dirs_.contains(dir)) {
    return base::Fail(base::PathErr("sub", std::string(dir), base::ErrNotExist()));
  }
  EmbeddedFS sub;
  // The slash keeps "web" from also picking up "website/x".
  std::string prefix = std::string(dir) + "/";
  for (const auto& [p, f] : files_) {
    if (!p.starts_with(prefix)) continue;
    if (base::Error err = sub.Insert(std::string_view(p).substr(prefix.size()), f, nullptr)) {
      return base::Fail(err);
    }
  }
  sub.owned_ = owned_;  // keeps copied bytes alive
  return sub;
}

// ---- Serving ---------------------------------------------------------------

namespace {

// ServeContent over content of a known size: sniff gives its first bytes
// (for the type), send writes [start, start + length) of it.
void ServeSized(ResponseWriter& w, const Request& r, std::string_view name,
                base::Clock::time_point mod_time, int64_t size,
                const std::function<std::string()>& sniff,
                const std::function<void(int64_t start, int64_t length)>& send) {
  if (!IsZeroTime(mod_time)) w.header().Set("Last-Modified", FormatHTTPTime(mod_time));
  std::string range_header;
  if (CheckPreconditions(w, r, mod_time, &range_header)) return;

  int status = 200;
  // A type the handler already set is kept. sniff runs only when the name gives no type, so a
  // known extension costs no extra read.
  if (!w.header().Has("Content-Type")) {
    std::string type = TypeByExtension(Extension(name));
    if (type.empty()) type = DetectContentType(sniff());
    w.header().Set("Content-Type", type);
  }
  int64_t start = 0;
  int64_t length = size;
  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, &ranges)) {
    case RangeError::kNoOverlap:
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      Error(w, "invalid range", 416);
      return;
    case RangeError::kNone:
      break;
  }
  // Several ranges, or none, leave start, length and status as they were: the whole content with
  // 200.
  if (ranges.size() == 1) {
    const ByteRange& ra = ranges[0];
    start = ra.start;
    length = ra.length;
    status = 206;
    w.header().Set("Content-Range", "bytes " + std::to_string(ra.start) + "-" +
                                        std::to_string(ra.start + ra.length - 1) + "/" +
                                        std::to_string(size));
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(length));
  }
  w.WriteHeader(status);
  if (r.method != "HEAD") send(start, length);
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  base::Clock::time_point mod_time, std::string_view content) {
  ServeSized(
      w, r, name, mod_time, static_cast<int64_t>(content.size()),
      [content] { return std::string(content.substr(0, 512)); },
      [&w, content](int64_t start, int64_t length) {
        (void)w.Write(content.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
      });
}

// The callbacks hold w and read_at by reference, which is enough because ServeSized runs them
// before it returns.
void ServeContentAt(ResponseWriter& w, const Request& r, std::string_view name,
                    base::Clock::time_point mod_time, int64_t size, const ReadAtFunc& read_at) {
  ServeSized(
      w, r, name, mod_time, size,
      [&read_at] {
        std::string head(512, '\0');
        auto n = read_at(0, head.data(), head.size());
        head.resize(n ? *n : 0);
        return head;
      },
      [&w, &read_at](int64_t start, int64_t length) {
        std::vector<char> buf(256 * 1024);
        while (length > 0) {
          auto n = read_at(start, buf.data(),
                           static_cast<size_t>(std::min<int64_t>(length, buf.size())));
          if (!n || *n == 0) {
            (void)w.Interrupt();  // the reply is cut short: the client must not take it whole
            return;
          }
          if (!w.Write(std::string_view(buf.data(), *n))) return;
          // A read may return less than asked for; the next one goes on right after the bytes
          // sent. Only a failed read or one of 0 bytes counts as a reply cut short.
          start += static_cast<int64_t>(*n);
          length -= static_cast<int64_t>(*n);
        }
      });
}

HandlerFunc FileServer(EmbeddedFS fs_in) {
  // The tree is held once and never changed, so copies of the handler share it and file pointers
  // stay valid through a request.
  auto fs = std::make_shared<const EmbeddedFS>(std::move(fs_in));
  return [fs](ResponseWriter& w, Request& r) {
    std::string url = r.path;
    if (url.empty() || url[0] != '/') url.insert(0, 1, '/');
    // Seen from ".../index.html", "./" is the folder itself. The check comes before the lookup, so
    // it redirects even where no such file exists.
    if (url.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string name = CleanPath(url);
    std::string rel = name == "/" ? "." : name.substr(1);
    const EmbeddedFile* file = fs->Find(rel);
    const bool dir = file == nullptr && fs->IsDir(rel);
    if (file == nullptr && !dir) {
      NotFound(w);
      return;
    }
    // The final slash is checked on url, as rel no longer has it. Without this redirect, relative
    // links in the folder's page would resolve against its parent.
    if (dir && !url.ends_with('/')) {
      LocalRedirect(w, r, BaseName(url) + "/");
      return;
    }
    if (!dir && url.ends_with('/')) {
      // Seen from "/data.txt/" the file lies one level up, so the target is "../data.txt".
      LocalRedirect(w, r, "../" + BaseName(url));
      return;
    }
    std::string served = rel;
    if (dir) {
      served = rel == "." ? "index.html" : rel + "/index.html";
      file = fs->Find(served);
      if (file == nullptr) {
        ServeDirList(w, r, *fs, rel);
        return;
      }
    }
    if (!file->etag.empty()) w.header().Set("Etag", file->etag);
    ServeContent(w, r, served, file->mod_time, file->data);
  };
}

}  // namespace tolv::web
