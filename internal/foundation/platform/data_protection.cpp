/*
 * Seals byte strings into self-describing blobs and opens them again, with a per-user key from a
 * keyring or a private JSON file. Protect settles on one key through KeyForSealing and keeps it
 * for the protector's life; Unprotect reads the key source and id from the blob's header and has
 * KeyForOpening find that very key. Both key caches share one mutex, which is released while a key
 * is fetched. Lower-level errors are wrapped so that callers can match the broad failure as well
 * as its cause.
 */
#include "internal/foundation/platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"

namespace tolv::platform {

using base::Error;

const Error& ErrCannotSeal() {
  return base::Sentinel<ErrCannotSeal>("cannot seal data for the current user");
}
const Error& ErrCannotOpen() {
  return base::Sentinel<ErrCannotOpen>("cannot open data sealed for the current user");
}

// Runs for every copy, so cache entries, temporaries and returned values each clear their own
// bytes. Declaring it together with the copy operations leaves the type without a move: std::move
// on a UserKey copies, and the source is wiped when it dies.
UserKey::~UserKey() {
  crypto::Wipe(key.data(), key.size());
  crypto::Wipe(id.data(), id.size());
}

namespace {

constexpr std::string_view kMagic = "TDP1";
constexpr size_t kIdSize = 16;
// Seal writes the fields in this order and Unprotect finds them by offset: source at 4, id at 5 to
// 20, nonce from 21.
constexpr size_t kHeaderSize = 4 + 1 + kIdSize;  // 21
constexpr size_t kNonceSize = crypto::kNonceSize;
constexpr size_t kTagSize = crypto::kTagSize;
constexpr size_t kKeyFileLimit = 4096;
// What one call seals or opens at most (the cipher takes int lengths).
constexpr size_t kDataLimit = size_t{1} << 30;

// "<sentinel>: <why>", matching both the sentinel and the reason.
class ProtectionError : public base::ErrorNode {
 public:
  ProtectionError(Error sentinel, Error why)
      : sentinel_(std::move(sentinel)), why_(std::move(why)) {}
  std::string message() const override {
    if (!why_) return sentinel_.message();
    return sentinel_.message() + ": " + why_.message();
  }
  // Listing both lets base::Is match either one; a null reason is left out of the chain.
  std::vector<Error> causes() const override {
    if (!why_) return {sentinel_};
    return {sentinel_, why_};
  }

