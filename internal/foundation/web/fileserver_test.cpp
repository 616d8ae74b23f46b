/*
 * Checks the file server, its tree, the HTTP date functions and the type detection without a
 * network. TestFS builds a small tree afresh for each FileServer test, so the tests share its
 * content but no state. Serve turns a method, a target and headers into a request, runs the
 * handler on a recorder and returns what was sent. Tables of cases are walked by loops whose
 * failure text tells which row broke.
 */
#include "internal/foundation/web/fileserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/foundation/web/mime.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;

// The quarter second cannot be expressed in an HTTP date, so the same-second rows below fail if a
// comparison is made without cutting to whole seconds first.
const base::Clock::time_point kModTime =
    base::Clock::time_point(std::chrono::seconds(1700000000)) + 250ms;  // Tue, 14 Nov 2023 22:13:20

const char kPNG[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// An Error is true when something failed, so EXPECT_FALSE here means the file was accepted.
EmbeddedFS TestFS() {
  EmbeddedFS fs;
  EXPECT_FALSE(fs.Add("index.html", "<!doctype html><title>QuillBox</title>"));
  EXPECT_FALSE(fs.Add("mobile.html", "<html>phone</html>"));
  EXPECT_FALSE(fs.Add("assets/app-1a2b.js", "console.log(1)", kModTime));
  EXPECT_FALSE(fs.Add("assets/style.css", "body{}"));
  // The literal holds zero bytes, so its length must be given; sizeof less 1 drops just the
  // terminator. The name has no extension, which makes the type depend on these bytes.
  EXPECT_FALSE(fs.AddCopy("assets/logo", std::string(kPNG, sizeof kPNG - 1)));
  EXPECT_FALSE(fs.Add("assets/deep/index.html", "deep index"));
  EXPECT_FALSE(fs.Add("data.txt", "Hello, range world!", kModTime, "\"v1\""));
  // "listed" has no index.html, so it is answered by a listing; "sub" appears there only through
  // the file inside it.
  EXPECT_FALSE(fs.Add("listed/file.bin", "x"));
  EXPECT_FALSE(fs.Add("listed/a <b>.txt", "y"));
  EXPECT_FALSE(fs.Add("listed/sub/z.txt", "z"));
  return fs;
}

struct Served {
  int status;
  Header header;
  std::string body;
};

Served Serve(const HandlerFunc& h, std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  ResponseRecorder w;
  h(w, r);
  return {w.status(), w.sent_header(), w.body()};
}

TEST(FileServer, ServesFilesWithTypes) {
  HandlerFunc fs = FileServer(TestFS());
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>QuillBox</title>"},
      {"/mobile.html", "text/html; charset=utf-8", "<html>phone</html>"},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/style.css", "text/css; charset=utf-8", "body{}"},
      {"/assets/logo", "image/png", nullptr},  // no extension: sniffed
      {"/assets/deep/", "text/html; charset=utf-8", "deep index"},
      {"/data.txt", "text/plain; charset=utf-8", "Hello, range world!"},
  };
  for (const Case& c : cases) {
    Served s = Serve(fs, "GET", c.path);
    EXPECT_EQ(s.status, 200) << c.path;
    EXPECT_EQ(s.header.Get("Content-Type"), c.type) << c.path;
    // The logo's bytes are not repeated in the table: a null body skips this comparison, while the
    // length check below still covers the row.
    if (c.body) {
      EXPECT_EQ(s.body, c.body) << c.path;
    }
    EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(s.body.size())) << c.path;
    EXPECT_EQ(s.header.Get("Accept-Ranges"), "bytes") << c.path;
  }
  // Last-Modified only where a modification time is known.
  EXPECT_EQ(Serve(fs, "GET", "/assets/app-1a2b.js").header.Get("Last-Modified"),
            "Tue, 14 Nov 2023 22:13:20 GMT");
  // index.html was added without a time, and its zero mod_time must not surface as a date in 1970.
  EXPECT_FALSE(Serve(fs, "GET", "/").header.Has("Last-Modified"));
  EXPECT_EQ(Serve(fs, "GET", "/data.txt").header.Get("Etag"), "\"v1\"");
}

