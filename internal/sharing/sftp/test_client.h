// A small SFTP client for tests: it writes requests with the records'
// MarshalBinary, reads the replies and hands back exact codes, messages,
// handles and bytes.
//
// Every helper sends one request and waits for its reply. A reply of the
// wrong kind, or with another request id, is an error; a status reply where
// something else was expected comes back as an error that StatusOf turns
// into the status itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/packets.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::sftp {

// The status a failed helper carried, or nothing for other failures.
std::optional<StatusError> StatusOf(const base::Error& err);

class TestClient {
 public:
  explicit TestClient(web::Conn& conn) : conn_(conn) {}

  uint32_t NextId() { return next_id_++; }

  // Raw traffic: one request record, any bytes, or one reply.
  base::Error Send(const RequestPacket& p);
  base::Error SendBytes(std::string_view bytes);
  // The next reply of any kind; base::ErrEOF() when the server closed.
  base::Result<Reply> Recv();
  // Sends p and reads the reply, which must carry p's id (a VERSION reply
  // answers INIT).
  base::Result<Reply> Call(const RequestPacket& p);

  base::Result<VersionReply> Init(uint32_t version = kProtocolVersion);
  base::Result<std::string> Open(const std::string& path, uint32_t pflags,
                                 AttrsValue attrs = std::string(), uint32_t attr_flags = 0);
  base::Result<std::string> Opendir(const std::string& path);
  // Data bytes; SSH_FX_EOF and other statuses come back as errors.
  base::Result<std::string> Read(const std::string& handle, uint64_t offset, uint32_t len);
  base::Result<std::vector<NameEntry>> Readdir(const std::string& handle);
  base::Result<AttrsReply> Stat(const std::string& path);
  base::Result<AttrsReply> Lstat(const std::string& path);
  base::Result<AttrsReply> Fstat(const std::string& handle);
  base::Result<std::string> Realpath(const std::string& path);
  base::Result<std::string> Readlink(const std::string& path);
  base::Result<StatVFS> StatVFSOf(const std::string& path);

  // Requests answered by a status: the status itself, SSH_FX_OK included.
  base::Result<StatusError> Close(const std::string& handle);
  base::Result<StatusError> Write(const std::string& handle, uint64_t offset,
                                  std::string_view data);
  base::Result<StatusError> Remove(const std::string& path);
  base::Result<StatusError> Mkdir(const std::string& path, uint32_t attr_flags = 0);
  base::Result<StatusError> Rmdir(const std::string& path);
  base::Result<StatusError> Rename(const std::string& from, const std::string& to);
  base::Result<StatusError> PosixRename(const std::string& from, const std::string& to);
  base::Result<StatusError> Hardlink(const std::string& existing, const std::string& link);
  base::Result<StatusError> Symlink(const std::string& target, const std::string& link);
  base::Result<StatusError> Setstat(const std::string& path, uint32_t attr_flags,
                                    const FileStat& st);
  base::Result<StatusError> Fsetstat(const std::string& handle, uint32_t attr_flags,
                                     const FileStat& st);
  base::Result<StatusError> Fsync(const std::string& handle);
  base::Result<StatusError> Extended(const std::string& name, std::string payload = {});

  // A status-answered request whose status must be SSH_FX_OK.
  static base::Error Ok(const base::Result<StatusError>& r);

 private:
  base::Result<StatusError> StatusCall(const RequestPacket& p);
  template <class T>
  base::Result<T> Expect(const RequestPacket& p);

  web::Conn& conn_;
  uint32_t next_id_ = 1;
};

}  // namespace tolv::sharing::sftp
