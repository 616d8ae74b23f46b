// Tar archives rewritten entry by entry: every regular file cleaned through
// Prepare, every header reduced to name, permission bits, type and size.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

#include "internal/files/metaclean/core.h"

namespace tolv::files::metaclean {

namespace detail {

namespace {

constexpr size_t kArchiveBlock = 64 * 1024;

struct ReadState {
  base::Reader* r;
  std::vector<char> buf = std::vector<char>(kArchiveBlock);
  base::Error err;
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** block) {
  auto* st = static_cast<ReadState*>(data);
  auto got = st->r->Read(st->buf.data(), st->buf.size());
  if (!got) {
    st->err = got.error();
    archive_set_error(a, EIO, "read failed");
    return -1;
  }
  *block = st->buf.data();
  return static_cast<la_ssize_t>(*got);
}

struct WriteState {
  base::Writer* w;
  base::Error err;
  bool discard = false;  // the archive was refused: nothing more goes out
};

la_ssize_t WriteCallback(struct archive* a, void* data, const void* buf, size_t n) {
  auto* st = static_cast<WriteState*>(data);
  if (st->discard) return static_cast<la_ssize_t>(n);
  if (base::Error e = st->w->Write({static_cast<const char*>(buf), n})) {
    st->err = e;
    archive_set_error(a, EIO, "write failed");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The error of a libarchive call: the callback's own error when one of ours
// failed, else libarchive's text.
base::Error ArchiveError(struct archive* a, const base::Error& cb, std::string_view what) {
  if (cb) return cb;
  const char* msg = archive_error_string(a);
  return base::Error::New(std::string("tar ") + std::string(what) + ": " +
                          (msg != nullptr ? msg : "failed"));
}

// The data of the current entry as a stream.
class EntryReader final : public base::Reader {
 public:
  EntryReader(struct archive* a, ReadState* st) : a_(a), st_(st) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return base::Fail(ArchiveError(a_, st_->err, "read"));
    return static_cast<size_t>(got);
  }

 private:
  struct archive* a_;
  ReadState* st_;
};

// Writes exactly n bytes of r as the current entry's data.
base::Error CopyEntryData(struct archive* a, const WriteState& ws, base::Reader& r, int64_t n) {
  std::vector<char> buf(kArchiveBlock);
  int64_t done = 0;
  while (done < n) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - done));
    auto got = r.Read(buf.data(), want);
    if (!got) return got.error();
    if (*got == 0) return base::ErrUnexpectedEOF();
    la_ssize_t w = archive_write_data(a, buf.data(), *got);
    if (w < 0 || static_cast<size_t>(w) != *got) return ArchiveError(a, ws.err, "write");
    done += static_cast<int64_t>(*got);
  }
  return {};
}

}  // namespace

