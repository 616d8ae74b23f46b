/*
 * Tests the integrity check on small sites built in memory, then holds the files compiled into the
 * program to the same rules. The first half starts from kSite: Digests hashes it, ListText writes
 * the list, Site puts both into a MapFS, and each test spoils one thing and expects one exact
 * message. The second half reads the embedded folder and checks its list, its serving over HTTP,
 * the references in both pages and the preloads of the workbench.
 */
#include "internal/foundation/webassets/webassets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tolv::webassets {
namespace {

// Holds the two pages that a valid list must name, plus two ordinary files that tests can damage
// without making the list itself invalid.
const std::map<std::string, std::string> kSite = {
    {"index.html", "<!doctype html><div id=\"root\"></div>"},
    {"mobile.html", "<!doctype html><title>phone</title>"},
    {"assets/app.js", "console.log('hi');\n"},
    {"tolv.svg", "<svg/>"},
};

// A list text for the given path -> digest entries, as the build writes it.
std::string ListText(const std::map<std::string, std::string>& digests, int version = 1) {
  // The embedded list is compared with this text byte for byte further down, so spacing, key order
  // and the final newline must follow what the build writes.
  std::string out = "{\n  \"files\": {\n";
  bool first = true;
  for (const auto& [path, digest] : digests) {
    // The separator goes before every entry but the first, which leaves no trailing comma.
    out += first ? "" : ",\n";
    first = false;
    out += "    \"" + path + "\": \"" + digest + "\"";
  }
  return out + "\n  },\n  \"version\": " + std::to_string(version) + "\n}\n";
}

// Each call gives a new map, so a test can edit or erase entries without touching the others.
std::map<std::string, std::string> Digests() {
  std::map<std::string, std::string> d;
  for (const auto& [path, bytes] : kSite) d[path] = Sha256Hex(bytes);
  return d;
}

// The list comes in as raw text, so broken JSON can be stored just as a valid list can.
MapFS Site(const std::string& list) {
  MapFS fs;
  for (const auto& [path, bytes] : kSite) fs.Set(path, bytes);
  fs.Set("build-integrity.json", list);
  return fs;
}

TEST(Sha256Hex, KnownDigests) {
  // Empty input has a real digest of 64 digits, distinct from the "" that signals a failed hash.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VerifyWebAssets, IntactFolderPasses) {
  // An error converts to true, so false means that the folder passed.
  EXPECT_FALSE(VerifyWebAssets(Site(ListText(Digests()))));
}

TEST(VerifyWebAssets, UnlistedFilesAndUnknownKeysAreNotChecked) {
  MapFS fs = Site(ListText(Digests()));
  fs.Set("assets/extra.js", "not listed");
  EXPECT_FALSE(VerifyWebAssets(fs));
  // Keys match without regard to letter case; unknown keys are ignored.
  std::string list = ListText(Digests());
  // The 9 characters replaced are the key with its two quotes.
  list.replace(list.find("\"version\""), 9, "\"Version\"");
  // Position 1 is just behind the opening brace, so the new key becomes the first member.
  list.insert(1, "\"generator\": \"web build\",");
  EXPECT_FALSE(VerifyWebAssets(Site(list)));
}

TEST(VerifyWebAssets, InvalidLists) {
  const std::string invalid = "前端完整性清单无效，请重新构建界面";
  // Each list is built only when its case runs. Where the digests match the site, the fault named
  // is the only one, so a pass would mean that the rule is not enforced.
  struct Case {
    const char* name;
    std::function<std::string()> list;
  } cases[] = {
      {"version 2 with matching digests", [] { return ListText(Digests(), 2); }},
      {"version 0", [] { return ListText(Digests(), 0); }},
      {"version 1.5",
       [] {
         std::string list = ListText(Digests());
         // The 12 characters are the quoted key (9), the colon and space (2) and the digit (1).
         // The result must not be rounded down to a valid 1.
         return list.replace(list.find("\"version\": 1"), 12, "\"version\": 1.5");
       }},
      {"version missing",
       [] { return std::string(R"({"files": {"index.html": "a", "mobile.html": "b"}})"); }},
      {"mobile.html empty",
       [] {
         auto d = Digests();
         // An empty digest for a page already fails as an invalid list, before any file is hashed.
         d["mobile.html"] = "";
         return ListText(d);
       }},
      {"index.html empty",
       [] {
         auto d = Digests();
         d["index.html"] = "";
         return ListText(d);
       }},
      {"index.html missing",
       [] {
         auto d = Digests();
         d.erase("index.html");
         return ListText(d);
       }},
      {"mobile.html missing",
       [] {
         auto d = Digests();
         d.erase("mobile.html");
         return ListText(d);
       }},
      {"files absent", [] { return std::string(R"({"version": 1})"); }},
      {"files null", [] { return std::string(R"({"version": 1, "files": null})"); }},
      {"files an array", [] { return std::string(R"({"version": 1, "files": []})"); }},
      {"digest not a string",
       [] { return std::string(R"({"version":1,"files":{"index.html":1,"mobile.html":"x"}})"); }},
      {"version a string",
       [] {
         return std::string(R"({"version":"1","files":{"index.html":"a","mobile.html":"b"}})");
       }},
      {"trailing text", [] { return ListText(Digests()) + "x"; }},
      {"not JSON", [] { return std::string("version: 1"); }},
      {"empty", [] { return std::string(); }},
      {"an array", [] { return std::string("[]"); }},
  };
  for (const Case& c : cases) {
    base::Error err = VerifyWebAssets(Site(c.list()));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), invalid) << c.name;
  }
}

