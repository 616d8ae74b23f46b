/*
 * Pins down which manifests are accepted and the exact code and text of each refusal. The
 * validation table starts every case from a fresh valid manifest, applies one change and compares
 * the result, so a failure points at a single rule. The decoding test works on the encoded form of
 * that same manifest and damages the text instead of the fields. The last test checks the key
 * order on the wire, that the public form leaves out the origin and ticket, and that wiping
 * empties both secrets.
 */
#include "internal/hosts/remote/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/hosts/remote/error.h"

namespace tolv::hosts::remote {
namespace {

const std::string kId(64, 'a');

// Passes every rule, and the cases rely on that: a case that expects an error must owe it to its
// own change alone. The container runtime requires remote_view to stay empty, and the 64-byte
// ticket lies within the allowed 32 to 512. The literal JSON in the last test repeats these
// values, so the two change together.
ServerManifest Valid() {
  ServerManifest m;
  m.api_protocol = 1;
  m.instance_id = kId;
  m.version = "1.2.3";
  m.platform = "linux";
  m.runtime = "container";
  m.capabilities = {{"terminal", true}, {"client_project_share", false}};
  m.origin = "http://127.0.0.1:17777";
  m.ticket = std::string(64, 'f');
  return m;
}

// The number in each name keeps the keys distinct, so the map really holds n entries; the names
// stay far below the 64-byte limit, so only the count can be at fault.
std::map<std::string, bool> ManyCapabilities(int n) {
  std::map<std::string, bool> caps;
  for (int i = 0; i < n; ++i) caps["cap" + std::to_string(i)] = true;
  return caps;
}

// An empty code marks a case that must pass; its message is then not looked at.
struct Case {
  std::string name;
  std::function<void(ServerManifest&)> change;
  std::string code;     // "" when the manifest is valid
  std::string message;  // the user's text
};

// The texts are written out again because those in manifest.cpp are local to it, so a change of
// wording there shows up as a failure here.
constexpr char kProtocol[] = "云端 Tolv 协议与客户端不兼容，请更新到兼容版本";
// Covers the instance id, the version and the pairing of platform and runtime, which are checked
// together.
constexpr char kIdentity[] = "云端 Tolv 身份响应无效";
// Expected when the origin does not have the plain form or its host is not one of the three
// loopback spellings, compared as exact text. "80a" as a port also ends here, because splitting
// the origin already refuses characters that are not digits.
constexpr char kLoopback[] = "云端服务必须使用明确的本机回环地址";
// Expected once the origin has split and its host is accepted, but the port is absent, 0 or above
// 65535.
constexpr char kPort[] = "云端服务端口无效";
// Also the text for more than 64 capabilities, since their number is checked in the same step as
// the ticket.
constexpr char kTicket[] = "云端 Tolv 连接票据无效";
constexpr char kView[] = "云端 Windows 视图凭据无效";
constexpr char kCapability[] = "云端能力声明无效";

TEST(ValidateManifest, EveryRuleAndItsText) {
  // The inner lambda keeps its own copy of the string, because it runs long after this call has
  // returned.
  auto origin = [](std::string o) { return [o](ServerManifest& m) { m.origin = o; }; };
  // Limits are tested from both sides: 128 and 129 bytes of version, 31 and 32 then 512 and 513 of
  // ticket, 64 and 65 capabilities. For ports, leading zeros are dropped before the length is
  // checked, so "000000080" becomes "80" and passes, while twenty nines exceed five digits and are
  // refused without being converted.
  const std::vector<Case> cases = {
      {"valid", [](ServerManifest&) {}, "", ""},
      {"protocol 2", [](ServerManifest& m) { m.api_protocol = 2; }, "protocol_incompatible",
       kProtocol},
      {"protocol 0", [](ServerManifest& m) { m.api_protocol = 0; }, "protocol_incompatible",
       kProtocol},
      {"protocol first of several faults",
       [](ServerManifest& m) {
         // Protocol and origin are both wrong here; the protocol is checked first, so its error is
         // the one returned.
         m.api_protocol = 3;
         m.origin = "http://10.0.0.1:1";
       },
       "protocol_incompatible", kProtocol},
      {"upper-case id", [](ServerManifest& m) { m.instance_id = std::string(64, 'A'); },
       "manifest_invalid", kIdentity},
      {"short id", [](ServerManifest& m) { m.instance_id = std::string(63, 'a'); },
       "manifest_invalid", kIdentity},
      {"vuvu runtime", [](ServerManifest& m) { m.runtime = "vuvu"; }, "", ""},
      {"linux with windows runtime", [](ServerManifest& m) { m.runtime = "windows-remote"; },
       "manifest_invalid", kIdentity},
      {"windows with container runtime", [](ServerManifest& m) { m.platform = "windows"; },
       "manifest_invalid", kIdentity},
      {"platform case", [](ServerManifest& m) { m.platform = "Linux"; }, "manifest_invalid",
       kIdentity},
      {"empty version", [](ServerManifest& m) { m.version = ""; }, "", ""},
      {"version of 128 bytes", [](ServerManifest& m) { m.version = std::string(128, 'v'); }, "",
       ""},
      {"version of 129 bytes", [](ServerManifest& m) { m.version = std::string(129, 'v'); },
       "manifest_invalid", kIdentity},
      {"version with DEL", [](ServerManifest& m) { m.version = "1\x7f"; }, "manifest_invalid",
       kIdentity},
      {"identity before origin",
       [](ServerManifest& m) {
         // Both fields are wrong, and the identity must be reported because it is checked before
         // the origin.
         m.instance_id = "x";
         m.origin = "ftp://x";
       },
       "manifest_invalid", kIdentity},
      {"localhost", origin("http://localhost:1"), "", ""},
      {"bracketed ::1", origin("http://[::1]:65535"), "", ""},
      {"slash after port", origin("http://127.0.0.1:17777/"), "origin_refused", kLoopback},
      {"path", origin("http://127.0.0.1:17777/api"), "origin_refused", kLoopback},
      {"https", origin("https://127.0.0.1:17777"), "origin_refused", kLoopback},
      {"scheme case", origin("HTTP://127.0.0.1:17777"), "origin_refused", kLoopback},
      {"user information", origin("http://u@127.0.0.1:17777"), "origin_refused", kLoopback},
      {"query", origin("http://127.0.0.1:17777?x=1"), "origin_refused", kLoopback},
      {"empty query", origin("http://127.0.0.1:17777?"), "origin_refused", kLoopback},
      {"fragment", origin("http://127.0.0.1:17777#f"), "origin_refused", kLoopback},
      {"other address", origin("http://10.0.0.1:17777"), "origin_refused", kLoopback},
      {"host case", origin("http://LOCALHOST:17777"), "origin_refused", kLoopback},
      {"127.1 form", origin("http://127.1:17777"), "origin_refused", kLoopback},
      {"other IPv6", origin("http://[::2]:17777"), "origin_refused", kLoopback},
      {"unbracketed IPv6", origin("http://::1:17777"), "origin_refused", kLoopback},
      {"escaped host", origin("http://127.0.0.%31:17777"), "origin_refused", kLoopback},
      {"letters in port", origin("http://127.0.0.1:80a"), "origin_refused", kLoopback},
      {"white space", origin("http://127.0.0.1:17777 "), "origin_refused", kLoopback},
      {"empty", origin(""), "origin_refused", kLoopback},
      {"no port", origin("http://127.0.0.1"), "origin_refused", kPort},
      {"empty port", origin("http://localhost:"), "origin_refused", kPort},
      {"port 0", origin("http://127.0.0.1:0"), "origin_refused", kPort},
      {"port 65536", origin("http://127.0.0.1:65536"), "origin_refused", kPort},
      {"leading zeros", origin("http://127.0.0.1:000000080"), "", ""},
      {"huge port", origin("http://127.0.0.1:99999999999999999999"), "origin_refused", kPort},
      {"ticket of 31 bytes", [](ServerManifest& m) { m.ticket = std::string(31, 't'); },
       "manifest_invalid", kTicket},
      {"ticket of 32 bytes", [](ServerManifest& m) { m.ticket = std::string(32, 't'); }, "", ""},
      {"ticket of 512 bytes", [](ServerManifest& m) { m.ticket = std::string(512, 't'); }, "", ""},
      {"ticket of 513 bytes", [](ServerManifest& m) { m.ticket = std::string(513, 't'); },
       "manifest_invalid", kTicket},
      {"ticket with newline", [](ServerManifest& m) { m.ticket = std::string(40, 't') + "\n"; },
       "manifest_invalid", kTicket},
      {"64 capabilities", [](ServerManifest& m) { m.capabilities = ManyCapabilities(64); }, "", ""},
      {"65 capabilities", [](ServerManifest& m) { m.capabilities = ManyCapabilities(65); },
       "manifest_invalid", kTicket},
      {"view credential with container",
       [](ServerManifest& m) { m.remote_view = std::string(64, 'b'); }, "manifest_invalid", kView},
      {"windows without view credential",
       [](ServerManifest& m) {
         // Platform and runtime change together, since either one alone would already fail as an
         // identity error and never reach the view credential.
         m.platform = "windows";
         m.runtime = "windows-remote";
       },
       "manifest_invalid", kView},
      {"windows with upper-case view credential",
       [](ServerManifest& m) {
         m.platform = "windows";
         m.runtime = "windows-remote";
         // The length is right, so only the upper-case letters can cause the refusal.
         m.remote_view = std::string(64, 'B');
       },
       "manifest_invalid", kView},
      {"windows with view credential",
       [](ServerManifest& m) {
         m.platform = "windows";
         m.runtime = "windows-remote";
         m.remote_view = std::string(64, 'b');
       },
       "", ""},
      {"empty capability name", [](ServerManifest& m) { m.capabilities[""] = true; },
       "manifest_invalid", kCapability},
      {"capability name of 64 bytes",
       [](ServerManifest& m) { m.capabilities[std::string(64, 'c')] = true; }, "", ""},
      {"capability name of 65 bytes",
       [](ServerManifest& m) { m.capabilities[std::string(65, 'c')] = false; }, "manifest_invalid",
       kCapability},
      {"capability name with tab", [](ServerManifest& m) { m.capabilities["a\tb"] = true; },
       "manifest_invalid", kCapability},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no change carries over to the next.
    ServerManifest m = Valid();
    c.change(m);
    base::Error err = ValidateManifest(m);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    const Error* e = FindError(err);
    // A failure here leaves the whole test, so the cases after it do not run; the trace above
    // names the case that stopped it.
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->message(), c.message);
  }
}

// The map keeps its keys sorted, so each call gives the same text and the sizes computed from
// separate calls agree.
std::string ValidText() { return *json::Encode(Valid()); }

TEST(DecodeManifest, ReadsExactlyOneObjectWithKnownKeys) {
  auto m = DecodeManifest(ValidText() + " \n\t");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->origin, "http://127.0.0.1:17777");
  EXPECT_EQ(m->ticket, std::string(64, 'f'));
  EXPECT_EQ(m->capabilities.at("terminal"), true);
  // Decoding does not apply the rules of the manifest, so validity is checked as a step of its
  // own.
  EXPECT_FALSE(ValidateManifest(*m));

