#include "cli/internal/keyring/keyring.h"

#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "cli/internal/keyring/bus_connection.h"
#include "cli/internal/keyring/secret_store.h"
#include "cli/internal/keyring/session_bus_address.h"
#include "shared/quote.h"

namespace tessra::keyring {
namespace {

// The session-bus connection of the process: made by the first store operation, reused while
// it stays connected, never closed. sd-bus objects are single-threaded, so every store
// operation runs under the lock from connecting to its last reply.
struct SharedBus {
  std::mutex lock;
  std::unique_ptr<BusConnection> connection;
};

SharedBus& Shared() {
  static SharedBus* shared = new SharedBus;  // lives until the process ends
  return *shared;
}

Result<BusConnection*> Connect(SharedBus& shared) {
  if (shared.connection == nullptr || !shared.connection->IsOpen()) {
    shared.connection.reset();
    TRY_ASSIGN(std::string address, FindSessionBusAddress(UserRuntimeDir()));
    TRY_ASSIGN(shared.connection, BusConnection::Open(address));
  }
  return shared.connection.get();
}

}  // namespace

Result<std::string> GetRefreshToken(std::string_view project) {
  SharedBus& shared = Shared();
  std::lock_guard hold(shared.lock);
  Result<BusConnection*> bus = Connect(shared);
  Result<std::string> token = bus ? ReadRefreshToken(**bus, project) : Fail(bus.error());
  if (!token) {
    return Fail(fmt::format(
        "not logged in to project {} \u2014 run: tessra login --project {} --key <setup-key>",
        shared::Quote(project), project));
  }
  return token;
}

Result<void> SetRefreshToken(std::string_view project, std::string_view token) {
  SharedBus& shared = Shared();
  std::lock_guard hold(shared.lock);
  TRY_ASSIGN(BusConnection * bus, Connect(shared));
  return WriteRefreshToken(*bus, project, token);
}

Result<void> DeleteRefreshToken(std::string_view project) {
  SharedBus& shared = Shared();
  std::lock_guard hold(shared.lock);
  TRY_ASSIGN(BusConnection * bus, Connect(shared));
  return RemoveRefreshToken(*bus, project);
}

}  // namespace tessra::keyring
