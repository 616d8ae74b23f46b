// The vault's routes and its bridge to the guest browser's controller.
//
// Lock order: the browser controller's token and readiness come from the
// core under the service's state lock, which ranks before the account's
// operation lock; they are therefore read before any vault operation takes
// that lock, never inside it.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/vault.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::accounts::workbenchaccount {

namespace {

// 32 KiB for a vault request and, on the next line, 16 KiB for a browser request; each is handed
// to ReadSecretJSON by the one route that uses it.
constexpr int64_t kVaultBodyLimit = 32768;
constexpr int64_t kBrowserBodyLimit = 16384;
// Applies to each guest call, not to the whole request: a save asks for the candidate and then
// sends a dismiss, so its two calls may take up to about 10 seconds together.
constexpr auto kGuestLimit = std::chrono::seconds(5);
constexpr auto kClearLimit = std::chrono::seconds(1);

constexpr std::string_view kBrowserUnavailable = "浏览器密码功能暂不可用，请更新环境组件后重试";

// One body serves four actions, and each reads only its part: save takes entry, delete and reveal
// take id, unblock takes origin, and reveal also needs account_password.
struct VaultRequest {
  std::string action;
  VaultEntry entry;
  std::string id;
  std::string origin;
  std::string account_password;
};
constexpr auto JsonFields(const VaultRequest*) {
  return json::Fields(
      json::Field("action", &VaultRequest::action), json::Field("entry", &VaultRequest::entry),
      json::Field("id", &VaultRequest::id), json::Field("origin", &VaultRequest::origin),
      json::Field("account_password", &VaultRequest::account_password));
}

// A login seen by the guest browser. It is decoded from the controller with its password and sent
// to the page without it, so the same type has both a secret and a plain use.
struct Candidate {
  std::string id;
  std::string tab;
  std::string origin;
  std::string username;
  // Left empty in the copies made for the page; OmitEmpty then drops the key from the status
  // reply.
  std::string password;
  bool update = false;
};
constexpr auto JsonFields(const Candidate*) {
  return json::Fields(json::Field("id", &Candidate::id), json::Field("tab", &Candidate::tab),
                      json::Field("origin", &Candidate::origin),
                      json::Field("username", &Candidate::username),
                      json::Field("password", &Candidate::password, json::OmitEmpty),
                      json::Field("update", &Candidate::update));
}

// Used in two roles: as the target of the controller's status answer, where candidates hold
// passwords, and as the reply to the page, which VaultBrowser builds field by field with the
// passwords blank.
struct BrowserState {
  bool available = false;
  std::string origin;
  std::string document;
  std::vector<Candidate> candidates;
  std::vector<VaultEntry> entries;
  // Declaring a destructor removes the implicit move operations, so moving a BrowserState would
  // copy its strings. GuestVault therefore fills the caller's object by reference, and the reply
  // is built in place with emplace.
  ~BrowserState() {
    for (Candidate& c : candidates) crypto::Wipe(c.password);
    for (VaultEntry& e : entries) crypto::Wipe(e.password);
  }
};
constexpr auto JsonFields(const BrowserState*) {
  return json::Fields(json::Field("available", &BrowserState::available),
                      json::Field("origin", &BrowserState::origin),
                      json::Field("document", &BrowserState::document),
                      json::Field("candidates", &BrowserState::candidates),
                      json::Field("entries", &BrowserState::entries));
}

// The status reply when the browser cannot be asked.
struct BrowserUnavailable {
  // Stays false, so the page can test the same key as in BrowserState. Status fills only message
  // here; both lists remain empty.
  bool available = false;
  std::string message;
  std::vector<Candidate> candidates;
  std::vector<VaultEntry> entries;
};
constexpr auto JsonFields(const BrowserUnavailable*) {
  return json::Fields(json::Field("available", &BrowserUnavailable::available),
                      json::Field("message", &BrowserUnavailable::message),
                      json::Field("candidates", &BrowserUnavailable::candidates),
                      json::Field("entries", &BrowserUnavailable::entries));
}

// {"ok": true}; also what a reply whose content does not matter is read as.
struct OK {
  bool ok = true;
};
constexpr auto JsonFields(const OK*) { return json::Fields(json::Field("ok", &OK::ok)); }

// Holds a plain password, so it goes out through SecretReply rather than JSONReply, and its owner
// wipes the field.
struct Revealed {
  bool ok = true;
  std::string password;
};
constexpr auto JsonFields(const Revealed*) {
  return json::Fields(json::Field("ok", &Revealed::ok),
                      json::Field("password", &Revealed::password));
}

// The member name is also the JSON key the controller uses to report a failure in a 200 reply.
struct VaultFailure {
  std::string vaultError;
};
constexpr auto JsonFields(const VaultFailure*) {
  return json::Fields(json::Field("vaultError", &VaultFailure::vaultError));
}

// Compares the whole text, so a listed message with anything added to it does not match and
// GuestVault replaces it with a general one.
bool PassThrough(std::string_view text) {
  static constexpr std::string_view kTexts[] = {
      "当前网页已切换", "保险箱已锁定，请重试", "登录记录已过期，请重新登录",
      "登录页面已变化，请稍后重试", "未找到可填写的登录框，或页面已变化"};
  return std::ranges::find(kTexts, text) != std::end(kTexts);
}

// One request to the browser controller's POST /vault, decoded into out.
// The encoded request and the reply may carry a password: both are wiped
// on every way out.
template <class T>
base::Error GuestVault(const Core& core, const base::Context& ctx, const BrowserController& bc,
                       const VaultBrowserInput& input, T& out) {
  // Checked before anything is encoded, so no copy of a password is made for a call that cannot be
  // sent.
  if (!bc.ready || !core.guest_api) return base::Error::New("环境尚未就绪");
  auto encoded = json::Encode(input);
  if (!encoded) return base::WithCause("浏览器密码响应无效", encoded.error());
  crypto::WipeOnExit wipe_request{*encoded};

  auto [limited, cancel] = base::WithTimeout(ctx, kGuestLimit);
  auto reply = core.guest_api(limited, "POST", "/vault", *encoded, bc.token);
  cancel();
  if (!reply) return base::WithCause(std::string(kBrowserUnavailable), reply.error());
  crypto::WipeOnExit wipe_reply{reply->second};
  // A status other than 200 gives the general message; the body is not quoted, only wiped.
  if (reply->first != 200) return base::Error::New(std::string(kBrowserUnavailable));

  // A failure of the controller's vault module. Read into a record of its
  // own, so no generic copy of a reply that may carry a password is made.
  if (VaultFailure failure;
      !json::DecodeLenient(reply->second, failure) && !failure.vaultError.empty()) {
    // Only the listed texts reach the page word for word. Any other text from the guest is
    // replaced by the fixed message below.
    if (PassThrough(failure.vaultError)) return base::Error::New(failure.vaultError);
    return base::Error::New("网页未能处理密码操作，请刷新后重试");
  }
  // Reached when vaultError is empty or the first decoding failed; in the second case this
  // decoding decides which error is reported.
  if (base::Error err = json::DecodeLenient(reply->second, out))
    return base::WithCause("浏览器密码响应无效", err);
  return {};
}

// Writes a reply that holds a secret: the encoded text is wiped once sent.
template <class T>
void SecretReply(web::ResponseWriter& w, const T& v) {
  auto text = json::Encode(v);
  if (!text) return webjson::JSONReply(w, v);  // logs and answers the failure
  crypto::WipeOnExit wipe{*text};
  text->push_back('\n');
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(*text);
}

}  // namespace