  // Pads with white space, which is allowed after the object, to exactly 65536 bytes. The last
  // refused case adds one more space to go over the limit.
  const std::string padded = ValidText() + std::string(kManifestLimit - ValidText().size(), ' ');
  ASSERT_EQ(padded.size(), kManifestLimit);
  EXPECT_TRUE(DecodeManifest(padded)) << "a manifest of exactly the limit is read";

  std::string unknown = ValidText();
  // Position 1 is just after the opening brace, so the text stays well-formed JSON and only the
  // unknown key can be refused.
  unknown.insert(1, R"("extra":1,)");
  // The text about surplus information is for a complete object followed by something else.
  // Everything else gets the general text, including input that is too long only by white space.
  // The 40-byte cut ends inside the value of instance_id.
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } refused[] = {
      {"two manifests", ValidText() + ValidText(), "云端 Tolv 返回了多余连接信息"},
      {"text after the object", ValidText() + "\nok", "云端 Tolv 返回了多余连接信息"},
      {"unknown key", unknown, "云端 Tolv 未返回有效连接信息"},
      {"not JSON", "Welcome to the host\n", "云端 Tolv 未返回有效连接信息"},
      {"empty", "", "云端 Tolv 未返回有效连接信息"},
      {"cut short", ValidText().substr(0, 40), "云端 Tolv 未返回有效连接信息"},
      {"array", "[" + ValidText() + "]", "云端 Tolv 未返回有效连接信息"},
      {"wrong type", R"({"api_protocol":"1"})", "云端 Tolv 未返回有效连接信息"},
      {"over the limit", padded + " ", "云端 Tolv 未返回有效连接信息"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = DecodeManifest(c.text);
    ASSERT_FALSE(got);
    const Error* e = FindError(got.error());
    ASSERT_NE(e, nullptr) << got.error().message();
    // The refusals share one code, so the message is what tells them apart.
    EXPECT_EQ(e->code(), "manifest_invalid");
    EXPECT_EQ(e->message(), c.message);
  }
}

