// The libssh functions this package calls, loaded from the shared library
// at their first use instead of when the program starts: a program that
// never opens an SSH connection (most runs of the client, and the service
// until a remote connection is made) does not pay for loading libssh and
// the Kerberos libraries it pulls in. Each function here forwards to the
// library's own; when the library cannot be loaded, the ones that make a
// session, a channel, an event or a key fail (NULL or SSH_ERROR) and
// ssh_get_error tells why, so callers report it as any other libssh failure.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "internal/foundation/platform/shared_library.h"

// Ties the headers used at build time to the library name opened at run time. The forwarders below
// take their types and constants from these headers, so building against another major version
// while still opening libssh.so.4 could call functions through the wrong signatures. The build
// stops instead, and the name below has to change together with this check.
static_assert(LIBSSH_VERSION_MAJOR == 0, "libssh 0.x is the shared library libssh.so.4");

// The one library handle that all forwarders in this file share. constinit makes the compiler
// reject it unless it is initialized at compile time, so a forwarder called from another file's
// static initializer finds the object already set up, whatever order those initializers run in.
static constinit tolv::platform::LazySharedLibrary kLibssh("libssh.so.4");
// Defines one forwarder with a result. params and args are parenthesized so that their commas stay
// inside a single macro argument, and args has to repeat the names in params in the same order.
// fail is the result when the real function cannot be reached, so it has to be a value callers
// already treat as failure or as the idle state: ssh_channel_is_closed gives 1 while
// ssh_channel_is_open gives 0, so both describe a closed channel, and ssh_channel_window_size
// gives 0, which leaves no room to write.
#define TOLV_LIBSSH(ret, name, fail, params, args) \
  TOLV_LAZY_FUNCTION(kLibssh, ret, name, fail, params, args)
// For functions without a result, which have no fail value and so cannot tell the caller that the
// library is absent; callers learn that from the functions that make the objects.
#define TOLV_LIBSSH_VOID(name, params, args) TOLV_LAZY_VOID_FUNCTION(kLibssh, name, params, args)

// Sessions.
TOLV_LIBSSH(ssh_session, ssh_new, nullptr, (void), ())
TOLV_LIBSSH_VOID(ssh_free, (ssh_session s), (s))
TOLV_LIBSSH(int, ssh_options_set, SSH_ERROR,
            (ssh_session s, enum ssh_options_e type, const void* value), (s, type, value))
TOLV_LIBSSH(int, ssh_connect, SSH_ERROR, (ssh_session s), (s))
TOLV_LIBSSH_VOID(ssh_disconnect, (ssh_session s), (s))
TOLV_LIBSSH(int, ssh_is_connected, 0, (ssh_session s), (s))
TOLV_LIBSSH(int, ssh_get_status, SSH_CLOSED_ERROR, (ssh_session s), (s))
TOLV_LIBSSH_VOID(ssh_set_blocking, (ssh_session s, int blocking), (s, blocking))
TOLV_LIBSSH(int, ssh_set_agent_socket, SSH_ERROR, (ssh_session s, socket_t fd), (s, fd))
TOLV_LIBSSH_VOID(ssh_set_counters, (ssh_session s, ssh_counter sent, ssh_counter received),
                 (s, sent, received))
TOLV_LIBSSH(int, ssh_send_keepalive, SSH_ERROR, (ssh_session s), (s))
TOLV_LIBSSH(int, ssh_get_server_publickey, SSH_ERROR, (ssh_session s, ssh_key* key), (s, key))

extern "C" const char* ssh_get_error(void* error) {
  using Fn = const char* (*)(void*);
  // Looked up once, on the first call; the language makes this initialization thread-safe. A null
  // result is kept as well, so a failed lookup is not tried again here for the rest of the
  // process.
  static const Fn real_fn = reinterpret_cast<Fn>(kLibssh.Symbol("ssh_get_error"));
  // This path never reads the error argument, so it also works with the null session that ssh_new
  // returns when the library cannot be loaded: the caller passes that null on and still gets the
  // reason as text.
  if (real_fn == nullptr) {
    // An empty error() means the library itself reported no failure and only this symbol was not
    // found, so a fixed text stands in and the caller does not get an empty message. Both results
    // are borrowed strings that the caller must not free.
    return kLibssh.error()[0] == '\0' ? "libssh lacks ssh_get_error" : kLibssh.error();
  }
  return real_fn(error);
}

// Authentication.
TOLV_LIBSSH(int, ssh_userauth_agent, SSH_AUTH_ERROR, (ssh_session s, const char* user), (s, user))
TOLV_LIBSSH(int, ssh_userauth_password, SSH_AUTH_ERROR,
            (ssh_session s, const char* user, const char* password), (s, user, password))
