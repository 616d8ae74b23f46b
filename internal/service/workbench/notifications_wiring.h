// The notifications area wired into the service: the hub the Server keeps,
// the routes on its state (internal/service/notifications/notifications.h), and the
// guest watch over the environment runtime's guest link.
#pragma once

#include "internal/service/notifications/notifications.h"
#include "internal/foundation/web/http.h"

namespace tolv::service::workbench {

class Server;

// The hub of the service; made on first use (under mu) and kept for the
// service's life.
notifications::NotificationHub& Notifications(Server& s);

// GET and POST /api/client/notifications.
void HandleNotificationPreferences(Server& s, web::ResponseWriter& w, web::Request& r);

// GET /api/notifications/events.
void HandleNotificationEvents(Server& s, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::service::workbench