void Routes::VaultList(web::ResponseWriter& w, web::Request& r) {
  if (!account_) return webjson::RequestError(w, base::Error::New("请先解锁 Tolv"));
  VaultData list;
  // The callback copies entries with an empty password, so the list that outlives the vault
  // operation holds none. The reply is written after WithVault returns, which keeps the network
  // write out of the operation.
  base::Error err = account_->WithVault(r.ctx, false, [&](VaultData& data) -> base::Error {
    list.entries.reserve(data.entries.size());
    for (const VaultEntry& e : data.entries)
      list.entries.push_back(VaultEntry{e.id, e.origin, e.username, "", e.updated});
    list.blocked = data.blocked;
    return {};
  });
  if (err) return webjson::RequestError(w, err);
  webjson::JSONReply(w, list);
}

void Routes::VaultMutation(web::ResponseWriter& w, web::Request& r) {
  VaultRequest req;
  // Both guards are set before the body is read, so a password from a body that fails halfway is
  // wiped too.
  crypto::WipeOnExit wipe_account{req.account_password};
  crypto::WipeOnExit wipe_entry{req.entry.password};
  if (!webjson::ReadSecretJSON(w, r, req, kVaultBodyLimit)) return;
  if (!account_) return webjson::RequestError(w, base::Error::New("请先解锁 Tolv"));

  const bool reveal = req.action == "reveal";
  if (reveal) {
    // Reveal asks for the account password again, before the vault is touched. The typed password
    // is wiped right after the check instead of waiting for the guard at the end.
    base::Error err = account_->VerifyVaultPassword(req.account_password);
    crypto::Wipe(req.account_password);
    if (err) return webjson::RequestError(w, err);
  }
  Revealed revealed;
  crypto::WipeOnExit wipe_revealed{revealed.password};
  // The second argument is false for reveal, which changes nothing, and true for the other
  // actions.
  base::Error err = account_->WithVault(r.ctx, !reveal, [&](VaultData& data) -> base::Error {
    if (req.action == "save") return Save(data, std::move(req.entry));
    if (req.action == "delete") {
      // The password is wiped before its entry is erased. An id that matches nothing is still a
      // success, so a repeated delete also answers ok.
      std::erase_if(data.entries, [&](VaultEntry& e) {
        if (e.id != req.id) return false;
        crypto::Wipe(e.password);
        return true;
      });
      return {};
    }
    if (reveal) {
      for (const VaultEntry& e : data.entries) {
        if (e.id == req.id) {
          // The value is copied out so the reply can be written after the operation; wipe_revealed
          // clears this copy when the handler returns.
          revealed.password = e.password;
          return {};
        }
      }
      return base::Error::New("密码记录不存在");
    }
    if (req.action == "unblock") {
      std::erase(data.blocked, req.origin);
      return {};
    }
    return base::Error::New("密码保险箱操作无效");
  });
  if (err) return webjson::RequestError(w, err);
  if (reveal) return SecretReply(w, revealed);
  webjson::JSONReply(w, OK{});
}

