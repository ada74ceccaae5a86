// The built executable as scripts use it: the first line names the URL, signals stop it,
// refusals end it with status 2 before it listens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr char kBinary[] = TESSRA_BINARY_DIR "/bin/tessra-emulator";

// The emulator as a child process with its standard output on a pipe; killed if still running.
class Emulator {
 public:
  Emulator(std::vector<std::string> args, const char* adminTokenEnv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      if (adminTokenEnv) {
        setenv("TESSRA_EMULATOR_ADMIN_TOKEN", adminTokenEnv, 1);
      } else {
        unsetenv("TESSRA_EMULATOR_ADMIN_TOKEN");
      }
      std::vector<char*> argv{const_cast<char*>(kBinary)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(kBinary, argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
  }

  ~Emulator() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line of standard output, waiting at most 10 seconds.
  std::string FirstLine() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 10'000) != 1 || read(stdout_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  // Exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

TEST(EmulatorBinaryTest, PrintsItsURLFirstAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Emulator emulator({}, "admin-secret");
    std::string line = emulator.FirstLine();
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)")))
        << line;

    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    auto created = client.Post("/v1/projects", {{"Authorization", "Bearer admin-secret"}},
                               R"({"name":"p"})", "application/json");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);

    kill(emulator.pid(), sig);
    EXPECT_EQ(emulator.Wait(), 0);
  }
}

TEST(EmulatorBinaryTest, RefusesToStartWithoutAdminTokenOrOnARemoteAddress) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{}, ""},
      {{"--listen", "0.0.0.0:0"}, "admin-secret"},
      {{"--bogus"}, "admin-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Emulator emulator(c.args, c.env);
    EXPECT_EQ(emulator.FirstLine(), "");
    EXPECT_EQ(emulator.Wait(), 2);
  }
}

}  // namespace
