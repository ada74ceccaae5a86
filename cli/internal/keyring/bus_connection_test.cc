/*
 * Tests BusConnection::Open and IsOpen against private buses and a hand-scripted socket server,
 * checking both success and the exact error text of each failure. OpenError turns a connection
 * attempt into "connected" or its error message, so every case compares as a plain string.
 * ScriptedServer accepts one client on its own thread, answers that client's first read with a
 * fixed authentication line, and its destructor joins the thread before closing the listener, so
 * each case's server has finished before the next one is built.
 */
#include "cli/internal/keyring/bus_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "tests/support/keyring_peers.h"
#include "tests/support/temp_dir.h"

namespace tessra::keyring {
namespace {

using test_support::PrivateBus;
using test_support::TempDir;

std::string OpenError(const std::string& address) {
  auto bus = BusConnection::Open(address);
  return bus ? "connected" : bus.error().message();
}

TEST(BusConnectionTest, ConnectsOverUnixPathAndAbstractSockets) {
  PrivateBus path_bus;
  // The process id makes the abstract socket name differ between test processes that run at the
  // same time.
  PrivateBus abstract_bus("unix:abstract=/tmp/tessra-test-" + std::to_string(getpid()));
  EXPECT_NE(path_bus.address().find("unix:path="), std::string::npos);
  EXPECT_NE(abstract_bus.address().find("unix:abstract="), std::string::npos);
  // Both kinds of Unix address go through the same Open call, and each has to finish the handshake
  // and report itself open.
  for (const std::string& address : {path_bus.address(), abstract_bus.address()}) {
    auto bus = BusConnection::Open(address);
    ASSERT_TRUE(bus) << bus.error().message();
    EXPECT_TRUE((*bus)->IsOpen());
  }
}

TEST(BusConnectionTest, NoticesThatTheBusWentAway) {
  auto bus = std::make_unique<PrivateBus>();
  auto connection = BusConnection::Open(bus->address());
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_TRUE((*connection)->IsOpen());
  // Destroying the PrivateBus ends the bus while the connection object still exists, so IsOpen has
  // to notice the hang-up on its own.
  bus.reset();
  EXPECT_FALSE((*connection)->IsOpen());
}

// Entries are tried left to right until one connects. In the first address, "nonsense" fails to
// parse and the missing socket fails to dial before the private bus connects. In the second, the
// first entry connects, so the missing path is never tried.
TEST(BusConnectionTest, TriesEntriesInOrderAndReportsTheLastFailure) {
  PrivateBus bus;
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  EXPECT_EQ(OpenError("nonsense;unix:path=" + missing + ";" + bus.address()), "connected");
  EXPECT_EQ(OpenError(bus.address() + ";unix:path=" + missing), "connected");
  // When every entry fails, only the last failure is reported: here that is the parse error of
  // "nonsense", not the dial error before it.
  EXPECT_EQ(OpenError("unix:path=" + missing + ";nonsense"),
            "dbus: invalid bus address (no transport)");
  // The order is reversed here, so the dial error of the missing socket is the one reported.
  EXPECT_EQ(OpenError("nonsense;unix:path=" + missing),
            "dial unix " + missing + ": connect: No such file or directory");
  EXPECT_EQ(OpenError("unix:path=/a,abstract=b"),
            "dbus: invalid address (both path and abstract set)");
}

TEST(BusConnectionTest, ExternalRefusedOverTcp) {
  // The bus cannot see the peer's user over TCP, so it rejects EXTERNAL; reaching that answer
  // over nonce-tcp also shows that the nonce was accepted.
  PrivateBus tcp_bus("tcp:host=127.0.0.1,port=0");
  PrivateBus nonce_bus("nonce-tcp:host=127.0.0.1,port=0");
  EXPECT_EQ(OpenError(tcp_bus.address()), "dbus: authentication failed");
  EXPECT_EQ(OpenError(nonce_bus.address()), "dbus: authentication failed");
}

// A server that answers the first thing it reads with `answer` and waits for the client to go,
// or hangs up at once when there is no answer.
class ScriptedServer {
 public:
  // Binds a Unix socket inside its own temporary directory, listens with a backlog of one, and
  // starts a thread that accepts exactly one peer. A server that is never connected to would
  // therefore block its destructor in accept.
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    thread_ = std::thread([this] {
      int peer = accept(listener_, nullptr, nullptr);
      char buffer[512];
      // The server replies only when the first read returns bytes and there is an answer. It then
      // drains reads until the client closes; with an empty answer it closes the peer straight
      // after that first read.
      if (read(peer, buffer, sizeof buffer) > 0 && !answer_.empty()) {
        (void)!write(peer, answer_.data(), answer_.size());
        while (read(peer, buffer, sizeof buffer) > 0) {
        }
      }
      close(peer);
    });
  }
  // Joining first waits for the single client to be served and gone; only then is the listening
  // socket closed.
  ~ScriptedServer() {
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  TempDir dir_;
  // Must be declared after dir_, because its initializer calls dir_.path().
  std::string path_ = dir_.path() + "/socket";
  std::string answer_;
  int listener_;
  std::thread thread_;
};

TEST(BusConnectionTest, AuthenticationFailures) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // A refusal of the mechanism becomes "authentication failed", while a reply the client cannot
  // read as an authentication line, or no reply at all, becomes "authentication protocol error".
  const Case cases[] = {
      {"REJECTED ANONYMOUS\r\n", "dbus: authentication failed"},
      {"NOT A SASL LINE\r\n", "dbus: authentication protocol error"},
      {"", "dbus: authentication protocol error"},  // the server hangs up
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answer);
    EXPECT_EQ(OpenError(server.address()), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace tessra::keyring
