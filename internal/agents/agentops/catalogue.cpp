/*
 * Builds the catalogue as a plain list: a local Builder collects operations in the order of the
 * calls, and AgentOperations hands the finished list to its caller. Input schemas come from an
 * inline list of field names and types, from a C++ record type, or from such a tree edited in
 * place after the operation was added. The proxy, account, tailscale, browser and client groups
 * use helpers that derive name and path from one action word. Lookup by name works on the caller's
 * list, while the name set is built once from a list of its own.
 */
#include "internal/agents/agentops/catalogue.h"

#include <mutex>
#include <utility>

#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/agents/agentops/schema.h"
#include "internal/desktop/appearance/appearance.h"
#include "internal/browser/browser/inputs.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/hosts/desktopentry/gateway.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/rules.h"
#include "internal/guest/environment/storage_routes.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/network/proxy/input.h"
#include "internal/hosts/remote/profile.h"
#include "internal/agents/terminals/routes.h"

namespace tolv::agents::agentops {

namespace {

// The body of POST /api/projects/save as the save route reads it: a project
// is named by its stable default folder (empty for a new project).
struct ProjectGroupInput {
  std::string workspace;
  std::string name;
  std::vector<std::string> folders;
};
// Describes the record to AgentSchema. The pointer parameter only selects the overload by type and
// is never read. The strings given here become the property names in the schema of project.save,
// so renaming one changes what agents are told to send.
constexpr auto JsonFields(const ProjectGroupInput*) {
  return json::Fields(json::Field("workspace", &ProjectGroupInput::workspace),
                      json::Field("name", &ProjectGroupInput::name),
                      json::Field("folders", &ProjectGroupInput::folders));
}

// The body of POST /api/start as an agent may send it: the guest profile is
// a closed record of the profile's options, and the start route's own
// recovery members (setting an abandoned install aside, the disk-reset
// token) are answers to its prompts that agents do not send.
json::Value GuestInstallSchema() {
  json::Value s = AgentSchema<guest::environment::StartRequest>();
  // A reference into s, so the edits below change the tree that is returned.
  json::Value& props = s["properties"];
  props.erase("set_aside_abandoned");
  props.erase("reset_disk_token");
  // Sets the property to the full options schema, so an agent sees the option names instead of a
  // bare object. Together with the members left over, the result has guest_profile, editor_terms,
  // guest_system, media and sha256.
  props["guest_profile"] = AgentSchema<guest::guestprofile::Options>();
  return s;
}

using FieldList = std::vector<std::pair<std::string_view, std::string_view>>;

// Collects operations in call order, which becomes the catalogue order. The adding methods end in
// Add and return a reference to the new operation's schema, so a caller can refine it. That
// reference points into a vector: the next added operation may move the elements, so it must be
// used before another call on the builder. AgentOperations keeps such references in small blocks
// for this reason.
class Builder {
 public:
  // Appends one operation; Mutates is whether the method is not GET.
  json::Value& Add(std::string name, std::string description, std::string method,
                   std::string path, json::Value schema) {
    AgentOperation op;
    op.name = std::move(name);
    op.description = std::move(description);
    // Must be read before method is moved into the operation below; afterwards the string's
    // content is unspecified. DELETE counts as mutating, the same as POST.
    op.mutates = method != "GET";
    op.input_schema = std::move(schema);
    op.method = std::move(method);
    op.path = std::move(path);
    ops_.push_back(std::move(op));
    return ops_.back().input_schema;
  }

  // Reads take no input: the schema is an object with no properties that also refuses additional
  // ones.
  json::Value& Get(std::string name, std::string description, std::string path) {
    return Add(std::move(name), std::move(description), "GET", std::move(path),
               EmptyObjectSchema());
  }

  // For bodies that a flat list of name and type pairs can describe. The list marks nothing as
  // required, so a rule about which fields must be present has to be stated in the description or
  // checked by the service. With no fields the schema is an empty closed object.
  json::Value& Post(std::string name, std::string description, std::string path,
                    const FieldList& fields = {}) {
    return Add(std::move(name), std::move(description), "POST", std::move(path),
               FieldListSchema(fields));
  }