 private:
  Error sentinel_;
  Error why_;
};

Error SealErr(Error why) {
  return Error(std::make_shared<ProtectionError>(ErrCannotSeal(), std::move(why)));
}
Error OpenErr(Error why) {
  return Error(std::make_shared<ProtectionError>(ErrCannotOpen(), std::move(why)));
}
Error OpenErr(std::string why) { return OpenErr(Error::New(std::move(why))); }

std::string Hex(const uint8_t* p, size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Lower-case hex only.
bool ParseHexId(std::string_view text, std::array<uint8_t, kIdSize>* out) {
  if (text.size() != kIdSize * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Two digits make one byte, high digit first: "a3" gives 10 << 4 | 3 = 163. A bad digit stops
  // the loop with earlier bytes already written, so *out counts only when the result is true.
  for (size_t i = 0; i < kIdSize; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string Base64(const uint8_t* p, size_t n) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45, cut back to 44 below.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Padded standard Base64 of exactly 32 bytes (44 characters, one "=").
bool ParseKey(std::string_view text, std::array<uint8_t, 32>* out) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  // The alphabet is checked here because EVP_DecodeBlock skips white space at the ends of its
  // input.
  for (size_t i = 0; i < 43; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // 44 characters decode to 33 bytes, one more than the key holds, so decoding straight into *out
  // would overrun it.
  uint8_t buf[33];
  int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()), 44);
  bool ok = n == 33;  // EVP_DecodeBlock counts the padding as a zero byte
  if (ok) std::memcpy(out->data(), buf, 32);
  crypto::Wipe(buf, sizeof buf);
  // The unused low bits of the last character must be zero (canonical form).
  if (ok && Base64(out->data(), 32) != text) ok = false;
  return ok;
}

// The id is drawn independently of the key, so it can stand in the clear in each blob without
// telling anything about the key.
base::Result<UserKey> NewKey() {
  UserKey k;
  if (Error err = RandomBytes(k.id.data(), k.id.size())) return base::Fail(err);
  if (Error err = RandomBytes(k.key.data(), k.key.size())) return base::Fail(err);
  return k;
}

// Plain joining is unambiguous because the header has a fixed length: whatever follows byte 21 is
// the purpose.
std::string AdditionalData(std::string_view header, std::string_view purpose) {
  std::string aad(header);
  aad.append(purpose);
  return aad;
}

// The blob: the header (magic, key source, key id), the nonce, then the
// AES-256-GCM ciphertext with its tag. The header and the purpose are the
// associated data.
base::Result<std::string> Seal(const UserKey& k, KeySource source, std::string_view purpose,
                               std::string_view plaintext) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(source));
  out.append(reinterpret_cast<const char*>(k.id.data()), k.id.size());
  std::array<uint8_t, kNonceSize> nonce{};
  // Each blob needs a fresh nonce, since the key is reused and GCM loses both secrecy and
  // authentication when a nonce repeats under one key.
  if (Error err = RandomBytes(nonce.data(), nonce.size())) return base::Fail(err);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // out already ends with the nonce, so it is cut back to the 21 header bytes; Open rebuilds the
  // same string from the blob.
  const std::string aad = AdditionalData(std::string_view(out).substr(0, kHeaderSize), purpose);
  auto sealed = crypto::Seal(k.key, nonce, crypto::AsBytes(plaintext), crypto::AsBytes(aad));
  if (!sealed) return base::Fail(sealed.error());
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

// The blob must hold at least header and nonce, or substr throws; Unprotect checks the length
// first.
base::Result<std::string> Open(const UserKey& k, std::string_view purpose, std::string_view blob) {
  const std::string aad = AdditionalData(blob.substr(0, kHeaderSize), purpose);
  auto nonce = crypto::AsBytes(blob.substr(kHeaderSize, kNonceSize));
  auto sealed = crypto::AsBytes(blob.substr(kHeaderSize + kNonceSize));
  auto plain = crypto::Open(k.key, nonce, sealed, crypto::AsBytes(aad));
  if (!plain) {
    return base::Fail(Error::New("the data does not authenticate under its key and purpose"));
  }
  return std::string(plain->view());
}

// Must write exactly the three members ReadKeyFile accepts. Hex and Base64 need no JSON escaping,
// so they can be spliced in. The caller wipes the returned text.
std::string KeyFileText(const UserKey& k) {
  std::string key = Base64(k.key.data(), k.key.size());
  crypto::WipeOnExit wipe_key{key};
  // Written by hand so that no copy of the key outlives this function
  // unwiped.
  std::string out = "{\n  \"version\": 1,\n  \"key_id\": \"" + Hex(k.id.data(), k.id.size()) +
                    "\",\n  \"key\": \"";
  out += key;
  out += "\"\n}\n";
  return out;
}

}  // namespace

base::Result<UserKey> ReadKeyFile(const std::string& path) {
  // The folder comes first: whoever can write to it could put another file at this path, whatever
  // the mode of the file itself.
  if (Error err = CheckPrivateDir(DirOf(path)))
    return base::Fail(base::PathErr("check", DirOf(path), err));
  auto fd = OpenPrivate(path, O_RDONLY);
  if (!fd) return base::Fail(base::PathErr("open", path, fd.error()));
  std::string text;
  crypto::WipeOnExit wipe_text{text};
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, since a later call may change errno.
      int code = errno;
      crypto::Wipe(buf, sizeof buf);
      return base::Fail(base::PathErr("read", path, code));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stops at most one chunk past the limit, so a huge file never takes more than 4096 + 1024
    // bytes here; the size test below then refuses it.
    if (text.size() > kKeyFileLimit) break;
  }
  crypto::Wipe(buf, sizeof buf);
  // One message for every malformed record, with nothing quoted from the file, so key text cannot
  // reach an error.
  auto bad = [&] {
    return base::Fail(base::PathErr("read", path, Error::New("not a key record")));
  };
  if (text.size() > kKeyFileLimit) return bad();
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object test below
  // refuses.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.size() != 3 || !doc.contains("version") || !doc.contains("key_id") ||
      !doc.contains("key")) {
    return bad();
  }
  const auto& version = doc["version"];
  // The integer test refuses 1.0 and "1" as well as a missing number.
  if (!version.is_number_integer() || version.get<int64_t>() != 1) return bad();
  if (!doc["key_id"].is_string() || !doc["key"].is_string()) return bad();
  UserKey k;
  bool ok = ParseHexId(doc["key_id"].get_ref<const std::string&>(), &k.id) &&
            ParseKey(doc["key"].get_ref<const std::string&>(), &k.key);
  // get_ref reaches the string inside doc rather than a copy. The wipe comes before ok is tested,
  // so a refused record is cleared too.
  auto& key_text = doc["key"].get_ref<std::string&>();
  crypto::Wipe(key_text.data(), key_text.size());
  if (!ok) return bad();
  return k;
}

