/*
 * Pins the catalogue down by comparing the built operations with expectations written out by hand.
 * The helpers at the top assemble expected schemas from small pieces, and Plain brings the real
 * ones into the same JSON type, where key order does not count. The tests then cover order and
 * totals, the placement of families, the schemas group by group, the independence of separate
 * calls, and lookup. A change to a record type that feeds a schema shows up here as a mismatch
 * until the matching helper is updated.
 */
#include "internal/agents/agentops/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::agents::agentops {
namespace {

using njson = nlohmann::json;

// Schemas compared without regard to key order.
njson Plain(const tolv::json::Value& v) { return njson::parse(v.dump()); }

// The smallest schema, a bare type: T("string") is {"type": "string"}.
njson T(const char* word) { return njson{{"type", word}}; }
njson Texts() { return njson{{"type", "array"}, {"items", T("string")}}; }
// An object that refuses members not listed. For an object without members pass njson::object(): a
// default njson is null, and "properties" would then be null instead of {}.
njson Closed(njson props) {
  return njson{{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
}
// The opposite of Closed: member names are free, and the schema given applies to each value.
njson Dict(njson values) { return njson{{"type", "object"}, {"additionalProperties", std::move(values)}}; }

// Repeats the settings member by member instead of deriving them, so that a setting added, removed
// or given another type fails the comparison. Used for settings.patch, settings.probe and
// settings.dns_check, which must agree.
njson SettingsSchema() {
  njson p;
  for (const char* b : {"reuse_claude_login", "transfer_allow_unclean", "balanced_display",
                        "project_file_cache", "host_tools", "clock_12_hour", "auto_timezone",
                        "auto_language", "install_tls12_compat", "tls_client_hello_split",
                        "location_ipinfo_fallback", "dns_public_fallback"}) {
    p[b] = T("boolean");
  }
  for (const char* s : {"host_plugins_off", "mobile_relay", "workspace", "browser_home_url",
                        "claude_terminal_command", "keyboard", "debian_mirror", "dns_url",
                        "timezone", "locale", "browser_language"}) {
    p[s] = T("string");
  }
  p["dns_fallback_urls"] = Texts();
  p["dns_bootstrap_urls"] = Texts();
  // The exit policy is a record within the record and is closed like its parent.
  njson exit;
  for (const char* s : {"mode", "scope", "ip", "country_code", "region", "city"}) exit[s] = T("string");
  p["exit_policy"] = Closed(exit);
  return Closed(p);
}

// One theme as it appears inside the appearance schema, used for the light and dark themes at the
// top level and again in each custom theme. fonts has two fixed members, while colors and terminal
// map free names to strings.
njson ThemeSchema() {
  return Closed({{"preset", T("string")},
                 {"accent", T("string")},
                 {"surface", T("string")},
                 {"ink", T("string")},
                 {"contrast", T("integer")},
                 {"opaqueWindows", T("boolean")},
                 {"fonts", Closed({{"ui", T("string")}, {"code", T("string")}})},
                 {"colors", Dict(T("string"))},
                 {"terminal", Dict(T("string"))}});
}

// The one input record shared by the browser family. Whole-number fields and fields that may hold
// a fraction are listed apart, because "integer" and "number" are different schema types: page is
// an integer, scale a number.
njson BrowserSchema() {
  njson p;
  for (const char* b : {"incognito", "enabled"}) p[b] = T("boolean");
  for (const char* s : {"cookieKey", "scope", "query", "range", "left", "right", "id", "url",
                        "workspace", "project_id", "grant", "text", "mode", "target", "session",
                        "context"}) {
    p[s] = T("string");
  }
  p["cookieKeys"] = Texts();
  // A nested closed record. Its expires is a number, not an integer, like the time fields further
  // down.
  p["cookie"] = Closed({{"name", T("string")},
                        {"value", T("string")},
                        {"domain", T("string")},
                        {"path", T("string")},
                        {"sameSite", T("string")},
                        {"secure", T("boolean")},
                        {"httpOnly", T("boolean")},
                        {"partitioned", T("boolean")},
                        {"expires", T("number")}});
  for (const char* i : {"page", "limit", "x", "y", "deltaX", "deltaY", "width", "height",
                        "sequence", "selectionStart", "selectionEnd"}) {
    p[i] = T("integer");
  }
  for (const char* n : {"startTime", "endTime", "scale"}) p[n] = T("number");
  return Closed(p);
}

// The input shared by the client family: strings apart from the deploy flag.
njson SwitchSchema() {
  njson p;
  for (const char* s : {"connection_id", "candidate_id", "mode", "host_id", "passphrase",
                        "local_action", "local_controller_id"}) {
    p[s] = T("string");
  }
  p["deploy"] = T("boolean");
  return Closed(p);
}

// Gives the expected type of a proxy field by its name. Names not singled out count as strings, so
// a new field of another type needs a case here or the comparison fails.
njson ProxyProp(const std::string& name) {
  if (name == "interval_hours" || name == "port" || name == "server_port") return T("integer");
  if (name == "host_download") return T("boolean");
  if (name == "node_ids") return Texts();
  if (name == "hops") {
    // A hop is a single node or a relay with its own strategy and node list, and both forms are
    // described by the same item record.
    return njson{{"type", "array"},
                {"items", Closed({{"node_id", T("string")},
                                  {"relay", Closed({{"strategy", T("string")},
                                                    {"source_id", T("string")},
                                                    {"node_ids", Texts()}})}})}};
  }
  return T("string");
}

// Builds what Builder::Proxy should produce: both lists become properties, but only the first
// becomes the required list.
njson ProxyMember(std::vector<std::string> required, std::vector<std::string> optional) {
  // Starts as an empty object and not as null, so proxy.stop, which has no fields, still compares
  // equal with "properties": {}.
  njson p = njson::object();
  for (const auto& n : required) p[n] = ProxyProp(n);
  for (const auto& n : optional) p[n] = ProxyProp(n);
  njson s = Closed(p);
  // The key is absent when nothing is required, as in the real schema; an empty array would not
  // compare equal.
  if (!required.empty()) s["required"] = required;
  return s;
}

// Looks up an operation for use inside an expectation. The result refers into ops, so ops must
// stay alive and unchanged while it is used.
const AgentOperation& Op(const std::vector<AgentOperation>& ops, const std::string& name) {
  const AgentOperation* op = FindOperation(ops, name);
  EXPECT_NE(op, nullptr) << name;
  // EXPECT_NE records the failure but does not stop the test, so a missing name yields this empty
  // operation. The comparisons after it then fail normally instead of dereferencing null.
  static const AgentOperation none;
  return op ? *op : none;
}

size_t IndexOf(const std::vector<AgentOperation>& ops, const std::string& name) {
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].name == name) return i;
  }
  // Records the failure and returns a usable index, so the caller continues and the report names
  // the missing operation.
  ADD_FAILURE() << name << " missing";
  return 0;
}

