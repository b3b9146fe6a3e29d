// One connection: reads requests with bounds on size and time, answers them
// from the board, and may turn into an event stream. The same code serves
// plain TCP and TLS; the two differ only in the handshake and the goodbye.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/test_hooks.h"
#include "http/event.h"
#include "http/reply.h"
#include "http/request_fields.h"
#include "net/admission.h"
#include "net/event_streams.h"
#include "net/site.h"

namespace intercom::board {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace session_bounds {
// A request line with its headers; anything longer is refused with 431.
constexpr size_t kMaxHeader = 8 * 1024;
// A request's body (a login form, a muster's JSON); longer is refused with
// 413.
constexpr size_t kMaxBody = 16 * 1024;
// A whole request must arrive within this, counted from when the connection
// is ready for it; so a client that trickles a byte now and then, or sits
// idle between keep-alive requests, is closed within it.
constexpr auto kRequestTime = std::chrono::seconds(10);
// An answer, or one event, must be taken by the client within this.
constexpr auto kWriteTime = std::chrono::seconds(10);
// Events queued for a stream whose reader does not keep up; one more drops
// the stream.
constexpr size_t kMaxQueued = 64;
}  // namespace session_bounds

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline const boost::system::error_category& kHttpErrors =
    http::make_error_code(http::error::bad_target).category();

// Final: the shared_ptr that owns it destroys it as itself, never through
// the EventSink its events come by.
template <class Stream>
class Session final : public EventSink,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream&& stream, Site& site, Admission admission,
          std::string address)
      : admission_(std::move(admission)),
        stream_(std::move(stream)),
        site_(site),
        streams_(site.streams()),
        address_(std::move(address)),
        buffer_(session_bounds::kMaxHeader + session_bounds::kMaxBody + 1024),
        timer_(stream_.get_executor()) {
    // The tests' stand-in for a session that cannot be made.
    static const long failAt =
        test_hooks::number("INTERCOM_TEST_FAIL_SESSION").value_or(0);
    static long made = 0;
    if (++made == failAt) throw std::runtime_error("test fault: a session");
  }

  ~Session() { streams_.unsubscribe(this); }

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      waitForRequest();
      beast::get_lowest_layer(stream_).expires_after(
          session_bounds::kRequestTime);
      stream_.async_handshake(
          net::ssl::stream_base::server,
          [self = this->shared_from_this()](beast::error_code error) {
            if (!error) self->read();
          });
    } else {
      read();
    }
  }

  void push(EventPtr event) override { pushLatest(std::move(event), kNoTag); }

  void pushLatest(EventPtr event, long long tag) override {
    // The front is on its way while a write goes on: never replaced.
    if (tag != kNoTag)
      for (size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i)
        if (queue_[i].tag == tag) {
          queue_[i].event = std::move(event);
          return;
        }
    if (queue_.size() >= session_bounds::kMaxQueued) return close();
    queue_.push_back({std::move(event), tag, false});
    if (!writing_) writeNext();
  }

 private:
  // Until a request comes, the board may take this place back for a
  // newcomer when it is full (see ConnectionGate).
  void waitForRequest() {
    admission_.waiting([weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->close();
    });
  }

  void read() {
    waitForRequest();
    parser_.emplace();
    parser_->header_limit(session_bounds::kMaxHeader);
    parser_->body_limit(session_bounds::kMaxBody);
    beast::get_lowest_layer(stream_).expires_after(
        session_bounds::kRequestTime);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, size_t) {
          self->onRead(error);
        });
  }

  void onRead(beast::error_code error) {
    admission_.busy();
    if (error) {
      http::status refusal;
      if (error == http::error::header_limit ||
          error == http::error::buffer_overflow)
        refusal = http::status::request_header_fields_too_large;
      else if (error == http::error::body_limit ||
               error == http::error::unexpected_body)
        refusal = http::status::payload_too_large;
      // Any other complaint of the HTTP parser is a malformed request; a
      // connection that ended or broke gets no answer.
      else if (error.category() == kHttpErrors &&
               error != http::error::end_of_stream &&
               error != http::error::partial_message)
        refusal = http::status::bad_request;
      else
        return close();  // gone, timed out, or a torn connection
      Reply reply;
      reply.status = refusal;
      reply.close = true;
      reply.body = "{\"error\":\"request refused\"}";
      return answer(std::move(reply), 11, false);
    }
    Request request = parser_->release();
    parser_.reset();
    const auto encodings = request.find(http::field::accept_encoding);
    gzip_ = encodings != request.end() && acceptsGzip(encodings->value());
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    if (admission_.overShare()) {
      Reply refusal = overShareReply("connections");
      refusal.close = true;
      return answer(std::move(refusal), version, false);
    }
    // Through a proxy, each request of a connection may be another client's;
    // a stream is the connection's last request.
    client_ = site_.clientOf(request, address_);
    site_.handle(
        std::move(request), client_,
        [self = this->shared_from_this(), version, keepAlive](Reply reply) {
          self->answer(std::move(reply), version, keepAlive);
        });
  }

  void answer(Reply reply, unsigned version, bool keepAlive) {
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      reply.delay = {};
      timer_.async_wait([self = this->shared_from_this(),
                         reply = std::move(reply), version,
                         keepAlive](beast::error_code error) mutable {
        if (!error) self->answer(std::move(reply), version, keepAlive);
      });
      return;
    }
    if (reply.stream && !streams_.subscribe(this, client_))
      reply = overShareReply("event streams");
    site_.counted(static_cast<unsigned>(reply.status));
    if (reply.stream) return startStream(reply, version);
    response_ = {};
    response_.version(version);
    response_.result(reply.status);
    site_.applyHeaders(response_, reply);
    response_.body() = {reply.body.data(), reply.body.size()};
    response_.keep_alive(keepAlive && !reply.close);
    response_.prepare_payload();
    keep_ = std::move(reply.keep);
    beast::get_lowest_layer(stream_).expires_after(session_bounds::kWriteTime);
    http::async_write(
        stream_, response_,
        [self = this->shared_from_this()](beast::error_code error, size_t) {
          self->keep_.reset();
          if (error) return self->close();
          if (self->response_.keep_alive()) return self->read();
          self->goodbye();
        });
  }

  void startStream(const Reply& reply, unsigned version) {
    http::response<http::empty_body> head{http::status::ok, version};
    site_.applyHeaders(head, reply);
    if (gzip_) {
      head.set(http::field::content_encoding, "gzip");
      head.set(http::field::vary, "Accept-Encoding");
    }
    head.keep_alive(false);
    std::ostringstream text;
    text << head.base();
    if (gzip_) text << gzipHeader();
    queue_.push_back({makeEvent(text.str()), kNoTag, true});
    for (EventPtr& event : site_.openingEvents())
      queue_.push_back({std::move(event), kNoTag, false});
    // Events have their own deadline each (see writeNext); the stream
    // itself stays open for as long as the viewer wants.
    beast::get_lowest_layer(stream_).expires_never();
    watchForClose();
    writeNext();
  }

  // The viewer sends nothing on an event stream; a read ends when it goes.
  void watchForClose() {
    stream_.async_read_some(
        net::buffer(discard_),
        [self = this->shared_from_this()](beast::error_code error, size_t) {
          if (error) return self->close();
          self->watchForClose();
        });
  }

  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    static const std::chrono::milliseconds deadline(
        test_hooks::number("INTERCOM_TEST_WRITE_DEADLINE_MS")
            .value_or(std::chrono::milliseconds(session_bounds::kWriteTime)
                          .count()));
    timer_.expires_after(deadline);
    // A wait that ran out just as its write ended may already be on its way
    // when the write's handler cancels it: it closes only if no write ended
    // since it was set.
    timer_.async_wait([self = this->shared_from_this(),
                       set = writesDone_](beast::error_code error) {
      if (!error && self->writesDone_ == set) self->close();  // stalled
    });
    net::async_write(
        stream_, net::buffer(bytesOf(queue_.front())),
        [self = this->shared_from_this()](beast::error_code error, size_t) {
          ++self->writesDone_;
          self->timer_.cancel();
          if (error) return self->close();
          self->queue_.pop_front();
          self->writeNext();
        });
  }

  // The end after a response that said "Connection: close".
  void goodbye() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(
          session_bounds::kWriteTime);
      stream_.async_shutdown([self = this->shared_from_this()](
                                 beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      close();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    streams_.unsubscribe(this);
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Admission admission_;
  Stream stream_;
  Site& site_;
  // Kept apart: a connection may go after the site, never after its streams.
  EventStreams& streams_;
  std::string address_;  // the TCP peer's
  std::string client_;   // who sent the last request (Site::clientOf)
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::span_body<const char>> response_;
  std::shared_ptr<const void> keep_;
  net::steady_timer timer_;  // login delays and event deadlines
  static constexpr long long kNoTag = -1;
  // What a stream has to send: events with their tag (see
  // EventSink::pushLatest), and the response's head, sent as it is.
  struct Piece {
    EventPtr event;
    long long tag;
    bool plain;
  };
  const std::string& bytesOf(const Piece& piece) const {
    return piece.plain || !gzip_ ? piece.event->text()
                                 : piece.event->deflated();
  }
  std::deque<Piece> queue_;
  bool gzip_ = false;  // the viewer takes the stream deflated
  bool writing_ = false, closed_ = false;
  std::uint64_t writesDone_ = 0;  // event writes ended, for their deadline
  char discard_[256];
};

}  // namespace intercom::board
