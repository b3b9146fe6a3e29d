// The password checks in this process, on a pool of the test's that the
// test holds shut while it sends requests: what is answered at once, what
// waits, in which order the waiting ones are answered, and what they get.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "login/auth.h"
#include "login/login_routes.h"
#include "support.h"

namespace {

namespace net = boost::asio;
using intercom::board::AuthResult;
using intercom::board::Authenticator;
using intercom::board::Verdict;

std::string hashOf(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str(hash, password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE),
            0);
  return hash;
}

std::string basic(const std::string& name, const std::string& password) {
  const std::string pair = name + ":" + password;
  std::string encoded(sodium_base64_encoded_len(
                          pair.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(pair.data()),
                    pair.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return "Basic " + encoded;
}

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    users_.emplace("ana:" + hashOf("ana's") + "\nmarta:" + hashOf("marta's") +
                   ":marshal\n");
  }
  ~Checks() override {
    open();
    pool_.join();  // no check outlives the authenticator
  }
  // An authenticator that hands the pool `threads` checks at once.
  Authenticator& make(size_t threads) {
    auth_.emplace(users_->path(), io_.get_executor(), pool_, threads);
    std::string error;
    EXPECT_TRUE(auth_->load(error)) << error;
    return *auth_;
  }
  // Holds the pool's one thread until open().
  void shut() {
    net::post(pool_, [opened = opened_] {
      opened.wait_for(std::chrono::seconds(60));
    });
  }
  void open() {
    if (!isOpen_) gate_.set_value();
    isOpen_ = true;
  }
  // A slot for one answer, in the order answers come.
  Authenticator::Done answer(size_t slot) {
    if (answers_.size() <= slot) answers_.resize(slot + 1);
    return [this, slot](AuthResult result) {
      answers_[slot] = result.verdict;
      order_.push_back(slot);
    };
  }
  size_t answered() const { return order_.size(); }
  // Runs the I/O until `count` answers came (for at most a minute).
  void runUntil(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (answered() < count && std::chrono::steady_clock::now() < end)
      io_.run_one_for(std::chrono::milliseconds(100));
    ASSERT_EQ(answered(), count);
  }

  std::optional<TempFile> users_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ =
      net::make_work_guard(io_);
  net::thread_pool pool_{1};
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool isOpen_ = false;
  std::optional<Authenticator> auth_;
  std::vector<std::optional<Verdict>> answers_;
  std::vector<size_t> order_;
};