DataProtector::DataProtector(Options opts) : opts_(std::move(opts)) {
  // Resolved once, so later changes to the environment do not move the file. The path stays empty
  // when no data directory is known, and LoadOrCreateKeyFile reports that.
  if (opts_.key_file.empty()) opts_.key_file = DefaultKeyFile();
}

DataProtector::~DataProtector() = default;  // UserKey wipes itself

std::string DataProtector::DefaultKeyFile() {
  std::string data = UserDataDir();
  if (data.empty()) return {};
  return data + "/Tolv/data-protection/user-key.json";
}

base::Result<UserKey> DataProtector::LoadOrCreateKeyFile() {
  const std::string& path = opts_.key_file;
  if (path.empty()) return base::Fail(Error::New("no user data directory for the key file"));
  auto existing = ReadKeyFile(path);
  // Only a missing file leads on to creation. A spoilt or unreadable one is reported, because
  // blobs sealed under its key would not open under a new one.
  if (existing || !base::Is(existing.error(), base::ErrNotExist())) return existing;
  // A missing key file (or folder) is made now, once: an existing file is
  // never replaced, so two processes racing here agree on the winner's key.
  if (Error err = EnsurePrivateDir(DirOf(path))) return base::Fail(err);
  auto fresh = NewKey();
  if (!fresh) return fresh;
  std::string text = KeyFileText(*fresh);
  crypto::WipeOnExit wipe_text{text};
  Error err = CreatePrivateFile(path, text);
  if (!err) return fresh;
  // Another process created the file after the read above. The fresh key has sealed nothing yet,
  // so it can be dropped for the one on disk.
  if (base::Is(err, base::ErrExist())) return ReadKeyFile(path);
  return base::Fail(err);
}

base::Result<UserKey> DataProtector::KeyForSealing(KeySource* source) {
  {
    std::lock_guard lock(mu_);
    // The first choice sticks: a protector that fell back to the key file goes on using it even if
    // the keyring becomes available later.
    if (sealing_key_) {
      *source = sealing_source_;
      return *sealing_key_;
    }
  }
  // Starting as an error lets a null keyring take the same way to the key file as one that fails.
  base::Result<UserKey> key = base::Fail(Error::New("no keyring"));
  KeySource from = KeySource::kSecretService;
  if (opts_.keyring) key = opts_.keyring->SealingKey();
  if (!key) {
    from = KeySource::kKeyFile;
    key = LoadOrCreateKeyFile();
  }
  if (!key) return key;
  std::lock_guard lock(mu_);
  // Tested again because another thread may have stored a key while the lock was free. If one
  // thread got the keyring's key and another the file's, both return the one stored first, with
  // its own source, so the source byte in a blob matches its key.
  if (!sealing_key_) {
    sealing_key_ = *key;
    sealing_source_ = from;
  }
  *source = sealing_source_;
  return *sealing_key_;
}

