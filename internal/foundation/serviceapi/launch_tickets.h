// The service's one-time launch tickets, as an area redeems one that a
// request brings or issues one for a session it opens. The service core
// provides them in the registry.
#pragma once

#include <string>

namespace tolv::serviceapi {

class LaunchTickets {
 public:
  virtual ~LaunchTickets() = default;
  // Consumes a one-time launch ticket; false when it is unknown or expired.
  virtual bool Redeem(const std::string& ticket) = 0;
  // A new one-time ticket of the plain scope, valid 60 s; empty when these
  // tickets issue none.
  virtual std::string Issue() { return {}; }
};

}  // namespace tolv::serviceapi
