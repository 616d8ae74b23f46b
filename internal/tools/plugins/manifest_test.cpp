/*
 * Pins down how a plugin.json manifest is parsed, checked, queried, written back and loaded from
 * disk. Small helpers build JSON text in the modern form, with contributes, or the older form,
 * with a top-level command. Most tests pass that text through a table runner, which calls
 * ParseManifest and compares the exact message after the file prefix, with an empty string meaning
 * the manifest is accepted. The expected wording and the order of the checks are therefore both
 * part of the contract: when a manifest has several faults, the case names the one that must be
 * reported first. Later tests question parsed or hand-built Manifest records directly, and the
 * last one uses a temporary folder to separate read errors from check errors.
 */
#include "internal/tools/plugins/manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"

namespace tolv::tools::plugins {
namespace {

// A manifest with contributes: the head (name, version, description,
// permissions, engines, kind) plus extra top-level keys and the
// contributes body.
std::string Modern(const std::string& contributes, const std::string& extra = "",
                   const std::string& engines = ">=0.2.1", const std::string& kind = "guest") {
  // The arguments are pasted in unescaped, so each must be valid JSON where it lands. extra goes
  // between kind and contributes and must open with its own comma, while contributes is the inside
  // of an object whose braces are added here. With contributes empty the result still holds
  // "contributes":{}, which counts as declared.
  return R"({"name":"demo","version":"1.0.0","description":"d","permissions":[],"engines":{"tolv":")" + engines +
         R"("},"kind":")" + kind + "\"" + extra + R"(,"contributes":{)" + contributes + "}}";
}

// Builds the form without contributes, engines or kind. extra is appended after command and must
// start with a comma. It may repeat a key already in the head: the permission cases do so and
// expect the later value to be the one checked, so a second "permissions" replaces the empty list.
std::string Older(const std::string& extra) {
  // The two elements of command come back in OlderFormBecomesAHostPlugin as the server command, so
  // changing them here means changing the expectations there.
  return R"({"name":"demo","version":"1.0.0","description":"d","permissions":[],"command":["python3","s.py"])" +
         extra + "}";
}

// The check's own message, without the file prefix; "" when it passes.
std::string CheckText(const std::string& text) {
  // The result tests true when a manifest was produced; otherwise error() holds the reason.
  // Returning an empty string for success lets accepted and refused manifests share one table and
  // one comparison.
  auto m = ParseManifest(text);
  if (m) return "";
  const std::string msg = m.error().message();
  // This has to be an EXPECT, because googletest's ASSERT macros return without a value and cannot
  // be used in a function that returns a string.
  EXPECT_TRUE(msg.starts_with("plugin.json: ")) << msg;
  return msg.substr(std::string("plugin.json: ").size());
}

// One row of a table: a whole manifest as JSON text, paired with the result CheckText must give
// for it.
struct Case {
  std::string manifest;
  std::string error;  // "" passes
};

// Each row is checked with EXPECT, so one mismatch doesn't hide the rows after it. The manifest
// text is printed on failure because the rows have no names, and all of them fail at this same
// source line.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(CheckText(c.manifest), c.error) << c.manifest;
}

// Covers the fields that both forms share: name, version, description, permissions, displayName,
// categories, icon and platforms. The rows use the older form, so no rule about contributes can
// answer first.
TEST(ManifestCheck, TopLevelStepsInOrder) {
  const std::string d81(27 * 3, 'x');
  // Each of these characters takes three bytes in UTF-8, so 26 of them make 78 bytes and 27 make
  // 81. The first name is accepted and the second refused, which shows that the displayName limit
  // counts bytes: 27 characters would be well within a limit of about eighty characters.
  std::string chinese26, chinese27;
  for (int i = 0; i < 26; ++i) chinese26 += "插";
  chinese27 = chinese26 + "插";
  // The name rows bracket the length limit, with 40 letters accepted and 41 refused, and refuse a
  // hyphen at either end or doubled. A description of blanks and a tab counts as missing, and null
  // permissions count as undeclared. Repeats are treated differently by field: "files" listed
  // twice in permissions and "linux" twice in platforms pass, while a repeated category fails. An
  // icon's extension is matched without regard to case, so icon.SVG is accepted.
  RunCases({
      {Older(""), ""},
      {R"({"name":"Demo","version":"1","description":"d","permissions":[],"command":["x"]})",
       "name must be lowercase letters, digits and hyphens"},
      {R"({"name":"a--b","version":"1","description":"d","permissions":[],"command":["x"]})",
       "name must be lowercase letters, digits and hyphens"},
      {R"({"name":"-a","version":"1","description":"d","permissions":[],"command":["x"]})",
       "name must be lowercase letters, digits and hyphens"},
      {R"({"name":"a-","version":"1","description":"d","permissions":[],"command":["x"]})",
       "name must be lowercase letters, digits and hyphens"},
      {R"({"name":")" + std::string(41, 'a') + R"(","version":"1","description":"d","permissions":[],"command":["x"]})",
       "name must be lowercase letters, digits and hyphens"},
      {R"({"name":")" + std::string(40, 'a') + R"(","version":"1","description":"d","permissions":[],"command":["x"]})",
       ""},
      {R"({"name":"a","version":"1","description":"d","permissions":[],"command":["x"]})", ""},
      {R"({"name":"a1-b2-c3","version":"1","description":"d","permissions":[],"command":["x"]})", ""},
      {R"({"name":"a","version":"","description":"d","permissions":[],"command":["x"]})", "version is missing"},
      {R"({"name":"a","version":"1","description":" \t ","permissions":[],"command":["x"]})",
       "description is missing"},
      {R"({"name":"a","version":"1","description":"d","command":["x"]})",
       "permissions must be declared, as an empty list if there are none"},
      {R"({"name":"a","version":"1","description":"d","permissions":null,"command":["x"]})",
       "permissions must be declared, as an empty list if there are none"},
      {Older(R"(,"displayName":")" + chinese26 + "\""), ""},
      {Older(R"(,"displayName":")" + chinese27 + "\""), "displayName is too long"},
      {Older(R"(,"permissions":["files","commands","screen","input","network","files"])"), ""},
      {Older(R"(,"permissions":["disk"])"), "unknown permission \"disk\""},
      {Older(R"(,"categories":["a","b","c","d"])"), "at most three categories"},
      {Older(R"(,"categories":["a","a"])"),
       "category \"a\" must be lowercase letters, digits and hyphens, and named once"},
      {Older(R"(,"categories":["Dev"])"),
       "category \"Dev\" must be lowercase letters, digits and hyphens, and named once"},
      {Older(R"(,"icon":"img/icon.SVG")"), ""},
      {Older(R"(,"icon":"icon.gif")"), "icon must be a PNG or SVG file inside the plugin"},
      {Older(R"(,"icon":"../icon.png")"), "icon must be a PNG or SVG file inside the plugin"},
      {Older(R"(,"platforms":["linux","linux","darwin","windows"])"), ""},
      {Older(R"(,"platforms":["macos"])"), "unknown platform \"macos\""},
  });
}

