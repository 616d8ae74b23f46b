/*
 * Drives ServeMux end to end without a network: patterns are registered, hand-built requests go
 * through ServeHTTP, and a ResponseRecorder shows the status, headers and body that came out. Most
 * tests register through a shared helper whose handlers echo the matched pattern and its path
 * values, so a response body tells which route won. Refused registrations are checked through the
 * error from Handle and the list from Patterns. The last tests call EscapedPath and CleanPath
 * directly, the two steps that turn a request target into the path being matched.
 */
#include "internal/foundation/web/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::web {
namespace {

// Registers each pattern with a handler that writes the pattern's text.
void RegisterAll(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // The pattern is captured by value because the handler stays in the mux after this loop and
    // the caller's temporary vector are gone.
    base::Error err = mux.Handle(p, [p](ResponseWriter& w, Request& r) {
      std::string out = p;
      // Values appear in the order of the path_values container, not of the pattern: {id}/{action}
      // on /api/jobs/7/logs is echoed as " action=logs id=7". Expected strings below must follow
      // that order.
      for (const auto& [name, value] : r.path_values) out += " " + name + "=" + value;
      (void)w.Write(out);
    });
    // A fatal assertion leaves only this helper. The calling test goes on with the remaining
    // patterns unregistered, so look at this failure before any later ones.
    ASSERT_FALSE(err) << p << ": " << err.message();
  }
}

// Fills the fields that routing reads: "/tree?q=2" gives path "/tree" and raw_query "q=2". The
// path is not percent-decoded, which does no harm here because EscapedPath takes its result from a
// target that starts with "/".
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

TEST(ServeMux, MostSpecificPatternWins) {
  ServeMux mux;
  // The catch-all "/" comes first on purpose to the result: it matches every path below, so a
  // lookup that took the first match would fail nearly every case.
  RegisterAll(mux, {
                       "/",
                       "GET /api/",
                       "GET /api/jobs/{id}",
                       "GET /api/jobs/latest",
                       "POST /api/jobs/{id}",
                       "GET /api/jobs/{id}/{action}",
                       "/files/{path...}",
                       "GET /files/special/{name}",
                       "GET /exact/{$}",
                       "HEAD /head-only",
                       "GET /get-and-head",
                       "HEAD /get-and-head",
                       "GET /static/%61bc",
                   });
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;  // the pattern that must answer
    const char* values;   // its path values, as the handler lists them
  };
  // "/files/special/x/y" has four segments and the {name} pattern three, so the rest wildcard
  // answers. For "/files/" that wildcard lines up with the final slash and captures what follows
  // it, an empty string. "/exact/more" falls to "/" because {$} is stored as the literal segment
  // "/", which "more" does not equal.
  const Case cases[] = {
      {"GET", "/", "/", ""},
      {"DELETE", "/anything/else", "/", ""},
      {"GET", "/api/", "GET /api/", ""},
      {"GET", "/api/other/deep", "GET /api/", ""},
      {"GET", "/api/jobs/42", "GET /api/jobs/{id}", " id=42"},
      {"GET", "/api/jobs/latest", "GET /api/jobs/latest", ""},  // literal beats wildcard
      {"POST", "/api/jobs/7", "POST /api/jobs/{id}", " id=7"},
      {"GET", "/api/jobs/7/logs", "GET /api/jobs/{id}/{action}", " action=logs id=7"},
      {"GET", "/api/jobs/a%2Fb", "GET /api/jobs/{id}", " id=a/b"},  // stays one segment
      {"PUT", "/files/a/b/c.txt", "/files/{path...}", " path=a/b/c.txt"},
      {"GET", "/files/special/x", "GET /files/special/{name}", " name=x"},
      {"GET", "/files/special/x/y", "/files/{path...}", " path=special/x/y"},
      {"GET", "/files/", "/files/{path...}", " path="},
      {"GET", "/exact/", "GET /exact/{$}", ""},
      {"GET", "/exact/more", "/", ""},
      {"HEAD", "/head-only", "HEAD /head-only", ""},
      {"GET", "/get-and-head", "GET /get-and-head", ""},
      {"HEAD", "/get-and-head", "HEAD /get-and-head", ""},     // HEAD is narrower than GET
      {"HEAD", "/api/jobs/9", "GET /api/jobs/{id}", " id=9"},  // GET serves HEAD
      {"GET", "/static/abc", "GET /static/%61bc", ""},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), std::string(c.pattern) + c.values) << c.method << " " << c.target;
    // ServeHTTP writes the winning pattern into the request, so r has to be read after the call.
    EXPECT_EQ(r.pattern, c.pattern) << c.method << " " << c.target;
  }
}

