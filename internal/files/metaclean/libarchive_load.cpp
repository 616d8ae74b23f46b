// The libarchive functions the tar archives of this package and of the
// clipboard file sets call, loaded from the shared library at their first
// use instead of when the program starts: most runs never read or write a
// tar archive, and libarchive pulls in libxml2 and ICU among others. Each
// function here forwards to the library's own; when the library cannot be
// loaded, the ones that make an archive or an entry return NULL and
// archive_error_string tells why, so callers report it as any other
// libarchive failure.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "internal/foundation/platform/shared_library.h"

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3.x is the shared library libarchive.so.13");

// One handle shared by every forwarder below. constinit makes the compiler reject an initializer
// that would have to run at startup, so the handle is already valid if another static initializer
// calls a libarchive function.
static constinit tolv::platform::LazySharedLibrary kLibarchive("libarchive.so.13");
// `fail` is what the caller gets when the real function cannot be reached: nullptr for pointers,
// ARCHIVE_FATAL for status codes and 0 for plain entry fields. ARCHIVE_FATAL is negative, so
// archive_read_data and archive_write_data cannot confuse it with a byte count. `params` and
// `args` carry their own parentheses, which lets a list with commas pass as a single macro
// argument.
#define TOLV_LIBARCHIVE(ret, name, fail, params, args) \
  TOLV_LAZY_FUNCTION(kLibarchive, ret, name, fail, params, args)
// Functions without a result have no way to report a failed load; their callers learn of it from
// the NULL archive or entry they got earlier.
#define TOLV_LIBARCHIVE_VOID(name, params, args) \
  TOLV_LAZY_VOID_FUNCTION(kLibarchive, name, params, args)

// Archives.
TOLV_LIBARCHIVE(struct archive*, archive_read_new, nullptr, (void), ())
TOLV_LIBARCHIVE(struct archive*, archive_write_new, nullptr, (void), ())
TOLV_LIBARCHIVE(int, archive_free, ARCHIVE_FATAL, (struct archive * a), (a))
TOLV_LIBARCHIVE(int, archive_read_free, ARCHIVE_FATAL, (struct archive * a), (a))
TOLV_LIBARCHIVE(int, archive_write_free, ARCHIVE_FATAL, (struct archive * a), (a))
TOLV_LIBARCHIVE(int, archive_read_support_format_tar, ARCHIVE_FATAL, (struct archive * a), (a))
TOLV_LIBARCHIVE(int, archive_write_set_format_pax_restricted, ARCHIVE_FATAL, (struct archive * a),
                (a))
TOLV_LIBARCHIVE(int, archive_write_set_bytes_in_last_block, ARCHIVE_FATAL,
                (struct archive * a, int bytes), (a, bytes))
TOLV_LIBARCHIVE(int, archive_read_open, ARCHIVE_FATAL,
                (struct archive * a, void* data, archive_open_callback* open,
                 archive_read_callback* read, archive_close_callback* close),
                (a, data, open, read, close))
TOLV_LIBARCHIVE(int, archive_read_open_memory, ARCHIVE_FATAL,
                (struct archive * a, const void* buf, size_t size), (a, buf, size))
TOLV_LIBARCHIVE(int, archive_write_open, ARCHIVE_FATAL,
                (struct archive * a, void* data, archive_open_callback* open,
                 archive_write_callback* write, archive_close_callback* close),
                (a, data, open, write, close))
TOLV_LIBARCHIVE(int, archive_read_next_header, ARCHIVE_FATAL,
                (struct archive * a, struct archive_entry** entry), (a, entry))
TOLV_LIBARCHIVE(la_ssize_t, archive_read_data, ARCHIVE_FATAL,
                (struct archive * a, void* buf, size_t size), (a, buf, size))
TOLV_LIBARCHIVE(int, archive_write_header, ARCHIVE_FATAL,
                (struct archive * a, struct archive_entry* entry), (a, entry))
TOLV_LIBARCHIVE(la_ssize_t, archive_write_data, ARCHIVE_FATAL,
                (struct archive * a, const void* buf, size_t size), (a, buf, size))
TOLV_LIBARCHIVE(int, archive_write_close, ARCHIVE_FATAL, (struct archive * a), (a))

extern "C" const char* archive_error_string(struct archive* a) {
  using Fn = const char* (*)(struct archive*);
  // The lookup runs once, under the language's thread-safe initialization of local statics, and
  // its result is kept. A null result is kept too, so a failed lookup is not repeated by later
  // calls.
  static const Fn real_fn = reinterpret_cast<Fn>(kLibarchive.Symbol("archive_error_string"));
  // This branch returns before `a` is used, so it also serves a caller holding the NULL that
  // archive_read_new or archive_write_new returned.
  if (real_fn == nullptr) {
    // An empty load error means the library itself was opened and just this symbol is absent,
    // hence the fixed text.
    const char* why = kLibarchive.error();
    return why[0] == '\0' ? "libarchive lacks archive_error_string" : why;
  }
  return real_fn(a);
}

// The library's own is variadic: the text is formatted here and passed on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  using Fn = void (*)(struct archive*, int, const char*, ...);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibarchive.Symbol("archive_set_error"));
  if (real_fn == nullptr) return;
  // A null format is legal for the library and means an error number without a message. vsnprintf
  // has no such case, so it must be passed on before any formatting.
  if (fmt == nullptr) {
    real_fn(a, err, nullptr);
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than 1023 characters is cut; vsnprintf still terminates it within the 1024 bytes.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that it is not read as a format again: a message naming
  // a file "50%d.tar" would otherwise make the library fetch an argument that was never passed.
  real_fn(a, err, "%s", text);
}
#pragma GCC diagnostic pop

// Entries.
TOLV_LIBARCHIVE(struct archive_entry*, archive_entry_new, nullptr, (void), ())
TOLV_LIBARCHIVE_VOID(archive_entry_free, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(const char*, archive_entry_hardlink, nullptr, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(__LA_MODE_T, archive_entry_perm, 0, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(la_int64_t, archive_entry_size, 0, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(int, archive_entry_size_is_set, 0, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE(int, archive_entry_sparse_count, 0, (struct archive_entry * e), (e))
TOLV_LIBARCHIVE_VOID(archive_entry_copy_pathname, (struct archive_entry * e, const char* p), (e, p))
TOLV_LIBARCHIVE_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* p), (e, p))
TOLV_LIBARCHIVE_VOID(archive_entry_set_hardlink, (struct archive_entry * e, const char* p), (e, p))
TOLV_LIBARCHIVE_VOID(archive_entry_set_symlink, (struct archive_entry * e, const char* p), (e, p))
TOLV_LIBARCHIVE_VOID(archive_entry_set_filetype, (struct archive_entry * e, unsigned int t), (e, t))
TOLV_LIBARCHIVE_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m))
TOLV_LIBARCHIVE_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t s), (e, s))
TOLV_LIBARCHIVE_VOID(archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns),
                     (e, t, ns))

#undef TOLV_LIBARCHIVE
#undef TOLV_LIBARCHIVE_VOID
