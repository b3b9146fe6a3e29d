// intercom-board: the room board's web server. One I/O thread answers every
// viewer from the latest snapshot; the database is read by the poller's
// thread only, on a fixed interval.
#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

#include "common/failure.h"
#include "common/test_hooks.h"
#include "login/auth.h"
#include "login/session_store.h"
#include "login/users.h"
#include "muster/muster_journal.h"
#include "muster/musters.h"
#include "net/admission.h"
#include "net/event_streams.h"
#include "net/listener.h"
#include "options.h"
#include "room/history_reader.h"
#include "room/poller.h"
#include "site/board.h"
#include "site/live_room.h"
#include "version.h"

using intercom::board::addUser;
using intercom::board::Authenticator;
using intercom::board::Board;
using intercom::board::BoardOptions;
using intercom::board::BoardSettings;
using intercom::board::Caller;
using intercom::board::Command;
using intercom::board::ConnectionGate;
using intercom::board::EventPtr;
using intercom::board::EventStreams;
using intercom::board::HistoryReader;
using intercom::board::Invocation;
using intercom::board::JournalContents;
using intercom::board::JournalFile;
using intercom::board::kBoardUsage;
using intercom::board::Listener;
using intercom::board::LiveRoom;
using intercom::board::Musters;
using intercom::board::openJournal;
using intercom::board::parseArguments;
using intercom::board::Poller;
using intercom::board::PollReport;
using intercom::board::reportFailure;
using intercom::board::SessionStore;
using intercom::core::ConnectionSettings;
using intercom::core::loadConnectionSettings;

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kUsersCheck = 1s;

int refuse(const std::string& line, int status) {
  reportFailure("%s", line.c_str());
  return status;
}

// A thousand event streams need a thousand descriptors and more.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

size_t connectionCap() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Room for the database connections, the log and the listener.
  const rlim_t usable = limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 16;
  return static_cast<size_t>(std::min<rlim_t>(usable, 10000));
}

// One client address's default share of the cap: room for a site's many
// phones behind one NAT address, yet eight such addresses before the board
// is full; an event stream holds a connection, so streams get half of that.
size_t connectionShare(size_t cap) { return std::max<size_t>(1, cap / 8); }
size_t streamShare(size_t cap) { return std::max<size_t>(1, cap / 16); }