// Lookups only consider patterns whose leading literal segments begin the
// path; a pattern whose wildcard comes early must still be found for a path
// that also runs deep into literal patterns, and 405 lists methods gathered
// from every depth.
TEST(ServeMux, WildcardsAtEveryDepth) {
  ServeMux mux;
  // The patterns sit at different trie nodes: those starting with {area} at the root,
  // "/api/{a}/{b}/run" at "api", "GET /api/things/{id}" at "api" then "things". {id} and {$} do
  // not conflict, since a single wildcard never matches the final slash.
  RegisterAll(mux, {
                       "PUT /{area}/assets",
                       "PUT /{area}/{kind}/{id}",
                       "GET /api/{name}",
                       "GET /api/things",
                       "GET /api/things/{id}",
                       "GET /api/things/{$}",
                       "POST /api/things/{id}/run",
                       "GET /api/things/special/run",
                       "/api/{a}/{b}/run",
                       "DELETE /api/things/{id}/run/{step...}",
                   });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the pattern and values, or the Allow header of a 405
  };
  // POST /api/things/7 gathers PUT from the root and GET, with HEAD added, from "api/things". POST
  // /api/things meets GET twice, from {name} and from the literal, and the duplicate is removed
  // before the header is written.
  const Case cases[] = {
      {"PUT", "/zzz/assets", 200, "PUT /{area}/assets area=zzz"},
      {"PUT", "/api/assets", 200, "PUT /{area}/assets area=api"},
      {"PUT", "/api/things/7", 200, "PUT /{area}/{kind}/{id} area=api id=7 kind=things"},
      {"GET", "/api/things", 200, "GET /api/things"},
      {"GET", "/api/thing", 200, "GET /api/{name} name=thing"},
      {"GET", "/api/things/", 200, "GET /api/things/{$}"},
      {"HEAD", "/api/things/7", 200, "GET /api/things/{id} id=7"},
      {"POST", "/api/things/7/run", 200, "POST /api/things/{id}/run id=7"},
      {"GET", "/api/things/special/run", 200, "GET /api/things/special/run"},
      {"GET", "/api/things/other/run", 200, "/api/{a}/{b}/run a=things b=other"},
      {"PATCH", "/api/x/y/run", 200, "/api/{a}/{b}/run a=x b=y"},
      {"DELETE", "/api/things/7/run/a/b", 200,
       "DELETE /api/things/{id}/run/{step...} id=7 step=a/b"},
      {"DELETE", "/api/things/7/run/", 200, "DELETE /api/things/{id}/run/{step...} id=7 step="},
      // 405: methods of patterns from the root and from "api/things".
      {"POST", "/api/things/7", 405, "GET, HEAD, PUT"},
      {"POST", "/api/things", 405, "GET, HEAD"},
      {"GET", "/elsewhere/deep/path/x", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    } else if (c.status == 405) {
      EXPECT_EQ(w.sent_header().Get("Allow"), c.body);
    } else {
      EXPECT_EQ(w.body(), "404 page not found\n");
    }
  }

  // Patterns registered after requests were served take part from then on.
  Request before = MakeRequest("GET", "/elsewhere/deep/path/x");
  ResponseRecorder w1;
  mux.ServeHTTP(w1, before);
  EXPECT_EQ(w1.status(), 404);
  // The ten patterns so far are already in a built index of generation 10. This registration
  // raises the generation to 11, so the next request finds the index stale and builds a new one.
  RegisterAll(mux, {"GET /elsewhere/"});
  Request after = MakeRequest("GET", "/elsewhere/deep/path/x");
  ResponseRecorder w2;
  mux.ServeHTTP(w2, after);
  EXPECT_EQ(w2.body(), "GET /elsewhere/");
}

