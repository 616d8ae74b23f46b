// The sd-bus functions the platform layer calls (the power request on the
// system bus, the file manager on the session bus), loaded from libsystemd
// at their first use instead of when the program starts: most runs never
// talk to a bus, and libsystemd pulls in libgcrypt, libgpg-error, liblzma
// and libcap besides. Each function here forwards to the library's own;
// without the library the calls fail with -ENOSYS (or give nothing back),
// which callers report like any other bus failure.
//
// sd-bus's variadic functions cannot be forwarded as they are: they are
// built here, as libsystemd builds them, on the library's va_list forms.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

#include "internal/foundation/platform/shared_library.h"

static constinit tolv::platform::LazySharedLibrary kLibsystemd("libsystemd.so.0");
#define TOLV_SDBUS(ret, name, fail, params, args) \
  TOLV_LAZY_FUNCTION(kLibsystemd, ret, name, fail, params, args)
#define TOLV_SDBUS_VOID(name, params, args) \
  TOLV_LAZY_VOID_FUNCTION(kLibsystemd, name, params, args)

// Buses.
TOLV_SDBUS(int, sd_bus_open_system, -ENOSYS, (sd_bus * *bus), (bus))
TOLV_SDBUS(int, sd_bus_open_user, -ENOSYS, (sd_bus * *bus), (bus))
TOLV_SDBUS(sd_bus*, sd_bus_flush_close_unref, nullptr, (sd_bus * bus), (bus))
TOLV_SDBUS(int, sd_bus_is_ready, -ENOSYS, (sd_bus * bus), (bus))
TOLV_SDBUS(int, sd_bus_get_fd, -ENOSYS, (sd_bus * bus), (bus))
TOLV_SDBUS(int, sd_bus_get_events, -ENOSYS, (sd_bus * bus), (bus))
TOLV_SDBUS(int, sd_bus_get_timeout, -ENOSYS, (sd_bus * bus, uint64_t* timeout_usec),
           (bus, timeout_usec))
TOLV_SDBUS(int, sd_bus_process, -ENOSYS, (sd_bus * bus, sd_bus_message** r), (bus, r))

// Calls and messages.
TOLV_SDBUS(int, sd_bus_message_new_method_call, -ENOSYS,
           (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path,
            const char* interface, const char* member),
           (bus, m, destination, path, interface, member))
TOLV_SDBUS(int, sd_bus_call, -ENOSYS,
           (sd_bus * bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error,
            sd_bus_message** reply),
           (bus, m, usec, ret_error, reply))
TOLV_SDBUS(int, sd_bus_call_async, -ENOSYS,
           (sd_bus * bus, sd_bus_slot** slot, sd_bus_message* m,
            sd_bus_message_handler_t callback, void* userdata, uint64_t usec),
           (bus, slot, m, callback, userdata, usec))
TOLV_SDBUS(sd_bus_message*, sd_bus_message_unref, nullptr, (sd_bus_message * m), (m))
TOLV_SDBUS(sd_bus_slot*, sd_bus_slot_unref, nullptr, (sd_bus_slot * slot), (slot))
TOLV_SDBUS(const sd_bus_error*, sd_bus_message_get_error, nullptr, (sd_bus_message * m), (m))
TOLV_SDBUS(int, sd_bus_message_append_strv, -ENOSYS, (sd_bus_message * m, char** l), (m, l))
TOLV_SDBUS(int, sd_bus_message_appendv, -ENOSYS,
           (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))
TOLV_SDBUS(int, sd_bus_message_readv, -ENOSYS,
           (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))

// Errors.
TOLV_SDBUS(int, sd_bus_error_is_set, 0, (const sd_bus_error* e), (e))
TOLV_SDBUS_VOID(sd_bus_error_free, (sd_bus_error * e), (e))
TOLV_SDBUS(int, sd_bus_error_set_errno, -ENOSYS, (sd_bus_error * e, int error), (e, error))

extern "C" int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  return r;
}

extern "C" int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = sd_bus_message_readv(m, types, ap);
  va_end(ap);
  return r;
}

// A method call and its reply, as libsystemd makes it: the call's message,
// its arguments, the call; a failure before the call is set as the error.
extern "C" int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                                  const char* interface, const char* member,
                                  sd_bus_error* ret_error, sd_bus_message** reply,
                                  const char* types, ...) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
  if (r >= 0 && types != nullptr && *types != '\0') {
    va_list ap;
    va_start(ap, types);
    r = sd_bus_message_appendv(m, types, ap);
    va_end(ap);
  }
  if (r < 0) {
    if (m != nullptr) sd_bus_message_unref(m);
    // Without the library there is nothing to set the error with; the
    // caller reports the code.
    (void)sd_bus_error_set_errno(ret_error, r);
    return r;
  }
  r = sd_bus_call(bus, m, 0, ret_error, reply);
  sd_bus_message_unref(m);
  return r;
}
