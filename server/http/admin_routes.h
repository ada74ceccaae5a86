// The handlers of the admin API under /v1/admin/: each reads its arguments, calls the service,
// and maps its answer to a reply. The routing table (routes.cc) lists them.
#pragma once

#include <string_view>

#include "server/http/reply.h"
#include "server/http/routes.h"
#include "server/service/service.h"

namespace tessra::server::http::admin {

Reply ListProjects(service::Api& api, const service::Caller& caller, PathArgs args,
                   std::string_view body);
Reply DeleteProject(service::Api& api, const service::Caller& caller, PathArgs args,
                    std::string_view body);
Reply ListDevices(service::Api& api, const service::Caller& caller, PathArgs args,
                  std::string_view body);
Reply ListSetupKeys(service::Api& api, const service::Caller& caller, PathArgs args,
                    std::string_view body);
Reply RevokeDevice(service::Api& api, const service::Caller& caller, PathArgs args,
                   std::string_view body);
Reply RevokeSetupKey(service::Api& api, const service::Caller& caller, PathArgs args,
                     std::string_view body);
Reply Status(service::Api& api, const service::Caller& caller, PathArgs args,
             std::string_view body);

}  // namespace tessra::server::http::admin