TEST(Catalogue, HasTheOperationsInOrder) {
  auto ops = AgentOperations();
  // Stops the test on a wrong total, since front() and back() below need a list that is not empty.
  ASSERT_EQ(ops.size(), 102u);
  EXPECT_EQ(ops.front().name, "status");
  EXPECT_EQ(ops.back().name, "diagnostics.status");
  std::set<std::string> names;
  int reads = 0, posts = 0, deletes = 0;
  for (const auto& op : ops) {
    // insert reports false when the name is already in the set, which matters because
    // FindOperation would never reach a second entry of that name.
    EXPECT_TRUE(names.insert(op.name).second) << "duplicate " << op.name;
    EXPECT_EQ(op.path.rfind("/api/", 0), 0u) << op.name;
    // Paths are fixed and carry no query string; input travels through the schema's fields.
    EXPECT_EQ(op.path.find('?'), std::string::npos) << op.name;
    EXPECT_EQ(op.mutates, op.method != "GET") << op.name;
    EXPECT_EQ(op.input_schema["type"], "object") << op.name;
    EXPECT_EQ(op.input_schema["additionalProperties"], false) << op.name;
    if (op.method == "GET") {
      ++reads;
      // A GET operation must not advertise fields, as Builder::Get gives no way to pass them.
      EXPECT_TRUE(op.input_schema["properties"].empty()) << op.name;
    } else if (op.method == "POST") {
      ++posts;
    } else if (op.method == "DELETE") {
      ++deletes;
    } else {
      ADD_FAILURE() << op.name << " " << op.method;
    }
    // The prefix also covers proxy.status, proxy.connections, proxy.logs and proxy.delay, which
    // are added by other helpers than Proxy. Outside this prefix no top-level required list may
    // appear.
    bool proxy = op.name.rfind("proxy.", 0) == 0;
    if (!proxy) {
      EXPECT_FALSE(op.input_schema.contains("required")) << op.name;
    }
  }
  // The three counts add up to the total: 25 + 75 + 2 = 102. A new operation changes the total and
  // one of these.
  EXPECT_EQ(reads, 25);
  EXPECT_EQ(posts, 75);
  EXPECT_EQ(deletes, 2);
  EXPECT_TRUE(Op(ops, "guest.reselect").mutates);
  EXPECT_EQ(Op(ops, "guest.reselect").method, "DELETE");
  EXPECT_TRUE(Op(ops, "mobile.remove").mutates);
  EXPECT_EQ(Op(ops, "mobile.remove").path, "/api/mobile-pair");
  EXPECT_EQ(Op(ops, "settings.patch").path, "/api/agent/settings");
  EXPECT_EQ(Op(ops, "native.submit").path, "/api/agent/native");
  EXPECT_EQ(Op(ops, "environment.start").path, "/api/start");
  EXPECT_EQ(Op(ops, "settings.dns_check").path, "/api/settings/dns-check");
}

