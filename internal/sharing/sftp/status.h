// SFTP version 3 status codes, packet-type names and the one mapping from an
// error to a status reply.
//
// A handler chooses the status of its failure by the error it returns: a
// not-found error, a permission error, an errno, an FxErr code, or any other
// error for SSH_FX_FAILURE. The message of the reply is always the error's
// full text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::sharing::sftp {

// Status codes of SFTP version 3.
enum : uint32_t {
  kFxOk = 0,
  kFxEOF = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

// Packet types of SFTP version 3.
enum : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpReadlink = 19,
  kFxpSymlink = 20,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

// "SSH_FX_OK" ... "SSH_FX_OP_UNSUPPORTED"; "unknown" for any other code. The
// code is taken as 8 bits, as the protocol's own tools print it.
std::string_view StatusCodeName(uint8_t code);
// "OK", "EOF", "no such file", ... "operation unsupported"; "failure" for any
// other code.
std::string_view StatusCodeText(uint32_t code);
// "SSH_FXP_INIT" ... "SSH_FXP_EXTENDED_REPLY"; "unknown" for other numbers.
std::string_view PacketTypeName(uint8_t type);

// A status code used as an error: its text is StatusCodeText(code) and the
// status mapping answers with exactly this code.
class FxError : public base::ErrorNode {
 public:
  explicit FxError(uint32_t code) : code_(code) {}
  std::string message() const override { return std::string(StatusCodeText(code_)); }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};
base::Error FxErr(uint32_t code);
// The request server's refusal of a request it does not support (code 8).
base::Error ErrOpUnsupported();
// "not supported by windows": an operation the host system does not offer,
// such as a chown (SSH_FX_FAILURE).
const base::Error& ErrNotSupportedByHost();

// The content of a status reply. As an error (what a client makes of a
// failed request) its text is `sftp: "<message>" (<code name>)`.
struct StatusError {
  uint32_t code = kFxOk;
  std::string msg;
  std::string lang;

  uint32_t FxCode() const { return code; }
  std::string ErrorText() const;
  friend bool operator==(const StatusError&, const StatusError&) = default;
};

// A StatusError carried as an error value.
class StatusErrorNode : public base::ErrorNode {
 public:
  explicit StatusErrorNode(StatusError s) : status_(std::move(s)) {}
  std::string message() const override { return status_.ErrorText(); }
  const StatusError& status() const { return status_; }

 private:
  StatusError status_;
};
base::Error StatusErr(StatusError s);

// The status that answers a request whose outcome is err (none: SSH_FX_OK
// with an empty message). Never fails.
StatusError StatusFromError(const base::Error& err);

// The status code of an errno: ENOENT, ENOTDIR, ELOOP give 2; EACCES, EPERM
// 3; EINVAL, ENAMETOOLONG 5; ENOSYS 8; 0 gives 0 and every other number 4.
uint32_t TranslateErrno(int errnum);
// The code of the first errno anywhere in err's chain; false when none.
bool TranslateSyscallError(const base::Error& err, uint32_t* code);

// Errors of the wire layer that callers recognise with base::Is.
const base::Error& ErrPacketTooShort();         // "packet too short"
const base::Error& ErrPacketTooLong();          // "packet too long"
const base::Error& ErrUnknownExtendedPacket();  // "unknown extended packet"

}  // namespace tolv::sharing::sftp
