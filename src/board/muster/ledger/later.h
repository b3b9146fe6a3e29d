// Work that the store's and the journal's threads, or a timer, hand back to
// an object on the I/O thread: it runs there, and not at all once that
// object is gone. What poster() gives is a copy that any thread may call,
// even after the object is gone, since it holds nothing of the object.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

namespace intercom::board {

class Later {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  explicit Later(boost::asio::any_io_executor io) : io_(std::move(io)) {}
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void operator()(std::function<void()> task) const {
    post(io_, alive_, std::move(task));
  }
  Poster poster() const {
    return [io = io_,
            alive = std::weak_ptr<char>(alive_)](std::function<void()> task) {
      post(io, alive, std::move(task));
    };
  }
  // For a timer's handler: whether the object still lives.
  std::weak_ptr<char> alive() const { return alive_; }
  const boost::asio::any_io_executor& executor() const { return io_; }

 private:
  static void post(const boost::asio::any_io_executor& io,
                   std::weak_ptr<char> alive, std::function<void()> task) {
    boost::asio::post(io, [alive = std::move(alive), task = std::move(task)] {
      if (alive.lock()) task();
    });
  }

  boost::asio::any_io_executor io_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace intercom::board