// Checks that the members of a family follow one another directly, in the listed order and right
// after a known operation. Inserting something inside a family or before its first member fails
// here.
TEST(Catalogue, FamiliesStandTogether) {
  auto ops = AgentOperations();
  struct Family {
    // The operation expected immediately before the first member.
    std::string after;
    std::vector<std::string> members;
    std::string base;
  };
  std::vector<Family> families = {
      {"proxy.status",
       {"import", "refresh", "edit", "edit-node", "delete", "select", "route", "restart", "stop"},
       "/api/proxy/"},
      {"project.refresh", {"profile", "password", "lock", "logout", "suspend"}, "/api/account/"},
      {"tailscale.get",
       {"install", "connect", "login", "disconnect", "logout", "control-server", "add-key",
        "remove-key"},
       "/api/tailscale/"},
      {"browser.tabs",
       {"settings", "cookies", "history", "extensions", "internal-page", "info", "new",
        "activate", "close", "navigate", "back", "forward", "reload", "editor", "editor-restart",
        "split"},
       "/api/browser/"},
      {"client.local-status", {"candidate", "commit", "cancel", "disconnect", "local-stop"},
       "/api/client/"},
  };
  for (const Family& f : families) {
    size_t at = IndexOf(ops, f.after);
    // Cuts the family word out of the base path by dropping the five characters of "/api/" and the
    // closing slash. "/api/tailscale/" has 15 characters, so 9 are taken from position 5, giving
    // "tailscale".
    std::string word = f.base.substr(5, f.base.size() - 6);
    for (size_t i = 0; i < f.members.size(); ++i) {
      // The first member is one past the anchor. at() throws if the family would run past the end
      // of the list, where [] would read out of bounds.
      const AgentOperation& op = ops.at(at + 1 + i);
      EXPECT_EQ(op.name, word + "." + f.members[i]);
      EXPECT_EQ(op.path, f.base + f.members[i]);
      EXPECT_EQ(op.method, "POST");
      // Proxy members each bring their own description, while the other families repeat a single
      // one.
      if (word != "proxy") {
        EXPECT_EQ(op.description, ops.at(at + 1).description) << op.name;
      }
    }
  }
  // The loop only shows that descriptions within a family agree with each other, so the text
  // itself is checked here for two families.
  EXPECT_EQ(Op(ops, "account.lock").description,
            "Same account action and verification as the workbench");
  EXPECT_EQ(Op(ops, "client.cancel").description,
            "Use the desktop chooser's same explicit connection/candidate protocol");
}

