/*
 * Shares a folder of this computer into a remote environment by way of the local service. The
 * steps depend on each other: connecting yields the controller token, the session authorises the
 * client, and binding selects the connection named in the request. Texts that hold the token are
 * wiped once they have been used, and the reply is read only up to a limit.
 */
#include "internal/hosts/controller/share_project.h"

#include "internal/foundation/base/text.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/instance.h"

namespace tolv::hosts::controller {
namespace {

constexpr size_t kShareReplyLimit = 32 * 1024;
constexpr size_t kErrorTextLimit = 1024;

struct ShareRequestBody {
  std::string token;
  std::string path;
  bool readonly = false;
};

constexpr auto JsonFields(const ShareRequestBody*) {
  return json::Fields(json::Field("token", &ShareRequestBody::token),
                      json::Field("path", &ShareRequestBody::path),
                      json::Field("readonly", &ShareRequestBody::readonly));
}

// Up to limit bytes of a body; more is reported as too long.
base::Result<std::string> ReadUpTo(web::Body& body, size_t limit, bool* more) {
  std::string out;
  char buf[4096];
  *more = false;
  // The loop goes on while the size equals the limit, so that one more read can tell a body that
  // just fits from a longer one: 1024 bytes return with more false, 1025 with more true. The
  // result can exceed the limit by up to one buffer, which is why the error path cuts it.
  while (out.size() <= limit) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  *more = true;
  return out;
}

using crypto::Wipe;

}  // namespace

base::Result<remote::ClientProjectShare> ShareNativeCloudProject(const std::string& config_path,
                                                                 const std::string& connection_id,
                                                                 const std::string& folder,
                                                                 bool readonly) {
  auto c = ConnectController(platform::DirOf(config_path));
  if (!c) return base::Fail(c.error());
  ControllerClient& cc = **c;
  const base::Context ctx = base::Context::Background();

  auto session = OpenSession(cc, ctx);
  if (!session || session->status != 200) return base::Fail(std::string("无法连接本机 Tolv"));

  auto bound = BindConnection(cc, ctx, connection_id);
  if (!bound) return base::Fail(bound.error());
  // A share needs a remote environment to go to, so a local connection is refused before the token
  // is sent.
  if (bound->mode != "remote") return base::Fail(std::string("请先选择远程 Tolv"));

  ShareRequestBody request{cc.record.token, folder, readonly};
  auto encoded = json::Encode(request);
  // Wiped before the check for an encoding error, so that both ways out have passed it.
  Wipe(request.token);
  if (!encoded) return base::Fail(encoded.error());
  auto req = web::NewRequest(ctx, "POST", cc.origin + "/api/client/project-shares", *encoded);
  Wipe(*encoded);
  if (!req) return base::Fail(req.error());
  req->header.Set("Origin", cc.origin);
  req->header.Set("Content-Type", "application/json");
  if (!cc.connection_id.empty()) req->header.Set("X-Tolv-Connection", cc.connection_id);
  auto resp = cc.WithTimeout(kShareRequestTimeout).Do(std::move(*req));
  if (!resp) return base::Fail(std::string("共享本机项目失败，请核对连接"));

  bool more = false;
  if (resp->status == 200) {
    auto body = ReadUpTo(*resp->body, kShareReplyLimit, &more);
    (void)resp->body->Close();
    remote::ClientProjectShare share;
    // A reply that is cut off, too long or not decodable is an error even with status 200. The
    // share may exist by then, hence the advice to look at the list.
    if (!body || more || json::DecodeLenient(*body, share)) {
      return base::Fail(std::string("本机 Tolv 返回了无效的共享结果，请重新查看共享列表"));
    }
    return share;
  }
  auto body = ReadUpTo(*resp->body, kErrorTextLimit, &more);
  (void)resp->body->Close();
  std::string text = body ? body->substr(0, kErrorTextLimit) : std::string();
  return base::Fail("无法共享本机项目：" + std::string(base::TrimSpace(text)));
}

}  // namespace tolv::hosts::controller
