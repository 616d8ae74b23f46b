#include "internal/network/proxy/service.h"

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::proxy {

namespace {
constexpr std::string_view kJobsMissing = "后台作业";
constexpr std::string_view kEnvironmentMissing = "本机环境";
constexpr std::string_view kGateMissing = "no network gate without the network state";
constexpr std::string_view kSafetyMissing = "网络安全检查";
}  // namespace

void Service::LaunchRequest(web::ResponseWriter& w, web::Request&, std::string_view,
                            std::function<base::Error()>) {
  webjson::NotBuilt(w, kJobsMissing);
}

base::Error Service::SubmitJob(std::string_view, std::function<base::Error()>) {
  return base::Error::New(webjson::NotBuiltText(kJobsMissing));
}

base::Error Service::StartEnvironmentDisk(const base::Context&) {
  return base::Error::New(webjson::NotBuiltText(kEnvironmentMissing));
}

base::Error Service::WritePrivate(const std::string& path, std::string_view bytes) {
  return platform::WritePrivateFile(path, bytes);
}

base::Result<gate::GateClient> Service::GateClient() {
  return base::Fail(std::string(kGateMissing));
}

base::Error Service::RunSafetyCheck(const base::Context&) {
  return base::Error::New(webjson::NotBuiltText(kSafetyMissing));
}

base::Error Service::WritePreferences(const guest::environment::Preferences& p) {
  return records::WritePrivate(ConfigDir() + "/" + std::string(guest::environment::kPreferencesFile), p);
}

base::Error Service::UpdatePreferences(const std::function<void(guest::environment::Preferences&)>& change) {
  std::lock_guard lock(preferences_mu_);
  guest::environment::Preferences copy = PreferencesCopy();
  change(copy);
  if (base::Error err = WritePreferences(copy)) return err;
  StorePreferences(copy);
  return {};
}

void Service::Log(std::string_view level, std::string_view source, std::string_view message) {
  eventlog::Log(level, source, message);
}

ExitPolicyChoice& ExitPolicySelector() {
  static ExitPolicyChoice f;
  return f;
}

}  // namespace tolv::network::proxy
