// The test harness itself: what a test leaves behind when it is killed, and
// how soon a console that hangs fails its test.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

bool running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  // A zombie waits only for a parent that is not ours to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ||
         text[paren + 2] != 'Z';
}

// Reads one line from `fd` within `seconds`; empty when none came.
std::string readLine(int fd, int seconds) {
  std::string line;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  return line;
}

// ctest ends a test that outlasts its time limit with SIGKILL; no destructor
// runs then. Its private server must go all the same.
TEST(Harness, AKilledTestLeavesNoPrivateServerBehind) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    try {
      PrivateServer server;
      const std::string where =
          std::to_string(server.port()) + " " + server.dir() + "\n";
      if (write(report[1], where.data(), where.size()) < 0) _exit(1);
      for (;;) pause();
    } catch (...) {
      _exit(1);
    }
  }
  close(report[1]);
  std::istringstream where(readLine(report[0], 120));
  close(report[0]);
  int port = 0;
  std::string dir;
  where >> port >> dir;
  pid_t server = 0;
  if (!dir.empty()) std::ifstream(dir + "/mariadbd.pid") >> server;

  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_GT(server, 0) << "the private server did not start";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((running(server) || std::filesystem::exists(dir)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running(server))
      << "the server (pid " << server << ") outlived its test";
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " is still there";
  EXPECT_THROW(adminConnection(port), std::runtime_error)
      << "something still answers on port " << port;

  // Whatever the outcome, leave nothing behind either.
  if (running(server)) kill(server, SIGKILL);
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// Runs `wait` with gtest's failures caught; returns them.
std::vector<std::string> failuresOf(const std::function<void()>& wait) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    wait();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i)
    messages.push_back(failures.GetTestPartResult(i).message());
  return messages;
}

// A console that hangs fails its test at the bound the test gives the wait,
// long before ctest's time limit, and the failure shows what it wrote.
TEST(Harness, AHangingConsoleFailsItsTestWithinTheWaitsBound) {
  SilentListener listener;
  const Env env = listener.env();
  struct Case {
    std::string what;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"runConsole",
       [&] {
         ConsoleRun run = runConsole("1\n", env, 2);
         EXPECT_TRUE(run.timedOut);
       }},
      {"InteractiveConsole::finish",
       [&] {
         InteractiveConsole console(env);
         console.send("1\n");
         ConsoleRun run = console.finish(2);
         EXPECT_TRUE(run.timedOut);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> failures = failuresOf(c.wait);
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    EXPECT_LT(seconds, 6);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("did not end within 2 s"), std::string::npos)
        << failures[0];
    EXPECT_NE(failures[0].find("ESCOLHA A SUA SELECAO"), std::string::npos)
        << "the failure does not show the screen:\n"
        << failures[0];
  }
}

}  // namespace
