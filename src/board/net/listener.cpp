/*
 * Opens a listening TCP socket and keeps one accept outstanding on the io_context. Each accepted
 * socket is offered to the site, which grants or refuses a place by peer address; a granted one
 * moves into a session with its admission. The handlers hold the listener by shared_ptr, so it
 * must already be owned by one when accepting starts, and it lives until the loop ends.
 */
#include "net/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include "common/failure.h"
#include "net/session.h"

namespace intercom::board {

namespace {
// Out of descriptors: wait for some to close rather than spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
}  // namespace

Listener::Listener(net::io_context& io, net::ip::tcp::endpoint where,
                   Site& site, net::ssl::context* tls)
    : io_(io), acceptor_(io), pause_(io), site_(site), tls_(tls) {
  acceptor_.open(where.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  // Must come before bind; it keeps an IPv6 listener from taking IPv4 connections as well.
  if (where.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true));
  acceptor_.bind(where);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void Listener::accept() {
  acceptor_.async_accept(io_, [self = shared_from_this()](
                                  beast::error_code error,
                                  net::ip::tcp::socket socket) {
    // Returning without another accept ends the loop and lets go of this handler's reference.
    if (error == net::error::operation_aborted) return;
    if (error) {
      self->pause_.expires_after(kAcceptPause);
      self->pause_.async_wait([self](beast::error_code) { self->accept(); });
      return;
    }
    beast::error_code ignored;
    // A peer already gone leaves its error in `ignored` instead of throwing out of the handler.
    std::string address = socket.remote_endpoint(ignored).address().to_string();
    if (Admission admission = self->site_.admit(address); !admission) {
      socket.close(ignored);
    } else {
      socket.set_option(net::ip::tcp::no_delay(true), ignored);
      // One connection that cannot be served (no memory for it, no TLS
      // state) goes alone, with its place; the board goes on.
      try {
        if (self->tls_)
          std::make_shared<Session<TlsStream>>(
              TlsStream(beast::tcp_stream(std::move(socket)), *self->tls_),
              self->site_, std::move(admission), std::move(address))
              ->start();
        else
          std::make_shared<Session<PlainStream>>(
              PlainStream(std::move(socket)), self->site_,
              std::move(admission), std::move(address))
              ->start();
      } catch (const std::exception& failure) {
        reportFailure("a connection dropped: %s", failure.what());
      }
    }
    self->accept();
  });
}

}  // namespace intercom::board
