#include "internal/accounts/workbenchaccount/vault.h"

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/url/url.h"

namespace tolv::accounts::workbenchaccount {

namespace {

constexpr size_t kMaxOriginText = 4096;
constexpr size_t kMaxUsername = 1024;
constexpr size_t kMaxPassword = 8192;

constexpr std::string_view kHTTPSOnly = "密码保险箱只支持 HTTPS 网站地址";

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

VaultData::~VaultData() {
  for (VaultEntry& e : entries) crypto::Wipe(e.password);
  for (auto& [name, password] : guest_passwords) crypto::Wipe(password);
}

std::string VaultTime(std::chrono::system_clock::time_point t) {
  // Whole seconds leave no fraction, so the form is exactly
  // YYYY-MM-DDTHH:MM:SSZ.
  return base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

base::Result<std::string> VaultOrigin(std::string_view address) {
  if (address.size() > kMaxOriginText || HasLineBreakOrNul(address))
    return base::Fail(std::string(kHTTPSOnly));
  auto u = url::Parse(address);
  // The parser lower-cases the scheme and the host.
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user || u->has_password)
    return base::Fail(std::string(kHTTPSOnly));
  // Host and port as written; only the explicit default port goes.
  std::string host = u->Host();
  if (u->port == "443" && host.ends_with(":443")) host.resize(host.size() - 4);
  return "https://" + host;
}

base::Error Save(VaultData& data, VaultEntry entry) {
  // Whatever happens, no copy of the password stays behind in entry.
  crypto::WipeOnExit wipe{entry.password};

  auto origin = VaultOrigin(entry.origin);
  if (!origin) return origin.error();
  entry.origin = std::move(*origin);
  if (entry.username.size() > kMaxUsername || entry.password.size() > kMaxPassword ||
      HasLineBreakOrNul(entry.username)) {
    return base::Error::New("账号或密码过长或无效");
  }

  std::optional<size_t> found;
  for (size_t i = 0; i < data.entries.size(); ++i) {
    const VaultEntry& e = data.entries[i];
    if (!entry.id.empty() && e.id == entry.id) found = i;
    if (e.origin == entry.origin && e.username == entry.username && e.id != entry.id) {
      return base::Error::New("此网站已有同名账号，请编辑已有记录");
    }
  }
  if (!entry.id.empty() && !found) {
    return base::Error::New("密码记录不存在，请刷新后重试");
  }
  if (found && entry.password.empty()) entry.password = data.entries[*found].password;
  if (entry.password.empty()) return base::Error::New("请输入密码");

  entry.updated = VaultTime(std::chrono::system_clock::now());
  std::string origin_saved = entry.origin;
  if (found) {
    VaultEntry& slot = data.entries[*found];
    crypto::Wipe(slot.password);
    slot = std::move(entry);
  } else {
    auto id = platform::RandomHex(32);
    if (!id) return id.error();
    entry.id = std::move(*id);
    data.entries.push_back(std::move(entry));
  }
  std::erase(data.blocked, origin_saved);
  return {};
}

}  // namespace tolv::accounts::workbenchaccount