TEST(Manifest, PublicFormAndWireFormKeepSecretsApart) {
  ServerManifest m = Valid();
  // Keys in their order; an empty view credential is left out.
  EXPECT_EQ(ValidText(), R"({"api_protocol":1,"instance_id":")" + kId +
                             R"(","version":"1.2.3","platform":"linux","runtime":"container",)"
                             R"("capabilities":{"client_project_share":false,"terminal":true},)"
                             R"("origin":"http://127.0.0.1:17777","ticket":")" +
                             std::string(64, 'f') + R"("})");
  // Searches for the key names, so it would notice a secret field added to the public form even if
  // its value were empty.
  auto pub = json::Encode(Public(m));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->find("ticket"), std::string::npos);
  EXPECT_EQ(pub->find("origin"), std::string::npos);
  EXPECT_EQ(Public(m).instance_id, kId);
  EXPECT_EQ(Public(m).capabilities, m.capabilities);

  // The valid manifest has no view credential, so one is set to give the wipe something to clear.
  // Nothing validates m after this, so the mismatch with the container runtime does not matter.
  m.remote_view = std::string(64, 'b');
  m.WipeSecrets();
  EXPECT_TRUE(m.ticket.empty());
  EXPECT_TRUE(m.remote_view.empty());
}

}  // namespace
}  // namespace tolv::hosts::remote
