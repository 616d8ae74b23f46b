#include "internal/sharing/sftp/test_client.h"

namespace tolv::sharing::sftp {

std::optional<StatusError> StatusOf(const base::Error& err) {
  if (auto* s = base::As<StatusErrorNode>(err)) return s->status();
  return std::nullopt;
}

base::Error TestClient::Send(const RequestPacket& p) {
  std::string bytes = MarshalRequest(p);
  return SendPacket(conn_, bytes);
}

base::Error TestClient::SendBytes(std::string_view bytes) {
  auto r = conn_.Write(bytes);
  return r ? base::Error() : r.error();
}

base::Result<Reply> TestClient::Recv() {
  auto raw = RecvPacket(conn_);
  if (!raw) return base::Fail(raw.error());
  return ParseReply(raw->type, raw->body());
}

base::Result<Reply> TestClient::Call(const RequestPacket& p) {
  if (base::Error err = Send(p)) return base::Fail(err);
  auto reply = Recv();
  if (!reply) return reply;
  uint32_t want = PacketId(p);
  uint32_t got = std::visit(
      [](const auto& r) -> uint32_t {
        if constexpr (requires { r.id; }) {
          return r.id;
        } else {
          return 0;
        }
      },
      *reply);
  if (got != want) {
    return base::Fail("reply for request " + std::to_string(got) + ", expected " +
                      std::to_string(want));
  }
  return reply;
}

template <class T>
base::Result<T> TestClient::Expect(const RequestPacket& p) {
  auto reply = Call(p);
  if (!reply) return base::Fail(reply.error());
  if (auto* t = std::get_if<T>(&*reply)) return std::move(*t);
  if (auto* s = std::get_if<StatusReply>(&*reply)) return base::Fail(StatusErr(s->status));
  return base::Fail("unexpected reply type " + std::string(PacketTypeName(ReplyType(*reply))));
}

base::Result<StatusError> TestClient::StatusCall(const RequestPacket& p) {
  auto reply = Call(p);
  if (!reply) return base::Fail(reply.error());
  if (auto* s = std::get_if<StatusReply>(&*reply)) return s->status;
  return base::Fail("unexpected reply type " + std::string(PacketTypeName(ReplyType(*reply))));
}

base::Error TestClient::Ok(const base::Result<StatusError>& r) {
  if (!r) return r.error();
  if (r->code != kFxOk) return StatusErr(*r);
  return {};
}

base::Result<VersionReply> TestClient::Init(uint32_t version) {
  return Expect<VersionReply>(InitPacket{version, {}});
}

base::Result<std::string> TestClient::Open(const std::string& path, uint32_t pflags,
                                           AttrsValue attrs, uint32_t attr_flags) {
  auto r = Expect<HandleReply>(OpenPacket{NextId(), path, pflags, attr_flags, std::move(attrs)});
  if (!r) return base::Fail(r.error());
  return r->handle;
}

base::Result<std::string> TestClient::Opendir(const std::string& path) {
  auto r = Expect<HandleReply>(OpendirPacket{NextId(), path});
  if (!r) return base::Fail(r.error());
  return r->handle;
}

base::Result<std::string> TestClient::Read(const std::string& handle, uint64_t offset,
                                           uint32_t len) {
  auto r = Expect<DataReply>(ReadPacket{NextId(), handle, offset, len});
  if (!r) return base::Fail(r.error());
  return std::string(r->data());
}

base::Result<std::vector<NameEntry>> TestClient::Readdir(const std::string& handle) {
  auto r = Expect<NameReply>(ReaddirPacket{NextId(), handle});
  if (!r) return base::Fail(r.error());
  return std::move(r->entries);
}

base::Result<AttrsReply> TestClient::Stat(const std::string& path) {
  return Expect<AttrsReply>(StatPacket{NextId(), path});
}

base::Result<AttrsReply> TestClient::Lstat(const std::string& path) {
  return Expect<AttrsReply>(LstatPacket{NextId(), path});
}

base::Result<AttrsReply> TestClient::Fstat(const std::string& handle) {
  return Expect<AttrsReply>(FstatPacket{NextId(), handle});
}

base::Result<std::string> TestClient::Realpath(const std::string& path) {
  auto r = Expect<NameReply>(RealpathPacket{NextId(), path});
  if (!r) return base::Fail(r.error());
  if (r->entries.size() != 1) return base::Fail("realpath answered with other than one entry");
  return r->entries[0].name;
}

base::Result<std::string> TestClient::Readlink(const std::string& path) {
  auto r = Expect<NameReply>(ReadlinkPacket{NextId(), path});
  if (!r) return base::Fail(r.error());
  if (r->entries.size() != 1) return base::Fail("readlink answered with other than one entry");
  return r->entries[0].name;
}

base::Result<StatVFS> TestClient::StatVFSOf(const std::string& path) {
  ExtendedPacket p;
  p.id = NextId();
  p.extended_request = std::string(kExtStatVFS);
  p.specific = StatVFSPacket{p.id, std::string(kExtStatVFS), path};
  return Expect<StatVFS>(p);
}

base::Result<StatusError> TestClient::Close(const std::string& handle) {
  return StatusCall(ClosePacket{NextId(), handle});
}

base::Result<StatusError> TestClient::Write(const std::string& handle, uint64_t offset,
                                            std::string_view data) {
  return StatusCall(
      WritePacket{NextId(), handle, offset, static_cast<uint32_t>(data.size()), data});
}

base::Result<StatusError> TestClient::Remove(const std::string& path) {
  return StatusCall(RemovePacket{NextId(), path});
}

base::Result<StatusError> TestClient::Mkdir(const std::string& path, uint32_t attr_flags) {
  return StatusCall(MkdirPacket{NextId(), path, attr_flags, {}});
}

base::Result<StatusError> TestClient::Rmdir(const std::string& path) {
  return StatusCall(RmdirPacket{NextId(), path});
}

base::Result<StatusError> TestClient::Rename(const std::string& from, const std::string& to) {
  return StatusCall(RenamePacket{NextId(), from, to});
}

base::Result<StatusError> TestClient::PosixRename(const std::string& from, const std::string& to) {
  ExtendedPacket p;
  p.id = NextId();
  p.extended_request = std::string(kExtPosixRename);
  p.specific = PosixRenamePacket{p.id, std::string(kExtPosixRename), from, to};
  return StatusCall(p);
}

base::Result<StatusError> TestClient::Hardlink(const std::string& existing,
                                               const std::string& link) {
  ExtendedPacket p;
  p.id = NextId();
  p.extended_request = std::string(kExtHardlink);
  p.specific = HardlinkPacket{p.id, std::string(kExtHardlink), existing, link};
  return StatusCall(p);
}

base::Result<StatusError> TestClient::Symlink(const std::string& target, const std::string& link) {
  return StatusCall(SymlinkPacket{NextId(), target, link});
}

base::Result<StatusError> TestClient::Setstat(const std::string& path, uint32_t attr_flags,
                                              const FileStat& st) {
  return StatusCall(SetstatPacket{NextId(), path, attr_flags, st});
}

base::Result<StatusError> TestClient::Fsetstat(const std::string& handle, uint32_t attr_flags,
                                               const FileStat& st) {
  return StatusCall(FsetstatPacket{NextId(), handle, attr_flags, st});
}

base::Result<StatusError> TestClient::Fsync(const std::string& handle) {
  ExtendedPacket p;
  p.id = NextId();
  p.extended_request = std::string(kExtFsync);
  p.specific = FsyncPacket{p.id, handle};
  return StatusCall(p);
}

base::Result<StatusError> TestClient::Extended(const std::string& name, std::string payload) {
  ExtendedPacket p;
  p.id = NextId();
  p.extended_request = name;
  p.payload = std::move(payload);
  return StatusCall(p);
}

}  // namespace tolv::sharing::sftp
