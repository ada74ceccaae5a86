/*
 * Starts the outside programs that keyring tests talk to over D-Bus, and waits until each is
 * usable. PrivateBus writes a dbus-daemon configuration into its folder, starts the daemon and
 * keeps the address it prints. The keyring daemon, secret-tool runs and the fake service are then
 * pointed at that address through DBUS_SESSION_BUS_ADDRESS. Each constructor returns only once its
 * peer can be used: the real keyring once it owns org.freedesktop.secrets, and the fake once it
 * prints ready.
 */
#include "tests/support/keyring_peers.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/internal/keyring/bus_connection.h"

namespace tessra::test_support {

PrivateBus::PrivateBus(const std::string& listen) {
  std::string config = dir_.path() + "/bus.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>" +
                (listen.empty() ? "unix:path=" + dir_.path() + "/bus" : listen) +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  // --nofork keeps the daemon as this Process, and --print-address=1 writes the bus address to its
  // standard output, where it is the first line.
  daemon_ = std::make_unique<Process>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
  address_ = daemon_->ReadLine();
}

void WaitForBusName(const std::string& address, const std::string& name) {
  auto bus = keyring::BusConnection::Open(address);
  if (!bus) throw std::runtime_error("connecting to the test bus: " + bus.error().message());
  // Up to 1000 polls 10 ms apart, about ten seconds of waiting beyond the time the calls take.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto call = (*bus)->NewMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner");
    // Once the call exists, the name is appended as its one string argument, and the reply is read
    // as one boolean.
    if (!call) throw std::runtime_error(call.error().message());
    (*bus)->api().sd_bus_message_append_basic(call->get(), 's', name.c_str());
    auto reply = (*bus)->Call(*call, "b");
    if (!reply) throw std::runtime_error(reply.error().message());
    int has_owner = 0;
    (*bus)->api().sd_bus_message_read_basic(reply->get(), 'b', &has_owner);
    if (has_owner) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(name + " did not appear on the test bus");
}

RealKeyring::RealKeyring(const PrivateBus& bus) {
  std::string runtime = home_.path() + "/run";
  std::filesystem::create_directory(runtime);
  // The runtime folder is made owner-only, as the XDG base directory rules ask of XDG_RUNTIME_DIR.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
          {"HOME", home_.path()},
          {"XDG_RUNTIME_DIR", runtime},
          {"XDG_DATA_HOME", home_.path() + "/.local/share"}};
  // --unlock reads the login password on standard input: an empty one, then the line feed.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"},
      Options{.env = env_, .input = "\n"});
  // Without this wait, a SecretTool call could reach the bus before the daemon has claimed the
  // Secret Service name.
  WaitForBusName(bus.address(), "org.freedesktop.secrets");
}

Outcome RealKeyring::SecretTool(std::vector<std::string> args, const std::string& input) const {
  args.insert(args.begin(), "secret-tool");
  return RunProgram(std::move(args), {.env = env_, .input = input, .merge_stderr = true});
}

FakeSecretService::FakeSecretService(const PrivateBus& bus, const std::vector<std::string>& flags) {
  // The fake program takes its log path first and `flags` after it.
  std::vector<std::string> argv = {BuiltProgram("fake_secret_service"), dir_.path() + "/calls.log"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  service_ = std::make_unique<Process>(
      std::move(argv), Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  // A first line other than ready counts as a failed start.
  if (service_->ReadLine() != "ready") {
    throw std::runtime_error("the fake Secret Service did not start");
  }
}

std::vector<std::string> FakeSecretService::Calls() const {
  std::istringstream log(ReadFile(dir_.path() + "/calls.log"));
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

}  // namespace tessra::test_support
