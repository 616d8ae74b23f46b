// The client routes for saved hosts and the SSH configuration import:
//
//   GET    hosts        {"hosts": [profiles]}
//   POST   hosts        create a profile (any id in the body is ignored)
//   PUT    hosts/<id>   replace that profile, host key included
//   DELETE hosts/<id>   {"ok": true}
//   GET    ssh-config   the preview of ~/.ssh/config
//   POST   ssh-config   {"aliases", "revision"} -> {"imported": [profiles], "skipped": n}
//
// The service core hands in what these routes need of it through
// HostRoutesEnv, so that this package never depends on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/profile.h"
#include "internal/hosts/remote/ssh_config.h"
#include "internal/hosts/remote/store.h"
#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote {

struct HostRoutesEnv {
  // The client's configuration directory, which holds remote-hosts.json.
  std::string config_dir;
  // True while the host of this id is connecting or connected (or is a
  // desktop entry's pending candidate that is).
  std::function<bool(std::string_view host_id)> host_in_use;
  // Reads the request's JSON body with the service's rules (content type,
  // size limit, one value, unknown keys refused) and hands the text of the
  // value to decode; a decode failure and every other fault of the body are
  // answered by the reader, which then returns false.
  std::function<bool(web::ResponseWriter&, const web::Request&,
                     const std::function<base::Error(std::string_view)>& decode)>
      read_json;
  // Answers a failed operation: logged, 400 with the error's text.
  std::function<void(web::ResponseWriter&, const base::Error&)> request_error;
  // Writes an encoded JSON reply (Content-Type, the value and a line end),
  // or answers 500 when encoding failed.
  std::function<void(web::ResponseWriter&, base::Result<std::string>)> json_reply;
  // Optional: held from the check that a host is not in use until the
  // answer of a host change is written (a desktop entry's change lock).
  std::function<std::shared_ptr<void>()> hold_host_changes;
  // Optional: reads the SSH configuration preview; ReadSSHConfig when unset.
  std::function<base::Result<SSHConfigPreview>()> read_ssh_config;
};

// The body of POST ssh-config.
struct SSHImportRequest {
  std::vector<std::string> aliases;
  std::string revision;
};

constexpr auto JsonFields(const SSHImportRequest*) {
  return json::Fields(json::Field("aliases", &SSHImportRequest::aliases),
                      json::Field("revision", &SSHImportRequest::revision));
}

// The reply of POST ssh-config.
struct SSHImportReply {
  std::vector<HostProfile> imported;
  int64_t skipped = 0;
};

constexpr auto JsonFields(const SSHImportReply*) {
  return json::Fields(json::Field("imported", &SSHImportReply::imported),
                      json::Field("skipped", &SSHImportReply::skipped));
}

class HostRoutes {
 public:
  explicit HostRoutes(HostRoutesEnv env);

  // Serves the request when path (the part after "/api/client/") and method
  // name one of the routes above; false, with nothing written, otherwise.
  // "ssh-config" is served for every method (405 for all but GET and POST).
  bool Handle(std::string_view path, web::ResponseWriter& w, web::Request& r);

  void ListHosts(web::ResponseWriter& w, web::Request& r);
  void CreateHost(web::ResponseWriter& w, web::Request& r);
  void UpdateHost(web::ResponseWriter& w, web::Request& r, std::string_view id);
  void DeleteHost(web::ResponseWriter& w, web::Request& r, std::string_view id);
  void SSHConfig(web::ResponseWriter& w, web::Request& r);

  Store& store() { return store_; }

 private:
  template <class T>
  bool ReadBody(web::ResponseWriter& w, const web::Request& r, T& target);
  template <class T>
  void Reply(web::ResponseWriter& w, const T& value) {
    env_.json_reply(w, json::Encode(value));
  }
  std::shared_ptr<void> HoldChanges();

  HostRoutesEnv env_;
  Store store_;
};

}  // namespace tolv::hosts::remote