  // One member of the proxy family: the named input fields, the required
  // ones first, all sharing the property schemas of one proxy input schema.
  json::Value& Proxy(std::string_view action, std::string description,
                     const std::vector<std::string_view>& required,
                     const std::vector<std::string_view>& optional) {
    // Starts from the empty closed object, so a field named in neither list is refused by the
    // schema even though other proxy actions accept it.
    json::Value s = EmptyObjectSchema();
    // Iterates over pointers to the two lists, which avoids copying them. Required names go in
    // first, and that is also the order in which the properties are inserted.
    for (auto list : {&required, &optional}) {
      for (std::string_view name : *list) {
        // The property is copied from the shared proxy schema, so its type is declared in one
        // place: port has the same type in select, route and restart. A name listed here has to
        // exist in network::proxy::Input.
        s["properties"][std::string(name)] = proxy_props_.at(std::string(name));
      }
    }
    // With no required fields the keyword is left out altogether rather than set to an empty
    // array. The tests compare whole schemas and check that proxy.route has no such key.
    if (!required.empty()) {
      json::Value names = json::Value::array();
      for (std::string_view name : required) names.push_back(std::string(name));
      s["required"] = std::move(names);
    }
    // The action is used unchanged in both places: "edit-node" gives the name proxy.edit-node and
    // the path /api/proxy/edit-node. An action whose route is spelled differently cannot be added
    // through this helper.
    return Add("proxy." + std::string(action), std::move(description), "POST",
               "/api/proxy/" + std::string(action), std::move(s));
  }

  // The members of a family: one POST operation per action under the base
  // path, all with the family's one description and the schema that
  // schema_of gives for the action.
  template <class F>
  void Family(std::string_view word, std::string_view base,
              const std::vector<std::string_view>& actions, std::string_view description,
              F&& schema_of) {
    // The members land next to each other in the order given. With word "tailscale", base
    // "/api/tailscale" and action "add-key" this adds tailscale.add-key at /api/tailscale/add-key.
    // schema_of is called afresh for each action, so no two members share a schema tree.
    for (std::string_view action : actions) {
      Add(std::string(word) + "." + std::string(action), std::string(description), "POST",
          std::string(base) + "/" + std::string(action), schema_of(action));
    }
  }

  // Moves the list out, which ends the builder's use: call it last.
  std::vector<AgentOperation> Take() { return std::move(ops_); }