// A manifest without contributes is turned into the modern shape while parsing, so callers can
// read its server the same way for both forms.
TEST(ManifestCheck, OlderFormBecomesAHostPlugin) {
  auto m = ParseManifest(Older(""));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, "host");
  // These two are ASSERTs because the next line indexes element 0, which would be undefined
  // behaviour on an empty list.
  ASSERT_TRUE(m->has_contributes());
  ASSERT_EQ(m->contribution().mcp_servers.size(), 1u);
  // The older form has no place for a server id, so the plugin's own name, "demo" in the helper's
  // head, is used.
  EXPECT_EQ(m->contribution().mcp_servers[0].id, "demo");
  EXPECT_EQ(m->ServerCommand(), (std::vector<std::string>{"python3", "s.py"}));
  // The top-level command is kept as well as being copied into the server entry, so both readings
  // must agree.
  EXPECT_EQ(m->command, (std::vector<std::string>{"python3", "s.py"}));
  // No engine constraint is made up for the older form, although contributes is filled in for it.
  EXPECT_FALSE(m->has_engines());

  // Keys that belong to the modern form are refused here, except that kind may state "host", which
  // is what the older form becomes. A contributes of null is treated as absent: were it taken as
  // present, the top-level command would be refused with the message that it belongs in
  // contributes.mcpServers. A command whose first element is empty is missing, even when arguments
  // follow it.
  RunCases({
      {Older(R"(,"kind":"host")"), ""},
      {Older(R"(,"kind":"guest")"), "kind \"guest\" needs contributes"},
      {Older(R"(,"engines":{"tolv":">=0.1.0"})"), "engines and activationEvents need contributes"},
      {Older(R"(,"activationEvents":["onStartupFinished"])"), "engines and activationEvents need contributes"},
      {Older(R"(,"contributes":null)"), ""},
      {R"({"name":"a","version":"1","description":"d","permissions":[]})", "command is missing"},
      {R"({"name":"a","version":"1","description":"d","permissions":[],"command":["","x"]})", "command is missing"},
  });
}