TOLV_LIBSSH(int, ssh_userauth_publickey, SSH_AUTH_ERROR,
            (ssh_session s, const char* user, const ssh_key key), (s, user, key))

// Keys.
TOLV_LIBSSH_VOID(ssh_key_free, (ssh_key key), (key))
TOLV_LIBSSH(enum ssh_keytypes_e, ssh_key_type_from_name, SSH_KEYTYPE_UNKNOWN, (const char* name),
            (name))
TOLV_LIBSSH(int, ssh_pki_import_privkey_base64, SSH_ERROR,
            (const char* b64, const char* passphrase, ssh_auth_callback cb, void* data,
             ssh_key* key),
            (b64, passphrase, cb, data, key))
TOLV_LIBSSH(int, ssh_pki_import_cert_base64, SSH_ERROR,
            (const char* b64, enum ssh_keytypes_e type, ssh_key* key), (b64, type, key))
TOLV_LIBSSH(int, ssh_pki_copy_cert_to_privkey, SSH_ERROR, (const ssh_key cert, ssh_key key),
            (cert, key))
TOLV_LIBSSH(int, ssh_pki_export_privkey_base64, SSH_ERROR,
            (const ssh_key key, const char* passphrase, ssh_auth_callback cb, void* data,
             char** b64),
            (key, passphrase, cb, data, b64))
TOLV_LIBSSH(int, ssh_pki_export_privkey_to_pubkey, SSH_ERROR, (const ssh_key key, ssh_key* pub),
            (key, pub))
TOLV_LIBSSH(int, ssh_pki_export_pubkey_base64, SSH_ERROR, (const ssh_key key, char** b64),
            (key, b64))
TOLV_LIBSSH_VOID(ssh_string_free_char, (char* s), (s))

// Channels.
TOLV_LIBSSH(ssh_channel, ssh_channel_new, nullptr, (ssh_session s), (s))
TOLV_LIBSSH_VOID(ssh_channel_free, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_channel_close, SSH_ERROR, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_channel_is_closed, 1, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_channel_is_open, 0, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_channel_open_session, SSH_ERROR, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_channel_open_forward, SSH_ERROR,
            (ssh_channel c, const char* host, int port, const char* source, int local_port),
            (c, host, port, source, local_port))
TOLV_LIBSSH(int, ssh_channel_open_forward_unix, SSH_ERROR,
            (ssh_channel c, const char* path, const char* source, int local_port),
            (c, path, source, local_port))
TOLV_LIBSSH(int, ssh_channel_request_exec, SSH_ERROR, (ssh_channel c, const char* cmd), (c, cmd))
TOLV_LIBSSH(int, ssh_channel_poll, SSH_ERROR, (ssh_channel c, int is_stderr), (c, is_stderr))
TOLV_LIBSSH(int, ssh_channel_read_timeout, SSH_ERROR,
            (ssh_channel c, void* dest, uint32_t count, int is_stderr, int timeout_ms),
            (c, dest, count, is_stderr, timeout_ms))
TOLV_LIBSSH(int, ssh_channel_write, SSH_ERROR, (ssh_channel c, const void* data, uint32_t len),
            (c, data, len))
TOLV_LIBSSH(int, ssh_channel_send_eof, SSH_ERROR, (ssh_channel c), (c))
TOLV_LIBSSH(uint32_t, ssh_channel_window_size, 0, (ssh_channel c), (c))
TOLV_LIBSSH(int, ssh_set_channel_callbacks, SSH_ERROR, (ssh_channel c, ssh_channel_callbacks cb),
            (c, cb))
TOLV_LIBSSH(int, ssh_remove_channel_callbacks, SSH_ERROR,
            (ssh_channel c, ssh_channel_callbacks cb), (c, cb))

// Event loops.
TOLV_LIBSSH(ssh_event, ssh_event_new, nullptr, (void), ())
TOLV_LIBSSH_VOID(ssh_event_free, (ssh_event e), (e))
TOLV_LIBSSH(int, ssh_event_add_session, SSH_ERROR, (ssh_event e, ssh_session s), (e, s))
TOLV_LIBSSH(int, ssh_event_remove_session, SSH_ERROR, (ssh_event e, ssh_session s), (e, s))
TOLV_LIBSSH(int, ssh_event_add_fd, SSH_ERROR,
            (ssh_event e, socket_t fd, short events, ssh_event_callback cb, void* data),
            (e, fd, events, cb, data))
TOLV_LIBSSH(int, ssh_event_remove_fd, SSH_ERROR, (ssh_event e, socket_t fd), (e, fd))
TOLV_LIBSSH(int, ssh_event_dopoll, SSH_ERROR, (ssh_event e, int timeout), (e, timeout))

#undef TOLV_LIBSSH
#undef TOLV_LIBSSH_VOID
