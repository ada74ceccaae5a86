// The routing table: which method and path shape reach which operation of the service, what the
// operation asks of storage (what may wait runs on a worker, never on a connection's loop
// thread) and whether it reads a request body.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/reply.h"
#include "server/service/service.h"

namespace tessra::server::http {

// The variable segments of a path, in order: the project, then the secret's key.
using PathArgs = std::span<const std::string>;

// What a route asks of storage, which decides where it runs: writes may wait (a sync to disk, a
// database commit) and run on a worker; reads run inline where storage answers them from
// memory or a local file, on a worker where it is a database across the network.
enum class StorageUse { kNone, kRead, kWrite };

// One request of a batch: who asks, and its path's variable segments.
struct BatchedRequest {
  service::Caller caller;
  PathArgs args;
};

struct Route {
  std::string_view name;  // for the audit log
  std::string_view method;
  std::span<const std::string_view> shape;  // literal segments; kAnySegment matches any
  StorageUse storage;
  bool readsBody;
  // Null for the server's own counts (/metrics), which the server answers itself.
  Reply (*handle)(service::Api& api, const service::Caller& caller, PathArgs args,
                  std::string_view body);
  // For a read that a worker may answer together with others of its kind (one storage round
  // trip for all): the replies to `requests`, in their order. Null: one at a time only.
  std::vector<Reply> (*handleMany)(service::Api& api, std::span<const BatchedRequest> requests) =
      nullptr;
};

inline constexpr std::string_view kAnySegment = "\x01*";

// The name given to requests that reach no route.
inline constexpr std::string_view kUnknownRoute = "unknown";

struct RouteMatch {
  const Route* route = nullptr;  // null: no route for this method
  std::vector<std::string> args;
  // Without a route: the methods the path takes ("GET, PUT"), empty for an unknown path.
  std::string allow;
};

// Every route, in table order: a route's place in it numbers the route (for counting).
std::span<const Route> AllRoutes();

// HEAD is served as GET.
RouteMatch MatchRoute(std::string_view method, std::span<const std::string> segments);

// The reply for a request that reached no route: 404, or 405 with Allow.
Reply NoRouteReply(const RouteMatch& match);

}  // namespace tessra::server::http
