// Helpers shared by the notification tests.
#pragma once

#include <string>
#include <utility>

#include "internal/service/notifications/notifications.h"

namespace tolv::service::notifications::testing {

// A finished turn of terminal shown in its tab.
inline NotificationEvent Event(std::string id, std::string terminal = "t1") {
  return NotificationEvent{
      std::move(id), "turn_completed", terminal, "terminal:" + terminal, "", "", ""};
}

}  // namespace tolv::service::notifications::testing
