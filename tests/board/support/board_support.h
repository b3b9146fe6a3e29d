// Test support for the room board: the real intercom-board started on a
// free loopback port against a test database, and a small HTTP client.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

// One HTTP response as it came over the wire.
struct HttpResponse {
  int status = 0;  // 0: no response (closed, timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? "" : found->second;
  }
};

// Basic credentials as a header line's value.
std::string basicAuth(const std::string& name, const std::string& password);

// A connection to 127.0.0.1:port, closed when the object goes.
class HttpConnection {
 public:
  // From `source`, another loopback address, when given: the board tells
  // clients apart by address. An IPv6 source ("::1") connects to [::1]:port.
  // A `receiveBuffer` (bytes) makes a reader that stalls sooner.
  explicit HttpConnection(int port, const char* source = nullptr,
                          int receiveBuffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool send(const std::string& bytes);
  // Reads one response (Content-Length bodies, or until close); status 0
  // when none came within `seconds`.
  HttpResponse receive(double seconds = 10);
  // Reads whatever arrives until `needle` shows up (true) or the time runs
  // out or the connection closes (false). `seen` gets what arrived up to the
  // needle's end, which later waits no longer see; without the needle, all
  // that arrived (and stays).
  bool waitFor(const std::string& needle, double seconds, std::string& seen);
  // Whatever arrives within `seconds` (at least what is there already),
  // taken: a later call sees only what comes after.
  std::string take(double seconds);
  // True when the server closed the connection within `seconds`.
  bool closedWithin(double seconds);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A GET on a fresh connection.
HttpResponse httpGet(int port, const std::string& target,
                     const std::string& authorization = "",
                     const char* source = nullptr);

using Headers = std::vector<std::pair<std::string, std::string>>;
// Any request on a fresh connection ("Connection: close"), with a
// Content-Length for a body; Host is 127.0.0.1:port unless given.
HttpResponse httpRequest(int port, const std::string& method,
                         const std::string& target, const Headers& headers = {},
                         const std::string& body = "",
                         const char* source = nullptr);

// A Set-Cookie header's parts: its name and value, and its attributes by
// lower-case name ("" for a flag such as HttpOnly).
struct SetCookie {
  std::string name, value;
  std::map<std::string, std::string> attributes;
  bool has(const std::string& lowerName) const {
    return attributes.count(lowerName) > 0;
  }
};
SetCookie parseSetCookie(const std::string& header);

// What the login form sends for a name and password.
std::string loginForm(const std::string& user, const std::string& password);

// A session opened at POST /login: the answer, the cookie to send back
// ("name=value") and, from /api/session, the token its writes carry. Empty
// cookie and token when the login was refused.
struct LoginSession {
  HttpResponse answer;
  std::string cookie, csrf;
};
LoginSession logIn(int port, const std::string& user,
                   const std::string& password, const char* source = nullptr);

// A self-signed certificate for localhost and its key, in a folder of its
// own that goes with the object.
class Certificate {
 public:
  Certificate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

// The board server as a child process; stopped with SIGTERM (which must end
// it with status 0 within 10 s), else killed, when the object goes, whatever
// the test did.
class BoardServer {
 public:
  // Starts intercom-board with `args` (a --listen on a free loopback port is
  // added unless given) and `env` on top of the tests' environment, and
  // waits for the line that names its address.
  // `openFiles` > 0 caps its descriptors (soft and hard limit).
  explicit BoardServer(const Env& env, std::vector<std::string> args = {},
                       int openFiles = 0);
  ~BoardServer();
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  int port() const { return port_; }
  // Ends it with SIGKILL, as a power cut or the OOM killer would.
  void kill();
  // The line that named its address.
  const std::string& startLine() const { return startLine_; }
  const std::string& stderrText();  // what it wrote on stderr so far
  // Waits until /api/status says the database is `state` ("ok" or
  // "unreachable"), or the time runs out (false).
  bool waitForDatabase(const std::string& state, const std::string& auth = "",
                       double seconds = 20);

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int port_ = 0;
  std::string startLine_;
  std::string errText_;
};

// A folder of the test's own, removed with what it holds when the object
// goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The users file line for name:password, hashed by the board's own
// --add-user into `path`, with --role `role` when one is given.
void addUserWithBoard(const std::string& path, const std::string& name,
                      const std::string& password,
                      const std::string& role = "");

// An account made by the shipped scripts/create-account.sh (with --board,
// the board's SELECT-only one, or the console's; or with `option` any of the
// script's kinds, e.g. "--privacy"), dropped at the end.
class ScriptAccount {
 public:
  ScriptAccount(TestDatabase& db, bool board)
      : ScriptAccount(db, board ? "--board" : "") {}
  ScriptAccount(TestDatabase& db, const char* option);
  ~ScriptAccount();
  ScriptAccount(const ScriptAccount&) = delete;
  ScriptAccount& operator=(const ScriptAccount&) = delete;

  // Runs the script again, as after a migration; fails the test when it
  // fails.
  void create();
  // The settings that make the console or the board use the account.
  Env env() const;
  // A session of the account on the database; empty (and the test failed)
  // when it cannot log in.
  intercom::core::Handle session() const;

 private:
  TestDatabase& db_;
  std::string option_;
  std::string name_;
  TempFile password_{"secret\n"}, log_;
};
