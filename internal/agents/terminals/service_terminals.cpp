#include "internal/agents/terminals/service_terminals.h"

#include <algorithm>
#include <utility>

namespace tolv::agents::terminals {

ServiceTerminals::ServiceTerminals(std::shared_ptr<Manager> m, std::shared_ptr<ShellLoginWatch> watch,
                                   std::function<std::string(const std::string&)> connection_of,
                                   std::string channel_program)
    : m_(std::move(m)),
      watch_(std::move(watch)),
      connection_of_(std::move(connection_of)),
      channel_program_(std::move(channel_program)) {}

void ServiceTerminals::Close() {
  watch_->Stop();
  m_->CloseAll(true);
}

void ServiceTerminals::CloseAll() { m_->CloseAll(false); }

bool ServiceTerminals::HasLive() { return m_->HasLive(); }

std::vector<std::string> ServiceTerminals::Snapshot() {
  std::vector<std::string> out;
  for (const auto& s : m_->Sessions())
    if (!s->closed()) out.push_back(s->id());
  return out;
}

// The channel connections of the live terminals that carry a conversation
// (their state files are what the notification watch reads).
std::vector<std::string> ServiceTerminals::ManagedConnections() {
  std::vector<std::string> out;
  for (const auto& s : m_->Sessions()) {
    const std::string& record = s->spec().cli_session_id;
    if (record.empty() || s->closed()) continue;
    std::string connection = connection_of_(record);
    if (!connection.empty() && std::find(out.begin(), out.end(), connection) == out.end())
      out.push_back(std::move(connection));
  }
  return out;
}

// The core channel program, whose "ROOT = " line names the guest's channel
// state folder.
std::optional<std::string> ServiceTerminals::GuestChannelProgram() { return channel_program_; }

std::vector<std::string> ServiceTerminals::ActiveAccounts() { return {}; }

}  // namespace tolv::agents::terminals
