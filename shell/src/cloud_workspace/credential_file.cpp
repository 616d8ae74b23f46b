#include "shell/src/cloud_workspace/credential_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/data_protection.h"
#include "shell/src/app/private_files.h"
#include "shell/src/cloud_workspace/records_json.h"

namespace tolv::shell {
namespace {

constexpr std::string_view kIntegrityText = "凭据完整性校验失败，请重新登录。";

std::string CannotRead(const std::string& path) { return "无法读取 " + path + "。"; }

std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
  return out;
}


bool Mac(std::string_view bytes, std::array<uint8_t, 32>& tag) {
  const auto key = bundle_mac_key();
  crypto::SecureBytes mac = crypto::HmacSha256(key, crypto::AsBytes(bytes));
  if (mac.size() != tag.size()) return false;
  std::copy(mac.data(), mac.data() + mac.size(), tag.begin());
  return true;
}

// Trims Unicode white space (the integrity code is compared after trimming).
std::string_view TrimSpace(std::string_view s) { return base::TrimSpace(s); }

// The whole file, at most limit + 1 bytes, read through a descriptor that
// does not follow a final link. Only a regular file is read (opening does
// not wait for a writer when something else sits at the path).
bool ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  bool ok = true;
  while (out.size() <= kCredentialFileLimit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::array<uint8_t, 32> bundle_mac_key() { return crypto::Sha256(crypto::AsBytes(kMacLabel)); }

TextResult<std::string> canonical_bundle_bytes(const SecretBundle& bundle) {
  auto bytes = BundleIntegrityJson(bundle);
  if (!bytes) return TextError("无法计算凭据完整性校验码。");
  return std::move(*bytes);
}

TextResult<std::string> bundle_mac(const SecretBundle& bundle) {
  auto bytes = canonical_bundle_bytes(bundle);
  if (!bytes) return TextError(bytes.error());
  std::array<uint8_t, 32> tag{};
  if (!Mac(*bytes, tag)) return TextError("无法计算凭据完整性校验码。");
  return Hex(tag.data(), tag.size());
}

TextResult<SecretBundle> read_secret_bundle(const std::string& path,
                                            platform::DataProtector& protector) {
  if (auto r = refuse_symlink_path(path); !r) return TextError(r.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SecretBundle{};
    return TextError(CannotRead(path));
  }
  if (static_cast<uint64_t>(st.st_size) > kCredentialFileLimit) {
    return TextError(path + " 超过允许的大小限制。");
  }
  std::string file;
  if (!ReadWhole(path, file)) return TextError(CannotRead(path));
  // The file grew between the size check and the read.
  if (file.size() > kCredentialFileLimit) return TextError(path + " 超过允许的大小限制。");
  if (!file.starts_with(kCredentialMagic)) return TextError("凭据文件格式无法识别。");

  auto plain =
      protector.Unprotect(kSealLabel, std::string_view(file).substr(kCredentialMagic.size()));
  if (!plain) {
    return TextError("Windows DPAPI 解密凭据失败；文件可能来自其他 Windows 用户。");
  }
  auto bundle = ParseBundleJson(*plain);
  crypto::Wipe(plain->data(), plain->size());
  if (!bundle) return TextError("凭据文件无法解析。");

  std::string_view mac = TrimSpace(bundle->integrity_mac);
  if (mac.empty()) return std::move(*bundle);
  if (mac.size() != 64) return TextError(std::string(kIntegrityText));
  std::array<uint8_t, 32> stored{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = base::HexDigitValue(mac[2 * i]);
    int lo = base::HexDigitValue(mac[2 * i + 1]);
    if (hi < 0 || lo < 0) return TextError(std::string(kIntegrityText));
    stored[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  auto canonical = canonical_bundle_bytes(*bundle);
  if (!canonical) return TextError(canonical.error());
  std::array<uint8_t, 32> expected{};
  if (!Mac(*canonical, expected)) return TextError("无法计算凭据完整性校验码。");
  auto view = [](const std::array<uint8_t, 32>& a) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
  };
  if (!crypto::ConstantTimeEqual(view(stored), view(expected))) {
    return TextError(std::string(kIntegrityText));
  }
  return std::move(*bundle);
}

TextResult<std::string> seal_secret_bundle(SecretBundle& bundle,
                                           platform::DataProtector& protector) {
  auto mac = bundle_mac(bundle);
  if (!mac) return TextError(mac.error());
  bundle.integrity_mac = std::move(*mac);
  auto json = BundleFileJson(bundle);
  if (!json) return TextError("无法编码凭据。");
  auto blob = protector.Protect(kSealLabel, *json);
  crypto::Wipe(json->data(), json->size());
  if (!blob) return TextError("Windows DPAPI 加密凭据失败。");
  std::string file;
  file.reserve(kCredentialMagic.size() + blob->size());
  file.append(kCredentialMagic);
  file.append(*blob);
  return file;
}

TextStatus write_secret_bundle(const std::string& path, SecretBundle& bundle,
                               platform::DataProtector& protector) {
  SecretBundle copy = bundle;
  auto file = seal_secret_bundle(copy, protector);
  if (!file) return TextError(file.error());
  if (auto r = write_private_file(path, *file); !r) return TextError(r.error());
  bundle.integrity_mac = std::move(copy.integrity_mac);
  return {};
}

}  // namespace tolv::shell
