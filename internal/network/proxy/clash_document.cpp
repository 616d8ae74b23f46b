/*
 * Reads Clash YAML into JSON values and writes JSON values back as YAML. ReadClashDocument parses
 * the text once, then sends the proxy lists through ReadEntries and the providers through
 * ReadProvider, with ToEntry converting each item. Faults are held as low as possible: an entry
 * with no JSON form stays with its reason, a malformed provider is marked unreadable, and a
 * wrongly shaped proxy or group list fails the document.
 */
#include "internal/network/proxy/clash_document.h"

#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxy {

namespace {

// The reason of an entry whose options have no JSON form.
constexpr std::string_view kUnstorableEntry =
    "节点字段含有无法保存的键或数值（如 NaN、Infinity 或重名的键），请修改后重新导入";

base::Error NotClash(std::string_view what) {
  return base::Error::New("not a Clash document: " + std::string(what));
}

// A null item becomes an entry with empty options and no error, so entries keep the positions they
// had in the list.
ClashEntry ToEntry(const yaml::Value& item) {
  ClashEntry e;
  if (item.is_null()) return e;
  base::Result<json::Value> j = yaml::ToJson(item);
  if (j && j->is_object()) {
    e.options = std::move(*j);
    return e;
  }
  e.key_error = std::string(kUnstorableEntry);
  // The whole conversion failed, so options is still an empty object. Name and type are copied one
  // by one to let the refused entry be identified.
  for (std::string_view key : {"name", "type"}) {
    const yaml::Value* v = item.find(key);
    if (v && v->is_string()) e.options[std::string(key)] = *v->get_string();
  }
  return e;
}

// A list of proxy mappings: null or a sequence of mappings (or nulls).
base::Error ReadEntries(const yaml::Value* v, std::vector<ClashEntry>& out) {
  // A missing or null list counts as an empty one and succeeds.
  if (!v || v->is_null()) return {};
  if (!v->is_sequence()) return NotClash("a proxy list is no sequence");
  for (const yaml::Value& item : v->as_sequence()) {
    if (!item.is_null() && !item.is_mapping()) return NotClash("a proxy is no mapping");
    out.push_back(ToEntry(item));
  }
  return {};
}

// readable is set at the very end, so an early return leaves it false while type, payload and keys
// may be partly filled. Check it before using them.
ClashProvider ReadProvider(const yaml::Value& v) {
  ClashProvider p;
  if (!v.is_mapping()) return p;
  for (const yaml::Entry& e : v.as_mapping()) {
    const std::string* key = e.key.get_string();
    if (key && *key == "type") {
      if (!e.value.is_null() && !e.value.is_string()) return p;
      p.type = e.value.as_string();
    } else if (key && *key == "payload") {
      if (ReadEntries(&e.value, p.payload)) return p;
    } else {
      p.keys.push_back(key ? *key : yaml::Text(e.key));
    }
  }
  p.readable = true;
  return p;
}

}  // namespace

base::Result<ClashDocument> ReadClashDocument(std::string_view content) {
  base::Result<yaml::Value> doc = yaml::Read(content);
  if (!doc) return base::Fail(doc.error());
  ClashDocument out;
  // An empty document is a success with nothing in it, not an error.
  if (doc->is_null()) return out;
  if (!doc->is_mapping()) return base::Fail(NotClash("the document is no mapping"));
  if (base::Error e = ReadEntries(doc->find("proxies"), out.proxies)) return base::Fail(e);
  if (base::Error e = ReadEntries(doc->find("payload"), out.payload)) return base::Fail(e);
  if (const yaml::Value* groups = doc->find("proxy-groups"); groups && !groups->is_null()) {
    if (!groups->is_sequence()) return base::Fail(NotClash("proxy-groups is no sequence"));
    for (const yaml::Value& g : groups->as_sequence()) {
      if (g.is_null()) continue;
      if (!g.is_mapping()) return base::Fail(NotClash("a proxy group is no mapping"));
      // A group with no JSON form cannot be followed; nodes that name it
      // are refused like nodes naming any unknown group.
      if (base::Result<json::Value> j = yaml::ToJson(g); j && j->is_object())
        out.groups.push_back(std::move(*j));
    }
  }
  // Unlike proxy-groups, a value of the wrong shape is no failure here; providers_mapping just
  // stays false.
  if (const yaml::Value* providers = doc->find("proxy-providers");
      providers && providers->is_mapping()) {
    out.providers_mapping = true;
    for (const yaml::Entry& e : providers->as_mapping())
      out.providers.push_back(ReadProvider(e.value));
  }
  return out;
}

// An empty list and no value differ: a dns mapping without the key gives an empty list, while a
// dns that is a number gives nothing. One item that is no text discards the whole list.
std::optional<std::vector<std::string>> ReadDocumentNodeDNS(std::string_view content) {
  base::Result<yaml::Value> doc = yaml::Read(content);
  if (!doc || !doc->is_mapping()) return std::nullopt;
  const yaml::Value* dns = doc->find("dns");
  if (!dns || !dns->is_mapping()) return std::nullopt;
  const yaml::Value* list = dns->find("proxy-server-nameserver");
  std::vector<std::string> out;
  if (!list || list->is_null()) return out;
  if (!list->is_sequence()) return std::nullopt;
  for (const yaml::Value& item : list->as_sequence()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

base::Result<std::string> EmitYAML(const json::Value& v) {
  base::Result<yaml::Value> y = yaml::FromJson(v);
  if (!y) return base::Fail(y.error());
  return yaml::Emit(*y);
}

}  // namespace tolv::network::proxy
