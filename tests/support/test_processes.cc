/*
 * Starts and tends the real processes the keyring tests talk to. Child spawns a program with piped
 * standard input and output, feeds it a fixed text, reads its output by line or to the end, and
 * when destroyed terminates and reaps it. PrivateBus, RealKeyring and FakeSecretService each
 * declare their TempDir before their Child, so the process is stopped before its folder is
 * removed. RealKeyring keeps a reference to its PrivateBus, which must outlive it.
 */
#include "tests/support/test_processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "cli/internal/keyring/bus_connection.h"

extern char** environ;

namespace tessra::testing {
namespace {

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

// An inherited variable is dropped when its name, the text before the first '=', is in
// `overrides`, and the override is appended instead, e.g. HOME=/x with {HOME: /t} yields HOME=/t
// once.
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!overrides.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The pointers alias the strings in `texts`, so those must stay alive and unchanged until the
// spawn; the trailing nullptr ends the array as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp: " + std::string(strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) Die("writing " + path);
}

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of this and other children; dup2 onto 0, 1 and 2
  // makes copies without that flag, so those stay open in the child.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(options.env);
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);
  // posix_spawnp searches PATH for args[0] and reports failure through its return value, not
  // errno.
  int error = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                           env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent closes the child's ends so that the output pipe reaches end-of-file once the child
  // exits, and the input pipe once in[1] is closed below.
  close(out[1]);
  if (error != 0) {
    close(in[1]);
    close(out[0]);
    Die("starting " + args[0] + ": " + strerror(error));
  }
  // Small texts only: they fit in the pipe, so this never blocks.
  if (!options.stdin_text.empty() &&
      write(in[1], options.stdin_text.data(), options.stdin_text.size()) < 0) {
    Die("writing to " + args[0]);
  }
  // Closing standard input even when stdin_text is empty gives the child end-of-file rather than
  // an input that never ends.
  close(in[1]);
  stdout_fd_ = out[0];
}

Child::~Child() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (pid_ <= 0) return;
  // Shutdown is SIGTERM, then up to 500 checks 10 ms apart (about 5 seconds), then SIGKILL and a
  // blocking reap; a pid_ set to -1 by Wait skips all of it.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // buffered_ keeps bytes read past the last returned line; e.g. after reading "a\nb" this
    // returns "a" and keeps "b" for the next call.
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = stdout_fd_, .events = POLLIN, .revents = 0};
    // The timeout covers the whole call, not each poll: the remaining time shrinks on every pass,
    // and a poll error is reported as a timeout too.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      Die("timed out waiting for a line from a child process");
    }
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) Die("child process closed its output early");
    buffered_.append(buffer, n);
  }
}

std::string Child::ReadAll() {
  std::string text = std::move(buffered_);
  char buffer[4096];
  ssize_t n;
  while ((n = read(stdout_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

int Child::Wait() {
  int status = 0;
  if (waitpid(pid_, &status, 0) < 0) Die("waitpid");
  // Marks the child reaped so that the destructor neither signals nor waits on a pid that may be
  // reused.
  pid_ = -1;
  return status;
}

PrivateBus::PrivateBus(const std::string& listen) {
  std::string config = dir_.path() + "/bus.conf";
  // No service folder is configured, so the bus never starts services on demand; the default
  // policy lets any connection own any name and send anywhere.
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
  // --print-address=1 writes the bus address to descriptor 1, the output pipe, so the first line
  // read is the address clients connect to.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                               "--print-address=1"},
      Child::Options{});
  address_ = daemon_->ReadLine();
}

void WaitForBusName(const std::string& address, const std::string& name) {
  auto bus = keyring::BusConnection::Open(address);
  if (!bus) Die("connecting to the test bus: " + bus.error().message());
  // Asks the bus driver's NameHasOwner up to 1000 times, 10 ms apart, about 10 seconds before
  // failing.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto call = (*bus)->NewMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner");
    if (!call) Die(call.error().message());
    (*bus)->api().sd_bus_message_append_basic(call->get(), 's', name.c_str());
    auto reply = (*bus)->Call(*call, "b");
    if (!reply) Die(reply.error().message());
    int has_owner = 0;
    (*bus)->api().sd_bus_message_read_basic(reply->get(), 'b', &has_owner);
    if (has_owner) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die(name + " did not appear on the test bus");
}

RealKeyring::RealKeyring(const PrivateBus& bus) : bus_(bus) {
  std::string runtime = home_.path() + "/run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // These point the daemon at the private bus and keep its files inside the temporary home rather
  // than the user's.
  env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
          {"HOME", home_.path()},
          {"XDG_RUNTIME_DIR", runtime},
          {"XDG_DATA_HOME", home_.path() + "/.local/share"}};
  // --unlock reads the login password on standard input: an empty one, then the line feed.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"},
      Child::Options{.env = env_, .stdin_text = "\n", .merge_stderr = false});
  // Returns only once the daemon owns org.freedesktop.secrets, so callers can use the keyring at
  // once.
  WaitForBusName(bus.address(), "org.freedesktop.secrets");
}

std::string RealKeyring::SecretTool(const std::vector<std::string>& args,
                                    const std::string& stdin_text, int* exit_status) const {
  std::vector<std::string> argv = {"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child tool(argv, Child::Options{.env = env_, .stdin_text = stdin_text, .merge_stderr = true});
  // Output is drained before Wait, so a tool that writes more than the pipe holds cannot block
  // while being waited on.
  std::string output = tool.ReadAll();
  int status = tool.Wait();
  // -1 when the tool did not exit normally, e.g. when a signal killed it.
  if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

FakeSecretService::FakeSecretService(const PrivateBus& bus, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {std::string(TESSRA_BINARY_DIR) + "/bin/fake_secret_service",
                                   dir_.path() + "/calls.log"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  service_ = std::make_unique<Child>(
      argv, Child::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                           .stdin_text = "",
                           .merge_stderr = false});
  // The fake program announces itself with a first line "ready"; any other line, a timeout or an
  // early close throws.
  if (service_->ReadLine() != "ready") Die("the fake Secret Service did not start");
}

std::vector<std::string> FakeSecretService::Calls() const {
  std::ifstream log(dir_.path() + "/calls.log");
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

}  // namespace tessra::testing
