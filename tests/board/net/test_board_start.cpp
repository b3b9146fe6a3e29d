// How intercom-board starts, or refuses to: bad arguments and unsafe
// listening addresses end it at once with one line and status 2, serving
// nothing; without --users it serves loopback only and says so; with TLS it
// serves HTTPS with HSTS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "board_support.h"
#include "version.h"

namespace {

// A port of every interface, bound and never listened on. A board that
// failed to refuse such an address could not listen there either: it ends
// at once with status 1 (address in use) instead of serving the network
// until the test gives up on it.
class HeldPort {
 public:
  // Binds to port 0 of the wildcard address, so the kernel picks a free port, and then asks the
  // socket which one it got. Any failing step throws, so a constructed object has a port to offer.
  explicit HeldPort(bool v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage leaves the port field 0, which is what asks the kernel for a free port.
    sockaddr_storage address{};
    socklen_t size;
    if (v6) {
      const int only = 1;
      // Keeps the IPv6 socket off IPv4. On a dual-stack default, binding :: would claim the port
      // for IPv4 as well.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* any = reinterpret_cast<sockaddr_in6*>(&address);
      any->sin6_family = AF_INET6;
      any->sin6_addr = in6addr_any;
      size = sizeof *any;
    } else {
      auto* any = reinterpret_cast<sockaddr_in*>(&address);
      any->sin_family = AF_INET;
      any->sin_addr.s_addr = htonl(INADDR_ANY);
      size = sizeof *any;
    }
    // The order matters: getsockname has a port to report only once bind has succeeded. It also
    // reads size as the room available and overwrites it with the length used.
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  // Closing the descriptor gives the port up, so the object must outlive every run that names its
  // port.
  ~HeldPort() { close(fd_); }
  // A copy would close the same descriptor a second time, by then perhaps another socket's.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BoardStart, RefusalsAreOneLineAndStatusTwo) {
  TestDatabase db;
  Certificate tls;
  // One file in several roles: a users file, a plain file where --state-dir needs a directory, a
  // file without a key for --tls-key, and an --add-user file with no name after it.
  TempFile users("ana:$argon2id$v=19$m=65536,t=2,p=1$x$y\n");
  const std::string u = users.path(), c = tls.cert(), k = tls.key();
  const HeldPort v4(false);
  // Stays null on a machine without IPv6, where binding an IPv6 socket would throw.
  const std::unique_ptr<HeldPort> v6 =
      std::filesystem::exists("/proc/net/if_inet6")
          ? std::make_unique<HeldPort>(true)
          : nullptr;
  const std::string any4 = "0.0.0.0:" + v4.port();
  // Without IPv6 the IPv4 port stands in, only to complete the address: the refusal is expected
  // all the same.
  const std::string any6 = "[::]:" + (v6 ? v6->port() : v4.port());
  // Each entry is a whole command line. The first five listen on every interface but lack --users,
  // the TLS pair or both. Among the rest, 65536 is one past the highest port, and ::1:8080 has no
  // brackets to tell address from port.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", any4},
      {"--listen", any4, "--users", u},
      {"--listen", any4, "--tls-cert", c, "--tls-key", k},
      {"--listen", any6, "--users", u},
      {"--listen", any6, "--tls-cert", c, "--tls-key", k},
      {"--bogus"},
      {"--listen"},
      {"--listen", "localhost:8080"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:http"},
      {"--listen", "::1:8080"},
      {"--poll-interval", "0"},
      {"--poll-interval", "abc"},
      {"--poll-interval", "-1"},
      {"--keep-alive", "0"},
      {"--keep-alive", "3601"},
      {"--trusted-proxy", "localhost"},
      {"--trusted-proxy"},
      {"--max-connections-per-address", "0"},
      {"--max-streams-per-address", "many"},
      {"--tls-cert", c},
      {"--tls-key", k},
      {"--users", "/nonexistent/users"},
      {"--users", ""},
      {"--state-dir"},
      {"--state-dir", "/nonexistent/state"},
      {"--state-dir", u},
      {"--tls-cert", "/nonexistent", "--tls-key", k},
      {"--tls-cert", c, "--tls-key", u},
      {"--help", "--version"},
      {"--add-user", u},
      {"extra"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& arg : args) line += " " + arg;
    SCOPED_TRACE(line);
    ConsoleRun run =
        runProgram(INTERCOM_BOARD_BINARY, "", envFor(db), 20, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Exactly one newline: a usage text or a second message after the refusal would fail here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run.err.rfind("intercom-board: ", 0), 0u) << run.err;
  }
}

TEST(BoardStart, HelpAndVersion) {
  // The environment is empty, so the answer cannot depend on database settings.
  ConsoleRun help = runProgram(INTERCOM_BOARD_BINARY, "", {}, 10, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: intercom-board", 0), 0u);
  EXPECT_NE(help.out.find("--add-user FILE NAME"), std::string::npos);
  ConsoleRun version =
      runProgram(INTERCOM_BOARD_BINARY, "", {}, 10, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "intercom-board " INTERCOM_VERSION "\n");
}

TEST(BoardStart, WithoutUsersLoopbackOnlyAndSaysSo) {
  TestDatabase db;
  BoardServer board(envFor(db));
  ASSERT_NE(board.port(), 0);
  EXPECT_EQ(httpGet(board.port(), "/api/status").status, 200);
  // Read after a request was answered, so the one line allowed covers both starting and serving.
  const std::string err = board.stderrText();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("without login"), std::string::npos) << err;
}

TEST(BoardStart, ListensOnIPv6Loopback) {
  if (!std::filesystem::exists("/proc/net/if_inet6"))
    GTEST_SKIP() << "no IPv6 on this machine";
  TestDatabase db;
  // Port 0 lets the kernel choose; board.port() then gives the real number for the connection and
  // the Host header.
  BoardServer board(envFor(db), {"--listen", "[::1]:0"});
  ASSERT_NE(board.port(), 0);
  HttpConnection client(board.port(), "::1");
  ASSERT_TRUE(client.send("GET /api/status HTTP/1.1\r\nHost: [::1]:" +
                          std::to_string(board.port()) +
                          "\r\nConnection: close\r\n\r\n"));
  const HttpResponse status = client.receive();
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"database\":"), std::string::npos)
      << status.body;
}

TEST(BoardStart, TlsServesHttpsWithHsts) {
  TestDatabase db;
  Certificate tls;
  TempFile users;
  // Added before the board starts, with the board's own program, so the login below tests an entry
  // that it wrote itself.
  addUserWithBoard(users.path(), "ana", "pw");
  BoardServer board(envFor(db), {"--tls-cert", tls.cert(), "--tls-key",
                                 tls.key(), "--users", users.path()});
  ASSERT_NE(board.port(), 0);
  const std::string request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: " +
      basicAuth("ana", "pw") + "\r\nConnection: close\r\n\r\n";
  // With -quiet, s_client prints no session details, so its output starts with the HTTP answer,
  // and it does not hang up when its input ends. "Connection: close" in the request is what lets
  // the run finish.
  ConsoleRun run = runProgram(
      "/usr/bin/openssl", request, {}, 20,
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(board.port()),
       "-quiet", "-verify_quiet"});
  EXPECT_EQ(run.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.out << run.err;
  EXPECT_NE(run.out.find("Strict-Transport-Security: max-age="),
            std::string::npos)
      << run.out;
  // A field of the status body, so the login was accepted and the answer came through whole, not
  // just its headers.
  EXPECT_NE(run.out.find("\"database\":"), std::string::npos);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(httpGet(board.port(), "/api/status").status, 0);
}

}  // namespace