TEST(VerifyWebAssets, MissingListWrapsTheReadError) {
  MapFS fs = Site("");
  // Taking the file away matters: the empty text that Site stored would be reported as an invalid
  // list, not a missing one.
  fs.Remove("build-integrity.json");
  base::Error err = VerifyWebAssets(fs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "前端完整性清单缺失，请重新构建界面：open build-integrity.json: file does not exist");
  // The read error stays reachable through the new message, so callers can still tell a missing
  // file from other failures.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist()));
}

TEST(VerifyWebAssets, ListedFileMissing) {
  MapFS fs = Site(ListText(Digests()));
  fs.Remove("assets/app.js");
  base::Error err = VerifyWebAssets(fs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "前端资源缺失：assets/app.js");

  // A listed path that leaves the folder cannot be read either.
  auto d = Digests();
  // '.' sorts before the letters, so this entry is the first one checked. Its digest plays no
  // part, since the read already fails.
  d["../secret"] = Sha256Hex("");
  err = VerifyWebAssets(Site(ListText(d)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "前端资源缺失：../secret");
}

TEST(VerifyWebAssets, OneByteChangedIsCorruption) {
  MapFS fs = Site(ListText(Digests()));
  std::string js = kSite.at("assets/app.js");
  // Flipping the lowest bit turns 'c' (0x63) into 'b' (0x62). The length stays the same, so only
  // the digest can reveal the change.
  js[0] ^= 1;
  fs.Set("assets/app.js", js);
  base::Error err = VerifyWebAssets(fs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "前端资源损坏：assets/app.js，请重新构建界面");
}

// Digests are compared as text, with no folding of case and no trimming.
TEST(VerifyWebAssets, DigestMustMatchExactly) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"upper case",
       [](std::string d) {
         std::transform(d.begin(), d.end(), d.begin(), ::toupper);
         return d;
       }},
      {"truncated", [](std::string d) { return d.substr(0, 63); }},
      {"trailing space", [](std::string d) { return d + " "; }},
      {"empty", [](std::string) { return std::string(); }},
  };
  for (const Case& c : cases) {
    auto d = Digests();
    // tolv.svg is not one of the two required pages, so even the empty digest gets past the check
    // of the list and is reported as damage to this file.
    d["tolv.svg"] = c.edit(d["tolv.svg"]);
    base::Error err = VerifyWebAssets(Site(ListText(d)));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), "前端资源损坏：tolv.svg，请重新构建界面") << c.name;
  }
}

// ---- The folder compiled into this program --------------------------------

std::string_view Embedded(std::string_view path) {
  // An unreadable path gives an empty view, so callers test for emptiness before they rely on the
  // text. The bytes are compiled in, which keeps the view valid after the result is gone.
  auto r = EmbeddedFS().Read(path);
  return r ? *r : std::string_view();
}