TEST(Catalogue, ProxySchemas) {
  auto ops = AgentOperations();
  njson imp = ProxyMember({"name"}, {"content", "url", "host_download", "interval_hours"});
  // nlohmann/json reads a brace pair that starts with a string as key and value, so {{"required",
  // {"content"}}} is the object {"required": ["content"]}.
  imp["anyOf"] = njson::array({{{"required", {"content"}}}, {{"required", {"url"}}}});
  EXPECT_EQ(Plain(Op(ops, "proxy.import").input_schema), imp);

  njson route = ProxyMember({}, {"node_ids", "hops", "port"});
  route["oneOf"] = njson::array({{{"required", {"node_ids"}}}, {{"required", {"hops"}}}});
  // The example is part of the schema and is compared too, including the order of the two IDs.
  route["examples"] = njson::array({{{"node_ids", {"relay-node-id", "exit-node-id"}}}});
  EXPECT_EQ(Plain(Op(ops, "proxy.route").input_schema), route);
  EXPECT_FALSE(Op(ops, "proxy.route").input_schema.contains("required"));

  EXPECT_EQ(Plain(Op(ops, "proxy.edit-node").input_schema),
            ProxyMember({"id", "node_id", "server", "server_port"}, {}));
  // Here the optional fields matter as much as the required one: leaving out confirm_refresh would
  // make the closed schema refuse a confirmation.
  EXPECT_EQ(Plain(Op(ops, "proxy.refresh").input_schema),
            ProxyMember({"id"}, {"content", "host_download", "confirm_refresh"}));
  EXPECT_EQ(Plain(Op(ops, "proxy.edit").input_schema),
            ProxyMember({"id", "name"}, {"url", "interval_hours"}));
  EXPECT_EQ(Plain(Op(ops, "proxy.delete").input_schema), ProxyMember({"id"}, {}));
  EXPECT_EQ(Plain(Op(ops, "proxy.select").input_schema), ProxyMember({"node_id"}, {"port"}));
  EXPECT_EQ(Plain(Op(ops, "proxy.restart").input_schema), ProxyMember({}, {"port"}));
  EXPECT_EQ(Plain(Op(ops, "proxy.stop").input_schema), ProxyMember({}, {}));
  // The required list follows the row's order.
  EXPECT_EQ(Plain(Op(ops, "proxy.edit-node").input_schema["required"]),
            njson({"id", "node_id", "server", "server_port"}));
}

// Covers operations described by an inline field list, including family members whose callback
// picks the list by action.
TEST(Catalogue, FieldListSchemas) {
  auto ops = AgentOperations();
  EXPECT_EQ(Plain(Op(ops, "account.password").input_schema),
            Closed({{"old_password", T("string")},
                    {"password", T("string")},
                    {"confirm_password", T("string")}}));
  // lock stands for the account actions without a branch of their own, which must get the empty
  // closed object.
  EXPECT_EQ(Plain(Op(ops, "account.lock").input_schema), Closed(njson::object()));
  EXPECT_EQ(Plain(Op(ops, "account.profile").input_schema),
            Closed({{"username", T("string")}, {"avatar", T("string")}}));
  EXPECT_EQ(Plain(Op(ops, "tailscale.control-server").input_schema),
            Closed({{"control_url", T("string")}}));
  EXPECT_EQ(Plain(Op(ops, "tailscale.add-key").input_schema), Closed({{"key", T("string")}}));
  EXPECT_EQ(Plain(Op(ops, "tailscale.remove-key").input_schema), Closed({{"key", T("string")}}));
  EXPECT_EQ(Plain(Op(ops, "tailscale.login").input_schema), Closed(njson::object()));
  // The field type "array" expands to a list of strings, not to an array of unspecified items.
  EXPECT_EQ(Plain(Op(ops, "proxy.delay").input_schema),
            Closed({{"node_id", T("string")}, {"node_ids", Texts()}}));
  // request must remain a plain object type, without properties or a closing rule, so that
  // requests of differing shapes fit.
  EXPECT_EQ(Plain(Op(ops, "native.submit").input_schema),
            Closed({{"request", T("object")}, {"connection_id", T("string")}}));
  // allocation must be the nested record that replaced the bare object given in the field list.
  EXPECT_EQ(Plain(Op(ops, "resources.set").input_schema),
            Closed({{"allocation", Closed({{"automatic", T("boolean")},
                                           {"memory_gib", T("integer")},
                                           {"cpus", T("integer")}})}}));
  EXPECT_EQ(Plain(Op(ops, "project.open").input_schema),
            Closed({{"workspace", T("string")}, {"add", T("boolean")}, {"activate", T("boolean")}}));
}