void Routes::VaultBrowser(web::ResponseWriter& w, web::Request& r) {
  VaultBrowserInput input;
  crypto::WipeOnExit wipe_password{input.password};
  if (!webjson::ReadSecretJSON(w, r, input, kBrowserBodyLimit)) return;
  // What only the service may say: the page's values are dropped.
  input.origin.clear();
  input.lease.clear();
  input.username.clear();
  crypto::Wipe(input.password);
  input.blocked.clear();
  if (!account_) return webjson::RequestError(w, base::Error::New("请先解锁 Tolv"));

  // The lease of this unlock, compared again inside the vault operation: a
  // lock and unlock in between ends the request.
  const std::string lease = account_->VaultLease();
  input.lease = lease;
  // Read before the vault operation takes the account's lock (lock order).
  const BrowserController bc =
      core_.browser_controller ? core_.browser_controller() : BrowserController{};

  // A reference into input, so input.action must stay unchanged until the handler ends. The
  // branches that need another action or more fields change a copy of input instead.
  const std::string& action = input.action;
  // Only these two change the stored data: save writes an entry and never adds a blocked origin.
  // The same flag later decides whether a dismiss is sent.
  const bool write = action == "save" || action == "never";
  std::optional<BrowserState> state;
  std::optional<BrowserUnavailable> unavailable;
  base::Error err = account_->WithVault(r.ctx, write, [&](VaultData& data) -> base::Error {
    // An empty lease is refused outright, so two empty values cannot pass as equal.
    if (lease.empty() || !crypto::ConstantTimeEqual(lease, account_->VaultLease()))
      return base::Error::New("请重新解锁后重试");

    if (action == "status") {
      VaultBrowserInput ask = input;
      ask.blocked = data.blocked;
      BrowserState got;
      // A browser that cannot be asked is not a failed request: the message goes into the
      // unavailable reply and the operation itself ends without error.
      if (base::Error gerr = GuestVault(core_, r.ctx, bc, ask, got)) {
        unavailable.emplace();
        unavailable->message = gerr.message();
        return {};
      }
      state.emplace();
      state->available = true;
      state->origin = got.origin;
      state->document = got.document;
      for (Candidate& c : got.candidates) {
        // The blocked list was already sent with the question; checking it again here keeps the
        // result independent of whether the controller applied it.
        if (std::ranges::find(data.blocked, c.origin) != data.blocked.end()) continue;
        bool same = false;
        for (const VaultEntry& e : data.entries) {
          if (e.origin != c.origin || e.username != c.username) continue;
          // For a stored origin and username, a candidate with password "a" against a stored "a"
          // is skipped as known, while "b" is listed with update true. With no stored match,
          // update keeps the value the controller sent.
          c.update = true;
          same = crypto::ConstantTimeEqual(e.password, c.password);
        }
        if (same) continue;
        state->candidates.push_back(Candidate{c.id, c.tab, c.origin, c.username, "", c.update});
      }
      for (const VaultEntry& e : data.entries) {
        // Only entries of the origin the browser reports for its current page are listed, again
        // without passwords.
        if (e.origin == got.origin)
          state->entries.push_back(VaultEntry{e.id, e.origin, e.username, "", e.updated});
      }
      return {};
    }

    if (action == "fill") {
      // The page names an entry by id alone; origin, username and password all come from the
      // vault, replacing the fields cleared above.
      auto it = std::ranges::find(data.entries, input.id, &VaultEntry::id);
      if (it == data.entries.end()) return base::Error::New("密码记录不存在");
      VaultBrowserInput fill = input;
      crypto::WipeOnExit wipe_fill{fill.password};
      fill.origin = it->origin;
      fill.username = it->username;
      fill.password = it->password;
      OK ignored;
      return GuestVault(core_, r.ctx, bc, fill, ignored);
    }

    if (action == "save" || action == "never") {
      VaultBrowserInput ask = input;
      // Asks the controller for the full candidate, password included, since the page was only
      // given a copy without it. Changing input itself would also change action and break the test
      // for never below.
      ask.action = "candidate";
      Candidate c;
      crypto::WipeOnExit wipe_candidate{c.password};
      if (base::Error gerr = GuestVault(core_, r.ctx, bc, ask, c)) return gerr;
      // The controller's answer is checked before use: the origin must equal its own VaultOrigin
      // result, and the id must be the candidate the page named. Otherwise nothing is stored or
      // blocked.
      auto normal = VaultOrigin(c.origin);
      if (!normal || *normal != c.origin || c.id != input.candidate)
        return base::Error::New("登录记录已失效，请重新登录");
      if (action == "never") {
        // Added only when absent, so repeating never leaves a single item that one unblock can
        // remove.
        if (std::ranges::find(data.blocked, c.origin) == data.blocked.end())
          data.blocked.push_back(c.origin);
        return {};
      }
      // The id starts empty and is taken over from an entry with the same origin and username, so
      // Save can tell a changed password from a new login.
      VaultEntry entry{"", c.origin, c.username, c.password, ""};
      for (const VaultEntry& e : data.entries) {
        if (e.origin == c.origin && e.username == c.username) entry.id = e.id;
      }
      return Save(data, std::move(entry));
    }

    if (action == "dismiss") {
      OK ignored;
      return GuestVault(core_, r.ctx, bc, input, ignored);
    }
    return base::Error::New("密码保险箱操作无效");
  });
  if (err) return webjson::RequestError(w, err);

  if (write) {
    // The candidate is stored (or its site blocked); the browser may forget
    // it. Its answer changes nothing.
    VaultBrowserInput dismiss;
    dismiss.action = "dismiss";
    dismiss.tab = input.tab;
    dismiss.candidate = input.candidate;
    dismiss.lease = lease;
    OK ignored;
    (void)GuestVault(core_, r.ctx, bc, dismiss, ignored);
  }
  // Status sets exactly one of the two optionals when it succeeds; the other actions set neither
  // and get the plain ok.
  if (unavailable) return webjson::JSONReply(w, *unavailable);
  if (state) return webjson::JSONReply(w, *state);
  webjson::JSONReply(w, OK{});
}

void Routes::ClearBrowserVault(const std::string& lease) {
  // AccountAction reads the lease before it runs the action and passes it here afterwards. Without
  // a lease there is nothing to name to the controller.
  if (lease.empty()) return;
  const BrowserController bc =
      core_.browser_controller ? core_.browser_controller() : BrowserController{};
  // Built on the background context, not a request's, so a caller that disconnects does not cancel
  // the clearing. The result is ignored: the account action has already succeeded and its reply
  // does not depend on the browser.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClearLimit);
  VaultBrowserInput input;
  input.action = "lock";
  input.lease = lease;
  OK ignored;
  (void)GuestVault(core_, ctx, bc, input, ignored);
  cancel();
}

}  // namespace tolv::accounts::workbenchaccount
