/*
 * Lower-cases text, looks for a reserved word in it and returns the one found. The checks for tool
 * and prompt definitions gather the visible fields into one text and scan that once, while the
 * check for a prompt result scans part by part and stops at the first hit. Fields that are absent
 * or not strings count as empty, so they are passed over rather than reported. Nothing here
 * changes shared state between calls.
 */
#include "internal/tools/hosttools/wording.h"

#include <utf8proc.h>

#include <vector>

#include "internal/foundation/base/text.h"

namespace tolv::tools::hosttools {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, &len);
    // A negative value means the bytes at i do not decode; the raw byte is then copied, neither
    // dropped nor replaced.
    if (r < 0) {
      out += s[i];
    } else {
      base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(r)));
    }
    i += len;
  }
  return out;
}

namespace {

// Bytes from 0x80 up count as word bytes, which keeps "étolv" one word that does not equal "tolv".
// Upper case is left out because the caller lower-cases first.
bool WordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80; }

std::string WordingField(const mcp::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> CheckTextWording(std::string_view text) {
  static const char* const kReserved[] = {"tolv", "guest", "virtual machine", "vm", "虚拟机", "客机"};
  std::string lowered = LowerText(text);
  std::vector<std::string_view> words;
  std::string_view lv = lowered;
  for (size_t i = 0; i < lv.size();) {
    if (!WordByte(static_cast<unsigned char>(lv[i]))) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < lv.size() && WordByte(static_cast<unsigned char>(lv[j]))) j++;
    words.push_back(lv.substr(i, j - i));
    i = j;
  }
  // The table's order decides the answer, not the text's: "vm guest" returns "guest".
  for (const char* word : kReserved) {
    std::string_view w = word;
    // Chinese is written without spaces, so 打开虚拟机吧 is one run and a whole-word comparison would
    // miss 虚拟机. The phrase with a space spans two runs, so it needs the substring search too.
    bool whole = w.find(' ') == std::string_view::npos && static_cast<unsigned char>(w[0]) < 0x80;
    if (whole) {
      for (auto each : words) {
        if (each == w) return std::string(w);
      }
    } else if (lowered.find(w) != std::string::npos) {
      return std::string(w);
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckWording(const mcp::Value& tool) {
  // The joining spaces keep neighbouring fields from fusing: "v" and "m" give "v m", not "vm".
  std::string text = WordingField(tool, "name") + " " + WordingField(tool, "title") + " " + WordingField(tool, "description");
  if (tool.is_object() && tool.contains("annotations")) text += " " + WordingField(tool["annotations"], "title");
  for (const char* key : {"inputSchema", "outputSchema"}) {
    if (!tool.is_object() || !tool.contains(key)) continue;
    // Scanning the encoded JSON covers property names and enum values as well as descriptions.
    auto encoded = json::Write(tool[key]);
    text += " " + (encoded ? *encoded : std::string());
  }
  return CheckTextWording(text);
}

std::optional<std::string> CheckPromptWording(const mcp::Value& prompt) {
  if (prompt.is_null()) return std::nullopt;
  std::string text = WordingField(prompt, "name") + " " + WordingField(prompt, "title") + " " + WordingField(prompt, "description");
  if (prompt.is_object() && prompt.contains("arguments") && prompt["arguments"].is_array()) {
    for (const auto& arg : prompt["arguments"]) {
      if (arg.is_null()) continue;
      text += " " + WordingField(arg, "name") + " " + WordingField(arg, "title") + " " + WordingField(arg, "description");
    }
  }
  return CheckTextWording(text);
}

std::optional<std::string> CheckPromptResultWording(const mcp::Value& result) {
  if (result.is_null()) return std::nullopt;
  if (auto w = CheckTextWording(WordingField(result, "description"))) return w;
  if (!result.is_object() || !result.contains("messages") || !result["messages"].is_array()) return std::nullopt;
  for (const auto& m : result["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    const auto& c = m["content"];
    std::string type = WordingField(c, "type");
    // Other content types are not scanned, so "vm" inside image data does not count.
    if (type == "resource" && c.contains("resource") && c["resource"].is_object()) {
      if (auto w = CheckTextWording(WordingField(c["resource"], "uri") + " " + WordingField(c["resource"], "text"))) return w;
    } else if (type == "text") {
      if (auto w = CheckTextWording(WordingField(c, "text"))) return w;
    }
  }
  return std::nullopt;
}

}  // namespace tolv::tools::hosttools
