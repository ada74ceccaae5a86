#include "cli/internal/keyring/bus_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "cli/internal/keyring/dbus_address.h"
#include "shared/file_io.h"
#include "shared/system_error.h"
#include "shared/unique_fd.h"

namespace tessra::keyring {
namespace {

using shared::SystemError;
using shared::UniqueFd;

Result<UniqueFd> ConnectUnix(const BusEndpoint& endpoint) {
  bool abstract = endpoint.transport == BusTransport::kUnixAbstract;
  std::string shown = abstract ? "@" + endpoint.path : endpoint.path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (endpoint.path.size() + offset >= sizeof address.sun_path) {
    return Fail(fmt::format("dial unix {}: socket path too long", shown));
  }
  memcpy(address.sun_path + offset, endpoint.path.data(), endpoint.path.size());
  socklen_t length = abstract ? offsetof(sockaddr_un, sun_path) + 1 + endpoint.path.size()
                              : sizeof address;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail(SystemError("dial unix", shown, errno));
  if (connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return Wrap(fmt::format("dial unix {}: connect", shown), SystemError(errno));
  }
  return socket;
}

Result<UniqueFd> ConnectTcp(const BusEndpoint& endpoint) {
  std::string shown = endpoint.host + ":" + endpoint.port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = endpoint.family == "ipv4" ? AF_INET
                    : endpoint.family == "ipv6" ? AF_INET6
                                                : AF_UNSPEC;
  addrinfo* found = nullptr;
  int lookup = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
  if (lookup != 0) return Fail(fmt::format("dial tcp {}: {}", shown, gai_strerror(lookup)));
  int last_errno = ECONNREFUSED;
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    UniqueFd socket(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                             candidate->ai_protocol));
    if (socket && connect(socket.get(), candidate->ai_addr, candidate->ai_addrlen) == 0) {
      freeaddrinfo(found);
      return socket;
    }
    last_errno = errno;
  }
  freeaddrinfo(found);
  return Wrap(fmt::format("dial tcp {}: connect", shown), SystemError(last_errno));
}

