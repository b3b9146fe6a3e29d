// Accepts connections and gives each a session of its own, plain or TLS.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "net/site.h"

namespace intercom::board {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Bound and listening, or throws with what went wrong.
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint where,
           Site& site, boost::asio::ssl::context* tls);
  void start() { accept(); }
  boost::asio::ip::tcp::endpoint endpoint() const {
    return acceptor_.local_endpoint();
  }

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  Site& site_;
  boost::asio::ssl::context* tls_;
};

}  // namespace intercom::board