TEST(Embedded, FolderVerifies) {
  base::Error err = VerifyWebAssets();
  EXPECT_FALSE(err) << err.message();
}

TEST(Embedded, FilesAreSortedAndHoldBothPages) {
  const auto& files = Files();
  ASSERT_FALSE(files.empty());
  std::set<std::string_view> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.insert(files[i].path);
    if (i > 0) {
      // Strictly less, so a path that occurs twice fails as well as a wrong order. StaticFS
      // depends on this order.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
  }
  for (const char* p : {"web/index.html", "web/mobile.html", "web/build-integrity.json",
                        "web/tolv.svg", "web/tolv.png"}) {
    EXPECT_TRUE(paths.contains(p)) << p;
  }
  EXPECT_FALSE(Embedded("web/index.html").empty());
}

TEST(Embedded, ListCoversEveryOtherFileInItsOwnFormat) {
  std::string_view list = Embedded("web/build-integrity.json");
  ASSERT_TRUE(list.starts_with("{\n  \"files\": {\n    \""));
  EXPECT_TRUE(list.ends_with("\n  },\n  \"version\": 1\n}\n"));
  std::map<std::string, std::string> want;
  for (const EmbeddedFile& f : Files()) {
    // The list cannot contain its own digest, since writing it in would change the bytes being
    // hashed.
    if (f.path == "web/build-integrity.json") continue;
    ASSERT_TRUE(f.path.starts_with("web/"));
    // Drops the 4 characters of "web/", because listed paths are relative to the folder.
    want[std::string(f.path.substr(4))] = Sha256Hex(f.bytes);
  }
  // Rebuilding the whole list from the embedded bytes catches a stale digest, a forgotten file and
  // an entry too many in one comparison.
  EXPECT_EQ(list, ListText(want));
}

TEST(Embedded, FileTreeServesThePages) {
  auto tree = WebFileTree();
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  auto web = Sub(EmbeddedFS(), "web");
  ASSERT_TRUE(web.has_value());
  // The tree and the Sub view reach the same folder by separate routes, so their paths must agree,
  // order included.
  EXPECT_EQ(tree->Paths(), (*web)->List());
  const web::EmbeddedFile* index = tree->Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->data, Embedded("web/index.html"));

  web::HandlerFunc serve = web::FileServer(*tree);
  struct Case {
    const char* path;
    int status;
    std::string_view body;
    const char* type;
  } cases[] = {
      {"/", 200, Embedded("web/index.html"), "text/html; charset=utf-8"},
      {"/mobile.html", 200, Embedded("web/mobile.html"), "text/html; charset=utf-8"},
      {"/tolv.png", 200, Embedded("web/tolv.png"), "image/png"},
      {"/index.html", 301, {}, nullptr},
      {"/assets/none.js", 404, "404 page not found\n", nullptr},
  };
  // The redirect's body is not compared; its target is. "/index.html" is sent to "./", so the page
  // is served under "/" alone. A null type on the 404 case means that its Content-Type is left
  // open.
  for (const Case& c : cases) {
    web::Request r;
    r.target = r.path = c.path;
    web::ResponseRecorder w;
    serve(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    if (c.status != 301) {
      EXPECT_EQ(w.body(), c.body) << c.path;
    }
    if (c.type) {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type) << c.path;
    } else if (c.status == 301) {
      EXPECT_EQ(w.sent_header().Get("Location"), "./") << c.path;
    }
    EXPECT_EQ(w.sent_header().Get("Last-Modified"), "") << c.path;
  }
}

