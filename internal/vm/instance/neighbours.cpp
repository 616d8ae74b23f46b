/*
 * Adapts the seed volume writer, the gate controller and the provisioning scripts to the plain
 * types of this layer. Each function copies its arguments into the neighbour's own structure,
 * makes one call and passes the error back. Only the gate has a lifetime beyond its call: the
 * caller owns the returned object, and the controller runs until that object is closed or
 * destroyed.
 */
#include "internal/vm/instance/neighbours.h"

#include "internal/vm/instance/guest.h"
#include "internal/vm/instance/layout.h"

#include "internal/vm/drivers/iso9660/writer.h"
#include "internal/vm/provision/provision.h"
#include "internal/vm/gatecontrol/controller.h"

namespace tolv::vm::instance {

// ---- The seed volume -------------------------------------------------------------

base::Error WriteSeedVolume(const std::string& path, const std::vector<SeedFile>& files) {
  std::vector<drivers::iso9660::File> iso;
  iso.reserve(files.size());
  for (const auto& f : files) iso.push_back({f.name, f.data});
  return drivers::iso9660::WriteISO(path, "CIDATA", iso);
}

// ---- The gate controller ------------------------------------------------------------

namespace {
// Owns the controller and hides its type behind Gate.
class ControllerGate final : public Gate {
 public:
  explicit ControllerGate(std::unique_ptr<gatecontrol::Controller> c) : c_(std::move(c)) {}
  ~ControllerGate() override { Close(); }
  // Dropping the pointer after the close makes a second call do nothing, which the destructor
  // relies on when the owner has already closed the gate.
  void Close() override {
    if (c_) c_->Close();
    c_.reset();
  }

 private:
  std::unique_ptr<gatecontrol::Controller> c_;
};
}  // namespace

base::Result<std::unique_ptr<Gate>> StartGate(const base::Context& ctx, const Layout& layout) {
  gatecontrol::Options opts;
  opts.instance_dir = layout.dir;
  opts.socket_path = layout.GateSocket();
  opts.config_path = layout.config_path;
  auto c = gatecontrol::Controller::Start(ctx, std::move(opts));
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<Gate>(std::make_unique<ControllerGate>(std::move(*c)));
}

// ---- The guest scripts --------------------------------------------------------------

base::Error RunGuestScript(const base::Context& ctx, GuestScript which, const Layout& layout,
                           const std::string& workdir, const std::function<void(std::string_view)>& out) {
  // Through the keeper's shared connection while the guest runs.
  provision::Guest guest{layout.SSHConfig(), layout.Alias(), SharedConnectionSocket(layout)};
  provision::Options opts;
  opts.config_path = layout.config_path;
  opts.workdir = workdir;
  opts.out = out;
  // No default label, so a compiler that warns about unhandled enumerators can point here when a
  // script is added.
  switch (which) {
    case GuestScript::kSetup:
      return provision::RunSetup(ctx, guest, opts);
    case GuestScript::kStart:
      return provision::RunStart(ctx, guest, opts);
    case GuestScript::kUpdateTools:
      return provision::RunUpdateTools(ctx, guest, opts);
  }
  return {};
}

std::string EarlyServicesCommand() { return provision::EarlyServicesCommand(); }

}  // namespace tolv::vm::instance