// Runs `task` every `period` on the I/O thread.
void every(net::steady_timer& timer, std::chrono::steady_clock::duration period,
           std::function<void()> task) {
  timer.expires_after(period);
  timer.async_wait([&timer, period, task](boost::system::error_code error) {
    if (error) return;
    task();
    every(timer, period, task);
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  // Past a limit on file sizes a write fails, and --add-user cleans up,
  // rather than the process dying halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  auto parsed = parseArguments(argc, argv);
  if (auto* error = std::get_if<std::string>(&parsed)) return refuse(*error, 2);
  const Invocation& invocation = std::get<Invocation>(parsed);
  const BoardOptions& options = invocation.options;
  switch (invocation.command) {
    case Command::help:
      std::fputs(kBoardUsage, stdout);
      return 0;
    case Command::version:
      std::printf("intercom-board %s\n", INTERCOM_VERSION);
      return 0;
    case Command::addUser:
      return addUser(invocation.addUserFile, invocation.addUserName,
                     invocation.addUserRole);
    case Command::serve:
      break;
  }
  if (sodium_init() < 0) return refuse("libsodium cannot start", 1);
  std::string error;
  std::optional<ConnectionSettings> settings = loadConnectionSettings(error);
  if (!settings) return refuse(error, 2);

  std::optional<net::ssl::context> tls;
  if (options.tls()) {
    tls.emplace(net::ssl::context::tls_server);
    tls->set_options(net::ssl::context::default_workarounds |
                     net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                     net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1);
    boost::system::error_code tlsError;
    tls->use_certificate_chain_file(options.tlsCert, tlsError);
    if (tlsError)
      return refuse("cannot use the certificate " + options.tlsCert + ": " +
                        tlsError.message(),
                    2);
    tls->use_private_key_file(options.tlsKey, net::ssl::context::pem, tlsError);
    if (tlsError)
      return refuse(
          "cannot use the key " + options.tlsKey + ": " + tlsError.message(),
          2);
  }
  // The state folder before anything is served: a journal the board cannot
  // keep is a setting to fix, not a board that half works.
  std::optional<JournalFile> journal;
  JournalContents journalContents;
  if (!options.stateDir.empty()) {
    std::string warning;
    journal = openJournal(options.stateDir, journalContents, warning, error);
    if (!journal) return refuse(error, 2);
    if (!warning.empty()) reportFailure("%s", warning.c_str());
  }
  raiseOpenFileLimit();

  BoardSettings boardSettings;
  boardSettings.tls = options.tls();
  boardSettings.publicOrigin = options.publicOrigin;
  boardSettings.listenHost = options.address.to_string();
  boardSettings.pollInterval = options.pollInterval;
  boardSettings.keepAlive = options.keepAlive;
  boardSettings.healthBound =
      3 * options.pollInterval +
      std::chrono::seconds(settings->connectTimeout + settings->readTimeout);
  boardSettings.maxConnections = connectionCap();
  boardSettings.connectionsPerAddress =
      options.connectionsPerAddress
          ? options.connectionsPerAddress
          : connectionShare(boardSettings.maxConnections);
  boardSettings.streamsPerAddress =
      options.streamsPerAddress ? options.streamsPerAddress
                                : streamShare(boardSettings.maxConnections);
  boardSettings.trustedProxies = options.trustedProxies;
  // The tests' stand-in for twelve hours.
  if (const auto seconds =
          intercom::board::test_hooks::number("INTERCOM_TEST_SESSION_SECONDS"))
    boardSettings.sessionLifetime = std::chrono::seconds(*seconds);
  // What every connection leaves from when it goes, its place and its
  // event stream: made before the I/O, so that they outlive every
  // connection, even one whose handler the I/O's end destroys.
  ConnectionGate connections(boardSettings.maxConnections,
                             boardSettings.connectionsPerAddress,
                             boardSettings.trustedProxies);
  EventStreams streams(boardSettings.keepAlive,
                       boardSettings.streamsPerAddress);
  LiveRoom room(streams);
  net::io_context io(1);
  // Before anything says the board is up: a stop that comes right after is
  // an orderly one.
  net::signal_set stopSignals(io, SIGINT, SIGTERM);
  stopSignals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  net::thread_pool checks(Authenticator::kCheckThreads);
  std::optional<Authenticator> auth;
  if (!options.usersFile.empty()) {
    auth.emplace(options.usersFile, io.get_executor(), checks);
    if (!auth->load(error)) return refuse(error, 2);
  }
  // Logins outlive a restart where the musters' journal does: a marshal
  // mid-drill must not be sent back to the password.
  std::optional<SessionStore> sessionStore;
  if (auth && journal) {
    std::string warning;
    sessionStore = SessionStore::open(options.stateDir, error, warning);
    if (!sessionStore) return refuse(error, 2);
    if (!warning.empty()) reportFailure("%s", warning.c_str());
    auth->keepSessionsIn(&*sessionStore);
  }
  HistoryReader history(*settings);
  const bool journaled = journal.has_value();
  Musters::Options musterOptions;
  // The tests' stand-in for the time a refused write may wait.
  if (const auto seconds =
          intercom::board::test_hooks::number("INTERCOM_TEST_UNSTORED_SECONDS"))
    musterOptions.stuckAfter = std::chrono::seconds(*seconds);
  Musters musters(
      io.get_executor(), *settings, std::move(journal),
      std::move(journalContents), [&room] { return room.snapshot(); },
      [&streams](long long tag, EventPtr event) {
        streams.announce(tag, std::move(event));
      },
      musterOptions);
  Board board(
      boardSettings,
      {connections, streams, room, auth ? &*auth : nullptr, &history,
       [&io](std::function<void()> task) { net::post(io, std::move(task)); },
       [&musters](http::verb method, const std::string& path,
                  const std::string& query, std::string body,
                  const Caller& caller, intercom::board::Done done) {
         return musters.handle(method, path, query, std::move(body), caller,
                               std::move(done));
       },
       [&musters] { return musters.openingEvent(); },
       [&musters] { return musters.backlog(); }});

  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(
        io, net::ip::tcp::endpoint(options.address, options.port), board,
        tls ? &*tls : nullptr);
  } catch (const boost::system::system_error& failure) {
    checks.stop();
    checks.join();
    return refuse("cannot listen on " + options.address.to_string() + ":" +
                      std::to_string(options.port) + ": " +
                      failure.code().message(),
                  1);
  }
  listener->start();
  const auto where = listener->endpoint();
  const std::string host = where.address().is_v6()
                               ? "[" + where.address().to_string() + "]"
                               : where.address().to_string();
  // The warning first: whoever waits for the address has it by then.
  if (!auth)
    reportFailure(
        "no --users: serving %s without login, to this machine only; "
        "everyone is the marshal \"local\"",
        host.c_str());
  // The address last on its line's first part: whoever waits for it reads
  // up to the slash.
  std::printf("intercom-board: serving %s://%s:%u/ %s%s\n",
              options.tls() ? "https" : "http", host.c_str(), where.port(),
              journaled ? "with the musters' journal in "
                        : "without a musters' journal (no --state-dir): a "
                          "muster's write answers 503 while the database is "
                          "unreachable",
              journaled ? options.stateDir.c_str() : "");
  std::fflush(stdout);

  net::steady_timer usersTimer(io), heartbeatTimer(io);
  if (auth) every(usersTimer, kUsersCheck, [&auth] { auth->refresh(); });
  every(heartbeatTimer, options.keepAlive, [&streams] { streams.heartbeat(); });

  Poller poller(*settings, options.pollInterval, [&io, &room](PollReport r) {
    net::post(io, [&room, r = std::move(r)]() mutable {
      room.publish(std::move(r));
    });
  });
  io.run();
  poller.stop();
  checks.stop();
  checks.join();
  return 0;
}
