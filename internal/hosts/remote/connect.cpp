/*
 * Turns a saved host profile into a live session: it signs in over SSH, runs the entry command on
 * the host, and sends HTTP requests to the service named in the printed manifest through channels
 * of that same SSH connection. Connect drives the steps in order: authentication method, dialing,
 * handshake with the host-key verdict, entry, transport, and the exchange of the ticket for a
 * cookie. A failure at any step closes what the earlier ones opened. Sign-in and entry have
 * separate time limits; a finished session lasts until it is closed, the SSH connection ends or
 * the caller's context ends.
 */
#include "internal/hosts/remote/connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/exec.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/hosts/remote/session_transport.h"
#include "internal/foundation/ssh/auth.h"
#include "internal/foundation/ssh/cert.h"
#include "internal/foundation/ssh/client.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::hosts::remote {

namespace {

// Sizes in bytes, and the limit itself is still accepted: a key file of 1,048,576 bytes passes and
// one of 1,048,577 is refused.
constexpr size_t kKeyLimit = 1 << 20;
constexpr size_t kCertLimit = 64 << 10;
constexpr size_t kTicketReplyLimit = 4096;
// Bounds the listing of the agent's keys, not the connection to the agent.
constexpr auto kAgentDeadline = std::chrono::seconds(15);

// Reads at most limit+1 bytes of an open file.
base::Result<std::string> ReadBounded(int fd, size_t limit) {
  // One byte more than the limit is asked for, so the caller can tell a file that just fits from
  // one that is too large: a result longer than limit means too large.
  std::string out;
  out.resize(limit + 1);
  size_t got = 0;
  // read may give less than was asked for, so it is repeated until the buffer is full or the file
  // ends. A signal just repeats the call.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The buffer may already hold part of a private key.
      ssh::Wipe(out);
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Gives the key to sign in with: the plain private key, or, when the profile names a certificate,
// the same key joined with it. Each way to fail has its own code, so that the caller can tell a
// missing passphrase from a bad file.
base::Result<std::shared_ptr<ssh::PrivateKey>> LoadKey(const HostProfile& profile,
                                                       std::span<const unsigned char> passphrase) {
  const std::string& path = profile.auth.identity_file;
  if (platform::CheckPrivateFile(path)) {
    return base::Fail(Failure("identity_permissions", "SSH 密钥不存在或文件权限不安全"));
  }
  auto fd = platform::OpenPrivate(path, O_RDONLY);
  if (!fd) return base::Fail(Failure("identity_read", "无法读取 SSH 密钥文件"));
  auto bytes = ReadBounded(fd->get(), kKeyLimit);
  if (!bytes || bytes->size() > kKeyLimit) {
    // An oversized file may still be a key, so what was read is wiped before it is refused.
    if (bytes) ssh::Wipe(*bytes);
    return base::Fail(Failure("identity_read", "SSH 密钥文件无效或过大"));
  }
  // From here on the file's bytes are wiped on each return, including those after a failed parse
  // or a bad certificate.
  crypto::WipeOnExit wipe{*bytes};
  std::string_view pass(reinterpret_cast<const char*>(passphrase.data()), passphrase.size());
  auto key = ssh::PrivateKey::Parse(*bytes, pass);
  if (!key) {
    // Kept apart from a wrong passphrase, which ends in identity_invalid together with damaged
    // keys.
    if (base::Is(key.error(), ssh::ErrPassphraseRequired())) {
      return base::Fail(Failure("passphrase_required", "此 SSH 密钥需要口令"));
    }
    return base::Fail(Failure("identity_invalid", "SSH 密钥或口令无效"));
  }
  if (profile.auth.cert_file.empty()) return *key;

  const std::string& cert_path = profile.auth.cert_file;
  struct stat st {};
  // A certificate holds no secret, so unlike the key it is checked for its type and not for its
  // permissions. lstat does not follow links, so a symbolic link counts as the wrong type.
  if (::lstat(cert_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(Failure("cert_permissions", "SSH 证书文件不存在或类型无效"));
  }
  // The path may have changed since the lstat. O_NOFOLLOW makes the open fail on a symbolic link,
  // and O_NONBLOCK keeps it from waiting for a writer if the path is now a FIFO.
  platform::UniqueFd cert_fd(
      ::open(cert_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!cert_fd) return base::Fail(Failure("cert_read", "无法读取 SSH 证书文件"));
  auto line = ReadBounded(cert_fd.get(), kCertLimit);
  if (!line || line->size() > kCertLimit) {
    return base::Fail(Failure("cert_read", "SSH 证书文件无效或过大"));
  }
  auto with_cert = (*key)->WithCertificate(*line);
  if (!with_cert) {
    const base::Error& e = with_cert.error();
    if (base::Is(e, ssh::ErrCertInvalid())) {
      return base::Fail(Failure("cert_invalid", "SSH 证书格式无效"));
    }
    if (base::Is(e, ssh::ErrCertNotUser())) {
      return base::Fail(Failure("cert_invalid", "SSH 证书不是有效的用户证书"));
    }
    if (base::Is(e, ssh::ErrCertMismatch())) {
      return base::Fail(Failure("cert_mismatch", "SSH 证书与私钥不匹配"));
    }
    return base::Fail(Failure("cert_invalid", "无法构造 SSH 证书签名器"));
  }
  return *with_cert;
}

// A direct TCP connection with a time limit; gives the descriptor.
base::Result<int> DialDirect(const base::Context& ctx, const std::string& address,
                             std::chrono::nanoseconds timeout) {
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  // The work sits in a lambda so that its many returns all pass through the one cancel below.
  auto conn_err = [&]() -> base::Result<int> {
    std::string host = address, port;
    // Splits at the last colon, because an IPv6 address has colons of its own. "[::1]:22" gives
    // "[::1]" and "22"; the brackets then come off, as getaddrinfo wants the bare address.
    if (size_t colon = address.rfind(':'); colon != std::string::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return base::Fail(base::Error::New(std::string("lookup ") + host + ": " + gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
    // Returned if no address gets far enough to set an error of its own.
    base::Error last = base::Error::New("no address");
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Non-blocking, so that connect returns at once with EINPROGRESS and the loop below can keep
      // an eye on the context. The descriptor closes itself whenever the loop moves on to the next
      // address.
      platform::UniqueFd fd(
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
      if (!fd) continue;
      if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last = base::Error::New(std::strerror(errno));
        continue;
      }
      for (;;) {
        if (dctx.done()) return base::Fail(dctx.err());
        pollfd p{fd.get(), POLLOUT, 0};
        // Waits in slices of 50 ms, so a cancelled or expired context is noticed soon and not just
        // when the connection settles.
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) break;
      }
      // A socket also becomes writable when connecting has failed. SO_ERROR tells the two apart; a
      // failure moves on to the next address.
      int so = 0;
      socklen_t len = sizeof so;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
      if (so != 0) {
        last = base::Error::New(std::strerror(so));
        continue;
      }
      // The socket was non-blocking just for connecting; the caller receives a blocking one and,
      // through release, has to close it.
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd.release();
    }
    return base::Fail(last);
  }();
  cancel();
  return conn_err;
}

// The pin rule: accept the pinned key, refuse a missing or different pin.
base::Error CheckPin(const HostProfile& profile, const HostKey& presented) {
  // A host seen for the first time is refused as well. The failure carries the presented key, so
  // its fingerprint can be shown and confirmed before the next attempt.
  if (!profile.host_key) {
    return HostKeyFailure("host_key_unknown", "请核对并确认 SSH 主机密钥指纹后重新连接", presented);
  }
  // Both parts must agree: the same fingerprint under another algorithm name counts as a changed
  // key.
  if (profile.host_key->algorithm == presented.algorithm &&
      profile.host_key->fingerprint == presented.fingerprint) {
    return {};
  }
  return HostKeyFailure("host_key_changed", "SSH 主机密钥已变化，请核对主机身份后更新指纹",
                        presented);
}

// Remote commands over the SSH connection.
class SSHExec : public RemoteExec {
 public:
  // Keeps just a reference, so the client must outlive this object. Connect ensures that by
  // holding the client in a shared pointer declared earlier.
  explicit SSHExec(ssh::Client& client) : client_(client) {}

  base::Result<std::string> Run(const base::Context& ctx, std::string_view command,
                                InputSource* input) override {
    // Runs one command with three loops at once: this thread collects standard output, one thread
    // empties standard error, one feeds standard input. Handling them in turn could deadlock, with
    // the command blocked on a full stream that nobody reads.
    auto proc = client_.Exec(ctx, std::string(command));
    if (!proc) return base::Fail(proc.error());
    ssh::Process& p = **proc;
    // Standard error is read and dropped on a thread of its own so that a
    // chatty command never blocks on it; standard input is fed on another.
    std::thread drain([&p] {
      char buf[16384];
      for (;;) {
        auto got = p.ReadStderr(buf, sizeof buf);
        if (!got || *got == 0) return;
      }
    });
    base::Error input_err;
    // If the input cannot be read, the process is closed, since the command would otherwise act on
    // part of it. If writing fails, feeding just stops and the output is still read to its end.
    // Standard input is closed in each case, and right away when there is no input, so the command
    // sees the end of it.
    std::thread feed([&] {
      if (input != nullptr) {
        char buf[64 << 10];
        for (;;) {
          auto got = input->Read(buf, sizeof buf);
          if (!got) {
            input_err = got.error();
            p.Close();
            break;
          }
          if (*got == 0) break;
          if (auto w = p.WriteStdin(std::string_view(buf, *got)); !w) {
            input_err = w.error();
            break;
          }
        }
      }
      (void)p.CloseStdin();
    });
    LimitedOutput out;
    base::Error out_err;
    char buf[16384];
    for (;;) {
      auto got = p.ReadStdout(buf, sizeof buf);
      if (!got) {
        out_err = got.error();
        break;
      }
      if (*got == 0) break;
      // Output that LimitedOutput refuses ends the command. Reading goes on until the stream ends
      // or fails, and later pieces are dropped by the same check.
      if (base::Error e = out.Write(std::string_view(buf, *got)); e && !out_err) {
        out_err = e;
        p.Close();
      }
    }
    auto status = p.Wait(ctx);
    // Closed before the joins, as either thread may still be busy with a stream of this process.
    p.Close();
    feed.join();
    drain.join();
    // The order decides which error is told. A context that has ended comes first, because the
    // others may be mere results of it. input_err is written by the feeding thread and may be read
    // here because that thread has been joined.
    if (ctx.done()) return base::Fail(ctx.err());
    if (out_err) return base::Fail(out_err);
    if (input_err) return base::Fail(input_err);
    if (!status) return base::Fail(status.error());
    // A command can end without an exit code, for instance when a signal kills it; this is
    // reported as -1.
    if (!status->code.has_value()) return base::Fail(RemoteExit(-1));
    if (*status->code != 0) return base::Fail(RemoteExit(*status->code));
    return out.Take();
  }

 private:
  ssh::Client& client_;
};

// A request body held in memory and wiped when it goes away.
class WipingBody : public web::Body {
 public:
  explicit WipingBody(std::string data) : data_(std::move(data)) {}
  ~WipingBody() override { ssh::Wipe(data_); }
  size_t size() const { return data_.size(); }
  // Gives 0 once everything has been read, which marks the end. A body of 10 bytes read 4 at a
  // time gives 4, 4, 2, 0.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A session whose SSH connection is watched by a task of its own.
class RemoteSession : public Session {
 public:
  using Session::Session;
  // Close has to come before the join: it closes the SSH client, which is what ends the watcher's
  // wait. If Connect failed before starting the watcher, there is nothing to join. If the watcher
  // itself drops the last reference, this runs on its thread, and a thread cannot join itself.
  ~RemoteSession() override {
    (void)Close();
    if (watcher_.joinable()) {
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();  // the watcher is dropping the last reference on its way out
      } else {
        watcher_.join();
      }
    }
    if (stop_parent_) stop_parent_();
  }
  std::thread watcher_;
  // Unhooks the session from the caller's context. Empty until Connect has succeeded.
  std::function<bool()> stop_parent_;
};

}  // namespace

// An IPv6 address is put in brackets so that the port can be split off again: "::1" and 22 give
// "[::1]:22", which DialDirect takes apart at the last colon.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Lists certificate algorithms first when a host CA is set, so a host that has a certificate is
// led to present it, then the pinned key's own algorithm. With neither a CA nor a pin the list is
// empty.
std::vector<std::string> HostKeyAlgorithms(const HostProfile& profile) {
  std::vector<std::string> algs;
  if (!profile.host_ca_public_key.empty()) {
    algs = {"ssh-ed25519-cert-v01@openssh.com",         "rsa-sha2-512-cert-v01@openssh.com",
            "rsa-sha2-256-cert-v01@openssh.com",        "ecdsa-sha2-nistp256-cert-v01@openssh.com",
            "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com"};
  }
  if (profile.host_key) {
    // "ssh-rsa" names the type of the pinned key, while the same key can sign with SHA-2. Those
    // two names are offered instead, so an RSA pin works without the SHA-1 signature.
    if (profile.host_key->algorithm == "ssh-rsa") {
      algs.push_back("rsa-sha2-512");
      algs.push_back("rsa-sha2-256");
    } else {
      algs.push_back(profile.host_key->algorithm);
    }
  }
  return algs;
}

// Gives the sign-in method together with a release function to call once signing is over. An agent
// signs during the handshake, so its connection must stay open until then; for a key file the
// release does nothing.
base::Result<Authentication> Authenticate(const base::Context& ctx, const HostProfile& profile,
                                          std::span<const unsigned char> passphrase) {
  if (profile.auth.kind == "agent") {
    const bool named = !profile.auth.agent_socket.empty();
    auto agent = ssh::Agent::Dial(ctx, profile.auth.agent_socket);
    if (!agent) {
      return base::Fail(Failure("agent_unavailable",
                                named ? "无法连接指定的 SSH agent 套接字，请确认对应程序正在运行"
                                      : "无法连接本机 SSH agent，请启动 agent 或选择密钥文件"));
    }
    std::shared_ptr<ssh::Agent> a = *agent;
    // Closes the agent's connection when the context ends, so that a silent agent does not hold up
    // a cancelled attempt. stop takes this hook away again wherever the agent is closed here.
    auto stop = base::AfterFunc(ctx, [a] { a->Close(); });
    auto keys = a->List(base::Clock::now() + kAgentDeadline);
    if (!keys) {
      stop();
      a->Close();
      if (base::Is(keys.error(), ssh::ErrAgentNoKeys())) {
        return base::Fail(Failure(
            "agent_empty", named ? "指定的 SSH agent 中没有可用密钥"
                                 : "SSH agent 中没有可用密钥。请在 agent "
                                   "中添加密钥，或在主机设置中指定密码管理器的 agent 套接字"));
      }
      return base::Fail(Failure("agent_error", "SSH agent 通信失败，无法读取密钥列表"));
    }
    return Authentication{std::make_shared<ssh::AuthMethod>(ssh::AuthMethod::FromAgent(a)),
                          [a, stop] {
                            stop();
                            a->Close();
                          }};
  }
  auto key = LoadKey(profile, passphrase);
  if (!key) return base::Fail(key.error());
  return Authentication{std::make_shared<ssh::AuthMethod>(ssh::AuthMethod::Key(*key)), [] {}};
}

// ctx is more than the limit of this call: the session's own context comes from it, and the
// session closes when it ends. It must therefore last as long as the session should. The profile
// is taken by value because it is normalized in place.
base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx, bool deploy,
                                               std::span<const unsigned char> passphrase,
                                               const PhaseFunc& phase, HostProfile profile,
                                               const ConnectOptions& options) {
  auto say = [&](std::string_view word) {
    if (phase) phase(word);
  };
  if (base::Error err = NormalizeProfile(profile)) return base::Fail(err);
  // Parsed before anything is opened, so a malformed CA key fails without touching the agent or
  // the network.
  std::optional<HostCAKey> ca;
  if (!profile.host_ca_public_key.empty()) {
    auto parsed = ParseHostCAPublicKey(profile.host_ca_public_key);
    if (!parsed) return base::Fail(parsed.error());
    ca = *parsed;
  }

  // One limit for authentication, dialing and the handshake together, so time spent on a slow
  // agent is taken from the others.
  auto [conn_ctx, conn_cancel] = base::WithTimeout(ctx, options.connect_limit);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_conn{conn_cancel};

  say("ssh_auth");
  auto auth = Authenticate(conn_ctx, profile, passphrase);
  if (!auth) return base::Fail(auth.error());
  // Covers the returns between here and the end of the handshake, where the agent must still be
  // let go.
  struct ReleaseOnExit {
    std::function<void()> f;
    ~ReleaseOnExit() {
      if (f) f();
    }
  } release{auth->release};

  say("ssh_connect");
  const std::string address = JoinHostPort(profile.host, static_cast<int>(profile.port));
  auto dial = options.dial ? options.dial : DialDirect;
  auto fd = dial(conn_ctx, address, options.dial_timeout);
  if (!fd)
    return base::Fail(Failure("ssh_connect_failed", "无法连接 SSH 主机，请检查地址、端口和网络"));

  // The host-key check keeps the failure it found for the attempt.
  std::mutex key_mu;
  // Handshake reports a failure of its own, which would hide the presented key. The verdict is
  // kept here so that the caller gets the fingerprint.
  base::Error key_failure;
  ssh::ClientConfig config;
  config.user = profile.user;
  config.auth.push_back(*auth->method);
  config.host_key_algorithms = HostKeyAlgorithms(profile);
  config.deadline = base::Clock::now() + options.handshake_deadline;
  config.context = conn_ctx;
  config.address = address;
  // A host certificate is read over a second connection to the same host.
  config.dial_again = [dial, address, timeout = options.dial_timeout](const base::Context& c) {
    return dial(c, address, timeout);
  };
  // When a CA is set and the host shows a certificate, the CA alone decides and the pin is not
  // consulted. In other cases the pin decides, so with a CA set, a plain key and no pin the result
  // is still host_key_unknown. The first refusal is the one kept.
  config.host_key_callback = [&](const ssh::HostKeyInfo& info) -> base::Error {
    HostKey presented{info.algorithm, info.fingerprint};
    base::Error verdict;
    if (ca && info.certificate) {
      if (base::Error bad = ssh::CheckHostCertificate(*info.certificate, ca->blob, profile.host,
                                                      base::Clock::now())) {
        verdict = HostKeyFailure("host_cert_invalid", "SSH 主机证书验证失败", presented);
      }
    } else {
      verdict = CheckPin(profile, presented);
    }
    std::lock_guard lock(key_mu);
    if (verdict && !key_failure) key_failure = verdict;
    return verdict;
  };
  auto client_or = ssh::Client::Handshake(*fd, std::move(config));
  if (!client_or) {
    std::lock_guard lock(key_mu);
    if (key_failure) return base::Fail(key_failure);
    return base::Fail(Failure("ssh_auth_failed", "SSH 认证未完成，请检查用户名和密钥"));
  }
  std::shared_ptr<ssh::Client> client = std::move(*client_or);
  // The limit may run out just as the handshake succeeds; such a client is closed, not used.
  if (conn_ctx.done()) {
    client->Close();
    return base::Fail(Failure("ssh_timeout", "SSH 认证超时"));
  }
  say("server_handshake");
  release.f();  // the agent is no longer needed once authenticated
  // Emptied so that ReleaseOnExit does not run it a second time.
  release.f = nullptr;

  // The entry runs under a limit of its own, from the caller's context.
  auto [entry_ctx, entry_cancel] =
      base::WithTimeout(ctx, deploy ? std::chrono::nanoseconds(std::chrono::minutes(90))
                                    : std::chrono::nanoseconds(std::chrono::seconds(120)));
  struct CancelEntry {
    base::CancelFunc f;
    ~CancelEntry() { f(); }
  } cancel_entry{entry_cancel};
  // Ends a blocked entry by closing the client under it. The hook must be removed before a
  // successful return, because CancelEntry then ends entry_ctx and would take the new session's
  // connection down with it.
  auto close_on_entry_end = base::AfterFunc(entry_ctx, [client] { client->Close(); });
  // The way out for failures from here on: it removes the hook, then closes the client, as no
  // session owns the connection yet.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Session>> {
    close_on_entry_end();
    client->Close();
    return base::Fail(std::move(err));
  };

  SSHExec exec(*client);
  EntryTarget target{profile.platform, profile.executable, profile.config_path};
  auto printed = CloudEntry(entry_ctx, exec, deploy, phase, target, options.entry);
  if (!printed) return fail(printed.error());
  auto manifest = DecodeManifest(*printed);
  if (!manifest) return fail(manifest.error());
  // Wipes the ticket and the other secrets on each return below, even when the manifest turns out
  // to be invalid.
  base::ScopeExit wipe_manifest([&m = *manifest] { m.WipeSecrets(); });
  if (base::Error err = ValidateManifest(*manifest)) return fail(err);
  if (manifest->platform != profile.platform) {
    return fail(Failure("platform_mismatch", "云端系统与保存的主机类型不一致，请检查远程主机设置"));
  }

  // The session: every request in a forwarded channel to the origin.
  auto origin_url = url::Parse(manifest->origin);
  if (!origin_url) return fail(Failure("manifest_invalid", "云端 Tolv 未返回有效连接信息"));
  const std::string written = origin_url->Host();  // host:port as the origin writes it
  std::string target_host = origin_url->host == "localhost" ? "127.0.0.1" : origin_url->host;
  const int target_port = origin_url->Port();
  auto dialer = std::make_shared<web::DialerFunc>(
      [client, written, target_host, target_port](
          const base::Context& dctx, std::string_view network,
          std::string_view addr) -> base::Result<std::unique_ptr<web::Conn>> {
        // The transport can reach nothing but the origin: any other address is refused before a
        // channel is opened.
        if (network != "tcp" || addr != written) {
          return base::Fail(Failure("origin_refused", "拒绝访问云端声明之外的服务"));
        }
        return client->OpenDirectTCPIP(dctx, target_host, target_port);
      });
  web::TransportOptions topts;
  topts.dialer = dialer;
  topts.max_idle_conns = 32;
  topts.max_idle_conns_per_host = 16;
  topts.idle_conn_timeout = std::chrono::seconds(60);
  topts.response_header_timeout = std::chrono::seconds(30);
  auto base_transport = std::make_shared<web::Transport>(topts);
  auto jar = std::make_shared<web::MemoryCookieJar>();
  // Derived from ctx and not from entry_ctx, whose limit would otherwise end the session as well.
  auto [session_ctx, session_cancel] = base::WithCancel(ctx);

  auto session =
      std::make_shared<RemoteSession>(session_ctx, Public(*manifest), manifest->origin,
                                      [session_cancel, base_transport, client]() -> base::Error {
                                        session_cancel();
                                        base_transport->CloseIdleConnections();
                                        client->Close();
                                        return {};
                                      });
  // A strong pointer here would make a cycle, session to transport to callback and back, and the
  // session would never be destroyed. The callbacks below use the same weak pointer.
  std::weak_ptr<Session> self = session;
  auto transport = std::make_shared<SessionTransport>(base_transport, jar, manifest->origin,
                                                      session_ctx, [self] {
                                                        if (auto s = self.lock()) (void)s->Close();
                                                      });
  session->transport = transport;
  web::ClientOptions copts;
  copts.transport = transport;
  copts.check_redirect = web::RefuseRedirects(Failure("redirect_refused", "云端服务重定向已拒绝"));
  session->client = std::make_shared<web::Client>(copts);

  // The view credential leaves the manifest with the other secrets; it is
  // kept here, and wiped on every way out, until its cookie is in the jar.
  std::string view_credential = std::move(manifest->remote_view);
  crypto::WipeOnExit wipe_view{view_credential};

  // The ticket exchange. The request body is wiped once the request is done.
  auto req = web::NewRequest(entry_ctx, "POST", manifest->origin + "/api/session");
  if (req) {
    auto encoded = json::Encode(manifest->ticket);
    auto body = std::make_shared<WipingBody>("{\"token\":" + (encoded ? *encoded : "\"\"") + "}");
    if (encoded) ssh::Wipe(*encoded);
    req->content_length = static_cast<int64_t>(body->size());
    req->body = body;
  }
  // The request body now holds the one copy of the ticket that is needed, so the manifest's is
  // wiped before the network is used.
  manifest->WipeSecrets();
  if (!req) {
    (void)session->Close();
    return fail(Failure("server_session_failed", "无法建立云端 Tolv 会话"));
  }
  req->header.Set("Content-Type", "application/json");
  // Sent through the transport and not through the client, so a redirect comes back as a plain
  // status and fails the check for 200.
  auto reply = transport->RoundTrip(*req);
  // Drops the request's hold on the body; its destructor wipes the ticket.
  req->body.reset();
  if (!reply) {
    (void)session->Close();
    return fail(Failure("server_session_failed", "无法建立云端 Tolv 会话"));
  }
  {
    char scratch[1024];
    size_t read = 0;
    // The reply's content is not used, just read up to the limit and closed. A read error is
    // ignored here, since the status and the cookie decide.
    while (read < kTicketReplyLimit) {
      auto got = reply->body->Read(scratch, std::min(sizeof scratch, kTicketReplyLimit - read));
      if (!got || *got == 0) break;
      read += *got;
    }
    (void)reply->body->Close();
  }
  // A 200 without a cookie is a failure too: later requests would have nothing to identify the
  // session with.
  if (reply->status != 200 || jar->Cookies(*origin_url).empty()) {
    (void)session->Close();
    return fail(Failure("server_session_failed", "云端 Tolv 未接受连接票据"));
  }
  if (entry_ctx.done()) {
    (void)session->Close();
    return fail(Failure("connection_cancelled", "远程连接已取消"));
  }
  if (!view_credential.empty()) {
    std::vector<web::Cookie> views(1);
    web::Cookie& view = views.front();
    // Cookies are not kept apart by port, so the port goes into the name: an origin on port 8080
    // gives "tolv_remote_view_8080".
    view.name = "tolv_remote_view_" + origin_url->port;
    view.value = view_credential;
    view.path = "/";
    view.http_only = true;
    view.same_site = "Strict";
    jar->SetCookies(*origin_url, views);
    ssh::Wipe(view.value);
  }

  // Success: the entry's limit no longer applies; the session now ends with
  // the SSH connection or with the caller's context.
  close_on_entry_end();
  session->stop_parent_ = base::AfterFunc(ctx, [self] {
    if (auto s = self.lock()) (void)s->Close();
  });
  // The thread owns the client but not the session, so watching does not keep an unused session
  // alive. When the SSH connection ends it closes the session if there still is one.
  session->watcher_ = std::thread([self, client] {
    (void)client->Wait();
    if (auto s = self.lock()) (void)s->Close();
  });
  return std::shared_ptr<Session>(session);
}

// The options are copied into the function, so it can outlive the caller's. Each call hands
// Connect its own copy of the profile, and the caller's stays as it was.
ConnectFunc MakeConnectFunc(ConnectOptions options) {
  return [options](const base::Context& ctx, bool deploy, std::span<const unsigned char> passphrase,
                   const PhaseFunc& phase, const HostProfile& profile) {
    return Connect(ctx, deploy, passphrase, phase, profile, options);
  };
}

}  // namespace tolv::hosts::remote
