/*
 * Finds or makes the user's data protection keys in the desktop keyring through libsecret. Each
 * request starts a Deadline, connects a Session, searches by schema and attributes, and turns
 * matching items into UserKey values. SealingKey settles on one key and creates it if there is
 * none, while KeyById wants an exact id. The same cancellable goes to each blocking GLib and
 * libsecret call, so the time limit covers the request as a whole, not each step. The store itself
 * keeps nothing but that limit between requests.
 */
#include "internal/foundation/platform/secret_store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/random.h"

namespace tolv::platform {

using base::Error;

namespace {

// Only for people who look at the keyring; searches go by schema and attribute.
constexpr const char* kLabel = "Tolv data protection key";
// Part of the stored data: under another name, items already in the keyring would no longer be
// found.
constexpr const char* kAttr = "key_id";

const SecretSchema* Schema() {
  // Static, since callers keep using the pointer after the return. The entry with a null name ends
  // the attribute list. SECRET_SCHEMA_NONE makes the schema name part of the match, so another
  // program's items with a key_id are not picked up.
  static const SecretSchema schema = {
      "org.tolv.DataProtection",
      SECRET_SCHEMA_NONE,
      {{kAttr, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

template <class T>
struct GFree {
  // Gives up one reference, so a GRef must be handed a reference that the caller owns.
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GFree<T>>;

struct ListFree {
  // Drops the reference held on each item as well as the list nodes; an item needed for longer
  // would need a reference of its own.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ValueFree {
  // SecretValue is counted but is not a GObject, so GRef cannot hold it.
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The failure of a keyring step; the GError's text names no secret.
Error Unavailable(const char* what, GError* gerr) {
  // Takes over gerr and frees it, so callers must not touch it afterwards. It may be null, and the
  // text then ends after the step's name.
  std::string text = std::string("keyring unavailable: ") + what;
  if (gerr != nullptr && gerr->message != nullptr) text += ": " + std::string(gerr->message);
  if (gerr != nullptr) g_error_free(gerr);
  return Error::New(std::move(text));
}

std::string Hex(const std::array<uint8_t, 16>& id) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

bool ParseHex(const char* text, std::array<uint8_t, 16>* out) {
  // The exact length keeps the reads below within the text, whose last index is 31.
  if (text == nullptr || std::strlen(text) != 32) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Each byte comes from two digits: "3f" gives 3 and 15, and 3 << 4 | 15 is 63. On a bad digit
  // the bytes before it are already written, so the output counts only when the result is true.
  for (size_t i = 0; i < 16; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The session bus address, or empty when there is none to reach. An unset
// address never leads to an autolaunched bus.
std::string BusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env) {
    return env;
  }
  // With XDG_RUNTIME_DIR set to /run/user/1000 the result is unix:path=/run/user/1000/bus,
  // provided a socket is there.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// Cancels a GCancellable when the time is up, unless finished first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancel_(g_cancellable_new()) {
    // Started in the body, when the mutex, the condition and the flag it uses all exist.
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // The predicate is checked before waiting too, so a request that ends before this thread
      // first waits is not missed. wait_for gives false only when the time ran out with done_
      // still unset.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      // Setting the flag under the lock keeps the notification from falling between the thread's
      // check and its wait.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Must come before the unref, as the thread may still be cancelling through cancel_.
    thread_.join();
    g_object_unref(cancel_);
  }
  // Borrowed: valid only while the Deadline lives.
  GCancellable* get() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// One keyring conversation: a service proxy of its own on the process's
// session bus connection.
struct Session {
  GRef<GDBusConnection> conn;
  GRef<SecretService> service;
};

base::Error Connect(Session& s, GCancellable* cancel) {
  // Only the presence of an address matters, as GLib finds the address itself. Without this check
  // it could try to launch a bus.
  if (BusAddress().empty()) return Error::New("keyring unavailable: no session bus");
  GError* gerr = nullptr;
  s.conn.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &gerr));
  if (!s.conn) return Unavailable("session bus", gerr);
  // The shared connection would otherwise end the whole process when the
  // bus goes away.
  g_dbus_connection_set_exit_on_close(s.conn.get(), FALSE);
  // The connection is shared by the whole process, so it may have closed before this request
  // began.
  if (g_dbus_connection_is_closed(s.conn.get())) {
    return Error::New("keyring unavailable: the session bus connection is closed");
  }
  // A proxy of our own (not the shared one), so its state never outlives the
  // call.
  s.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                           SECRET_SERVICE_OPEN_SESSION, cancel, &gerr));
  if (!s.service) return Unavailable("secret service", gerr);
  return {};
}

// The default collection, when it exists and is unlocked.
base::Result<GRef<SecretCollection>> DefaultCollection(Session& s, GCancellable* cancel) {
  GError* gerr = nullptr;
  GRef<SecretCollection> coll(secret_collection_for_alias_sync(
      s.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &gerr));
  // Null without a GError means that no default collection exists; Unavailable copes with both
  // cases.
  if (!coll) return base::Fail(Unavailable("default collection", gerr));
  // Checked before items are searched for or created, because unlocking would take a prompt.
  if (secret_collection_get_locked(coll.get())) {
    return base::Fail(Error::New("keyring unavailable: the default collection is locked"));
  }
  return coll;
}

// The key of an unlocked item of ours whose secret is loaded.
std::optional<UserKey> KeyOf(SecretItem* item) {
  if (secret_item_get_locked(item)) return std::nullopt;
  std::unique_ptr<GHashTable, TableFree> attrs(secret_item_get_attributes(item));
  UserKey k;
  if (!attrs ||
      !ParseHex(static_cast<const char*>(g_hash_table_lookup(attrs.get(), kAttr)), &k.id)) {
    return std::nullopt;
  }
  std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
  if (!value) return std::nullopt;
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  // The secret is raw bytes, not text, and must have exactly the key's length; this also bounds
  // the copy below.
  if (bytes == nullptr || len != k.key.size()) return std::nullopt;
  std::memcpy(k.key.data(), bytes, len);
  return k;
}

// The table frees its names and values with g_free, so only g_strdup copies may go in, never kAttr
// itself.
std::unique_ptr<GHashTable, TableFree> Attributes() {
  return std::unique_ptr<GHashTable, TableFree>(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

class SecretServiceStore : public UserKeyStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  base::Result<UserKey> SealingKey() override {
    // Declared before the Session and the items, so it is destroyed after them and the cancellable
    // outlives its users.
    Deadline deadline(timeout_);
    GCancellable* cancel = deadline.get();
    Session s;
    if (Error err = Connect(s, cancel)) return base::Fail(err);
    auto coll = DefaultCollection(s, cancel);
    if (!coll) return base::Fail(coll.error());

    // Left empty, so the search matches every item of the schema.
    auto attrs = Attributes();
    GError* gerr = nullptr;
    std::unique_ptr<GList, ListFree> items(secret_collection_search_sync(
        coll->get(), Schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel,
        &gerr));
    // An empty list is a null pointer too, so only gerr tells a failed search from one that found
    // nothing.
    if (gerr != nullptr) return base::Fail(Unavailable("search", gerr));
    // Several keys can exist when two processes made one at the same time;
    // every process picks the same one (the lowest id) from then on.
    std::optional<UserKey> best;
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto k = KeyOf(SECRET_ITEM(l->data));
      // Ids compare byte by byte from the first: of 03... and 7f..., the first wins in whatever
      // order the keyring lists them.
      if (k && (!best || k->id < best->id)) best = std::move(k);
    }
    if (best) return *best;

    // Reached only when no item gave a usable key.
    UserKey fresh;
    if (Error err = RandomBytes(fresh.id.data(), fresh.id.size())) return base::Fail(err);
    if (Error err = RandomBytes(fresh.key.data(), fresh.key.size())) return base::Fail(err);
    auto new_attrs = Attributes();
    g_hash_table_insert(new_attrs.get(), g_strdup(kAttr), g_strdup(Hex(fresh.id).c_str()));
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(reinterpret_cast<const gchar*>(fresh.key.data()),
                         static_cast<gssize>(fresh.key.size()), "application/octet-stream"));
    // Without the replace flag this adds an item and leaves existing ones alone, so a key made by
    // another process at the same moment can still be found by its id.
    GRef<SecretItem> item(secret_item_create_sync(coll->get(), Schema(), new_attrs.get(), kLabel,
                                                  value.get(), SECRET_ITEM_CREATE_NONE, cancel,
                                                  &gerr));
    if (!item) return base::Fail(Unavailable("create key", gerr));
    return fresh;
  }

  base::Result<UserKey> KeyById(const std::array<uint8_t, 16>& id) override {
    Deadline deadline(timeout_);
    GCancellable* cancel = deadline.get();
    Session s;
    if (Error err = Connect(s, cancel)) return base::Fail(err);
    auto attrs = Attributes();
    g_hash_table_insert(attrs.get(), g_strdup(kAttr), g_strdup(Hex(id).c_str()));
    GError* gerr = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item stays locked (no prompt) and
    // is not used.
    std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
        s.service.get(), Schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel,
        &gerr));
    if (gerr != nullptr) return base::Fail(Unavailable("search", gerr));
    // Remembered instead of returned at once: a later unlocked item may still hold the key, and if
    // none does, the caller learns that it is locked, not absent.
    bool locked = false;
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      auto k = KeyOf(item);
      if (k && k->id == id) return *k;
    }
    if (locked) return base::Fail(Error::New("keyring unavailable: the key is locked"));
    return base::Fail(Error::New("the keyring holds no such key"));
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Does not touch the bus; a missing keyring shows up only when a key is asked for.
std::shared_ptr<UserKeyStore> SecretServiceKeyStore(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace tolv::platform
