#include "internal/sharing/sftp/status.h"

#include <cerrno>

#include "internal/foundation/base/text.h"

namespace tolv::sharing::sftp {

std::string_view StatusCodeName(uint8_t code) {
  switch (code) {
    case kFxOk:
      return "SSH_FX_OK";
    case kFxEOF:
      return "SSH_FX_EOF";
    case kFxNoSuchFile:
      return "SSH_FX_NO_SUCH_FILE";
    case kFxPermissionDenied:
      return "SSH_FX_PERMISSION_DENIED";
    case kFxFailure:
      return "SSH_FX_FAILURE";
    case kFxBadMessage:
      return "SSH_FX_BAD_MESSAGE";
    case kFxNoConnection:
      return "SSH_FX_NO_CONNECTION";
    case kFxConnectionLost:
      return "SSH_FX_CONNECTION_LOST";
    case kFxOpUnsupported:
      return "SSH_FX_OP_UNSUPPORTED";
  }
  return "unknown";
}

std::string_view StatusCodeText(uint32_t code) {
  switch (code) {
    case kFxOk:
      return "OK";
    case kFxEOF:
      return "EOF";
    case kFxNoSuchFile:
      return "no such file";
    case kFxPermissionDenied:
      return "permission denied";
    case kFxFailure:
      return "failure";
    case kFxBadMessage:
      return "bad message";
    case kFxNoConnection:
      return "no connection";
    case kFxConnectionLost:
      return "connection lost";
    case kFxOpUnsupported:
      return "operation unsupported";
  }
  return "failure";
}

std::string_view PacketTypeName(uint8_t type) {
  switch (type) {
    case kFxpInit:
      return "SSH_FXP_INIT";
    case kFxpVersion:
      return "SSH_FXP_VERSION";
    case kFxpOpen:
      return "SSH_FXP_OPEN";
    case kFxpClose:
      return "SSH_FXP_CLOSE";
    case kFxpRead:
      return "SSH_FXP_READ";
    case kFxpWrite:
      return "SSH_FXP_WRITE";
    case kFxpLstat:
      return "SSH_FXP_LSTAT";
    case kFxpFstat:
      return "SSH_FXP_FSTAT";
    case kFxpSetstat:
      return "SSH_FXP_SETSTAT";
    case kFxpFsetstat:
      return "SSH_FXP_FSETSTAT";
    case kFxpOpendir:
      return "SSH_FXP_OPENDIR";
    case kFxpReaddir:
      return "SSH_FXP_READDIR";
    case kFxpRemove:
      return "SSH_FXP_REMOVE";
    case kFxpMkdir:
      return "SSH_FXP_MKDIR";
    case kFxpRmdir:
      return "SSH_FXP_RMDIR";
    case kFxpRealpath:
      return "SSH_FXP_REALPATH";
    case kFxpStat:
      return "SSH_FXP_STAT";
    case kFxpRename:
      return "SSH_FXP_RENAME";
    case kFxpReadlink:
      return "SSH_FXP_READLINK";
    case kFxpSymlink:
      return "SSH_FXP_SYMLINK";
    case kFxpStatus:
      return "SSH_FXP_STATUS";
    case kFxpHandle:
      return "SSH_FXP_HANDLE";
    case kFxpData:
      return "SSH_FXP_DATA";
    case kFxpName:
      return "SSH_FXP_NAME";
    case kFxpAttrs:
      return "SSH_FXP_ATTRS";
    case kFxpExtended:
      return "SSH_FXP_EXTENDED";
    case kFxpExtendedReply:
      return "SSH_FXP_EXTENDED_REPLY";
  }
  return "unknown";
}

base::Error FxErr(uint32_t code) { return base::Error(std::make_shared<FxError>(code)); }

base::Error ErrOpUnsupported() { return FxErr(kFxOpUnsupported); }

const base::Error& ErrNotSupportedByHost() {
  return base::Sentinel<ErrNotSupportedByHost>("not supported by windows");
}

std::string StatusError::ErrorText() const {
  return "sftp: " + base::Quote(msg) + " (" +
         std::string(StatusCodeName(static_cast<uint8_t>(code))) + ")";
}

base::Error StatusErr(StatusError s) {
  return base::Error(std::make_shared<StatusErrorNode>(std::move(s)));
}

uint32_t TranslateErrno(int errnum) {
  switch (errnum) {
    case 0:
      return kFxOk;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return kFxNoSuchFile;
    case EACCES:
    case EPERM:
      return kFxPermissionDenied;
    case EINVAL:
    case ENAMETOOLONG:
      return kFxBadMessage;
    case ENOSYS:
      return kFxOpUnsupported;
  }
  return kFxFailure;
}

bool TranslateSyscallError(const base::Error& err, uint32_t* code) {
  int num = base::ErrnoOf(err);
  if (num == 0) return false;
  *code = TranslateErrno(num);
  return true;
}

namespace {

// The does-not-exist condition or a not-found errno, looked for in the error
// itself only (not in its causes).
bool IsNotFoundNode(const base::Error& e) {
  if (!e) return false;
  const base::ErrorNode* n = e.node();
  if (n->matches(base::ErrNotExist()) || e == base::ErrNotExist()) return true;
  if (auto* se = dynamic_cast<const base::SysError*>(n)) {
    return se->code() == ENOENT || se->code() == ENOTDIR;
  }
  // A bare errno node has no causes; its number is the chain's number.
  if (n->causes().empty()) {
    int num = base::ErrnoOf(e);
    return num == ENOENT || num == ENOTDIR;
  }
  return false;
}

bool IsNotFound(const base::Error& err) {
  if (IsNotFoundNode(err)) return true;
  // A path or system-call error is looked through one layer.
  const base::ErrorNode* n = err.node();
  if (auto* pe = dynamic_cast<const base::PathError*>(n)) return IsNotFoundNode(pe->cause());
  return false;
}

}  // namespace

StatusError StatusFromError(const base::Error& err) {
  StatusError s;
  if (!err) return s;
  s.code = kFxFailure;
  s.msg = err.message();
  uint32_t code = 0;
  if (IsNotFound(err)) {
    s.code = kFxNoSuchFile;
  } else if (TranslateSyscallError(err, &code)) {
    s.code = code;
  } else if (base::Is(err, base::ErrEOF())) {
    s.code = kFxEOF;
  } else if (auto* fx = base::As<FxError>(err)) {
    s.code = fx->code();
  }
  return s;
}

const base::Error& ErrPacketTooShort() {
  return base::Sentinel<ErrPacketTooShort>("packet too short");
}
const base::Error& ErrPacketTooLong() {
  return base::Sentinel<ErrPacketTooLong>("packet too long");
}
const base::Error& ErrUnknownExtendedPacket() {
  return base::Sentinel<ErrUnknownExtendedPacket>("unknown extended packet");
}

}  // namespace tolv::sharing::sftp
