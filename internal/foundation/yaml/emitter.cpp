// The emitter writes block YAML itself: the output is small and fixed in
// form (sorted keys, quoted strings), and the reader's tests read it back.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/foundation/yaml/detail.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::yaml {

namespace {

// A YAML implicit key may not be longer than 1024 characters; longer keys
// are written in the explicit "? key" form.
constexpr size_t kImplicitKeyMax = 1000;

bool Inline(const Value& v) { return v.is_scalar() || v.size() == 0; }

void AppendInline(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      detail::AppendQuoted(out, v.as_string());
      return;
    case Kind::kSequence:
      out += "[]";
      return;
    case Kind::kMapping:
      out += "{}";
      return;
    default:
      out += Text(v);
      return;
  }
}

void Pad(std::string& out, size_t indent) { out.append(indent, ' '); }

void AppendBlock(std::string& out, const Value& v, size_t indent, bool first_padded);
std::vector<const Entry*> Sorted(const Mapping& m);

// The key as an implicit key ("key":), or empty when it needs the explicit
// "? key" form: a non-empty collection, or too long.
std::string ImplicitKey(const Value& key) {
  std::string text;
  if (Inline(key)) AppendInline(text, key);
  if (text.size() > kImplicitKeyMax) text.clear();
  return text;
}

// A collection that can start on the line of a "- " or "? " indicator. A
// mapping whose first key is explicit cannot: "- ? k" reads back wrongly
// in some parsers, so it goes on the lines below.
bool Compact(const Value& v) {
  const Mapping* m = v.get_mapping();
  if (!m) return true;
  return !ImplicitKey(Sorted(*m).front()->key).empty();
}

// What follows "key:" or "- ": an inline value on the same line, or a block
// collection below.
void AppendAfterIndicator(std::string& out, const Value& v, size_t indent, bool same_line_block) {
  if (Inline(v)) {
    out += ' ';
    AppendInline(out, v);
    out += '\n';
    return;
  }
  if (same_line_block && Compact(v)) {
    out += ' ';
    AppendBlock(out, v, indent, true);
  } else {
    out += '\n';
    AppendBlock(out, v, indent, false);
  }
}

// The entries of a mapping in output order: by key text, then by kind, then
// as they were.
std::vector<const Entry*> Sorted(const Mapping& m) {
  struct Keyed {
    std::string text;
    const Entry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(m.size());
  for (const Entry& e : m) keyed.push_back(Keyed{Text(e.key), &e});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.text != b.text) return a.text < b.text;
    return a.entry->key.kind() < b.entry->key.kind();
  });
  std::vector<const Entry*> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.entry);
  return out;
}

// A non-empty collection; every line but a first that is already padded
// starts with indent spaces.
void AppendBlock(std::string& out, const Value& v, size_t indent, bool first_padded) {
  bool first = true;
  auto line_start = [&] {
    if (!(first && first_padded)) Pad(out, indent);
    first = false;
  };
  if (const Sequence* seq = v.get_sequence()) {
    for (const Value& item : *seq) {
      line_start();
      out += '-';
      AppendAfterIndicator(out, item, indent + 2, true);
    }
    return;
  }
  for (const Entry* e : Sorted(v.as_mapping())) {
    line_start();
    std::string key = ImplicitKey(e->key);
    if (!key.empty()) {
      out += key;
      out += ':';
    } else {
      // Explicit keys are written on one line in flow form: libfyaml
      // misreads a block mapping with explicit keys inside an explicit key.
      out += "? ";
      if (e->key.is_string()) {
        detail::AppendQuoted(out, e->key.as_string());
      } else {
        out += Text(e->key);
      }
      out += '\n';
      Pad(out, indent);
      out += ':';
    }
    AppendAfterIndicator(out, e->value, indent + 2, false);
  }
}

}  // namespace

std::string Emit(const Value& v) {
  std::string out;
  if (Inline(v)) {
    AppendInline(out, v);
    out += '\n';
  } else {
    AppendBlock(out, v, 0, false);
  }
  return out;
}

}  // namespace tolv::yaml
