/*
 * Runs the board's request handling on a thread inside the test process. The constructor starts
 * the thread and blocks until it reports a port, with 0 meaning the users file did not load. The
 * thread then serves until the destructor fulfils stop_, which a helper thread turns into
 * io.stop(). The board's objects are locals of that thread, so their declaration order decides
 * their teardown.
 */
#include "in_process_board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

#include "login/auth.h"
#include "net/admission.h"
#include "net/event_streams.h"
#include "net/listener.h"
#include "site/board.h"
#include "site/live_room.h"

using intercom::board::ApiHandler;
using intercom::board::Authenticator;
using intercom::board::Board;
using intercom::board::BoardSettings;
using intercom::board::ConnectionGate;
using intercom::board::EventStreams;
using intercom::board::Listener;
using intercom::board::LiveRoom;

InProcessBoard::InProcessBoard(std::string usersFile, ApiHandler api,
                               BoardSettings settings) {
  // Captured by reference, which holds because the constructor waits in port.get() until the
  // thread has set it, and the thread does not touch it afterwards.
  std::promise<int> started;
  std::future<int> port = started.get_future();
  std::future<void> stop = stop_.get_future();
  thread_ = std::thread([&started, stop = std::move(stop),
                         usersFile = std::move(usersFile),
                         api = std::move(api),
                         settings = std::move(settings)]() mutable {
    namespace net = boost::asio;
    // In the order of intercom-board's main: what the I/O's handlers
    // reach goes after them.
    ConnectionGate connections(settings.maxConnections,
                               settings.connectionsPerAddress,
                               settings.trustedProxies);
    EventStreams streams(settings.keepAlive, settings.streamsPerAddress);
    LiveRoom room(streams);
    net::io_context io(1);
    net::thread_pool checks(1);
    std::optional<Authenticator> auth;
    std::string error;
    if (!usersFile.empty()) {
      auth.emplace(usersFile, io.get_executor(), checks);
      if (!auth->load(error)) {
        // Reports the failure and ends the thread early; the destructor can still set stop_ and
        // join.
        started.set_value(0);
        return;
      }
    }
    Board board(settings, {connections, streams, room,
                           auth ? &*auth : nullptr, nullptr, nullptr,
                           std::move(api), nullptr, nullptr});
    auto listener = std::make_shared<Listener>(
        io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
        board, nullptr);
    listener->start();
    started.set_value(listener->endpoint().port());
    listener.reset();
    // The test's end stops the I/O from a thread of its own.
    std::thread stopper([&io, &stop] {
      stop.wait();
      io.stop();
    });
    io.run();
    // The helper refers to `io` and `stop` on this stack, so it must end before they go, even if
    // io.run() returned early.
    stopper.join();
    checks.stop();
    // Lets a running check finish before the objects above are destroyed.
    checks.join();
  });
  port_ = port.get();
  if (port_ == 0) ADD_FAILURE() << "the board in this process did not start";
}

InProcessBoard::~InProcessBoard() {
  // Must come before the join: the thread serves until this is set, and the join would wait
  // forever.
  stop_.set_value();
  thread_.join();
}
