#include "internal/workbench/server.h"

#include <unistd.h>

#include "internal/version/version.h"
#include "internal/web/mux.h"

namespace tolv::workbench {

const base::Error& ErrServiceClosing() {
  static const base::Error e = base::Error::New("后台正在更新，请重新打开 Tolv。");
  return e;
}

base::Result<ControllerIdentity> CurrentController() {
  auto digest = version::BuildDigest();
  if (!digest) return base::Fail(digest.error());
  return ControllerIdentity{version::Version(), *digest, kControlProtocol,
                            static_cast<int64_t>(::getpid())};
}

Server::~Server() = default;

void Server::SetEmbedOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(embed_origins_mu_);
  embed_origins_ = std::move(origins);
}

std::vector<std::string> Server::AllowedEmbedOrigins() const {
  std::shared_lock lock(embed_origins_mu_);
  return embed_origins_;
}

bool Server::HasEmbedOrigins() const {
  std::shared_lock lock(embed_origins_mu_);
  return !embed_origins_.empty();
}

// ---- Lifetime -------------------------------------------------------------

base::Context Server::LifetimeContextLocked() {
  if (!have_life_) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ctx_ = ctx;
    life_cancel_ = cancel;
    have_life_ = true;
    if (closing_) life_cancel_();
  }
  return life_ctx_;
}

base::Context Server::LifetimeContext() {
  std::lock_guard lock(mu);
  return LifetimeContextLocked();
}

std::pair<base::Context, base::CancelFunc> Server::ControlContext() {
  return base::WithTimeout(LifetimeContext(), std::chrono::seconds(5));
}

std::pair<base::Context, base::CancelFunc> Server::AttachContext() {
  return base::WithTimeout(LifetimeContext(), std::chrono::seconds(15));
}

base::Result<Server::Activity> Server::BeginActivity(const base::Context& parent) {
  base::Context life;
  {
    std::lock_guard lock(mu);
    if (closing_) return base::Fail(ErrServiceClosing());
    life = LifetimeContextLocked();
    activities_.add();
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  auto stop = base::AfterFunc(life, cancel);
  auto ended = std::make_shared<std::once_flag>();
  return Activity{ctx, [this, stop, cancel, ended] {
                    std::call_once(*ended, [&] {
                      stop();
                      cancel();
                      activities_.done();
                    });
                  }};
}

void Server::BeginClose() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    closing_ = true;
    LifetimeContextLocked();
    cancel = life_cancel_;
  }
  // Cancelling runs the lifetime's callbacks (activities' contexts); do it
  // outside mu so that they may take it.
  cancel();
}

bool Server::Closing() const {
  std::lock_guard lock(mu);
  return closing_;
}

void Server::WaitActivities() { activities_.wait(); }

// ---- Tickets and budget ------------------------------------------------------

}  // namespace tolv::workbench