// Every local file a page names must be embedded, and the pages must run
// under the service's content-security policy: scripts only from files, no
// inline styles.
TEST(Embedded, PagesReferToEmbeddedFilesOnly) {
  struct Page {
    const char* path;
    const char* title;
    const char* script;
    int scripts;  // script tags: the workbench's boot script starts the session early
  } pages[] = {
      {"web/index.html", "<title>QuillBox</title>", "/assets/workbench.js", 2},
      {"web/mobile.html", "<title>Claude Code · Tolv</title>", "/assets/mobile.js", 1},
  };
  // Captures references that begin with "/": src="/assets/mobile.js" yields "/assets/mobile.js",
  // looked up below as "web/assets/mobile.js". Others are not matched.
  const std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
  // Group 1 holds the attributes and group 2 the content. [\s\S] also crosses line ends, and the
  // lazy *? stops at the nearest closing tag, so two scripts are not taken for one.
  const std::regex script_tag(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re");
  for (const Page& p : pages) {
    std::string html(Embedded(p.path));
    ASSERT_FALSE(html.empty()) << p.path;
    EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos) << p.path;
    EXPECT_NE(html.find("<meta name=\"color-scheme\" content=\"light dark\" />"), std::string::npos)
        << p.path;
    EXPECT_NE(html.find(p.title), std::string::npos) << p.path;
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos) << p.path;
    EXPECT_NE(html.find(std::string("<script type=\"module\" src=\"") + p.script + "\">"),
              std::string::npos)
        << p.path;
    EXPECT_EQ(html.find("<style"), std::string::npos) << p.path;
    EXPECT_EQ(html.find("style="), std::string::npos) << p.path;
    // This is a plain text search over the whole page, so a word starting with "on" after a space
    // fails too, even in a title or an HTML comment.
    EXPECT_EQ(html.find(" on"), std::string::npos) << p.path;  // no onload= and the like
    int scripts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
         it != std::sregex_iterator(); ++it) {
      ++scripts;
      // Each script must load from a root path and have nothing between its tags, not even a line
      // break.
      EXPECT_NE((*it)[1].str().find("src=\"/"), std::string::npos) << p.path;
      EXPECT_TRUE((*it)[2].str().empty()) << p.path << ": inline script";
    }
    EXPECT_EQ(scripts, p.scripts) << p.path;
    int refs = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref);
         it != std::sregex_iterator(); ++it) {
      ++refs;
      std::string target = "web" + (*it)[1].str();
      EXPECT_TRUE(EmbeddedFS().Read(target).has_value()) << p.path << " names " << target;
    }
    // A lower bound, so that the loop can't pass by matching nothing after a change in how the
    // pages write their attributes.
    EXPECT_GE(refs, 4) << p.path;
  }
}

// The workbench page names every module its scripts import, however deep,
// as a preload: the browser then fetches them side by side instead of one
// import level after the other. A new shared module must be listed too.
TEST(Embedded, WorkbenchPreloadsEveryImportedModule) {
  const std::string html(Embedded("web/index.html"));
  ASSERT_FALSE(html.empty());
  // Follows only imports written as from './name.js' with single quotes, so shared modules have to
  // be imported in that form to be covered here.
  const std::regex import_from(R"re(\bfrom\s+'\./([A-Za-z0-9_.-]+\.js)')re");
  const std::set<std::string> entries = {"boot.js", "workbench.js"};
  // Filled only by imports, so an entry script appears here just when another module imports it.
  std::set<std::string> seen;
  std::vector<std::string> todo(entries.begin(), entries.end());
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    const std::string script(Embedded("web/assets/" + name));
    ASSERT_FALSE(script.empty()) << name << " is imported but not embedded";
    for (auto it = std::sregex_iterator(script.begin(), script.end(), import_from);
         it != std::sregex_iterator(); ++it) {
      const std::string dep = (*it)[1].str();
      // A module is queued only the first time it is seen, which ends the walk even when modules
      // import each other.
      if (seen.insert(dep).second) todo.push_back(dep);
    }
  }
  // session, vault, claude-accounts, hosts, connection and more.
  EXPECT_GE(seen.size(), 5u);
  for (const std::string& dep : seen) {
    // The entry scripts are left out, so one that is also imported needs no preload.
    if (entries.contains(dep)) continue;
    // The tag is matched as exact text: attribute order, spacing and the closing " />" all count.
    EXPECT_NE(html.find("<link rel=\"modulepreload\" href=\"/assets/" + dep + "\" />"),
              std::string::npos)
        << "index.html does not preload " << dep;
  }
}

}  // namespace
}  // namespace tolv::webassets
