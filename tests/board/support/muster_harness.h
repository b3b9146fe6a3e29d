// The musters' API driven in this process, as the board's I/O thread drives
// it: an io_context of the test's own, the real store and journal against a
// real database, a room the test sets, and the events collected.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board_support.h"
#include "muster/musters.h"

struct Answer {
  int status = 0;  // 0: no answer in time
  std::string body, type, attachment, allow;
  size_t order = 0;  // 1 for the harness's first answer, 2 for the next...
  nlohmann::json json() const {
    return nlohmann::json::parse(body, nullptr, false);
  }
};

inline const intercom::board::Caller kMarshal{
    "ana", intercom::board::Role::marshal, "192.0.2.7"};

// Settings that reach a server of the test's own (its port through an
// option file: the client library reads MYSQL_TCP_PORT once per process).
class ServerSettings {
 public:
  explicit ServerSettings(const PrivateServer& server);
  intercom::core::ConnectionSettings settings() const;

 private:
  TempFile options_;
};

class MusterHarness {
 public:
  // Without `stateDir` the board keeps no journal.
  explicit MusterHarness(intercom::core::ConnectionSettings db,
                         std::string stateDir = "",
                         intercom::board::Musters::Options options = quick());
  ~MusterHarness();
  MusterHarness(const MusterHarness&) = delete;
  MusterHarness& operator=(const MusterHarness&) = delete;

  static intercom::board::Musters::Options quick() {
    intercom::board::Musters::Options options;
    options.eventEvery = std::chrono::milliseconds(50);
    options.retryEvery = std::chrono::milliseconds(200);
    return options;
  }

  // A board started anew: the journal read again, the database asked.
  void open();
  void close();
  // What openJournal said of the journal at the last open().
  const std::string& journalWarning() const { return warning_; }

  Answer call(boost::beast::http::verb method, const std::string& target,
              const std::string& body = "",
              const intercom::board::Caller& caller = kMarshal);
  // The same without waiting: the answer is filled in as the board serves
  // (runUntil); its status stays 0 until then.
  std::shared_ptr<Answer> send(boost::beast::http::verb method,
                               const std::string& target,
                               const std::string& body = "",
                               const intercom::board::Caller& caller = kMarshal);
  Answer get(const std::string& target) {
    return call(boost::beast::http::verb::get, target);
  }
  Answer post(const std::string& target, const std::string& body = "") {
    return call(boost::beast::http::verb::post, target, body);
  }
  // Serves until `done` holds (true) or `seconds` pass (false).
  bool runUntil(const std::function<bool()>& done, double seconds = 15);
  void runFor(double seconds);

  // The room as the board last read it; never read until this is called.
  void setRoom(std::vector<intercom::board::RoomPerson> people,
               std::string asOf);

  // Every muster event announced so far: its tag and its document.
  struct Event {
    long long tag;
    nlohmann::json document;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Event> events;

 private:
  intercom::core::ConnectionSettings db_;
  std::string stateDir_;
  intercom::board::Musters::Options options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_;
  std::shared_ptr<const intercom::board::Snapshot> room_;
  std::string warning_;
  size_t answered_ = 0;
  std::unique_ptr<intercom::board::Musters> musters_;
};