// Covers schemas derived from C++ record types, also where such a record is nested in a field list
// or edited before use.
TEST(Catalogue, RecordSchemas) {
  auto ops = AgentOperations();
  njson patch = Closed({{"patch", SettingsSchema()},
                       {"dry_run", T("boolean")},
                       {"save_static_draft", T("boolean")}});
  EXPECT_EQ(Plain(Op(ops, "settings.patch").input_schema), patch);
  // Already implied by the comparison above, but a failure here names the unwanted member
  // directly.
  EXPECT_FALSE(Op(ops, "settings.patch").input_schema["properties"]["patch"]["properties"].contains(
      "Preferences"));
  EXPECT_EQ(Plain(Op(ops, "settings.probe").input_schema), SettingsSchema());
  EXPECT_EQ(Plain(Op(ops, "settings.dns_check").input_schema), SettingsSchema());

  njson profile;
  for (const char* s : {"hostname", "username", "work_home", "browser_home", "graphics_backend",
                        "gpu_backend", "audio_model", "browser_username", "audio_name",
                        "audio_description", "extension_name", "webgl", "canvas"}) {
    profile[s] = T("string");
  }
  for (const char* i : {"display_width", "display_height", "browser_width", "browser_height"}) {
    profile[i] = T("integer");
  }
  // The two recovery members that GuestInstallSchema erases are absent from this list, so the
  // comparison fails if either returns. guest_profile must be the closed options record.
  EXPECT_EQ(Plain(Op(ops, "environment.start").input_schema),
            Closed({{"guest_profile", Closed(profile)},
                    {"editor_terms", T("boolean")},
                    {"guest_system", T("string")},
                    {"media", T("string")},
                    {"sha256", T("string")}}));

  EXPECT_EQ(Plain(Op(ops, "storage.set").input_schema),
            Closed({{"directory", T("string")},
                    {"previous", T("string")},
                    {"migrate", T("boolean")},
                    {"missing", T("boolean")}}));
  // The three names come from the JsonFields overload next to ProjectGroupInput.
  EXPECT_EQ(Plain(Op(ops, "project.save").input_schema),
            Closed({{"workspace", T("string")}, {"name", T("string")}, {"folders", Texts()}}));

  // The theme record occurs at two levels, so a change to it must reach the top-level themes and
  // those inside customThemes.
  njson appearance = Closed({{"mode", T("string")},
                            {"reducedMotion", T("string")},
                            {"uiFontSize", T("integer")},
                            {"codeFontSize", T("integer")},
                            {"pointerCursors", T("boolean")},
                            {"fontSmoothing", T("boolean")},
                            {"syncGuestTheme", T("boolean")},
                            {"blurStatusNetwork", T("boolean")},
                            {"lightTheme", ThemeSchema()},
                            {"darkTheme", ThemeSchema()},
                            {"customThemes", {{"type", "array"},
                                              {"items", Closed({{"id", T("string")},
                                                                {"name", T("string")},
                                                                {"lightTheme", ThemeSchema()},
                                                                {"darkTheme", ThemeSchema()}})}}}});
  EXPECT_EQ(Plain(Op(ops, "appearance.set").input_schema), appearance);

  // Starts as null and becomes an object at the first assignment by key.
  njson claude;
  for (const char* s : {"proxy_node_id", "action", "identity", "id", "name", "label",
                        "handoff_group"}) {
    claude[s] = T("string");
  }
  claude["desktop_dedicated_network"] = T("boolean");
  claude["enabled"] = T("boolean");
  claude["scheduling"] = Closed({{"mode", T("string")}, {"switch_policy", T("string")}});
  claude["order"] = Texts();
  EXPECT_EQ(Plain(Op(ops, "claude-accounts.change").input_schema), Closed(claude));

  njson entry = Closed({{"id", T("string")},
                       {"origin", T("string")},
                       {"username", T("string")},
                       {"password", T("string")},
                       {"updated", T("string")}});
  // entry must be the full vault record, which shows that the edit made after adding the operation
  // reached the stored schema.
  EXPECT_EQ(Plain(Op(ops, "vault.change").input_schema),
            Closed({{"action", T("string")},
                    {"id", T("string")},
                    {"origin", T("string")},
                    {"account_password", T("string")},
                    {"entry", entry}}));
  njson vault_browser;
  for (const char* s : {"action", "tab", "id", "candidate", "document", "origin", "lease",
                        "username", "password"}) {
    vault_browser[s] = T("string");
  }
  vault_browser["blocked"] = Texts();
  EXPECT_EQ(Plain(Op(ops, "vault.browser").input_schema), Closed(vault_browser));

  // Two members are enough as a sample, because the browser callback returns the same record
  // schema whatever the action.
  EXPECT_EQ(Plain(Op(ops, "browser.navigate").input_schema), BrowserSchema());
  EXPECT_EQ(Plain(Op(ops, "browser.split").input_schema), BrowserSchema());
  EXPECT_EQ(Plain(Op(ops, "favorites.change").input_schema),
            Closed({{"action", T("string")},
                    {"id", T("string")},
                    {"title", T("string")},
                    {"url", T("string")},
                    {"folder_id", T("string")}}));

  njson terminal = Closed({{"background_login", T("boolean")},
                          {"auto_handoff", T("boolean")},
                          {"login_proxy_node", T("string")},
                          {"workspace", T("string")},
                          {"kind", T("string")},
                          {"claude_account_id", T("string")}});
  EXPECT_EQ(Plain(Op(ops, "terminals.create").input_schema), terminal);
  // Counts the members on the real schema as well, without passing through Plain.
  EXPECT_EQ(Op(ops, "terminals.create").input_schema["properties"].size(), 6u);

  // The first and the last member of the client family, which share one input record.
  EXPECT_EQ(Plain(Op(ops, "client.candidate").input_schema), SwitchSchema());
  EXPECT_EQ(Plain(Op(ops, "client.local-stop").input_schema), SwitchSchema());

  njson host;
  for (const char* s : {"id", "name", "host", "user", "platform", "host_ca_public_key",
                        "executable", "config_path"}) {
    host[s] = T("string");
  }
  host["port"] = T("integer");
  // auth and host_key are closed records of their own, so a misspelled member in either is refused
  // instead of passing unnoticed.
  host["auth"] = Closed({{"kind", T("string")},
                         {"identity_file", T("string")},
                         {"cert_file", T("string")},
                         {"agent_socket", T("string")}});
  host["host_key"] = Closed({{"algorithm", T("string")}, {"fingerprint", T("string")}});
  EXPECT_EQ(Plain(Op(ops, "client.hosts.create").input_schema), Closed(host));
}

