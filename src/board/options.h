// The command line of intercom-board.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/caller.h"
#include "site/own_origin.h"

namespace intercom::board {

struct BoardOptions {
  boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1");
  unsigned short port = 8080;
  std::string tlsCert, tlsKey;
  std::string usersFile;  // empty: no login, loopback only
  std::string stateDir;   // the musters' journal; empty: none
  std::chrono::milliseconds pollInterval{1000};
  // How often each event stream gets a sign of life; shorter only in tests.
  std::chrono::milliseconds keepAlive{15000};
  // What one client address may hold; 0: its default share of the cap.
  size_t connectionsPerAddress = 0, streamsPerAddress = 0;
  // The address people type, when a proxy serves the board; none: the
  // board's own.
  std::optional<PublicOrigin> publicOrigin;
  // Peers whose X-Forwarded-For names the client.
  std::vector<boost::asio::ip::address> trustedProxies;

  bool tls() const { return !tlsCert.empty(); }
};

enum class Command { serve, help, version, addUser };

struct Invocation {
  Command command = Command::serve;
  BoardOptions options;
  std::string addUserFile, addUserName;
  Role addUserRole = Role::viewer;
};

// The invocation, or the one line that says what is wrong with it.
std::variant<Invocation, std::string> parseArguments(int argc,
                                                     const char* const* argv);

extern const char kBoardUsage[];

}  // namespace intercom::board
