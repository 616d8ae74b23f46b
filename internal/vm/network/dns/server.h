// The gateway's DNS server on UDP and TCP port 53. A query is answered, in
// this order, by the exchange hook, refused by the name policy, answered from
// the local zones, or resolved through the host's resolver. Every answer has
// TTL 0, so the guest never caches one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/dns/upstream.h"
#include "internal/vm/network/packet_conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network::dns {

using ExchangeFunc = std::function<base::Result<std::string>(const base::Context&, std::string_view query)>;
using NamesFunc = std::function<bool(std::string_view name)>;
using AnsweredFunc = std::function<void(std::string_view name, const std::vector<netip::IPAddr>& ips)>;

// Texts of a TXT answer: a text longer than 255 bytes is cut into character
// strings of 255 bytes and a shorter last one.
std::vector<std::string> SplitTxt(std::string_view text);

class Handler {
 public:
  Handler(std::vector<Zone> zones, std::shared_ptr<UpstreamResolver> upstream);

  void SetExchange(ExchangeFunc exchange) { exchange_ = std::move(exchange); }
  void SetPolicy(NamesFunc names, AnsweredFunc answered) {
    names_ = std::move(names);
    answered_ = std::move(answered);
  }

  // The reply to one query, at most limit bytes (for UDP a larger EDNS0
  // size of the query raises the limit); nullopt for bytes that are no
  // query.
  std::optional<std::string> Handle(std::string_view query, size_t limit, bool udp);
  // The server-failure reply to a query, built without asking anyone;
  // nullopt for bytes that are no query.
  static std::optional<std::string> ServerFailure(std::string_view query);

  // Merges a zone: the records of an existing zone of that name go behind
  // the new ones and its default address is replaced; a new zone goes last.
  void AddZone(const std::string& name, std::vector<Record> records, const std::string& default_ip);
  // "/all" and "/add".
  void ServeHTTP(web::ResponseWriter& w, web::Request& r);

 private:
  void AddAnswers(dnswire::Message& reply);
  bool AddLocalAnswers(dnswire::Message& reply, const std::string& name, uint16_t type);

  ExchangeFunc exchange_;
  NamesFunc names_;
  AnsweredFunc answered_;
  std::shared_ptr<UpstreamResolver> upstream_;
  std::shared_mutex zonesLock_;  // a leaf: zones_
  std::vector<Zone> zones_;
};

// The most UDP queries answered at once, and TCP connections served at
// once: each takes a thread while the host's resolver works, so a guest
// that asks faster than it is answered cannot make the server start
// threads without bound. A guest's resolver keeps far fewer in flight.
inline constexpr size_t kMaxUDPWorkers = 48;
inline constexpr size_t kMaxTCPConnections = 16;

struct ServerOptions {
  size_t max_udp_workers = kMaxUDPWorkers;
  size_t max_tcp_connections = kMaxTCPConnections;
  // Runs a query's or a connection's task on a thread of the group; the
  // group's Go when empty. Tests give one that fails: an error, or an
  // exception as std::thread throws (std::system_error), refuses that one
  // query or connection and serving goes on.
  std::function<base::Error(base::TaskGroup& group, std::function<void()> task)> start;
};

class Server {
 public:
  // The gateway's UDP socket and TCP listener on port 53, and the zones of
  // the configuration.
  Server(std::unique_ptr<PacketConn> udp, std::unique_ptr<StreamListener> tcp, std::vector<Zone> zones,
         std::shared_ptr<UpstreamResolver> upstream = HostResolver(), ServerOptions options = {});
  ~Server();

  void SetExchange(ExchangeFunc exchange) { handler_.SetExchange(std::move(exchange)); }
  void SetPolicy(NamesFunc names, AnsweredFunc answered) {
    handler_.SetPolicy(std::move(names), std::move(answered));
  }

  // Serve UDP (each query on a task of its own) and TCP (each connection on
  // a task of its own, two-byte length before each message) until the
  // socket fails; return that failure. A query that gets no task (the
  // bound reached, or no thread to be had) is answered with a server
  // failure, a connection that gets none is closed.
  base::Error Serve();
  base::Error ServeTCP();
  // Ends both serving loops.
  void Close();

  web::HandlerFunc Mux();
  Handler& handler() { return handler_; }
  // Queries and connections refused for want of a task.
  uint64_t refused() const { return refused_.load(); }

 private:
  void ServeConn(web::Conn& conn);
  // Runs task on a thread of group; the error when it does not run.
  base::Error Start(base::TaskGroup& group, std::function<void()> task);
  void NoteRefused(const char* what, const base::Error& why);

  std::unique_ptr<PacketConn> udp_;
  std::unique_ptr<StreamListener> tcp_;
  Handler handler_;
  ServerOptions options_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> refusalLogged_{false};
  base::TaskGroup udpTasks_;
  base::TaskGroup tcpTasks_;
};

}  // namespace tolv::vm::network::dns
