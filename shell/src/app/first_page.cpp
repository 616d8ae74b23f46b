/*
 * Puts the workbench frame into the page's HTML in two steps: one function picks the address out
 * of the status JSON, the other splices an iframe into the root element. An empty address links
 * them, meaning "no frame", and leaves the document unchanged.
 */
#include "shell/src/app/first_page.h"

namespace tolv::shell {
namespace {

constexpr std::string_view kLocalWorkbench = "http://127.0.0.1:";
// Matched as exact text, so extra attributes or whitespace inside the element in the page file
// would leave the frame out.
constexpr std::string_view kRoot = "<div id=\"root\"></div>";

// Works in a single pass, so the ampersands it writes are not escaped again: a&"b becomes
// a&amp;&quot;b.
std::string AttributeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string WorkbenchFrameAddress(const Json& status) {
  if (!status.is_object()) return {};
  auto sidecar = status.find("sidecar");
  if (sidecar == status.end() || !sidecar->is_object()) return {};
  auto state = sidecar->find("status");
  auto url = sidecar->find("url");
  // A status that is not a string simply compares unequal to "ready", so it needs no type check.
  if (state == sidecar->end() || *state != "ready") return {};
  if (url == sidecar->end() || !url->is_string()) return {};
  const std::string& address = url->get_ref<const std::string&>();
  if (!address.starts_with(kLocalWorkbench) || address.size() == kLocalWorkbench.size()) return {};
  return address;
}

std::string WithWorkbenchFrame(std::string_view html, std::string_view address) {
  size_t at = html.find(kRoot);
  if (address.empty() || at == std::string_view::npos) return std::string(html);
  std::string out;
  // The new markup adds 56 characters net, within the 64; escaping can lengthen the address
  // further, and the string then grows.
  out.reserve(html.size() + address.size() + 64);
  out += html.substr(0, at);
  out += "<div id=\"root\"><iframe class=\"tolv-frame\" title=\"Tolv\" src=\"";
  out += AttributeText(address);
  out += "\"></iframe></div>";
  out += html.substr(at + kRoot.size());
  return out;
}

}  // namespace tolv::shell
