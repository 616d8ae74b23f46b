#include "internal/sharing/sftp/routing.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/sharing/sftp/longname.h"
#include "internal/sharing/sftp/server.h"

namespace tolv::sharing::sftp {

namespace {

constexpr size_t kListBatch = 100;

StatusReply Status(uint32_t id, const base::Error& err) { return StatusReplyFor(id, err); }

StatusReply Failure(uint32_t id, std::string text) {
  return StatusReply{id, StatusError{kFxFailure, std::move(text), ""}};
}

// A bare errno with nothing around it.
bool IsBareErrno(const base::Error& err) {
  return err && err.node()->causes().empty() &&
         dynamic_cast<const base::SysError*>(err.node()) == nullptr && base::ErrnoOf(err) != 0;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

StatusReply BadHandle(uint32_t id) { return Status(id, base::Errno(EBADF)); }

std::shared_ptr<Request> RequestAccess::FromPacket(const base::Context& server_ctx,
                                                   const RequestPacket& p,
                                                   std::string_view start_dir) {
  auto r = std::make_shared<Request>();
  auto clean = [&](const std::string& path) { return CleanPathWithBase(start_dir, path); };
  std::visit(
      [&](const auto& pkt) {
        using T = std::decay_t<decltype(pkt)>;
        if constexpr (std::is_same_v<T, OpenPacket>) {
          r->filepath = clean(pkt.path);
          r->flags = pkt.pflags;
          if (auto* raw = std::get_if<std::string>(&pkt.attrs)) r->attrs = *raw;
        } else if constexpr (std::is_same_v<T, SetstatPacket>) {
          r->method = "Setstat";
          r->filepath = clean(pkt.path);
          r->flags = pkt.flags;
          if (auto* raw = std::get_if<std::string>(&pkt.attrs)) r->attrs = *raw;
        } else if constexpr (std::is_same_v<T, MkdirPacket>) {
          r->method = "Mkdir";
          r->filepath = clean(pkt.path);
          r->flags = pkt.flags;
          r->attrs = pkt.attrs;
        } else if constexpr (std::is_same_v<T, RenamePacket>) {
          r->method = "Rename";
          r->filepath = clean(pkt.oldpath);
          r->target = clean(pkt.newpath);
        } else if constexpr (std::is_same_v<T, SymlinkPacket>) {
          r->method = "Symlink";
          r->filepath = pkt.targetpath;
          r->target = clean(pkt.linkpath);
        } else if constexpr (std::is_same_v<T, ExtendedPacket>) {
          if (pkt.specific) {
            if (auto* h = std::get_if<HardlinkPacket>(&*pkt.specific)) {
              r->method = "Link";
              r->filepath = clean(h->oldpath);
              r->target = clean(h->newpath);
            }
          }
        } else if constexpr (std::is_same_v<T, OpendirPacket>) {
          r->filepath = clean(pkt.path);
        } else if constexpr (std::is_same_v<T, StatPacket>) {
          r->method = "Stat";
          r->filepath = clean(pkt.path);
        } else if constexpr (std::is_same_v<T, LstatPacket>) {
          r->method = "Lstat";
          r->filepath = clean(pkt.path);
        } else if constexpr (std::is_same_v<T, RemovePacket>) {
          r->method = "Remove";
          r->filepath = clean(pkt.path);
        } else if constexpr (std::is_same_v<T, RmdirPacket>) {
          r->method = "Rmdir";
          r->filepath = clean(pkt.path);
        } else if constexpr (std::is_same_v<T, ReadlinkPacket>) {
          r->method = "Readlink";
          r->filepath = clean(pkt.path);
        }
      },
      p);
  auto [ctx, cancel] = base::WithCancel(server_ctx);
  r->ctx_ = std::move(ctx);
  r->cancel_ = std::move(cancel);
  return r;
}

Reply RequestAccess::Open(Request& r, const Handlers& h, uint32_t id) {
  FileOpenFlags f = r.Pflags();
  auto handle_reply = [&]() -> Reply { return HandleReply{id, r.handle_}; };
  if (f.write || f.append || f.creat || f.trunc) {
    auto* ow = dynamic_cast<OpenFileWriter*>(h.file_put);
    if (f.read && ow != nullptr) {
      r.method = "Open";
      auto rw = ow->OpenFile(r);
      if (!rw) return Status(id, rw.error());
      std::unique_lock lock(r.mu_);
      r.state_.reader_writer = std::move(*rw);
      return handle_reply();
    }
    r.method = "Put";
    if (h.file_put == nullptr) return Status(id, ErrOpUnsupported());
    auto w = h.file_put->Filewrite(r);
    if (!w) return Status(id, w.error());
    std::unique_lock lock(r.mu_);
    r.state_.writer = std::move(*w);
    return handle_reply();
  }
  if (f.read) {
    r.method = "Get";
    if (h.file_get == nullptr) return Status(id, ErrOpUnsupported());
    auto rd = h.file_get->Fileread(r);
    if (!rd) return Status(id, rd.error());
    std::unique_lock lock(r.mu_);
    r.state_.reader = std::move(*rd);
    return handle_reply();
  }
  return Failure(id, "bad file flags");
}

Reply RequestAccess::Opendir(Request& r, const Handlers& h, uint32_t id) {
  r.method = "List";
  if (h.file_list == nullptr) return Status(id, ErrOpUnsupported());
  auto l = h.file_list->Filelist(r);
  if (!l) {
    base::Error err = l.error();
    if (IsBareErrno(err)) err = base::PathErr("", r.filepath, err);
    return Status(id, err);
  }
  std::unique_lock lock(r.mu_);
  r.state_.lister = std::move(*l);
  return HandleReply{id, r.handle_};
}

Reply RequestAccess::Call(Request& r, const Handlers& h, const RequestPacket& p, uint32_t max_tx,
                          PageAllocator* pages, uint32_t order_id, bool* would_block) {
  const uint32_t id = PacketId(p);
  const uint8_t type = PacketType(p);
  const std::string method = r.method;

  if ((type == kFxpReaddir && method != "List") ||
      (type == kFxpWrite && method != "Put" && method != "Open") ||
      (type == kFxpRead && method != "Get" && method != "Open")) {
    return BadHandle(id);
  }

  if (method == "Get" || method == "Put" || method == "Open") {
    std::shared_ptr<ReaderAt> reader;
    std::shared_ptr<WriterAt> writer;
    {
      std::shared_lock lock(r.mu_);
      if (method == "Open") {
        reader = r.state_.reader_writer;
        writer = r.state_.reader_writer;
      } else {
        reader = r.state_.reader;
        writer = r.state_.writer;
      }
    }
    if (const auto* rp = std::get_if<ReadPacket>(&p); rp && method != "Put") {
      if (!reader) {
        return Failure(
            id, method == "Open" ? "unexpected write and read packet" : "unexpected read packet");
      }
      size_t n = std::min(rp->len, max_tx);
      DataReply reply = pages && n <= DataReply::kPageRoom
                            ? DataReply(id, n, pages->GetPage(order_id))
                            : DataReply(id, n);
      IoResult res;
      if (would_block) {
        std::optional<IoResult> now =
            reader->ReadAtNow(reply.space(), static_cast<int64_t>(rp->offset));
        if (!now) {
          *would_block = true;
          return Failure(id, "read would block");
        }
        res = std::move(*now);
      } else {
        res = reader->ReadAt(reply.space(), static_cast<int64_t>(rp->offset));
      }
      if (res.err && (res.n == 0 || !base::Is(res.err, base::ErrEOF()))) {
        return Status(id, res.err);
      }
      reply.Truncate(std::min(res.n, n));
      return reply;
    }
    if (const auto* wp = std::get_if<WritePacket>(&p); wp && method != "Get") {
      if (!writer) {
        return Failure(
            id, method == "Open" ? "unexpected write and read packet" : "unexpected write packet");
      }
      IoResult res = writer->WriteAt(wp->data, static_cast<int64_t>(wp->offset));
      return Status(id, res.err);
    }
    return Failure(id, "unexpected packet type for read or write");
  }

  if (method == "List") {
    std::shared_ptr<ListerAt> lister;
    int64_t offset = 0;
    {
      std::shared_lock lock(r.mu_);
      lister = r.state_.lister;
      offset = r.state_.lsoffset;
    }
    if (!lister) return Failure(id, "unexpected dir packet");
    std::vector<FileInfo> slots(kListBatch);
    IoResult res = lister->ListAt(slots, offset);
    size_t n = std::min(res.n, slots.size());
    {
      std::unique_lock lock(r.mu_);
      r.state_.lsoffset += static_cast<int64_t>(n);
    }
    if (res.err && (n == 0 || !base::Is(res.err, base::ErrEOF()))) return Status(id, res.err);
    auto* lookup = dynamic_cast<NameLookupFileLister*>(h.file_list);
    NameReply reply{id, {}};
    reply.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      reply.entries.push_back(NameEntryFor(slots[i], RunLs(lookup, slots[i])));
    }
    return reply;
  }

  if (method == "Readlink") {
    if (auto* rl = dynamic_cast<ReadlinkFileLister*>(h.file_list)) {
      auto target = rl->Readlink(r.filepath);
      if (!target) return Status(id, target.error());
      return NameReply{id, {NameEntry{*target, *target, 0, {}}}};
    }
  }

  if (method == "Stat" || method == "Lstat" || method == "Readlink") {
    if (h.file_list == nullptr) return Status(id, ErrOpUnsupported());
    base::Result<std::shared_ptr<ListerAt>> lister;
    if (method == "Lstat") {
      if (auto* ls = dynamic_cast<LstatFileLister*>(h.file_list)) {
        lister = ls->Lstat(r);
      } else {
        r.method = "Stat";
        lister = h.file_list->Filelist(r);
      }
    } else {
      lister = h.file_list->Filelist(r);
    }
    if (!lister) return Status(id, lister.error());
    std::vector<FileInfo> slot(1);
    IoResult res = (*lister)->ListAt(slot, 0);
    if (res.err && !base::Is(res.err, base::ErrEOF())) return Status(id, res.err);
    if (res.n == 0) {
      return Status(id, base::PathErr(Lower(r.method), r.filepath, ENOENT));
    }
    if (r.method == "Readlink") {
      return NameReply{id, {NameEntry{slot[0].name, slot[0].name, 0, {}}}};
    }
    auto [flags, st] = FileStatFromInfo(slot[0]);
    return AttrsReply{id, flags, std::move(st)};
  }

  if (method == "Setstat" || method == "Rename" || method == "Rmdir" || method == "Mkdir" ||
      method == "Link" || method == "Symlink" || method == "Remove" || method == "PosixRename" ||
      method == "StatVFS") {
    if (const auto* fs = std::get_if<FsetstatPacket>(&p)) {
      r.flags = fs->flags;
      if (auto* raw = std::get_if<std::string>(&fs->attrs)) r.attrs = *raw;
    }
    if (method == "PosixRename") {
      if (auto* pr = dynamic_cast<PosixRenameFileCmder*>(h.file_cmd)) {
        return Status(id, pr->PosixRename(r));
      }
      r.method = "Rename";
    }
    if (method == "StatVFS") {
      auto* sv = dynamic_cast<StatVFSFileCmder*>(h.file_cmd);
      if (sv == nullptr) return Status(id, ErrOpUnsupported());
      auto st = sv->Statvfs(r);
      if (!st) return Status(id, st.error());
      st->id = id;
      return *st;
    }
    if (h.file_cmd == nullptr) return Status(id, ErrOpUnsupported());
    return Status(id, h.file_cmd->Filecmd(r));
  }

  return Failure(id, "unexpected method: " + method);
}

base::Error RequestAccess::Close(Request& r) {
  base::Error first;
  std::shared_ptr<WriterAt> writer;
  std::shared_ptr<WriterAtReaderAt> rw;
  std::shared_ptr<ReaderAt> reader;
  {
    std::unique_lock lock(r.mu_);
    if (r.state_.lister) {
      first = r.state_.lister->Close();
      r.state_.lister.reset();
    }
    writer = r.state_.writer;
    rw = r.state_.reader_writer;
    reader = r.state_.reader;
  }
  for (HandleObject* o :
       {static_cast<HandleObject*>(writer.get()), static_cast<HandleObject*>(rw.get()),
        static_cast<HandleObject*>(reader.get())}) {
    if (o == nullptr) continue;
    base::Error err = o->Close();
    if (!first) first = err;
  }
  if (r.cancel_) r.cancel_();
  return first;
}

void RequestAccess::TransferError(Request& r, const base::Error& err) {
  if (!err) return;
  std::shared_ptr<WriterAt> writer;
  std::shared_ptr<WriterAtReaderAt> rw;
  std::shared_ptr<ReaderAt> reader;
  {
    std::shared_lock lock(r.mu_);
    writer = r.state_.writer;
    rw = r.state_.reader_writer;
    reader = r.state_.reader;
  }
  for (HandleObject* o :
       {static_cast<HandleObject*>(writer.get()), static_cast<HandleObject*>(rw.get()),
        static_cast<HandleObject*>(reader.get())}) {
    if (auto* te = dynamic_cast<TransferErrorer*>(o)) te->TransferError(err);
  }
}

std::shared_ptr<HandleObject> RequestAccess::Opened(const Request& r) {
  std::shared_lock lock(r.mu_);
  if (r.state_.reader_writer) return r.state_.reader_writer;
  if (r.state_.writer) return r.state_.writer;
  if (r.state_.reader) return r.state_.reader;
  return r.state_.lister;
}

}  // namespace tolv::sharing::sftp