TEST(ServeMux, PathValueAndPattern) {
  ServeMux mux;
  std::string seen_id, seen_pattern;
  // The locals are captured by reference, which works because the handler runs only inside the
  // ServeHTTP call below.
  ASSERT_FALSE(mux.Handle("POST /api/cli/sessions/{id}/open", [&](ResponseWriter&, Request& r) {
    seen_id = r.PathValue("id");
    seen_pattern = r.pattern;
  }));
  Request r = MakeRequest("POST", "/api/cli/sessions/abc-1/open");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(seen_id, "abc-1");
  EXPECT_EQ(seen_pattern, "POST /api/cli/sessions/{id}/open");
  // An unknown name reads as an empty string, the same as a rest wildcard that matched nothing.
  EXPECT_EQ(r.PathValue("missing"), "");
}

TEST(ServeMux, MethodNotAllowedListsAllowedMethods) {
  ServeMux mux;
  RegisterAll(mux, {"GET /api/status", "POST /api/status", "DELETE /api/terminals/{id}",
                    "POST /api/terminals/{id}/login-link", "GET /only-get"});
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // The login-link pattern has one segment more than "/api/terminals/5", so its POST is not listed
  // there.
  const Case cases[] = {
      {"PUT", "/api/status", "GET, HEAD, POST"},
      {"GET", "/api/terminals/5", "DELETE"},
      {"POST", "/only-get", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 405) << c.target;
    EXPECT_EQ(w.sent_header().Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(w.body(), "Method Not Allowed\n") << c.target;
    // No pattern wins on a 405, so the request's pattern stays unset even though some patterns
    // match the path.
    EXPECT_EQ(r.pattern, "") << c.target;
  }
}

TEST(ServeMux, GetRootMakesOtherMethodsAnswer405) {
  ServeMux mux;
  // "GET /" ends in a slash and so covers every path. Any path then has at least one allowed
  // method, and a wrong method gets 405 where it would otherwise get 404.
  RegisterAll(mux, {"GET /", "POST /api/launch"});
  Request r = MakeRequest("POST", "/no/such/route");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD");
}

TEST(ServeMux, NothingMatchedIs404) {
  ServeMux mux;
  RegisterAll(mux, {"GET /api/status"});
  // "/api" is only a prefix of the registered path, and the retry with a final slash finds no
  // pattern for "/api/" either. "/api/status/extra" reaches the pattern's node but has a segment
  // too many.
  for (const char* target : {"/", "/api/status/extra", "/api"}) {
    Request r = MakeRequest("GET", target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ServeMux, Redirects) {
  ServeMux mux;
  RegisterAll(mux, {"GET /b", "GET /tree/", "/"});
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // "/tree" does match "/", but not exactly, so the lookup is repeated with "/tree/" and that
  // exact match causes the redirect. "/x/y/" matches only "/" and again not exactly, so "/x/./y"
  // is cleaned without gaining a slash.
  const Case cases[] = {
      {"GET", "/a/../b", "/b"},           {"GET", "//b", "/b"},
      {"GET", "/./b?x=1", "/b?x=1"},      {"GET", "/tree", "/tree/"},
      {"GET", "/tree?q=2", "/tree/?q=2"}, {"POST", "/x/./y", "/x/y"},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.target;
  }
  // A GET redirect carries a short HTML body; a POST one none.
  Request get = MakeRequest("GET", "/a/../b");
  ResponseRecorder gw;
  mux.ServeHTTP(gw, get);
  EXPECT_EQ(gw.body(), "<a href=\"/b\">Moved Permanently</a>.\n\n");
  // The cleaning redirect records the pattern that matches the clean path, although its handler
  // does not run.
  EXPECT_EQ(get.pattern, "GET /b");
  Request post = MakeRequest("POST", "/x/./y");
  ResponseRecorder pw;
  mux.ServeHTTP(pw, post);
  EXPECT_EQ(pw.body(), "");
}

TEST(ServeMux, ConflictsAreRefused) {
  struct Case {
    std::vector<std::string> first;
    const char* second;
  };
  // For "/x/y" against "GET /x/{a}" the method is more general and the path more specific, which
  // combines to an overlap. "/a/{x}/c" and "/a/b/{y}" both match "/a/b/c", and neither contains
  // the other.
  const Case cases[] = {
      {{"GET /a/{x}"}, "GET /a/{y}"},     // same requests
      {{"/a"}, "/a"},                     // duplicate
      {{"GET /x/{a}"}, "/x/y"},           // method narrower, path wider
      {{"/a/{x}/c"}, "/a/b/{y}"},         // each more specific in one segment
      {{"GET /p/{rest...}"}, "GET /p/"},  // both the whole subtree
      {{"GET /api/"}, "GET /api/{path...}"},
  };
  for (const Case& c : cases) {
    ServeMux mux;
    for (const auto& p : c.first) ASSERT_FALSE(mux.Handle(p, [](ResponseWriter&, Request&) {}));
    base::Error err = mux.Handle(c.second, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(err) << c.second;
    // This phrase is common to both conflict messages, the one for identical matches and the one
    // for partial overlap.
    EXPECT_NE(err.message().find("conflicts with pattern"), std::string::npos) << err.message();
    EXPECT_EQ(mux.Patterns(), c.first) << "the refused pattern is not registered";
  }
}

TEST(ServeMux, NonConflictingOverlapsAreAccepted) {
  ServeMux mux;
  // Each pair is either nested or disjoint. "HEAD /a/b" is narrower than "GET /a/b", since GET
  // also serves HEAD, while "GET /a/{x}/c" and "GET /a/b/{y}/d" differ in length and share no
  // path.
  for (const char* p : {"GET /a/{x}", "POST /a/{x}", "GET /a/b", "GET /a/", "/", "HEAD /a/b",
                        "GET /a/{x}/c", "GET /a/b/{y}/d"}) {
    EXPECT_FALSE(mux.Handle(p, [](ResponseWriter&, Request&) {})) << p;
  }
  EXPECT_EQ(mux.Patterns().size(), 8u);
}

TEST(ServeMux, InvalidPatterns) {
  const char* cases[] = {
      "",               // empty
      "GET",            // no path
      "GET api",        // no leading slash
      "G@T /x",         // bad method
      "example.com/x",  // host patterns unsupported
      "/a/{x",          // unterminated wildcard
      "/a/x{y}",        // wildcard inside a segment
      "/a/{x...}/b",    // rest wildcard not at end
      "/a/{$}/b",       // {$} not at end
      "/a/{}",          // empty name
      "/a/{1x}",        // bad name
      "/a/{x}/{x}",     // duplicate name
      "GET /a/../b",    // unclean path can never match
  };
  for (const char* p : cases) {
    // A new mux for each pattern keeps a refusal from being a conflict with an earlier one.
    ServeMux mux;
    EXPECT_TRUE(mux.Handle(p, [](ResponseWriter&, Request&) {})) << p;
  }
  ServeMux mux;
  // The pattern is parsed before the handler is checked, so it must be valid for the failure to
  // come from the empty handler.
  EXPECT_TRUE(mux.Handle("/ok", nullptr));
}

TEST(ServeMux, PatternsKeepRegistrationOrder) {
  ServeMux mux;
  RegisterAll(mux, {"POST /b", "GET /a", "DELETE /c/{id}"});
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"POST /b", "GET /a", "DELETE /c/{id}"}));
}

TEST(ServeMux, AsteriskTargetIsBadRequest) {
  ServeMux mux;
  RegisterAll(mux, {"/"});
  Request r = MakeRequest("OPTIONS", "*");
  r.path = "*";
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  // The "*" target is answered before any lookup, so even the catch-all "/" does not see it.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.sent_header().Get("Connection"), "close");
}

TEST(EscapedPath, Forms) {
  Request r;
  r.target = "/a%20b/c?x=1";
  EXPECT_EQ(EscapedPath(r), "/a%20b/c");
  r.target = "http://example.com/p/q?z";
  EXPECT_EQ(EscapedPath(r), "/p/q");
  r.target = "http://example.com";
  EXPECT_EQ(EscapedPath(r), "/");
  // With an empty target the decoded path is escaped byte by byte: the space becomes %20, and the
  // two UTF-8 bytes of "ü" become %C3%BC, while "/" is kept.
  r.target = "";
  r.path = "/a b/ü";
  EXPECT_EQ(EscapedPath(r), "/a%20b/%C3%BC");
}

TEST(CleanPath, Cases) {
  // A ".." at the root is dropped, but a leading one in a relative path is kept. The final slash
  // is lost, as "./a/" shows, which is why request cleaning puts it back afterwards.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"abc", "abc"},
      {"a/b/../c", "a/c"}, {"/../a", "/a"},    {"/a/../../b", "/b"},
      {"a//b", "a/b"},     {"./a/", "a"},      {"../../a", "../../a"},
      {"a/..", "."},       {"/a/b/.", "/a/b"}, {"/ab/cd/..", "/ab"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tolv::web