TEST(FileServer, HeadHasHeadersWithoutBody) {
  HandlerFunc fs = FileServer(TestFS());
  Served get = Serve(fs, "GET", "/data.txt");
  Served head = Serve(fs, "HEAD", "/data.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"Content-Type", "Content-Length", "Last-Modified", "Etag"}) {
    EXPECT_EQ(head.header.Get(name), get.header.Get(name)) << name;
  }
}

TEST(FileServer, MissingFiles) {
  HandlerFunc fs = FileServer(TestFS());
  // The last path climbs above the root and has to end as a plain missing file, with the same
  // answer as the others.
  for (const char* path : {"/nope.js", "/assets/nope", "/listed/nope/", "/../../etc/passwd"}) {
    Served s = Serve(fs, "GET", path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
  }
}

TEST(FileServer, FolderWithoutIndexIsListed) {
  HandlerFunc fs = FileServer(TestFS());
  Served s = Serve(fs, "GET", "/listed/");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Sorted, folders with their slash, names escaped in text and links.
  EXPECT_NE(s.body.find("<a href=\"a%20%3Cb%3E.txt\">a &lt;b&gt;.txt</a>\n"
                        "<a href=\"file.bin\">file.bin</a>\n<a href=\"sub/\">sub/</a>\n</pre>"),
            std::string::npos)
      << s.body;
  Served head = Serve(fs, "HEAD", "/listed/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, Redirects) {
  HandlerFunc fs = FileServer(TestFS());
  struct Case {
    const char* target;
    const char* location;
  };
  // Locations are relative to the request: "../data.txt" seen from "/data.txt/" is "/data.txt",
  // and "deep/" seen from "/assets/deep" is "/assets/deep/". The query has to survive the
  // redirect.
  const Case cases[] = {
      {"/index.html", "./"},         {"/assets/deep/index.html?x=1", "./?x=1"},
      {"/assets", "assets/"},        {"/assets/deep", "deep/"},
      {"/data.txt/", "../data.txt"},
  };
  for (const Case& c : cases) {
    Served s = Serve(fs, "GET", c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.header.Get("Location"), c.location) << c.target;
  }
}

TEST(FileServer, ConditionalRequests) {
  HandlerFunc fs = FileServer(TestFS());
  const std::string mod = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The modified-since rows use the script, which has no entity tag, or the undated index page.
  // The row with both headers proves the precedence: the date alone would give 304, but the
  // differing tag wins and gives 200. On POST a tag match becomes 412, since 304 is for reads.
  const Case cases[] = {
      {"modified since: same second",
       "GET",
       "/assets/app-1a2b.js",
       {{"If-Modified-Since", mod}},
       304},
      {"modified since: earlier",
       "GET",
       "/assets/app-1a2b.js",
       {{"If-Modified-Since", before}},
       200},
      {"modified since: bad date",
       "GET",
       "/assets/app-1a2b.js",
       {{"If-Modified-Since", "soon"}},
       200},
      {"modified since: no mod time", "GET", "/", {{"If-Modified-Since", mod}}, 200},
      {"none match: same tag", "GET", "/data.txt", {{"If-None-Match", "\"v1\""}}, 304},
      {"none match: weak form", "GET", "/data.txt", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"none match: list", "GET", "/data.txt", {{"If-None-Match", "\"a\", \"v1\""}}, 304},
      {"none match: star", "GET", "/data.txt", {{"If-None-Match", "*"}}, 304},
      {"none match: other", "GET", "/data.txt", {{"If-None-Match", "\"v2\""}}, 200},
      {"none match beats modified since",
       "GET",
       "/data.txt",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", mod}},
       200},
      {"none match on POST", "POST", "/data.txt", {{"If-None-Match", "\"v1\""}}, 412},
      {"match: same", "GET", "/data.txt", {{"If-Match", "\"v1\""}}, 200},
      {"match: other", "GET", "/data.txt", {{"If-Match", "\"v2\""}}, 412},
      {"match: weak never matches", "GET", "/data.txt", {{"If-Match", "W/\"v1\""}}, 412},
      {"unmodified since: earlier", "GET", "/data.txt", {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since: same", "GET", "/data.txt", {{"If-Unmodified-Since", mod}}, 200},
  };
  for (const Case& c : cases) {
    Served s = Serve(fs, c.method, c.path, c.headers);
    EXPECT_EQ(s.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(s.body, "") << c.name;
      EXPECT_FALSE(s.header.Has("Content-Type")) << c.name;
      EXPECT_FALSE(s.header.Has("Content-Length")) << c.name;
    }
  }
  // A 304 with an entity tag drops Last-Modified.
  Served tagged = Serve(fs, "GET", "/data.txt", {{"If-None-Match", "\"v1\""}});
  EXPECT_FALSE(tagged.header.Has("Last-Modified"));
  EXPECT_EQ(tagged.header.Get("Etag"), "\"v1\"");
}

TEST(FileServer, Ranges) {
  HandlerFunc fs = FileServer(TestFS());
  const std::string content = "Hello, range world!";  // 19 bytes
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    std::string body;           // for 200 and 206
    std::string content_range;  // "" for none
  };
  // Of 19 bytes the last six start at 19 - 6 = 13 and end at 18, so "-6", "13-" and "13-1000" must
  // all give 13-18. "19-" starts one past the end and "-0" asks for nothing: both are readable but
  // unsatisfiable and report the size, unlike the malformed headers. An If-Range that does not
  // match gives the whole content, even for a date later than the file's.
  const Case cases[] = {
      {"bytes=0-4", {}, 206, "Hello", "bytes 0-4/19"},
      {"bytes=7-11", {}, 206, "range", "bytes 7-11/19"},
      {"bytes=-6", {}, 206, "world!", "bytes 13-18/19"},
      {"bytes=13-", {}, 206, "world!", "bytes 13-18/19"},
      {"bytes=13-1000", {}, 206, "world!", "bytes 13-18/19"},
      {"bytes=-100", {}, 206, content, "bytes 0-18/19"},
      {"bytes=0-1,5-6", {}, 200, content, ""},  // several ranges: the whole content
      {"bytes=19-", {}, 416, "invalid range: failed to overlap\n", "bytes */19"},
      {"bytes=-0", {}, 416, "invalid range: failed to overlap\n", "bytes */19"},
      {"bytes=5-1", {}, 416, "invalid range\n", ""},
      {"bytes=abc", {}, 416, "invalid range\n", ""},
      {"items=0-1", {}, 416, "invalid range\n", ""},
      {"bytes=0-4", {{"If-Range", "\"v1\""}}, 206, "Hello", "bytes 0-4/19"},
      {"bytes=0-4", {{"If-Range", "\"old\""}}, 200, content, ""},
      {"bytes=0-4", {{"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206, "Hello", "bytes 0-4/19"},
      {"bytes=0-4", {{"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 200, content, ""},
  };
  for (const Case& c : cases) {
    auto headers = c.extra;
    headers.emplace_back("Range", c.range);
    Served s = Serve(fs, "GET", "/data.txt", headers);
    EXPECT_EQ(s.status, c.status) << c.range;
    EXPECT_EQ(s.body, c.body) << c.range;
    EXPECT_EQ(s.header.Get("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(EmbeddedFS, PathsAndFolders) {
  EmbeddedFS fs;
  EXPECT_FALSE(fs.Add("a/b/c.txt", "c"));
  // Here a true Error is the expected result. The paths cover an empty path, a leading, doubled or
  // final slash, and "." or ".." as an element.
  for (const char* bad : {"", "/abs", "a//b", "a/./b", "../x", "a/", "."}) {
    EXPECT_TRUE(fs.Add(bad, "x")) << bad;
  }
  // Three conflicts with the one file in the tree: the same path, a file where a folder is, and a
  // folder where a file is. The IsDir and Find checks that follow show that the refusals left the
  // tree as it was.
  EXPECT_TRUE(fs.Add("a/b/c.txt", "again"));  // taken
  EXPECT_TRUE(fs.Add("a/b", "file over folder"));
  EXPECT_TRUE(fs.Add("a/b/c.txt/d", "folder under file"));
  EXPECT_TRUE(fs.IsDir("."));
  EXPECT_TRUE(fs.IsDir("a"));
  EXPECT_TRUE(fs.IsDir("a/b"));
  EXPECT_FALSE(fs.IsDir("a/b/c.txt"));
  ASSERT_NE(fs.Find("a/b/c.txt"), nullptr);
  EXPECT_EQ(fs.Find("a/b/c.txt")->data, "c");
  EXPECT_EQ(fs.Find("a/b"), nullptr);

  EXPECT_FALSE(fs.AddCopy("web/index.html", std::string("<html>")));
  EXPECT_FALSE(fs.Add("web/assets/x.js", "x"));
  auto web = fs.Sub("web");
  ASSERT_TRUE(web);
  // Paths are relative to "web" and sorted; "a/b/c.txt" lies outside the folder and must not show
  // up.
  EXPECT_EQ(web->Paths(), (std::vector<std::string>{"assets/x.js", "index.html"}));
  EXPECT_EQ(web->Find("index.html")->data, "<html>");
  EXPECT_FALSE(fs.Sub("missing"));
  EXPECT_TRUE(base::Is(fs.Sub("missing").error(), base::ErrNotExist()));
}

TEST(HTTPTime, FormatAndParse) {
  EXPECT_EQ(FormatHTTPTime(kModTime), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The zero time formats as the epoch: leaving out Last-Modified is up to ServeSized, not to this
  // function.
  EXPECT_EQ(FormatHTTPTime(base::Clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPTime(base::Clock::time_point(std::chrono::seconds(951782400))),
            "Tue, 29 Feb 2000 00:00:00 GMT");
  const auto want = std::chrono::floor<std::chrono::seconds>(kModTime);
  // The same instant in the three date forms of HTTP, the second with a two-digit year and the
  // third without a zone. All carry whole seconds, so want is kModTime cut down.
  for (const char* text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                           "Tue Nov 14 22:13:20 2023"}) {
    auto t = ParseHTTPTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // In this form a one-digit day is padded with a space, which the parser must accept.
  auto single_digit = ParseHTTPTime("Sun Nov  6 08:49:37 1994");
  ASSERT_TRUE(single_digit);
  EXPECT_EQ(FormatHTTPTime(*single_digit), "Sun, 06 Nov 1994 08:49:37 GMT");
  // These fail for different reasons: no text, no date at all, a zone other than GMT, an unknown
  // month, and hour 25.
  for (const char* bad : {"", "yesterday", "Tue, 14 Nov 2023 22:13:20 UTC",
                          "Tue, 14 Foo 2023 22:13:20 GMT", "Tue, 14 Nov 2023 25:13:20 GMT"}) {
    EXPECT_FALSE(ParseHTTPTime(bad)) << bad;
  }
}

TEST(Mime, ExtensionsAndSniffing) {
  // Upper case must not matter, and an unknown extension gives "" so that ServeSized falls back to
  // the bytes.
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  // Strings with zero bytes are built with an explicit length, or they would end at the first
  // zero. Leading spaces must not hide markup, empty data counts as text, and control bytes make
  // the data binary.
  const std::pair<std::string, const char*> cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string(kPNG, sizeof kPNG - 1), "image/png"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

}  // namespace
}  // namespace tolv::web