base::Error SanitizeArchiveWith(Cleaner clean, base::Writer& writer, base::Reader& reader,
                                const CleanOptions& options) {
  bool own_flag = false;
  CleanOptions entry_opts{.allow_unclean = options.allow_unclean,
                          .unclean = options.unclean != nullptr ? options.unclean : &own_flag};

  // The callback states outlive the archives: freeing a writer flushes it
  // through its callback.
  ReadState rs{.r = &reader};
  WriteState ws{.w = &writer};
  std::unique_ptr<struct archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, ArchiveWriteDeleter> out(archive_write_new());
  if (!in || !out) return base::Error::New("tar: out of memory");
  // A refused archive must not look whole: freeing the writer finishes the
  // entry with zeros and adds the end-of-archive blocks, and a reader of
  // what went out so far (the guest's import, fed as the archive is
  // cleaned) would take it as complete. Declared after the writer, this
  // runs first and makes the writer's last flush go nowhere.
  bool finished = false;
  struct DiscardUnlessFinished {
    WriteState& ws;
    const bool& finished;
    ~DiscardUnlessFinished() {
      if (!finished) ws.discard = true;
    }
  } discard_unless_finished{ws, finished};
  // Tar only, and no compression filter: nothing can inflate on the way in.
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &rs, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(in.get(), rs.err, "open");
  }
  // Plain ustar headers, with a pax record only where a field does not fit.
  archive_write_set_format_pax_restricted(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open(out.get(), &ws, nullptr, WriteCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(out.get(), ws.err, "open");
  }

  int64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(in.get(), rs.err, "read");

    int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared < 0 || declared > kMaxCleanSize || total > kMaxArchiveTotal - declared) {
      return ErrUnsupportedFormat();
    }
    // Names are carried as raw bytes: the process runs in the C locale, in
    // which libarchive cannot convert UTF-8 names. The writer then marks a
    // name that is not ASCII as binary in its pax path record.
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) return base::Error::New("tar read: entry without a name");
    std::string path = name;
    mode_t type = archive_entry_filetype(e);
    bool regular = type == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                   archive_entry_sparse_count(e) == 0;
    bool dir = type == AE_IFDIR && archive_entry_hardlink(e) == nullptr;
    if (!regular && !dir) return ErrLinkOrSpecial();

    std::unique_ptr<struct archive_entry, EntryDeleter> h(archive_entry_new());
    archive_entry_copy_pathname(h.get(), path.c_str());
    archive_entry_set_filetype(h.get(), type);
    archive_entry_set_perm(h.get(), archive_entry_perm(e) & 0777);
    archive_entry_set_mtime(h.get(), 0, 0);

    if (dir) {
      archive_entry_set_size(h.get(), 0);
      if (archive_write_header(out.get(), h.get()) < ARCHIVE_WARN) {
        return ArchiveError(out.get(), ws.err, "write");
      }
    } else {
      EntryReader data(in.get(), &rs);
      auto prepared = PrepareWith(clean, path, &data, declared, entry_opts);
      if (!prepared) return prepared.error();
      archive_entry_set_size(h.get(), prepared->size);
      base::Error werr;
      if (archive_write_header(out.get(), h.get()) < ARCHIVE_WARN) {
        werr = ArchiveError(out.get(), ws.err, "write");
      } else {
        werr = CopyEntryData(out.get(), ws, prepared->body(), prepared->size);
      }
      base::Error cerr = prepared->Close();
      if (werr || cerr) return base::Join({werr, cerr});
    }
    total += declared;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return ArchiveError(out.get(), ws.err, "close");
  finished = true;
  return {};
}

base::Result<Prepared> PrepareArchiveWith(Cleaner clean, base::Reader& reader,
                                          const CleanOptions& options) {
  bool own_flag = false;
  CleanOptions opts{.allow_unclean = options.allow_unclean,
                    .unclean = options.unclean != nullptr ? options.unclean : &own_flag};
  auto created = CreateTemp("archive");
  if (!created) return base::Fail(created.error());
  TempFile f = std::move(*created);
  base::FdWriter w(f.fd);
  if (base::Error e = SanitizeArchiveWith(clean, w, reader, opts)) {
    CloseAndRemove(f);
    return base::Fail(e);
  }
  off_t size = ::lseek(f.fd, 0, SEEK_CUR);
  if (size < 0) {
    base::Error e = base::SysErr("lseek", errno);
    CloseAndRemove(f);
    return base::Fail(e);
  }
  auto st = std::make_unique<Prepared::State>();
  st->file = std::make_unique<base::FdSource>(f.fd);
  st->temp = std::move(f);
  Prepared p(std::move(st));
  p.size = static_cast<int64_t>(size);
  p.unclean = *opts.unclean;
  return p;
}

}  // namespace detail

base::Error SanitizeArchive(base::Writer& writer, base::Reader& reader,
                            const CleanOptions& options) {
  return detail::SanitizeArchiveWith(detail::CleanByKind, writer, reader, options);
}

base::Result<Prepared> PrepareArchive(base::Reader& reader, const CleanOptions& options) {
  return detail::PrepareArchiveWith(detail::CleanByKind, reader, options);
}

}  // namespace tolv::files::metaclean
