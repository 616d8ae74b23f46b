// Helpers for the tests of the TIFF, ISO base media and audio cleaners.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/stream.h"
#include "internal/files/metaclean/cleaner.h"

namespace tolv::files::metaclean::detail::testing {

// One cleaner run over bytes in memory.
struct Run {
  base::Error error;
  bool changed = false;
  std::string out;
};

inline Run Clean(Cleaner cleaner, std::string_view input, int depth = 0) {
  base::BytesSource in(input);
  Run run;
  base::StringWriter w(&run.out);
  bool unclean = false;
  CleanContext ctx;
  ctx.name = "sample";
  ctx.size = static_cast<int64_t>(input.size());
  ctx.unclean = &unclean;
  ctx.depth = depth;
  auto r = cleaner(in, w, ctx);
  if (r) {
    run.changed = *r;
  } else {
    run.error = r.error();
  }
  return run;
}

// Bytes in memory that count how many of them a cleaner read.
class CountingSource final : public base::Source {
 public:
  explicit CountingSource(std::string_view data) : inner_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return Count(inner_.Read(buf, n)); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return Count(inner_.ReadAt(buf, n, off));
  }
  base::Error Seek(int64_t off) override { return inner_.Seek(off); }
  int64_t Position() const override { return inner_.Position(); }
  base::Result<int64_t> Size() override { return inner_.Size(); }
  int64_t bytes_read() const { return read_; }

 private:
  base::Result<size_t> Count(base::Result<size_t> got) {
    if (got) read_ += static_cast<int64_t>(*got);
    return got;
  }

  base::BytesSource inner_;
  int64_t read_ = 0;
};

// Whether the len bytes of s from start are all zero.
inline bool AllZero(const std::string& s, size_t start, size_t len) {
  return s.substr(start, len).find_first_not_of('\0') == std::string::npos;
}

// Big-endian and little-endian integers of a fixed width.
inline std::string BE(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i)
    s[static_cast<size_t>(n - 1 - i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}
inline std::string LE(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

// An XMP packet with a headline (kept) and, when `regional`, a city.
inline std::string XmpPacket(bool regional = true) {
  return std::string(
             "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
             "<rdf:Description rdf:about=\"\" "
             "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">") +
         (regional ? "<photoshop:City>Oslo</photoshop:City>" : "") +
         "<photoshop:Headline>Harbour</photoshop:Headline>"
         "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

}  // namespace tolv::files::metaclean::detail::testing