base::Result<UserKey> DataProtector::KeyForOpening(KeySource source,
                                                   const std::array<uint8_t, 16>& id) {
  // The source is part of the slot, so a key cached from the key file does not answer for a blob
  // that names the keyring.
  const auto slot = std::make_pair(static_cast<uint8_t>(source), id);
  {
    std::lock_guard lock(mu_);
    if (auto it = opened_.find(slot); it != opened_.end()) return it->second;
  }
  base::Result<UserKey> key = base::Fail(Error::New("no keyring"));
  // There is no fallback here, unlike in sealing: a blob opens only with the key from the place it
  // names.
  if (source == KeySource::kSecretService) {
    if (opts_.keyring) key = opts_.keyring->KeyById(id);
  } else {
    key = ReadKeyFile(opts_.key_file);
    if (key && key->id != id) key = base::Fail(Error::New("the key file holds another key"));
  }
  // Failures are not cached, so a later call tries again, for instance once the keyring has been
  // unlocked.
  if (!key) return key;
  std::lock_guard lock(mu_);
  opened_.try_emplace(slot, *key);
  return key;
}

base::Result<std::string> DataProtector::Protect(std::string_view purpose,
                                                 std::string_view plaintext) {
  // Comes before any key is fetched, so refused input does not create a key file. The 21 header
  // bytes added to the largest purpose still fit an int.
  if (plaintext.size() > kDataLimit || purpose.size() > kDataLimit) {
    return base::Fail(SealErr(Error::New("too much data")));
  }
  KeySource source = KeySource::kKeyFile;
  auto key = KeyForSealing(&source);
  if (!key) return base::Fail(SealErr(key.error()));
  auto sealed = Seal(*key, source, purpose, plaintext);
  if (!sealed) return base::Fail(SealErr(sealed.error()));
  return sealed;
}

base::Result<std::string> DataProtector::Unprotect(std::string_view purpose,
                                                   std::string_view blob) {
  // 21 + 12 + 16 = 49 bytes is the blob of an empty plaintext. The fixed offsets below and in Open
  // rely on this minimum.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize) return base::Fail(OpenErr("too short"));
  if (blob.size() > kDataLimit + kHeaderSize + kNonceSize + kTagSize ||
      purpose.size() > kDataLimit) {
    return base::Fail(OpenErr("too long"));
  }
  if (blob.substr(0, kMagic.size()) != kMagic) return base::Fail(OpenErr("unknown format"));
  // Source and id are not yet authenticated and serve only to choose a key. Open feeds the same
  // bytes in as associated data, so a changed header fails there.
  const auto source = static_cast<uint8_t>(blob[kMagic.size()]);
  // KeyForOpening takes anything but kSecretService as the key file, so a byte such as 3 has to
  // stop here.
  if (source != static_cast<uint8_t>(KeySource::kSecretService) &&
      source != static_cast<uint8_t>(KeySource::kKeyFile)) {
    return base::Fail(OpenErr("unknown key source"));
  }
  std::array<uint8_t, kIdSize> id{};
  std::memcpy(id.data(), blob.data() + kMagic.size() + 1, kIdSize);
  auto key = KeyForOpening(static_cast<KeySource>(source), id);
  if (!key) return base::Fail(OpenErr(key.error()));
  auto plain = Open(*key, purpose, blob);
  if (!plain) return base::Fail(OpenErr(plain.error()));
  return plain;
}

}  // namespace tolv::platform