// Most rows here check only that some error is given, since the wording of a decoding failure
// isn't fixed by these tests. CheckText still requires the file prefix on each of them.
TEST(ManifestCheck, DecodingIsStrict) {
  // Unknown keys at any level fail; a key differing only in case is taken.
  EXPECT_NE(CheckText(Modern("", "", ">=0.2.1\",\"other\":\"x")), "");
  // The stray key sits inside a view, two levels below contributes, so strictness has to reach
  // nested records and not just the top object.
  EXPECT_NE(CheckText(Modern(R"("views":[{"id":"v","title":"t","entry":"i.html","zzz":1}])")), "");
  EXPECT_NE(CheckText(Older(R"(,"unknown":true)")), "");
  auto m = ParseManifest(R"({"NAME":"a","Version":"1","description":"d","permissions":[],"COMMAND":["x"]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "a");
  // Wrong types, non-integer sizes, an empty file.
  EXPECT_NE(CheckText(R"({"name":1})"), "");
  // 300.5 lies inside the accepted range of 220 to 720 and the view is floating, so the fraction
  // is the one thing that can make this fail.
  EXPECT_NE(CheckText(Modern(R"("views":[{"id":"v","title":"t","entry":"i.html","presentation":"floating","width":300.5}])")),
            "");
  EXPECT_NE(CheckText(""), "");
  EXPECT_NE(CheckText("[]"), "");
  // Only the first value is read.
  EXPECT_EQ(CheckText(Older("") + R"( {"second":true} garbage)"), "");
  // A failure gives an empty record with the cause attached.
  auto bad = ParseManifest(R"({"name":"A"})");
  // Stops here on an unexpected success, because the next line reads the error. The full message
  // is compared this time, prefix included, where CheckText would have cut it off.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "plugin.json: name must be lowercase letters, digits and hyphens");
}

// Covers the checks that begin once contributes is present: a stray top-level command, the engine
// constraint, kind, platforms and then the server list.
TEST(ManifestCheck, ContributesSteps) {
  const std::string server = R"("mcpServers":[{"id":"srv","command":["python3","s.py"]}])";
  // An empty contributes object is accepted. The second row has two faults, a top-level command
  // and the engine constraint "bad", and expects the command to be reported, which fixes the order
  // of those two checks. A constraint needs all three version parts after >= or ^, so ">=0.2" is
  // refused, and leaving engines out gives the same message. platforms is refused for a guest and
  // accepted for a host. Server ids must be valid and unique, and each server needs a non-empty
  // first command element.
  RunCases({
      {Modern(""), ""},
      {Modern(server, R"(,"command":["x"])", "bad"), "command belongs in contributes.mcpServers"},
      {Modern(server, "", ">=0.2"), "engines.tolv must be >=X.Y.Z or ^X.Y.Z"},
      {Modern(server, "", "~0.2.1"), "engines.tolv must be >=X.Y.Z or ^X.Y.Z"},
      {Modern(server, "", "=0.2.1"), "engines.tolv must be >=X.Y.Z or ^X.Y.Z"},
      {R"({"name":"a","version":"1","description":"d","permissions":[],"kind":"host","contributes":{}})",
       "engines.tolv must be >=X.Y.Z or ^X.Y.Z"},
      {Modern(server, "", "^0.2.1", "other"), "kind must be host or guest"},
      {Modern(server, "", "^0.2.1", ""), "kind must be host or guest"},
      {Modern(server, R"(,"platforms":["linux"])"), "platforms is for host plugins"},
      {Modern(server, R"(,"platforms":["linux"])", ">=0.1.0", "host"), ""},
      {Modern(R"("mcpServers":[{"id":"a","command":["x"]},{"id":"a","command":["y"]}])"),
       "mcpServers: id \"a\" is not valid or is repeated"},
      {Modern(R"("mcpServers":[{"id":"A","command":["x"]}])"), "mcpServers: id \"A\" is not valid or is repeated"},
      {Modern(R"("mcpServers":[{"id":"a","command":[]}])"), "mcpServers a: command is missing"},
      {Modern(R"("mcpServers":[{"id":"a","command":["","x"]}])"), "mcpServers a: command is missing"},
  });
}

TEST(ManifestCheck, Views) {
  // Ends in a comma because the views list is pasted straight after it. Declaring "srv" gives the
  // rows about a view's server one id that resolves, against "nope", which doesn't.
  const std::string server = R"("mcpServers":[{"id":"srv","command":["x"]}],)";
  // Wraps body in a single view with id "v" and closes the object and the list. The id is already
  // written, so body starts with its next key and has no leading comma.
  auto view = [&](const std::string& body, const std::string& engines = ">=0.2.1") {
    return Modern(server + R"("views":[{"id":"v",)" + body + "}]", "", engines);
  };
  const std::string base = R"("title":"T","entry":"view/index.html")";
  const std::string openMsg =
      " must be https to a named host, or http to 127.0.0.1 or localhost, with a path that may end in *";
  // The size rows sit on the limits: width 219 and 721 fail while 220 and 720 pass, and height 99
  // fails while 100 passes. A height of -5 is reported as out of range instead of being read as
  // not given. Without a floating presentation, width or height is refused whatever its value.
  // Declaring presentation raises the lowest engine the manifest may name, so >=0.2.0 fails and
  // ^0.2.1 passes. A title may be 80 letters long but not 81.
  RunCases({
      {view(base), ""},
      {Modern(server + R"("views":[{"id":"v",)" + base + R"(},{"id":"v",)" + base + "}]"),
       "views: id \"v\" is not valid or is repeated"},
      {view(R"("title":"","entry":"i.html")"), "views v: title is missing or too long"},
      {view(R"("title":")" + std::string(81, 't') + R"(","entry":"i.html")"), "views v: title is missing or too long"},
      {view(R"("title":")" + std::string(80, 't') + R"(","entry":"i.html")"), ""},
      {view(R"("title":"T","entry":"i.htm")"), "views v: entry must be an HTML file inside the plugin"},
      {view(R"("title":"T","entry":"a//i.html")"), "views v: entry must be an HTML file inside the plugin"},
      {view(R"("title":"T","entry":"./i.html")"), "views v: entry must be an HTML file inside the plugin"},
      {view(R"("title":"T","entry":"a\\i.html")"), "views v: entry must be an HTML file inside the plugin"},
      {view(base + R"(,"icon":"i.jpg")"), "views v: icon must be a PNG or SVG file inside the plugin"},
      {view(base + R"(,"server":"srv")"), ""},
      {view(base + R"(,"server":"nope")"), "views v: server \"nope\" is not one of mcpServers"},
      {view(base + R"(,"presentation":"window")"), "views v: presentation must be page or floating"},
      {view(base + R"(,"presentation":"page","width":300)"), "views v: width and height are only for floating views"},
      {view(base + R"(,"height":300)"), "views v: width and height are only for floating views"},
      {view(base + R"(,"presentation":"floating","width":219)"), "views v: width must be between 220 and 720"},
      {view(base + R"(,"presentation":"floating","width":721)"), "views v: width must be between 220 and 720"},
      {view(base + R"(,"presentation":"floating","width":220,"height":100)"), ""},
      {view(base + R"(,"presentation":"floating","width":720,"height":720)"), ""},
      {view(base + R"(,"presentation":"floating","height":99)"), "views v: height must be between 100 and 720"},
      {view(base + R"(,"presentation":"floating","height":-5)"), "views v: height must be between 100 and 720"},
      {view(base + R"(,"presentation":"page")", ">=0.2.0"), "views v: presentation needs engines.tolv of at least 0.2.1"},
      {view(base + R"(,"presentation":"page")", "^0.2.1"), ""},
      {view(base + R"(,"openUrls":["https://example.com/*"])"), ""},
      {view(base + R"(,"openUrls":["http://127.0.0.1:*/"])"), ""},
      {view(base + R"(,"openUrls":["http://localhost:8080/app"])"), ""},
      {view(base + R"(,"openUrls":["https://example.com"])"), "views v: openUrls \"https://example.com\"" + openMsg},
      {view(base + R"(,"openUrls":["https://Example.com/"])"), "views v: openUrls \"https://Example.com/\"" + openMsg},
      {view(base + R"(,"openUrls":["https://example.com/a*b"])"), "views v: openUrls \"https://example.com/a*b\"" + openMsg},
      {view(base + R"(,"openUrls":["https://user@example.com/"])"),
       "views v: openUrls \"https://user@example.com/\"" + openMsg},
      {view(base + R"(,"openUrls":["http://example.com/"])"), "views v: openUrls \"http://example.com/\"" + openMsg},
      {view(base + R"(,"openUrls":["https://localhost/"])"), "views v: openUrls \"https://localhost/\"" + openMsg},
      {view(base + R"(,"openUrls":["ftp://example.com/"])"), "views v: openUrls \"ftp://example.com/\"" + openMsg},
      {view(base + R"(,"openUrls":["http://127.0.0.1:123456/"])"),
       "views v: openUrls \"http://127.0.0.1:123456/\"" + openMsg},
      {view(base + R"(,"openUrls":["https://example.com/?q"])"), "views v: openUrls \"https://example.com/?q\"" + openMsg},
  });
}

TEST(ManifestCheck, URIHandlersAndActivationEvents) {
  // Gives each handler something to point at: "srv" for its server and "main" for its reveal. It
  // ends in a comma so that uriHandlers can follow.
  const std::string head =
      R"("mcpServers":[{"id":"srv","command":["x"]}],"views":[{"id":"main","title":"T","entry":"i.html"}],)";
  // list is one or more handler objects, and extra adds top-level keys such as activationEvents,
  // which belong beside contributes and not inside it.
  auto handlers = [&](const std::string& list, const std::string& extra = "") {
    return Modern(head + R"("uriHandlers":[)" + list + "]", extra);
  };
  // The scheme "claude" is accepted here, though DesktopApps expects it to be refused as reserved,
  // so the two lists of reserved schemes differ and must not be merged. A handler without a server
  // is reported as naming the server "", while one without a tool has its own message. onView and
  // onUri events must name a view or a scheme this manifest declares: with "main" and "a"
  // declared, onView:main and onUri:a pass, while onView:other, onUri:b and a bare onView are
  // unknown.
  RunCases({
      {handlers(R"({"scheme":"notes","server":"srv","tool":"open","reveal":"main"})"), ""},
      {handlers(R"({"scheme":"mailto","server":"srv","tool":"open"})"),
       "uriHandlers: scheme \"mailto\" is not valid or is reserved"},
      {handlers(R"({"scheme":"claude","server":"srv","tool":"open"})"), ""},
      {handlers(R"({"scheme":"1abc","server":"srv","tool":"open"})"),
       "uriHandlers: scheme \"1abc\" is not valid or is reserved"},
      {handlers(R"({"scheme":")" + std::string(41, 'a') + R"(","server":"srv","tool":"open"})"),
       "uriHandlers: scheme \"" + std::string(41, 'a') + "\" is not valid or is reserved"},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t"},{"scheme":"a","server":"srv","tool":"t"})"),
       "uriHandlers: scheme \"a\" is repeated"},
      {handlers(R"({"scheme":"a","tool":"t"})"), "uriHandlers a: server \"\" is not one of mcpServers"},
      {handlers(R"({"scheme":"a","server":"srv"})"), "uriHandlers a: tool is missing"},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t","reveal":"x"})"), "uriHandlers a: reveal \"x\" is not one of views"},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t"})",
                R"(,"activationEvents":["onStartupFinished","onView:main","onUri:a"])"),
       ""},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t"})", R"(,"activationEvents":["onView"])"),
       "unknown activation event \"onView\""},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t"})", R"(,"activationEvents":["onView:other"])"),
       "unknown activation event \"onView:other\""},
      {handlers(R"({"scheme":"a","server":"srv","tool":"t"})", R"(,"activationEvents":["onUri:b"])"),
       "unknown activation event \"onUri:b\""},
  });
}

TEST(ManifestCheck, Settings) {
  // The default constraint is the lowest that settings accept, so rows about other rules pass the
  // engine check; one row lowers it to >=0.1.9 to trigger that check.
  auto settings = [](const std::string& list, const std::string& engines = ">=0.2.0") {
    return Modern(R"("settings":[)" + list + "]", "", engines);
  };
  // The id and title come first, so body can give title again. The row with an empty title relies
  // on this: the later "" replaces "S" and the check finds the title missing.
  auto one = [&](const std::string& body) { return settings(R"({"id":"s","title":"S",)" + body + "}"); };
  // Both lists grow in one loop. Entry 20, the twenty-first, goes into twentyOne alone, and each
  // entry has its own id and env, so the count is the only rule the longer list can break.
  std::string twenty, twentyOne;
  for (int i = 0; i < 21; ++i) {
    std::string s = R"({"id":"s)" + std::to_string(i) + R"(","title":"T","type":"string","env":"E)" +
                    std::to_string(i) + R"("})";
    if (i < 20) twenty += (i ? "," : "") + s;
    twentyOne += (i ? "," : "") + s;
  }
  // The env rows refuse names the application sets for itself, such as PATH and names beginning
  // LD_ or DYLD_, along with lowercase letters and a leading underscore. An A followed by 63 Bs
  // shows that 64 characters are accepted. A default may hold 8192 characters but not 8193, and
  // the \n in the raw string is a JSON escape, so the check sees a real line break. The last two
  // rows show that an id and an env must each be unique by itself: sharing either one is a repeat.
  RunCases({
      {one(R"("type":"string","env":"TOKEN","required":true,"default":"x","description":"d")"), ""},
      {settings(R"({"id":"s","title":"S","type":"string","env":"A"})", ">=0.1.9"),
       "settings need engines.tolv of at least 0.2.0"},
      {settings(twenty), ""},
      {settings(twentyOne), "at most twenty settings"},
      {settings(R"({"id":"S","title":"S","type":"string","env":"A"})"), "settings: id \"S\" is not valid"},
      {one(R"("title":"","type":"string","env":"A")"), "settings s: title is missing or too long"},
      {one(R"("description":")" + std::string(501, 'd') + R"(","type":"string","env":"A")"),
       "settings s: description is too long"},
      {one(R"("type":"number","env":"A")"), "settings s: type must be string, secret, boolean or choice"},
      {one(R"("type":"string","env":"PATH")"),
       "settings s: env \"PATH\" must be uppercase letters, digits and underscores, and not one the application sets"},
      {one(R"("type":"string","env":"LD_PRELOAD")"),
       "settings s: env \"LD_PRELOAD\" must be uppercase letters, digits and underscores, and not one the application "
       "sets"},
      {one(R"("type":"string","env":"DYLD_X")"),
       "settings s: env \"DYLD_X\" must be uppercase letters, digits and underscores, and not one the application sets"},
      {one(R"("type":"string","env":"Token")"),
       "settings s: env \"Token\" must be uppercase letters, digits and underscores, and not one the application sets"},
      {one(R"("type":"string","env":"_A")"),
       "settings s: env \"_A\" must be uppercase letters, digits and underscores, and not one the application sets"},
      {one(R"("type":"string","env":"A)" + std::string(63, 'B') + "\""), ""},
      {one(R"("type":"string","env":"A","default":"a\nb")"), "settings s: default is too long or has a line break"},
      {one(R"("type":"string","env":"A","default":")" + std::string(8193, 'x') + "\""),
       "settings s: default is too long or has a line break"},
      {one(R"("type":"string","env":"A","default":")" + std::string(8192, 'x') + "\""), ""},
      {one(R"("type":"secret","env":"A","default":"x")"), "settings s: a secret has no default"},
      {one(R"("type":"boolean","env":"A","default":"yes")"), "settings s: the default of a boolean is true or false"},
      {one(R"("type":"boolean","env":"A","default":"false")"), ""},
      {one(R"("type":"string","env":"A","choices":["a"])"), "settings s: choices are for type choice"},
      {one(R"("type":"choice","env":"A")"), "settings s: a choice needs one to twenty choices"},
      {one(R"("type":"choice","env":"A","choices":["a","b"],"default":"c")"), "settings s: default is not one of choices"},
      {one(R"("type":"choice","env":"A","choices":["a","a"])"), "settings s: choice \"a\" is empty, too long or repeated"},
      {one(R"("type":"choice","env":"A","choices":[""])"), "settings s: choice \"\" is empty, too long or repeated"},
      {one(R"("type":"choice","env":"A","choices":["a","b"],"default":"b")"), ""},
      {settings(R"({"id":"a","title":"A","type":"string","env":"X"},{"id":"b","title":"B","type":"string","env":"X"})"),
       "settings b: id or env is repeated"},
      {settings(R"({"id":"a","title":"A","type":"string","env":"X"},{"id":"a","title":"B","type":"string","env":"Y"})"),
       "settings a: id or env is repeated"},
  });
}

TEST(ManifestCheck, DesktopApps) {
  // A complete apt source that passes each rule, used wherever a row is about something other than
  // the source.
  const std::string apt =
      R"("source":{"type":"apt","repository":"https://pkg.example.com/apt","suite":"stable/main","components":["main"],)"
      R"("key":"https://pkg.example.com/key.gpg","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"codex"})";
  // An empty source argument selects the apt one above. rest follows it and carries the command,
  // plus any further keys with their own commas.
  auto app = [&](const std::string& id, const std::string& rest, const std::string& source = "") {
    return R"({"id":")" + id + R"(","title":"App",)" + (source.empty() ? apt : source) + "," + rest + "}";
  };
  // extra goes in front of desktopApps inside contributes, so it must end in a comma, unlike the
  // extra of Modern, which begins with one and lands outside contributes.
  auto apps = [&](const std::string& list, const std::string& engines = ">=0.2.1", const std::string& kind = "guest",
                  const std::string& extra = "") {
    return Modern(extra + R"("desktopApps":[)" + list + "]", "", engines, kind);
  };
  const std::string cmd = R"("command":["/usr/bin/codex","--flag"])";
  // Completes a source of type deb from its remaining fields. Archive rows spell their source out
  // in full, since the type comes first.
  auto deb = [](const std::string& fields) { return R"("source":{"type":"deb",)" + fields + "}"; };
  // resolve starts with a script inside the plugin and may go on with arguments, while hosts lists
  // where downloads may come from. The .PY ending also checks that the script's extension is
  // matched without regard to case.
  const std::string debOk = R"("resolve":["resolve.PY","stable"],"hosts":["dl.example.com"])";
  // Declares a uriHandler for "notes", so that a desktop app claiming the same scheme collides
  // with it: schemes are unique across both lists, not just within one.
  const std::string uri =
      R"("mcpServers":[{"id":"srv","command":["x"]}],"uriHandlers":[{"scheme":"notes","server":"srv","tool":"t"}],)";
  // Many rows leave later fields out on purpose, so each also fixes the order of checks. The
  // second app named "a" has an empty command, yet the repeated id is reported. The apt rows add
  // one field at a time, from repository through suite, components, key and fingerprint to
  // package, and expect the first bad one to be named. The command rule depends on the source: apt
  // and deb need an absolute path under /usr or /opt, while an archive needs a relative path
  // inside the release, so "bin/app" passes there and "/usr/bin/app" fails.
  RunCases({
      {apps(app("a", cmd)), ""},
      {apps(app("a", cmd), ">=0.2.1", "host"), "desktopApps are for guest plugins"},
      {apps(app("a", cmd) + "," + app("b", cmd) + "," + app("c", cmd) + "," + app("d", cmd) + "," + app("e", cmd)),
       "at most four desktopApps"},
      {apps(app("a", cmd), "^0.2.0"), "desktopApps need engines.tolv of at least 0.2.1"},
      {apps(app("a", cmd) + "," + app("a", R"("command":[])")), "desktopApps: id \"a\" is repeated"},
      {apps(app("A", cmd)), "desktopApps: id \"A\" is not valid"},
      {apps(R"({"id":"a","title":"  ",)" + apt + "," + cmd + "}"), "desktopApps a: title is missing or too long"},
      {apps(app("a", cmd + R"(,"icon":"a.bmp")")), "desktopApps a: icon must be a PNG or SVG file inside the plugin"},
      {apps(app("a", R"("command":[])")), "desktopApps a: command is missing or too long"},
      {apps(app("a", R"("command":["/usr/bin/x","1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16"])")),
       "desktopApps a: command is missing or too long"},
      {apps(app("a", cmd + R"(,"schemes":["a","b","c","d","e"])")), "desktopApps a: at most four schemes"},
      {apps(app("a", R"("command":["/opt/x/bin"])")), ""},
      {apps(app("a", R"("command":["/usr/../bin/x"])")),
       "desktopApps a: command must start with an absolute path under /usr or /opt"},
      {apps(app("a", R"("command":["/usr/bin/"])")),
       "desktopApps a: command must start with an absolute path under /usr or /opt"},
      {apps(app("a", R"("command":["/bin/x"])")),
       "desktopApps a: command must start with an absolute path under /usr or /opt"},
      {apps(app("a", R"("command":["bin/x"])")),
       "desktopApps a: command must start with an absolute path under /usr or /opt"},
      {apps(app("a", R"("command":["/usr/bin/x",""])")), "desktopApps a: command argument is not valid"},
      {apps(app("a", cmd + R"(,"schemes":["notes"])"), ">=0.2.1", "guest", uri), "desktopApps a: scheme \"notes\" is repeated"},
      {apps(app("a", cmd + R"(,"schemes":["x"])") + "," + app("b", cmd + R"(,"schemes":["x"])")),
       "desktopApps b: scheme \"x\" is repeated"},
      {apps(app("a", cmd + R"(,"schemes":["y","y"])")), "desktopApps a: scheme \"y\" is repeated"},
      {apps(app("a", cmd + R"(,"schemes":["claude"])")), "desktopApps a: scheme \"claude\" is not valid or is reserved"},
      {apps(app("a", cmd + R"(,"schemes":["x-scheme-handler"])")),
       "desktopApps a: scheme \"x-scheme-handler\" is not valid or is reserved"},
      {apps(app("a", cmd + R"(,"packages":["libfoo1","Bad"])")), "desktopApps a: package \"Bad\" is not a Debian package name"},
      // apt sources.
      {apps(app("a", cmd, R"("source":{"type":"apt","repository":"https://pkg.example.com:8443/apt"})")),
       "desktopApps a: source.repository must be an https address"},
      {apps(app("a", cmd, R"("source":{"type":"apt","repository":"https://Pkg.example.com/"})")),
       "desktopApps a: source.repository must be an https address"},
      {apps(app("a", cmd, R"("source":{"type":"apt","repository":"https://pkg.example.com/?x"})")),
       "desktopApps a: source.repository must be an https address"},
      {apps(app("a", cmd, R"("source":{"type":"apt","repository":"https://u@pkg.example.com/"})")),
       "desktopApps a: source.repository must be an https address"},
      {apps(app("a", cmd, R"("source":{"type":"apt","repository":"https://pkg.example.com"})")),
       "desktopApps a: source.suite is missing or not valid"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"stable","components":[]})")),
       "desktopApps a: source.components must list one to four components"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"s","components":["m"],"key":"http://k.example.com/k"})")),
       "desktopApps a: source.key must be an https address"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"s","components":["m"],"key":"https://k.example.com/k","fingerprint":"0123456789abcdef0123456789abcdef01234567"})")),
       "desktopApps a: source.fingerprint must be 40 uppercase hexadecimal digits"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"s","components":["m"],"key":"https://k.example.com/k","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"x"})")),
       "desktopApps a: source.package is not a Debian package name"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"s","components":["m"],"key":"https://k.example.com/k","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"xy","hosts":["a.example.com"]})")),
       "desktopApps a: resolve and hosts are for deb and archive sources"},
      {apps(app("a", cmd,
                R"("source":{"type":"apt","repository":"https://pkg.example.com","suite":"s","components":["main/x"],"key":"https://k.example.com/k","fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","package":"xy"})")),
       "desktopApps a: source component \"main/x\" is not valid"},
      // deb and archive sources.
      {apps(app("a", cmd, deb(debOk))), ""},
      {apps(app("a", cmd, deb(debOk + R"(,"suite":"stable")"))), "desktopApps a: repository fields are for apt sources"},
      {apps(app("a", cmd, deb(R"("hosts":["dl.example.com"])"))),
       "desktopApps a: source.resolve must start with a self-contained .py or .sh file inside the plugin"},
      {apps(app("a", cmd, deb(R"("resolve":["/abs.sh"],"hosts":["dl.example.com"])"))),
       "desktopApps a: source.resolve must start with a self-contained .py or .sh file inside the plugin"},
      {apps(app("a", cmd, deb(R"("resolve":["r.sh","1","2","3","4","5","6","7","8"],"hosts":["dl.example.com"])"))),
       "desktopApps a: source.resolve has too many arguments"},
      {apps(app("a", cmd, deb(R"("resolve":["r.sh"],"hosts":[])"))),
       "desktopApps a: source.hosts must list one to eight download hosts"},
      {apps(app("a", cmd, deb(R"("resolve":["r.sh",""],"hosts":["dl.example.com"])"))),
       "desktopApps a: source.resolve argument is not valid"},
      {apps(app("a", cmd, deb(R"("resolve":["r.sh"],"hosts":["localhost"])"))),
       "desktopApps a: source host \"localhost\" must be a full host name"},
      {apps(app("a", cmd, R"("source":{"type":"snap"})")), "desktopApps a: source.type must be apt, deb or archive"},
      {apps(app("a", R"("command":["bin/app"])", R"("source":{"type":"archive",)" + debOk + "}")), ""},
      {apps(app("a", R"("command":["/usr/bin/app"])", R"("source":{"type":"archive",)" + debOk + "}")),
       "desktopApps a: command must start with a program inside the release"},
      {apps(app("a", R"("command":["../app"])", R"("source":{"type":"archive",)" + debOk + "}")),
       "desktopApps a: command must start with a program inside the release"},
  });
}

TEST(ManifestCheck, AppSchemesAndSchemes) {
  // The schemes are declared out of alphabetical order on purpose, b before a and z before y, so
  // that a sorted result would fail the comparisons below.
  auto m = ParseManifest(Modern(
      R"("mcpServers":[{"id":"srv","command":["x"]}],"uriHandlers":[{"scheme":"b","server":"srv","tool":"t"},{"scheme":"a","server":"srv","tool":"t"}],)"
      R"("desktopApps":[{"id":"one","title":"O","source":{"type":"archive","resolve":["r.sh"],"hosts":["h.example.com"]},"command":["run"],"schemes":["z","y"]},)"
      R"({"id":"two","title":"T","source":{"type":"archive","resolve":["r.sh"],"hosts":["h.example.com"]},"command":["run"],"schemes":["x"]}])"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Schemes(), (std::vector<std::string>{"b", "a"}));
  // The apps' schemes are joined in app order, and in declared order within each app: z and y from
  // "one", then x from "two". The handlers' b and a stay out of this list.
  EXPECT_EQ(m->AppSchemes(), (std::vector<std::string>{"z", "y", "x"}));
  // A default-built record has no contributes, and the list accessors must answer it with empty
  // lists instead of reaching into a missing value.
  Manifest none;
  EXPECT_TRUE(none.Schemes().empty());
  EXPECT_TRUE(none.AppSchemes().empty());
  EXPECT_TRUE(none.ServerCommand().empty());
}

TEST(ManifestRules, EngineSatisfied) {
  // ok is whether version meets constraint.
  struct EngineCase {
    std::string constraint, version;
    bool ok;
  };
  const EngineCase cases[] = {
      {"^0.2.0", "0.3.0", false}, {"^0.2.0", "0.2.9", true},  {">=0.2.0", "1.0.0", true},
      {"^0.2.0", "0.2.0-beta", true}, {">=0.2.1", "0.2.1-rc.1", true}, {">=0.2.1", "0.2.0", false},
      {"^1.2.3", "1.9.0", true},  {"^1.2.3", "2.0.0", false}, {"^1.2.3", "1.2.2", false},
      {"^0.0.3", "0.0.3", true},  {"^0.0.3", "0.0.4", false}, {"^0.0.0", "0.0.0", true},
      {"^0.0.0", "0.0.1", false}, {">=0.2.0", "0.2", true},   {">=0.2.0", "x.2.0", true} /* a part that is not a number reads as 0 */,
      {"0.2.0", "1.0.0", false},  {">=1.2.3", "1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engineSatisfied(c.constraint, c.version), c.ok) << c.constraint << " " << c.version;

  auto m = ParseManifest(Modern("", "", "^0.2.0"));
  ASSERT_TRUE(m) << m.error().message();
  // An empty application version counts as satisfying the constraint, so a caller that doesn't
  // know its version isn't turned away.
  EXPECT_TRUE(m->EngineSatisfied(""));
  EXPECT_TRUE(m->EngineSatisfied("0.2.9"));
  EXPECT_FALSE(m->EngineSatisfied("0.3.0"));

  // A record that never passed the check is held to its features' floor.
  Manifest raw;
  // contributes is set but engines is not, a state that parsing refuses. The floor worked out from
  // the features is then all that holds the record back.
  raw.contributes = Contributes{};
  raw.contributes->settings.push_back({});
  EXPECT_EQ(requiredEngineFloor(raw), (std::array<int64_t, 3>{0, 2, 0}));
  EXPECT_FALSE(raw.EngineSatisfied("0.1.9"));
  EXPECT_TRUE(raw.EngineSatisfied("0.2.0"));
  // The floor is the highest one among the features present: settings alone need 0.2.0, and adding
  // a desktop app raises it to 0.2.1, so version 0.2.0 stops being enough.
  raw.contributes->desktop_apps.push_back({});
  EXPECT_EQ(requiredEngineFloor(raw), (std::array<int64_t, 3>{0, 2, 1}));
  EXPECT_FALSE(raw.EngineSatisfied("0.2.0"));
  // With no contributes the floor is 0.0.0, so even 0.0.1 is accepted.
  Manifest plain;
  EXPECT_EQ(requiredEngineFloor(plain), (std::array<int64_t, 3>{0, 0, 0}));
  EXPECT_TRUE(plain.EngineSatisfied("0.0.1"));
}

TEST(ManifestRules, UnavailableOrderAndSupported) {
  // This manifest can fail in three ways at once, through its engine, its kind and its two
  // servers, so the calls below can show which reason takes precedence.
  auto two = ParseManifest(Modern(R"("mcpServers":[{"id":"a","command":["x"]},{"id":"b","command":["y"]}])", "",
                                  "^0.2.1", "guest"));
  ASSERT_TRUE(two) << two.error().message();
  // 0.3.0 lies outside ^0.2.1, so the engine is named first. With 0.2.5 that passes, and false as
  // the second argument gives "guest". With true, the two servers are what remains to report.
  EXPECT_EQ(two->Unavailable("0.3.0", false), "engine");
  EXPECT_EQ(two->Unavailable("0.2.5", false), "guest");
  EXPECT_EQ(two->Unavailable("0.2.5", true), "servers");
  // The older form becomes a host plugin with one server, so none of the three reasons applies and
  // the answer is an empty string. Its darwin limit doesn't show there; platforms are asked about
  // separately, through Supported.
  auto one = ParseManifest(Older(R"(,"platforms":["darwin"])"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Unavailable("0.2.5", false), "");
  EXPECT_FALSE(one->Supported({"linux", "linux-x64"}));
  EXPECT_TRUE(one->Supported({"darwin", "darwin-arm64"}));
  // Without a platforms list there is nothing to match against, so the plugin is supported
  // wherever the test runs.
  auto any = ParseManifest(Older(""));
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->Supported());
}

TEST(ManifestRules, PathRules) {
  struct PathCase {
    std::string path;
    bool ok;
  };
  // The NUL row passes its length of 3 explicitly, because building the string from the literal
  // alone would stop at the NUL and leave "a", which is valid. Dots are refused as whole segments,
  // "." and "..", so "..." and "a..b" are ordinary names. A trailing or doubled slash leaves an
  // empty segment and fails, and 200 characters pass where 201 don't.
  const PathCase cases[] = {
      {"a", true},     {"a/b.c", true}, {"", false},   {"/a", false},  {"a/", false}, {"a//b", false},
      {"./a", false},  {"a/./b", false}, {"..", false}, {"../a", false}, {"a/../b", false}, {"a\\b", false},
      {std::string("a\0b", 3), false}, {"a\nb", false}, {std::string(200, 'a'), true}, {std::string(201, 'a'), false},
      {"...", true},   {"a..b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validRelative(c.path), c.ok) << c.path;
  EXPECT_TRUE(validFile("img/Icon.PNG", {".png", ".svg"}));
  EXPECT_FALSE(validFile("img/icon", {".png"}));
  // The .png here belongs to a folder name; it's the end of the whole path that must carry the
  // extension.
  EXPECT_FALSE(validFile("img.png/icon", {".png"}));
  EXPECT_TRUE(validHTTPS("https://a.example.com"));
  EXPECT_FALSE(validHTTPS("https://" + std::string(400, 'a') + ".com/"));
  // A host needs at least one dot, while the path may be left out, as the accepted address above
  // shows.
  EXPECT_FALSE(validHTTPS("https://example"));
}

TEST(ManifestRules, WrittenFormKeepsDeclaredOrderAndEscapes) {
  auto m = ParseManifest(Modern(R"("views":[{"id":"v","title":"<T>","entry":"i.html"}])", R"(,"displayName":"A&B")"));
  ASSERT_TRUE(m) << m.error().message();
  // Encoding a parsed record lets the comparison cover both what is written and what is left out.
  auto written = json::Encode(*m);
  ASSERT_TRUE(written);
  const std::string out = *written;
  EXPECT_EQ(out,
            R"({"name":"demo","displayName":"A\u0026B","version":"1.0.0","description":"d","engines":{"tolv":"\u003e=0.2.1"},)"
            R"("kind":"guest","permissions":[],"contributes":{"views":[{"id":"v","title":"\u003cT\u003e","entry":"i.html"}]}})");
  // Read back, it is the same manifest.
  auto again = ParseManifest(out);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->contribution().views[0].title, "<T>");
}

TEST(ManifestLoad, MissingFileIsAReadErrorAndBadFileIsPrefixed) {
  platform::testing::TempDir temp{"tolv-manifest"};
  ASSERT_TRUE(temp);
  auto missing = LoadManifest(temp.path());
  ASSERT_FALSE(missing);
  // The cause is tested through base::Is, not the wording, so callers can tell a plugin folder
  // without a manifest from one whose manifest is broken.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist())) << missing.error().message();
  // A pipe in its place is a read error at once, not a wait for a writer.
  ASSERT_EQ(::mkfifo((temp.path() + "/plugin.json").c_str(), 0600), 0);
  auto pipe = LoadManifest(temp.path());
  ASSERT_FALSE(pipe);
  // The prefix marks errors about the manifest's content, so a failure to read the file must not
  // carry it.
  EXPECT_FALSE(pipe.error().message().starts_with("plugin.json: ")) << pipe.error().message();
  // The pipe has to go before the next line opens the same path: opening it for writing would wait
  // for a reader that never comes.
  std::filesystem::remove(temp.path() + "/plugin.json");
  // The name is valid but version and the other required fields are absent, so the file reads well
  // and fails in the check. The stream is a temporary, so it is flushed and closed at the end of
  // this statement, before LoadManifest opens the file.
  std::ofstream(temp.path() + "/plugin.json") << R"({"name":"x"})";
  auto bad = LoadManifest(temp.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("plugin.json: ")) << bad.error().message();
}

}  // namespace
}  // namespace tolv::tools::plugins
