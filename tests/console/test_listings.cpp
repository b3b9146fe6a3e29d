// The three listings against the real server: end to end through the menu,
// and in process for their result.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "screens.h"
#include "in_process.h"
#include "support.h"

using intercom::console::listAllUsers;
using intercom::console::listUserInSala;
using intercom::console::listUserInSalaSaida;
using intercom::console::useConnectionSettings;
using intercom::core::ConnectionSettings;

namespace {

using namespace screen;

// Runs the console with `selections` against `db` and returns what the
// listings wrote, menus and the line ends after each selection removed.
std::string listed(TestDatabase& db, const std::string& selections,
                   int* status = nullptr) {
  ConsoleRun run = runConsole(selections, envFor(db));
  if (status) *status = run.status;
  EXPECT_EQ(run.err, "");
  std::string screen = run.out;
  const std::string separator = kMenu + "\n";
  std::string result;
  size_t at = 0;
  while (true) {
    size_t next = screen.find(separator, at);
    result += screen.substr(at, next == std::string::npos ? next : next - at);
    if (next == std::string::npos) break;
    at = next + separator.size();
  }
  return result;
}

TEST(Listings, EmptyTablesShowNoticeAndHeader) {
  TestDatabase db;
  int status = -1;
  EXPECT_EQ(listed(db, "123", &status), kNoticeA + kUsersHeader + kNoticeA +
                                            kSalaHeader + kNoticeB +
                                            kSaidaHeader);
  EXPECT_EQ(status, 0);
}

TEST(Listings, RowsAreWrittenAsStored) {
  TestDatabase db;
  db.exec(
      "INSERT INTO usuario VALUES (1, 'ana', 'ana@x.br', '123.456.789-09', "
      "'011 99999'), (-2, 'jo\xc3\xa3o', '', '007', '+55')");
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 1, 8), "
      "('ze maria', 7, -1)");
  db.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('ana', 1, "
      "25)");
  EXPECT_EQ(listed(db, "1"), kNoticeA + kUsersHeader +
                                 "-2 jo\xc3\xa3o  007 +55\n"
                                 "1 ana ana@x.br 123.456.789-09 011 99999\n");
  EXPECT_EQ(listed(db, "2"),
            kNoticeA + kSalaHeader + "ana 1 8\nze maria 7 -1\n");
  EXPECT_EQ(listed(db, "3"), kNoticeB + kSaidaHeader + "ana 1 25\n");
}

TEST(Listings, NullIsShownAndTheScreenGoesOn) {
  TestDatabase db;
  db.exec("INSERT INTO usuario VALUES (3, NULL, 'e', NULL, 'c')");
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES (NULL, NULL, NULL)");
  EXPECT_EQ(listed(db, "12"), kNoticeA + kUsersHeader + "3 NULL e NULL c\n" +
                                  kNoticeA + kSalaHeader + "NULL NULL NULL\n");
}

TEST(Listings, FewerColumnsThanExpected) {
  TestDatabase db;
  db.exec("DROP TABLE sala");
  db.exec("CREATE TABLE sala (usuario VARCHAR(255), id INT)");
  db.exec("INSERT INTO sala (usuario, id) VALUES ('ana', 1)");
  EXPECT_EQ(listed(db, "2"), kNoticeA + kSalaHeader + "ana 1\n");
}

TEST(Listings, MissingTableGivesNoticeThenFailureLine) {
  TestDatabase db;
  db.exec("DROP TABLE usuario, sala, sala_saida");
  EXPECT_EQ(listed(db, "123"), kNoticeA + kUsersFailed + kNoticeA +
                                   kUsersFailed + kNoticeB + kSaidaFailed);
}

// The result each listing gives back, for every situation of the family.
TEST(Listings, Results) {
  TestDatabase db;
  db.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('ana', 1, "
      "2)");
  struct {
    const char* name;
    int (*listing)();
  } listings[] = {{"listAllUsers", listAllUsers},
                  {"listUserInSala", listUserInSala},
                  {"listUserInSalaSaida", listUserInSalaSaida}};
  ConnectionSettings missing = db.settings();
  missing.mainDbName = db.name() + "_absent";

  for (const auto& l : listings) {
    useConnectionSettings(db.settings());
    {
      CaptureStdout capture;
      EXPECT_EQ(l.listing(), 1) << l.name << " connected";
      EXPECT_NE(capture.finish().find(kNoticeA), std::string::npos);
    }
    useConnectionSettings(missing);
    {
      CaptureStdout capture;
      EXPECT_EQ(l.listing(), 0) << l.name << " without its database";
      EXPECT_EQ(capture.finish().find("Connection done"), std::string::npos)
          << l.name;
    }
  }
  useConnectionSettings(ConnectionSettings{});
}