// nonce-tcp: the server only talks to clients that first send the contents of its nonce file.
Result<void> SendNonce(int fd, const std::string& nonce_file) {
  const std::string reading = "dbus: reading nonce file " + nonce_file;
  UniqueFd file(open(nonce_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Wrap(reading, SystemError(errno));
  Result<std::string> nonce = shared::ReadAll(file.get());
  if (!nonce) return Wrap(reading, std::move(nonce).error());
  // send, not write: a bus that hung up must give EPIPE, not a SIGPIPE that ends us.
  std::string_view rest = *nonce;
  while (!rest.empty()) {
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap("dbus: sending nonce", SystemError(errno));
    rest.remove_prefix(n);
  }
  return {};
}

Result<UniqueFd> ConnectEndpoint(const BusEndpoint& endpoint) {
  switch (endpoint.transport) {
    case BusTransport::kUnixPath:
    case BusTransport::kUnixAbstract:
      return ConnectUnix(endpoint);
    case BusTransport::kTcp:
      return ConnectTcp(endpoint);
    case BusTransport::kNonceTcp: {
      TRY_ASSIGN(UniqueFd socket, ConnectTcp(endpoint));
      TRY(SendNonce(socket.get(), endpoint.nonce_file));
      return socket;
    }
  }
  return Fail("dbus: invalid bus address (invalid or unsupported transport)");
}

constexpr char kAuthFailed[] = "dbus: authentication failed";
constexpr char kAuthProtocolError[] = "dbus: authentication protocol error";

// sd-bus sends its whole authentication at once and then waits for several answer lines before
// judging them, so a refusal or a malformed answer only shows as a dropped connection, or not
// at all. The bus's first answer line is therefore looked at here, without consuming it, before
// sd-bus reads it.
Result<void> CheckFirstAuthAnswer(int fd) {
  constexpr auto kPatience = std::chrono::seconds(30);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buffer[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kAuthProtocolError);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fail(kAuthProtocolError);
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fail(kAuthProtocolError);  // hung up, or the connection broke
    // Answers up to the first OK or REJECTED; a DATA challenge before them is answered by
    // the DATA line that sd-bus already sent.
    std::string_view answer(buffer, n);
    size_t end;
    while ((end = answer.find("\r\n")) != std::string_view::npos) {
      std::string_view line = answer.substr(0, end);
      auto is_command = [&](std::string_view command) {
        return line.starts_with(command) &&
               (line.size() == command.size() || line[command.size()] == ' ');
      };
      if (is_command("REJECTED")) return Fail(kAuthFailed);
      if (is_command("OK")) return {};
      if (!is_command("DATA")) return Fail(kAuthProtocolError);
      answer.remove_prefix(end + 2);
    }
    if (n == sizeof buffer) return Fail(kAuthProtocolError);
    // Not all there yet: the socket stays readable, so wait a moment for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<void> CheckBus(int result, std::string_view what) {
  if (result >= 0) return {};
  return Wrap(fmt::format("dbus: {}", what), SystemError(-result));
}

Result<std::unique_ptr<BusConnection>> BusConnection::Open(std::string_view address) {
  TRY_ASSIGN(const SdBusApi* api, SdBusApi::Get());
  Error last_error("dbus: invalid bus address (no transport)");
  for (Result<BusEndpoint>& entry : ParseBusAddress(address)) {
    if (!entry) {
      last_error = std::move(entry).error();
      continue;
    }
    Result<UniqueFd> socket = ConnectEndpoint(*entry);
    if (!socket) {
      last_error = std::move(socket).error();
      continue;
    }
    sd_bus* bus = nullptr;
    TRY(CheckBus(api->sd_bus_new(&bus), "creating connection"));
    std::unique_ptr<BusConnection> connection(new BusConnection(api, bus));
    TRY(CheckBus(api->sd_bus_set_fd(bus, socket->get(), socket->get()), "creating connection"));
    const int fd = socket->release();  // the bus owns it now
    TRY(CheckBus(api->sd_bus_set_bus_client(bus, 1), "creating connection"));
    TRY(CheckBus(api->sd_bus_add_filter(bus, nullptr, &BusConnection::OnMessage, connection.get()),
                 "creating connection"));
    if (api->sd_bus_start(bus) < 0) return Fail(kAuthProtocolError);
    TRY(CheckFirstAuthAnswer(fd));
    // Drives authentication and Hello to their end, so that their failures show here. A bus
    // that accepts the mechanism but then drops the connection (it could not tell who we are,
    // as over TCP) has refused us.
    const char* unique_name = nullptr;
    if (int r = api->sd_bus_get_unique_name(bus, &unique_name); r < 0) {
      bool dropped = r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE;
      return Fail(dropped ? kAuthFailed : kAuthProtocolError);
    }
    return connection;
  }
  return Fail(std::move(last_error));
}

BusConnection::~BusConnection() {
  if (signal_ != nullptr) api_->sd_bus_message_unref(signal_);
  api_->sd_bus_unref(bus_);
}

bool BusConnection::IsOpen() {
  // Reading what is pending is what reveals a hang-up; it never blocks.
  while (api_->sd_bus_process(bus_, nullptr) > 0) {
  }
  return api_->sd_bus_is_open(bus_) > 0;
}

Result<BusMessage> BusConnection::NewMethodCall(const std::string& destination,
                                                const std::string& path, const char* interface,
                                                const char* member) {
  sd_bus_message* message = nullptr;
  TRY(CheckBus(api_->sd_bus_message_new_method_call(bus_, &message, destination.c_str(),
                                                    path.c_str(), interface, member),
               fmt::format("calling {}.{}", interface, member)));
  return BusMessage(api_, message);
}

Result<BusMessage> BusConnection::Call(BusMessage& call, std::string_view reply_signature) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // UINT64_MAX: no time limit; an unlock dialog may stay open as long as the user likes.
  int r = api_->sd_bus_call(bus_, call.get(), UINT64_MAX, &error, &reply);
  if (r < 0) {
    std::string message = error.message != nullptr ? error.message
                          : error.name != nullptr  ? error.name
                                                   : SystemError(-r).message();
    api_->sd_bus_error_free(&error);
    return Fail(std::move(message));
  }
  api_->sd_bus_error_free(&error);
  BusMessage owned(api_, reply);
  const char* signature = api_->sd_bus_message_get_signature(reply, 1);
  if (signature == nullptr || signature != reply_signature) {
    return Fail(fmt::format("dbus: reply to {} has signature \"{}\", expected \"{}\"",
                            api_->sd_bus_message_get_member(call.get()),
                            signature != nullptr ? signature : "", reply_signature));
  }
  return owned;
}

void BusConnection::WatchSignal(const std::string& path, const char* interface) {
  watched_path_ = path;
  watched_interface_ = interface;
  if (signal_ != nullptr) signal_ = api_->sd_bus_message_unref(signal_);
}

Result<BusMessage> BusConnection::WaitForSignal() {
  while (signal_ == nullptr) {
    int r = api_->sd_bus_process(bus_, nullptr);
    TRY(CheckBus(r, "waiting for a signal"));
    if (r == 0 && signal_ == nullptr) {
      TRY(CheckBus(api_->sd_bus_wait(bus_, UINT64_MAX), "waiting for a signal"));
    }
  }
  return BusMessage(api_, std::exchange(signal_, nullptr));
}

int BusConnection::OnMessage(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* connection = static_cast<BusConnection*>(self);
  const SdBusApi& api = *connection->api_;
  uint8_t type = 0;
  if (connection->signal_ != nullptr || connection->watched_path_.empty() ||
      api.sd_bus_message_get_type(message, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) {
    return 0;
  }
  const char* path = api.sd_bus_message_get_path(message);
  const char* interface = api.sd_bus_message_get_interface(message);
  if (path != nullptr && interface != nullptr && connection->watched_path_ == path &&
      connection->watched_interface_ == interface) {
    connection->signal_ = api.sd_bus_message_ref(message);
  }
  return 0;
}

}  // namespace tessra::keyring