// Nine wrong passwords for the marshal, then the right one for a viewer,
// from one address: the tenth guess at the marshal is turned away, through
// the login form and through HTTP Basic alike.
TEST_F(Checks, AViewersLoginGivesNoMoreGuessesAtAnother) {
  Authenticator& auth = make(2);
  struct Way {
    const char* what;
    std::function<void(const std::string&, const std::string&,
                       const std::string&, Authenticator::Done)>
        send;
  } ways[] = {
      {"form",
       [&](const std::string& name, const std::string& password,
           const std::string& address, Authenticator::Done done) {
         auth.login(name, password, address, std::move(done));
       }},
      {"Basic",
       [&](const std::string& name, const std::string& password,
           const std::string& address, Authenticator::Done done) {
         auth.check(basic(name, password), address, std::move(done));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string address = std::string("127.10.1.") + way.what;
    // Sends one and waits for its answer.
    const auto verdict = [&](const std::string& name,
                             const std::string& password) {
      const size_t slot = answered();
      way.send(name, password, address, answer(slot));
      runUntil(slot + 1);
      return answers_[slot];
    };
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(verdict("marta", "guess " + std::to_string(i)),
                Verdict::denied) << i;
    EXPECT_EQ(verdict("ana", "ana's"), Verdict::allowed);
    EXPECT_EQ(verdict("marta", "guess 9"), Verdict::throttled);
  }
}

// Sixty guesses sent at once, the 55th right: ten are checked, the other
// fifty are turned away before any check ends, the right one included, and
// the address is locked when the ten have failed.
TEST_F(Checks, GuessesSentAtOnceGetNoMoreTries) {
  Authenticator& auth = make(64);
  shut();
  for (size_t i = 0; i < 60; ++i)
    auth.check(basic("marta", i == 54 ? "marta's" : "guess " + std::to_string(i)),
               "127.10.2.1", answer(i));
  EXPECT_EQ(answered(), 50u);
  EXPECT_EQ(answers_[54], Verdict::throttled);
  open();
  runUntil(60);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(answers_[i], Verdict::denied) << i;
  for (size_t i = 9; i < 60; ++i)
    EXPECT_EQ(answers_[i], Verdict::throttled) << i;
  auth.check(basic("marta", "marta's"), "127.10.2.1", answer(60));
  EXPECT_EQ(answers_[60], Verdict::throttled);
}

// A right password whose check ends after its address got locked (by the
// checks sent with it, and by a header that needed no check) is refused.
TEST_F(Checks, ARightPasswordCheckedPastTheLockIsRefused) {
  Authenticator& auth = make(64);
  shut();
  for (size_t i = 0; i < 9; ++i)
    auth.check(basic("marta", "guess " + std::to_string(i)), "127.10.3.1",
               answer(i));
  auth.check(basic("marta", "marta's"), "127.10.3.1", answer(9));
  auth.check("Basic !!!not-base64!!!", "127.10.3.1", answer(10));
  ASSERT_EQ(answered(), 1u);
  EXPECT_EQ(answers_[10], Verdict::denied);
  open();
  runUntil(11);
  EXPECT_EQ(answers_[8], Verdict::throttled);  // the tenth failure
  EXPECT_EQ(answers_[9], Verdict::throttled);
}

// Six addresses keep the one thread busy with wrong guesses: each holds a
// few places (the rest is told to come back), and the marshal's login from
// a seventh waits one round of them, not for all; a viewer's request with a
// session's cookie waits for none.
TEST_F(Checks, EachAddressWaitsItsTurn) {
  Authenticator& auth = make(1);
  using namespace intercom::board;
  LoginRoutes routes(&auth, [](const Request&) { return false; },
                     std::chrono::hours(1));
  Request form(http::verb::post, "/login", 11);
  form.body() = "user=ana&password=ana%27s";
  std::string cookie;
  routes.login(form, "127.10.4.9", [&](Reply reply) {
    cookie = reply.cookie;
    order_.push_back(0);
  });
  runUntil(1);
  ASSERT_EQ(cookie.rfind("intercom-session=", 0), 0u) << cookie;
  cookie.resize(cookie.find(';'));
  order_.clear();

  shut();
  const char* attackers[] = {"127.10.4.1", "127.10.4.2", "127.10.4.3",
                             "127.10.4.4", "127.10.4.5", "127.10.4.6"};
  size_t slot = 0;
  for (const char* address : attackers)
    for (int i = 0; i < 5; ++i)
      auth.check(basic("marta", address + std::to_string(i)), address,
                 answer(slot++));
  const size_t marshal = slot++;
  auth.login("marta", "marta's", "127.10.4.9", answer(marshal));
  // One check went to the pool; each address has four places waiting, and
  // the fifth guess of each but the first is told to come back.
  ASSERT_EQ(answered(), 5u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(answers_[order_[i]], Verdict::busy) << i;

  Request page(http::verb::get, "/api/room", 11);
  page.set(http::field::cookie, cookie);
  std::optional<Caller> admitted;
  routes.authenticate(
      page, "127.10.4.9", Visit{http::verb::get, "/api/room", "", "", [](Reply) {}},
      [&](Visit, const Caller& caller, const std::optional<std::string>&) {
        admitted = caller;
      });
  ASSERT_TRUE(admitted) << "the session's request waited for the checks";
  EXPECT_EQ(admitted->user, "ana");

  open();
  runUntil(slot);
  EXPECT_EQ(answers_[marshal], Verdict::allowed);
  // Answered after the check that was in the pool and one of each address.
  const size_t place =
      std::find(order_.begin(), order_.end(), marshal) - order_.begin();
  EXPECT_LE(place, 5u + 1u + 6u) << "waited behind every address's guesses";
}

}  // namespace