TEST(Listings, ServerUnreachable) {
  ConsoleRun run = runConsole("123", unreachableEnv());
  EXPECT_EQ(run.out, runScreen({kUsersFailed, kUsersFailed, kSaidaFailed}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// A relay on loopback between the console and the test server. Once the
// console has sent a statement containing `trigger`, it keeps back the last
// byte the server has sent, until release(): the console then has every row
// of the answer but not its end, and waits on the network for it.
class TailHoldingRelay {
 public:
  TailHoldingRelay(int serverPort, std::string trigger)
      : serverPort_(serverPort),
        trigger_(std::move(trigger)),
        socket_(listenOnLoopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TailHoldingRelay() {
    stop_ = true;
    thread_.join();
    close(socket_.fd);
  }
  int port() const { return socket_.port; }
  void release() { released_ = true; }

 private:
  void serve() {
    int client = -1, server = -1;
    bool holding = false;
    std::string held;
    // Bounded whatever the console does: the test's own bound is far less.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (client < 0) {
        pollfd p{socket_.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        client = accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        server = connectToServer();
        continue;
      }
      if (released_ && !held.empty()) {
        if (!sendAll(client, held)) break;
        held.clear();
      }
      pollfd p[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      std::string bytes;
      if (p[1].revents & (POLLIN | POLLHUP)) {
        if (!receive(client, bytes) || !sendAll(server, bytes)) break;
        holding = holding || bytes.find(trigger_) != std::string::npos;
      }
      if (p[0].revents & (POLLIN | POLLHUP)) {
        if (!receive(server, bytes)) break;
        held += bytes;
        const std::size_t keep = holding && !released_ ? 1 : 0;
        if (!sendAll(client, held.substr(0, held.size() - keep))) break;
        held.erase(0, held.size() - keep);
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  int connectToServer() const {
    const int fd = connectToLoopback(serverPort_);
    if (fd < 0) ADD_FAILURE() << "the relay cannot reach the test server";
    return fd;
  }

  static bool receive(int from, std::string& bytes) {
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes.assign(buffer, std::size_t(n));
    return true;
  }

  static bool sendAll(int to, const std::string& bytes) {
    return bytes.empty() ||
           write(to, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }

  int serverPort_;
  std::string trigger_;
  LoopbackSocket socket_;
  std::atomic<bool> stop_{false}, released_{false};
  std::thread thread_;
};

// Rows are written together when they come together, but never kept while
// the console waits on the network: here every row has come and the end of
// the answer has not, so all of them must be on the screen.
TEST(Listings, RowsReceivedAreOnTheScreenWhileTheEndIsAwaited) {
  TestDatabase db;
  db.exec(
      "INSERT INTO usuario VALUES (1, 'ana', 'a@x', '1', '9'), "
      "(2, 'bia', 'b@x', '2', '8'), (3, 'caio', 'c@x', '3', '7')");
  TailHoldingRelay relay(testServerPort(),
                         "FROM usuario");
  Env env = envFor(db);
  env["MYSQL_TCP_PORT"] = std::to_string(relay.port());
  InteractiveConsole console(env);
  console.readUntilMenu();
  console.send("1\n");
  const std::string rows = "1 ana a@x 1 9\n2 bia b@x 2 8\n3 caio c@x 3 7\n";
  EXPECT_EQ(console.readUntil(
                [&](const std::string& text) {
                  return text.size() >= rows.size() &&
                         text.compare(text.size() - rows.size(), rows.size(),
                                      rows) == 0;
                },
                5),
            "\n" + kNoticeA + kUsersHeader + rows);
  relay.release();
  EXPECT_EQ(console.readUntilMenu(), kMenu);
  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