// Looks at the two kinds of object within a theme separately, so a failure points to the spot
// instead of showing a difference in the whole appearance schema. fonts must stay closed with two
// members, colors must accept free names.
TEST(Catalogue, AppearanceDictionariesAndClosedFonts) {
  auto ops = AgentOperations();
  const auto& light = Op(ops, "appearance.set").input_schema["properties"]["lightTheme"];
  EXPECT_EQ(Plain(light["properties"]["colors"]), Dict(T("string")));
  EXPECT_EQ(light["properties"]["fonts"]["additionalProperties"], false);
  EXPECT_EQ(light["properties"]["fonts"]["properties"].size(), 2u);
}

// Changes the first list at the top level and deep inside a nested record, then checks that the
// second list kept its own state. Trees shared between calls would carry the changes over.
TEST(Catalogue, CallsAreIndependent) {
  auto first = AgentOperations();
  auto second = AgentOperations();
  // The value stored is irrelevant; what counts is that a key was added to a schema that had none.
  first[0].input_schema["properties"]["added"] = T("string").dump();
  first[IndexOf(first, "settings.patch")].input_schema["properties"]["patch"]["properties"].erase(
      "dns_url");
  EXPECT_TRUE(second[0].input_schema["properties"].empty());
  EXPECT_TRUE(
      Op(second, "settings.patch").input_schema["properties"]["patch"]["properties"].contains(
          "dns_url"));
  // A third call, made after the changes, would reveal a cached list that had been altered.
  EXPECT_TRUE(AgentOperations()[0].input_schema["properties"].empty());
}

TEST(Catalogue, NameSet) {
  const auto& names = AgentOperationNames();
  EXPECT_EQ(names.size(), 102u);
  // A word the agent side uses elsewhere is not thereby an operation; the set holds catalogue
  // names and nothing else.
  EXPECT_FALSE(names.contains("capabilities"));
  EXPECT_TRUE(names.contains("client.hosts.create"));
  // Equal addresses show that the set is built once and then reused.
  EXPECT_EQ(&names, &AgentOperationNames());
}

TEST(Catalogue, OperationJSONHasFourKeysInOrder) {
  auto ops = AgentOperations();
  tolv::json::Value v = OperationJSON(Op(ops, "account.unlock"));
  std::vector<std::string> keys;
  // Reads the keys from the value itself. Going through Plain would sort them by name and hide a
  // wrong order.
  for (const auto& [k, value] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "mutates", "input_schema"}));
  EXPECT_EQ(v["mutates"], true);
  EXPECT_EQ(v["description"], "Unlock using a user-provided password via private input");
}

// Lookup neither ignores case nor trims spaces, and a name outside the catalogue gives null rather
// than a nearest match.
TEST(Catalogue, FindTakesExactNames) {
  auto ops = AgentOperations();
  EXPECT_NE(FindOperation(ops, "status"), nullptr);
  EXPECT_EQ(FindOperation(ops, "Status"), nullptr);
  EXPECT_EQ(FindOperation(ops, " status"), nullptr);
  EXPECT_EQ(FindOperation(ops, "doctor"), nullptr);
}

}  // namespace
}  // namespace tolv::agents::agentops
