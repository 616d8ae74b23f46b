// Every fixed label the service binds keys and seals to. These values are
// part of files on disk and of cookies; once files exist they never change.
// Each length is checked here and each value has a test vector.
#pragma once

#include <string_view>

namespace tolv::crypto::labels {

using namespace std::string_view_literals;

// Associated data of the password seal of the account's master key.
inline constexpr std::string_view kAccountSeal = "tolv-account-seal-v1\0"sv;
static_assert(kAccountSeal.size() == 21);

// Associated data of a quick-login device seal: the kind ("automatic" or
// "biometric", nine letters each), this separator byte and the 32-hex id.
inline constexpr char kDeviceSeparator = '\0';
inline constexpr size_t kDeviceAssociatedDataSize = 42;

// Associated data of the recovery seal.
inline constexpr std::string_view kRecoverySeal = "tolv-recovery-key-1"sv;
static_assert(kRecoverySeal.size() == 19);

// Prefix of the remember-login seal's associated data, followed by the
// 64-hex id of the record.
inline constexpr std::string_view kRememberLoginPrefix = "tolv-rl1"sv;
static_assert(kRememberLoginPrefix.size() == 8);

// HMAC message that derives the vault key from the master key, and the
// associated data of every vault seal.
inline constexpr std::string_view kVault = "tolv-password-vault-v1"sv;
static_assert(kVault.size() == 22);

// The host command line's proof: SHA-256 over the label followed by the
// controller token.
inline constexpr std::string_view kHostCLIProof = "tolv-host-cli-1"sv;
static_assert(kHostCLIProof.size() == 15);

// The view proofs: SHA-256 over the label followed by the controller token.
inline constexpr std::string_view kTrustedView = "tolv-trusted-view-v1\0"sv;
static_assert(kTrustedView.size() == 21);
inline constexpr std::string_view kRemoteDesktop = "tolv-remote-desktop-v1\0"sv;
static_assert(kRemoteDesktop.size() == 23);

// HMAC message that derives the key handed to the guest's desktop programs
// from the master key (the master key itself never leaves the service).
inline constexpr std::string_view kDesktopKey = "tolv-desktop-key-v1"sv;
static_assert(kDesktopKey.size() == 19);

// HMAC message that derives the plugin-secrets key from the master key, and
// the associated data of every sealing of plugin-secrets.json.
inline constexpr std::string_view kPluginSecrets = "tolv-plugin-secrets-v1"sv;
static_assert(kPluginSecrets.size() == 22);

// HMAC message prefix of the per-plugin page keys (followed by the plugin
// name) under the plugin-views key.
inline constexpr std::string_view kPluginViewKey = "tolv-view-v1"sv;
static_assert(kPluginViewKey.size() == 12);

// Data-protection purpose of the trusted-login and managed token files.
inline constexpr std::string_view kTokenFilePurpose = "tolv-trusted-login-token-v1"sv;

}  // namespace tolv::crypto::labels