 private:
  std::vector<AgentOperation> ops_;
  // Derived once per builder and then only copied from, so the proxy members do not derive the
  // same schema again.
  json::Value proxy_props_ = AgentSchema<network::proxy::Input>()["properties"];
};

}  // namespace

// Writes the four keys in the order they are to appear, since the object keeps insertion order;
// moving a line changes the output. Method and path are left out on purpose of the interface: a
// reader of this object knows an operation by name alone.
json::Value OperationJSON(const AgentOperation& op) {
  json::Value v = json::Value::object();
  v["name"] = op.name;
  v["description"] = op.description;
  v["mutates"] = op.mutates;
  v["input_schema"] = op.input_schema;
  return v;
}

// Scans from the front, comparing names byte for byte. The result points into ops, so it is valid
// only while that vector lives and is not changed. Passing the temporary returned by
// AgentOperations() would leave the pointer dangling at the end of the statement.
const AgentOperation* FindOperation(const std::vector<AgentOperation>& ops,
                                    std::string_view name) {
  for (const AgentOperation& op : ops) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// The sequence of calls below is the published order, so where a new entry is placed matters. The
// tests fix the total, the split by method, the first and last names and what stands directly
// before each family; adding or moving an operation means updating them too.
std::vector<AgentOperation> AgentOperations() {
  Builder b;
  b.Get("status",
        "Environment readiness, network checks and current job; while the account is locked "
        "returns only readiness and job progress with account_locked=true",
        "/api/status");
  b.Get("account.status", "Account presence and lock state; no credentials", "/api/account");
  // Creation and unlocking are separate entries, outside the account family further down, because
  // each carries its own description, which a family cannot give.
  b.Post("account.create",
         "Create an account only on an empty profile; user chooses the password. Returns a "
         "recovery_key once; deliver it privately to the user for secure storage",
         "/api/account/create",
         {{"username", "string"},
          {"password", "string"},
          {"confirm_password", "string"},
          {"avatar", "string"}});
  b.Post("account.unlock", "Unlock using a user-provided password via private input",
         "/api/account/unlock", {{"password", "string"}});
  b.Get("settings.get", "Read settings without proxy credentials", "/api/settings");
  {
    // The field list first types patch as a bare object, and the line after the call replaces that
    // with the complete settings schema. The reference s has to be used before the next call on b,
    // hence the block.
    json::Value& s = b.Post(
        "settings.patch",
        "Merge specified fields under the operation lock; dry_run validates without writing; "
        "save_static_draft saves a pending non-mainland static IP baseline while keeping "
        "egress closed if live exit probing fails",
        "/api/agent/settings",
        {{"patch", "object"}, {"dry_run", "boolean"}, {"save_static_draft", "boolean"}});
    // The nested schema is closed, so an unknown setting name is refused inside patch as well as
    // beside it. Its members are not marked required, which lets a patch hold just the fields to
    // change.
    s["properties"]["patch"] = AgentSchema<guest::environment::Settings>();
  }
  b.Post("settings.restore",
         "Restore the saved previous settings and restart the environment; inspect status and "
         "obtain permission to interrupt work first",
         "/api/restore");
  b.Get("proxy.status", "List source and node IDs without subscription URLs or node secrets",
        "/api/proxy");
  {
    // The helper already makes name required; the block adds a rule that a plain list of required
    // fields cannot express.
    json::Value& s = b.Proxy(
        "import",
        "Create a source from a name and either Clash/Mihomo YAML, share links (content), or an "
        "HTTPS subscription (url). Check proxy.status before retrying.",
        {"name"}, {"content", "url", "host_download", "interval_hours"});
    // At least one of the two sources must be present. {"name", "url"} passes, {"name"} alone
    // fails both branches, and a body with both content and url still passes, because anyOf
    // accepts more than one match.
    s["anyOf"] = json::Value::array({json::Value{{"required", json::Value::array({"content"})}},
                                     json::Value{{"required", json::Value::array({"url"})}}});
  }
  b.Proxy("refresh",
          "Refresh the source id from proxy.status. Local sources need new content. Use "
          "confirm_refresh with the reviewed job ID to confirm a conflicting update.",
          {"id"}, {"content", "host_download", "confirm_refresh"});
  b.Proxy("edit",
          "Edit a source by id from proxy.status. Supply its name, an optional subscription URL "
          "and the refresh interval in hours. Omitting the interval selects manual refresh.",
          {"id", "name"}, {"url", "interval_hours"});
  b.Proxy("edit-node",
          "Update a local node's server and port. Read both the source id and node_id from "
          "proxy.status.",
          {"id", "node_id", "server", "server_port"}, {});
  b.Proxy("delete", "Remove the source identified by id from proxy.status.", {"id"}, {});
  b.Proxy("select", "Select one exit by node_id. For multiple hops use proxy.route.", {"node_id"},
          {"port"});
  {
    // No field is required on its own, so the required list passed is empty and the choice between
    // the two forms is expressed below.
    json::Value& s = b.Proxy("route",
                             "Apply node_ids or structured hops in order from entry to final "
                             "exit. The final hop must be a single node.",
                             {}, {"node_ids", "hops", "port"});
    // Exactly one of the two forms must be used. A body with only port matches neither branch, and
    // one with both node_ids and hops matches both, so oneOf rejects the two alike.
    s["oneOf"] = json::Value::array({json::Value{{"required", json::Value::array({"node_ids"})}},
                                     json::Value{{"required", json::Value::array({"hops"})}}});
    // Shows that the order of the IDs carries meaning: entry first, final exit last. The IDs are
    // illustrative, real ones come from proxy.status.
    s["examples"] = json::Value::array(
        {json::Value{{"node_ids", json::Value::array({"relay-node-id", "exit-node-id"})}}});
  }
  b.Proxy("restart", "Restart the current proxy route, optionally changing its listening port.",
          {}, {"port"});
  // With both lists empty the input is an empty closed object.
  b.Proxy("stop", "Stop the proxy and close external networking.", {}, {});
  b.Get("guest.options",
        "Whether the environment is new, and any installation an earlier version left unfinished",
        "/api/environment/guest-systems");
  b.Get("initialization.status",
        "Read initial setup state; desktop_active indicates desktop first-run onboarding is "
        "active",
        "/api/environment/initialization");
  b.Post("initialization.set",
         "action: begin, install, release or complete; release lets the agent start the "
         "environment while desktop first-run onboarding is open; complete requires verified "
         "readiness",
         "/api/environment/initialization", {{"action", "string"}});
  // Added directly because the input is an edited record schema, which the field list of Post
  // cannot describe.
  b.Add("environment.start",
        "Start or resume installation. Omit guest_system for an existing environment; returns "
        "state_conflict while desktop first-run onboarding is active unless initialization.set "
        "release was called",
        "POST", "/api/start", GuestInstallSchema());
  b.Post("environment.stop", "Stop the environment and active terminals; preserves persistent data",
         "/api/stop");
  b.Get("environment.versions", "Read installed component and tool versions",
        "/api/environment/versions");
  b.Post("environment.update", "Update guest components; may restart guest services",
         "/api/environment/update");
  b.Post("environment.tools", "Update tools to this build's versions", "/api/environment/tools");
  b.Get("resources.get", "Read platform resource limits and recommendations",
        "/api/environment/resources");
  {
    // One operation covers two steps: a body with allocation saves it, and an empty body applies
    // it and restarts. The schema must therefore accept {}, so allocation is not marked required.
    json::Value& s =
        b.Post("resources.set",
               "Save allocation={automatic,memory_gib,cpus}; send {} separately to apply and "
               "restart",
               "/api/environment/resources", {{"allocation", "object"}});
    // Replaces the bare object type so that the three member names and their types are visible to
    // the agent. A misspelled member is refused by the nested closed object.
    s["properties"]["allocation"] = FieldListSchema(
        {{"automatic", "boolean"}, {"memory_gib", "integer"}, {"cpus", "integer"}});
  }
  b.Get("storage.get", "Read storage location and migration prerequisites",
        "/api/environment/storage");
  b.Add("storage.set",
        "Choose a new storage directory. Copy directory, has_environment and missing from "
        "storage.get into previous, migrate and missing. Migration stops running tasks.",
        "POST", "/api/environment/storage", AgentSchema<guest::environment::StorageChangeRequest>());
  b.Post("network.check", "Run existing safety checks; may reopen networking when checks pass",
         "/api/safety/check");
  b.Post("network.pause", "Close external networking and persist pause intent",
         "/api/safety/close");
  b.Post("project.open",
         "Grant access only to a user-authorized directory; add=true remembers the grant",
         "/api/projects/open",
         {{"workspace", "string"}, {"add", "boolean"}, {"activate", "boolean"}});
  // Its schema comes from the local ProjectGroupInput, in which folders is a list of strings.
  b.Add("project.save",
        "Save a named project with user-authorized folders. For a new project, omit workspace; "
        "the first folder becomes its stable default directory. To edit, provide its existing "
        "workspace and keep that folder. Returns approval if macOS authorization is needed; "
        "retry the same request after approval",
        "POST", "/api/projects/save", AgentSchema<ProjectGroupInput>());
  b.Post("project.remove",
         "Remove a project and revoke every bound folder share. Close its terminals, running "
         "sessions and editors first. Preserve files and history",
         "/api/projects/remove", {{"workspace", "string"}});
  b.Post("project.refresh",
         "Linux guests only: forget cached names and attributes of project files so host-side "
         "changes show at once",
         "/api/projects/refresh");
  // The callback picks the fields by action. lock, logout and suspend reach the last return and
  // accept no fields. An action added to the list without a branch of its own gets that empty
  // schema too, so its fields would be refused.
  b.Family("account", "/api/account", {"profile", "password", "lock", "logout", "suspend"},
           "Same account action and verification as the workbench", [](std::string_view action) {
             if (action == "profile") {
               return FieldListSchema({{"username", "string"}, {"avatar", "string"}});
             }
             if (action == "password") {
               return FieldListSchema({{"old_password", "string"},
                                       {"password", "string"},
                                       {"confirm_password", "string"}});
             }
             return EmptyObjectSchema();
           });
  b.Get("appearance.get", "Read complete appearance and saved themes", "/api/appearance");
  b.Add("appearance.set", "Save complete appearance using the workbench validator", "POST",
        "/api/appearance", AgentSchema<desktop::appearance::Appearance>());
  b.Get("appearance.codex", "Read the same local Codex appearance import as the UI",
        "/api/appearance/codex");
  b.Post("appearance.guest-theme",
         "Record and sync the resolved light or dark appearance variant to the guest environment "
         "when guest theme sync is enabled",
         "/api/appearance/guest-theme", {{"variant", "string"}});
  // Takes the settings record itself as the body, unlike settings.patch, which wraps it in a patch
  // member. settings.dns_check below has the same form.
  b.Add("settings.probe", "Probe actual exit location for a complete settings draft", "POST",
        "/api/settings/probe", AgentSchema<guest::environment::Settings>());
  b.Add("settings.dns_check",
        "Test configured encrypted DNS endpoints through the selected proxy for a complete "
        "settings draft",
        "POST", "/api/settings/dns-check", AgentSchema<guest::environment::Settings>());
  b.Get("proxy.connections", "Inspect live proxy connections", "/api/proxy/connections");
  b.Get("proxy.logs", "Inspect proxy logs", "/api/proxy/logs");
  b.Post("proxy.delay",
         "Measure one node (node_id) or up to 300 nodes four at a time (node_ids); returns "
         "per-node results and the fastest working node as best without changing the selection",
         "/api/proxy/delay", {{"node_id", "string"}, {"node_ids", "array"}});
  // Uses Add since the helpers cover GET and POST only. The path is the one guest.options reads,
  // and the method tells the two apart.
  b.Add("guest.reselect", "Clear only the same unstarted installation the UI can reselect",
        "DELETE", "/api/environment/guest-systems", FieldListSchema({{"id", "string"}}));
  b.Get("claude-accounts.get",
        "Read account roster, quotas, scheduling and per-account setup notices",
        "/api/claude-accounts");
  b.Add("claude-accounts.change",
        "Apply the same join, cancel, update, scheduling, refresh and removal actions as the UI",
        "POST", "/api/claude-accounts", AgentSchema<accounts::claudeaccounts::ClaudeAccountInput>());
  b.Get("vault.get", "List metadata; passwords remain hidden exactly as in the UI", "/api/vault");
  {
    // As with settings.patch, entry is first declared as a bare object and then given the full
    // record schema before the next operation is added.
    json::Value& s = b.Post(
        "vault.change",
        "Save/delete/unblock; reveal requires the same account_password reauthentication as "
        "the UI",
        "/api/vault",
        {{"action", "string"},
         {"id", "string"},
         {"origin", "string"},
         {"account_password", "string"},
         {"entry", "object"}});
    s["properties"]["entry"] = AgentSchema<accounts::workbenchaccount::VaultEntry>();
  }
  b.Add("vault.browser", "Use the browser vault's existing save/fill/block actions", "POST",
        "/api/vault/browser", AgentSchema<accounts::workbenchaccount::VaultBrowserInput>());
  b.Get("mobile.get", "Inspect paired mobile devices", "/api/mobile-pair");
  // mobile.get, mobile.pair and mobile.remove share one path and differ by method: GET, POST and
  // DELETE.
  b.Post("mobile.pair", "Generate a phone pairing invitation", "/api/mobile-pair",
         {{"admin", "string"}, {"relay", "string"}});
  b.Add("mobile.remove",
        "Remove one paired device by id, or all paired devices when id is omitted", "DELETE",
        "/api/mobile-pair", FieldListSchema({{"id", "string"}}));
  b.Get("tailscale.get", "Read guest private-network state", "/api/tailscale");
  // Only three of these actions take input: control-server a URL, add-key and remove-key a key.
  // The others fall through to the empty schema.
  b.Family("tailscale", "/api/tailscale",
           {"install", "connect", "login", "disconnect", "logout", "control-server", "add-key",
            "remove-key"},
           "Run the same Tailscale action as the workbench", [](std::string_view action) {
             if (action == "control-server") return FieldListSchema({{"control_url", "string"}});
             if (action == "add-key" || action == "remove-key") {
               return FieldListSchema({{"key", "string"}});
             }
             return EmptyObjectSchema();
           });
  b.Get("browser.preferences.get", "Read the browser homepage", "/api/browser/preferences");
  b.Post("browser.preferences.set",
         "Apply and persist the browser homepage with the same rollback as the UI",
         "/api/browser/preferences", {{"browser_home_url", "string"}});
  b.Get("browser.tabs", "Read browser tabs and state", "/api/browser/tabs");
  // These actions share one wide input record, so the schema does not tell which members a given
  // action uses. The callback ignores the action but still derives a new tree on each call, which
  // keeps the operations independent of one another.
  b.Family("browser", "/api/browser",
           {"settings", "cookies", "history", "extensions", "internal-page", "info", "new",
            "activate", "close", "navigate", "back", "forward", "reload", "editor",
            "editor-restart", "split"},
           "Use the browser's existing workbench action",
           [](std::string_view) { return AgentSchema<browser::browser::Input>(); });
  b.Get("favorites.get", "Read bookmarks and folders", "/api/favorites");
  b.Add("favorites.change", "Save, move, reorder or delete using the same collection owner",
        "POST", "/api/favorites", AgentSchema<browser::browser::FavoriteChange>());
  b.Get("terminals.get", "Read terminal sessions", "/api/terminals");
  b.Add("terminals.create", "Create the same shell/Claude terminal as the UI", "POST",
        "/api/terminals", AgentSchema<terminals::TerminalRequest>());
  b.Get("client.context", "Read the desktop connection generation; use desktop scope",
        "/api/client/context");
  b.Get("client.hosts", "Read saved SSH hosts; use desktop scope", "/api/client/hosts");
  b.Add("client.hosts.create", "Save an SSH host through the desktop store", "POST",
        "/api/client/hosts", AgentSchema<hosts::remote::HostProfile>());
  b.Get("client.local-status", "Inspect local workload from the desktop chooser",
        "/api/client/local-status");
  // Same pattern as the browser family: one record describes the input of all five actions.
  b.Family("client", "/api/client", {"candidate", "commit", "cancel", "disconnect", "local-stop"},
           "Use the desktop chooser's same explicit connection/candidate protocol",
           [](std::string_view) { return AgentSchema<hosts::desktopentry::SwitchRequest>(); });
  b.Post("client.trusted-login",
         "Use resume/enable/disable/protect through the desktop's native trusted-login owner; a "
         "fresh profile registers with account.create first",
         "/api/client/trusted-login",
         {{"action", "string"}, {"password", "string"}, {"connection_id", "string"}});
  // request stays a bare object on purpose of the protocol's shape: its content depends on the
  // action queued, so the schema neither lists its members nor closes it.
  b.Post("native.submit",
         "Queue an existing native bridge action or clientPreferences request for the desktop "
         "window; use desktop scope",
         "/api/agent/native", {{"request", "object"}, {"connection_id", "string"}});
  b.Get("diagnostics.status", "Read log collection status", "/api/diagnostics");
  return b.Take();
}

// The transparent comparator lets callers look up a string_view or a literal without building a
// std::string first.
const std::set<std::string, std::less<>>& AgentOperationNames() {
  static std::once_flag once;
  // Held through a pointer and never deleted, so the returned reference stays valid even while
  // other static objects are being destroyed at exit.
  static std::set<std::string, std::less<>>* names = nullptr;
  std::call_once(once, [] {
    // Filled through a local pointer and published only when complete. If building throws, names
    // stays null and call_once leaves the flag unset, so the next caller tries again.
    auto* built = new std::set<std::string, std::less<>>();
    for (const AgentOperation& op : AgentOperations()) built->insert(op.name);
    names = built;
  });
  return *names;
}

}  // namespace tolv::agents::agentops
