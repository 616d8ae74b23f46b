// The workbench service's whole life: Serve takes the configuration
// directory's single-instance lock, chooses a loopback port, makes the
// service's secrets and its one Server record, publishes control.json,
// serves HTTP on 127.0.0.1 until it is told to stop (SIGINT, SIGTERM or a
// hand-over), and then undoes everything in reverse order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/managed.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The one line a managed start writes once the service listens.
struct ManagedServeReady {
  std::string status = "ready";
  std::string url;  // origin + "/?launch=" + 8 random characters + "#" + ticket
  int port = 0;
  int64_t pid = 0;
  std::string connection_id;
};

constexpr auto JsonFields(const ManagedServeReady*) {
  return json::Fields(
      json::Field("status", &ManagedServeReady::status),
      json::Field("url", &ManagedServeReady::url), json::Field("port", &ManagedServeReady::port),
      json::Field("pid", &ManagedServeReady::pid),
      json::Field("connection_id", &ManagedServeReady::connection_id, json::OmitEmpty));
}

// Writes the ready line; its error is ignored by Serve.
using ReadyFunc = std::function<base::Error(const ManagedServeReady&)>;

// A start for a managed connection (--managed-config).
struct ManagedServeOptions {
  hosts::remote::ManagedTunnelConfig tunnel;  // its passphrase is wiped once the connection has started
  ReadyFunc ready;             // empty without --json
};

// Runs the service until it stops. Success means it stopped through its
// shutdown operation; otherwise the error that ended it, start-up failures
// included ("此配置已有工作台服务正在运行" when another service holds the
// directory). Returns only after every clean-up step has run.
//
// This build runs client-only services only: a full-mode or desktop-entry
// start fails at once.
//
// A managed start connects the record's host through the remote gateway
// just before serving (its failure, such as a refused embedding origin, ends
// the start before any ready line), wipes the record's passphrase, takes the
// validated embedding origins and writes the ready line once, while the
// connection is still being made.
//
// Interrupt and termination signals are caught while Serve runs (and the
// earlier handlers restored afterwards); at most one Serve runs per process.
base::Error Serve(const ServeOptions& opts);
base::Error Serve(const ServeOptions& opts, ManagedServeOptions& managed);

}  // namespace tolv::service::workbench
