// A client connection to a D-Bus message bus over sd-bus, with the few operations the Secret
// Service client needs: method calls that block until their reply, and waiting for one signal.
// Not thread-safe: callers serialise access (the credential store holds a process-wide lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/keyring/sd_bus_api.h"
#include "shared/error.h"

namespace tessra::keyring {

// Owns one reference to an sd-bus message.
class BusMessage {
 public:
  BusMessage(const SdBusApi* api, sd_bus_message* message) : api_(api), message_(message) {}
  BusMessage(BusMessage&& other) noexcept
      : api_(other.api_), message_(std::exchange(other.message_, nullptr)) {}
  BusMessage& operator=(BusMessage&& other) noexcept {
    std::swap(api_, other.api_);
    std::swap(message_, other.message_);
    return *this;
  }
  ~BusMessage() {
    if (message_ != nullptr) api_->sd_bus_message_unref(message_);
  }

  sd_bus_message* get() const { return message_; }
  const SdBusApi& api() const { return *api_; }

 private:
  const SdBusApi* api_;
  sd_bus_message* message_;
};

class BusConnection {
 public:
  // Connects to the first entry of `address` whose transport connects, authenticates with
  // EXTERNAL and says Hello to the bus.
  static Result<std::unique_ptr<BusConnection>> Open(std::string_view address);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Whether the connection still works; notices a bus that hung up since the last call.
  bool IsOpen();
  const SdBusApi& api() const { return *api_; }

  // A method call without flags; fill in its arguments before passing it to Call.
  Result<BusMessage> NewMethodCall(const std::string& destination, const std::string& path,
                                   const char* interface, const char* member);
  // Sends the call and waits, without a time limit, for the reply. An error reply becomes its
  // message (the first argument when that is a string), or else its name. The reply's
  // signature must be `reply_signature`.
  Result<BusMessage> Call(BusMessage& call, std::string_view reply_signature);

  // Prepares for the next signal of `interface` sent from `path`; signals that arrived earlier
  // are not kept.
  void WatchSignal(const std::string& path, const char* interface);
  // Waits, without a time limit, for the signal prepared by WatchSignal.
  Result<BusMessage> WaitForSignal();

 private:
  BusConnection(const SdBusApi* api, sd_bus* bus) : api_(api), bus_(bus) {}
  static int OnMessage(sd_bus_message* message, void* self, sd_bus_error* error);

  const SdBusApi* api_;
  sd_bus* bus_;
  std::string watched_path_;
  std::string watched_interface_;
  sd_bus_message* signal_ = nullptr;
};

// The text of a failed encode or decode step of the D-Bus client.
Result<void> CheckBus(int result, std::string_view what);

}  // namespace tessra::keyring
