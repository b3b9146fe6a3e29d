/*
 * Runs a real board process for the tests and talks to it over HTTP. BoardServer forks and execs
 * the binary and learns its port from the first line on stdout; HttpConnection then reaches that
 * port through a non-blocking socket. What the socket delivers collects in pending_, from which
 * waitFor, receive and take cut the part they hand out, so these calls can follow one another on
 * one connection. Waiting loops poll in short slices against a steady-clock deadline. Many
 * failures are reported with ADD_FAILURE, which lets the test go on, so a caller may get an empty
 * or partial result.
 */
#include "board_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

using intercom::core::Handle;

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit"; a deadline already
// passed makes poll return at once.
int millisLeft(Clock::time_point deadline) {
  return static_cast<int>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               Clock::now())
             .count()));
}

// Cuts to whole milliseconds: 0.25 s gives 250 ms, and less than 0.001 s gives a deadline of now.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
}

std::string lower(std::string text) {
  // The cast matters for bytes above 127: tolower is undefined for negative values other than EOF.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

std::string basicAuth(const std::string& name, const std::string& password) {
  const std::string plain = name + ":" + password;
  // The macro counts the terminating NUL that libsodium writes: three bytes such as "a:b" need 4
  // characters plus 1.
  std::string encoded(
      sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL),
      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise end up inside the header line.
  encoded.resize(std::strlen(encoded.c_str()));
  return "Basic " + encoded;
}

HttpConnection::HttpConnection(int port, const char* source,
                               int receiveBuffer) {
  // A colon occurs in textual IPv6 addresses but not in IPv4 ones, so the source alone picks the
  // family; no source means IPv4.
  const bool v6 = source && std::strchr(source, ':');
  const int family = v6 ? AF_INET6 : AF_INET;
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, since the TCP window scale is settled in the handshake.
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
               sizeof receiveBuffer);
  // Zeroed, so the source port stays 0 and the kernel picks a free one at bind.
  sockaddr_storage from{}, to{};
  socklen_t size;
  if (v6) {
    auto* bound = reinterpret_cast<sockaddr_in6*>(&from);
    bound->sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &bound->sin6_addr);
    auto* peer = reinterpret_cast<sockaddr_in6*>(&to);
    peer->sin6_family = AF_INET6;
    peer->sin6_port = htons(static_cast<uint16_t>(port));
    peer->sin6_addr = in6addr_loopback;
    size = sizeof *peer;
  } else {
    auto* bound = reinterpret_cast<sockaddr_in*>(&from);
    bound->sin_family = AF_INET;
    if (source) inet_pton(AF_INET, source, &bound->sin_addr);
    auto* peer = reinterpret_cast<sockaddr_in*>(&to);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(static_cast<uint16_t>(port));
    peer->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *peer;
  }
  if (source && bind(fd_, reinterpret_cast<sockaddr*>(&from), size) != 0)
    ADD_FAILURE() << "cannot bind to " << source;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&to), size) != 0) {
    ADD_FAILURE() << "cannot connect to " << (v6 ? "[::1]:" : "127.0.0.1:")
                  << port;
    // With fd_ at -1 the other methods skip their socket loops, and the destructor has nothing to
    // close.
    close(fd_);
    fd_ = -1;
    return;
  }
  // Switched only now, so that connect above blocks until it has succeeded or failed. The read and
  // write loops depend on EAGAIN from here on.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

// Writes all the bytes or gives up after 10 s. A partial write moves `done` forward and the loop
// sends the rest; an empty string counts as sent.
bool HttpConnection::send(const std::string& bytes) {
  size_t done = 0;
  const auto deadline = after(10);
  while (fd_ >= 0 && done < bytes.size() && Clock::now() < deadline) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The send buffer is full. Wakes after 100 ms at the latest to look at the deadline again.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return done == bytes.size();
}

bool HttpConnection::waitFor(const std::string& needle, double seconds,
                             std::string& seen) {
  const auto deadline = after(seconds);
  char buffer[65536];
  for (;;) {
    // Searched before the deadline is checked, so a needle already buffered is found even with
    // `seconds` at 0. Searching the whole buffer also finds a needle split across two reads.
    const size_t found = pending_.find(needle);
    if (found != std::string::npos) {
      seen = pending_.substr(0, found + needle.size());
      pending_.erase(0, found + needle.size());
      return true;
    }
    if (fd_ < 0 || Clock::now() >= deadline) break;
    pollfd p{fd_, POLLIN, 0};
    // Covers both a timeout and an interrupted poll; either way the loop goes back to the deadline
    // check.
    if (poll(&p, 1, std::min(millisLeft(deadline), 200)) <= 0) continue;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0)
      pending_.append(buffer, size_t(n));
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  // A copy: pending_ keeps the bytes, so a later wait can still match them.
  seen = pending_;
  return false;
}

// Head and body share one deadline. If the head does not arrive whole, its bytes stay in pending_
// and the status stays 0.
HttpResponse HttpConnection::receive(double seconds) {
  HttpResponse response;
  const auto deadline = after(seconds);
  std::string seen;
  if (!waitFor("\r\n\r\n", millisLeft(deadline) / 1000.0, seen))
    return response;
  // Leaves off the four bytes of the blank line that ends the head.
  const std::string head = seen.substr(0, seen.size() - 4);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" has 12 characters and its code starts at offset 9; a shorter line counts as no
  // response.
  if (statusLine.size() < 12) return response;
  response.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    // On the last header line this gives npos, so the substr below takes the rest of the head and
    // the loop then ends.
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A repeated header replaces the earlier one, so of several Set-Cookie lines the last is kept.
    response.headers[lower(line.substr(0, colon))] =
        line.substr(line.find_first_not_of(' ', colon + 1));
  }
  const std::string length = response.header("content-length");
  // Without a Content-Length the target is npos, which no buffer reaches: the body is then
  // whatever comes until the close or the deadline.
  const size_t want = length.empty() ? std::string::npos : std::stoul(length);
  char buffer[65536];
  while (pending_.size() < want && fd_ >= 0 && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, std::min(millisLeft(deadline), 200)) <= 0) continue;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0)
      pending_.append(buffer, size_t(n));
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  // A body cut short is still returned under its status, so compare lengths where that matters.
  // Bytes beyond it stay for the next response: with 5 wanted and 12 pending, 7 remain.
  const size_t take = std::min(want, pending_.size());
  response.body = pending_.substr(0, take);
  pending_.erase(0, take);
  return response;
}

// Does not return on the first bytes: it collects for the full time unless the connection ends.
// With `seconds` at 0 it hands over just what was buffered.
std::string HttpConnection::take(double seconds) {
  const auto deadline = after(seconds);
  char buffer[65536];
  while (fd_ >= 0 && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, std::min(millisLeft(deadline), 50)) <= 0) continue;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0)
      pending_.append(buffer, size_t(n));
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  std::string taken;
  taken.swap(pending_);
  return taken;
}

bool HttpConnection::closedWithin(double seconds) {
  const auto deadline = after(seconds);
  char buffer[4096];
  while (fd_ >= 0 && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, std::min(millisLeft(deadline), 200)) <= 0) continue;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Kept, so that a later waitFor or take still sees what came before the close.
    if (n > 0) pending_.append(buffer, size_t(n));
    // A reset or other read error counts as closed too, not just an orderly end of stream.
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// Asks for "Connection: close", which lets receive find the end of a body that has no
// Content-Length.
HttpResponse httpGet(int port, const std::string& target,
                     const std::string& authorization, const char* source) {
  HttpConnection connection(port, source);
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!authorization.empty())
    request += "Authorization: " + authorization + "\r\n";
  connection.send(request + "\r\n");
  return connection.receive();
}

HttpResponse httpRequest(int port, const std::string& method,
                         const std::string& target, const Headers& headers,
                         const std::string& body, const char* source) {
  HttpConnection connection(port, source);
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool hostGiven = false;
  for (const auto& [name, value] : headers) {
    // Header names are compared without case, so a caller's "host" also suppresses the default and
    // a test can send a Host of its choice.
    hostGiven |= lower(name) == "host";
    request += name + ": " + value + "\r\n";
  }
  if (!hostGiven) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST with an empty body still says "Content-Length: 0", so the server need not guess whether
  // a body follows.
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The result of send is not checked: an answer that came before the whole body was written is
  // still read below.
  connection.send(request + "Connection: close\r\n\r\n" + body);
  return connection.receive();
}

// For "sid=a=b; Path=/; HttpOnly" the name is "sid" and the value "a=b", as only the first '='
// splits; the attributes are path "/" and httponly "".
SetCookie parseSetCookie(const std::string& header) {
  SetCookie cookie;
  size_t at = 0;
  // With <= a trailing ';' gives one more, empty part, which is skipped below, and an empty header
  // gives a cookie with an empty name.
  for (bool first = true; at <= header.size(); first = false) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    // For a part of nothing but spaces the find gives npos, and erase then clears it all.
    part.erase(0, part.find_first_not_of(' '));
    const size_t equals = part.find('=');
    const std::string name = part.substr(0, equals);
    const std::string value =
        equals == std::string::npos ? "" : part.substr(equals + 1);
    if (first) {
      cookie.name = name;
      cookie.value = value;
    } else if (!part.empty()) {
      cookie.attributes[lower(name)] = value;
    }
    at = end + 1;
  }
  return cookie;
}

namespace {
// A space becomes '+', and '&' (0x26) becomes "%26", so it cannot be taken for a field separator.
// UTF-8 is encoded byte by byte: 0xC3 0xA9 gives "%C3%A9".
std::string formEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 are valid for isalnum and c >> 4 stays a table index from 0
  // to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += char(c);
    else if (c == ' ')
      out += '+';
    else
      out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  }
  return out;
}
}  // namespace

std::string loginForm(const std::string& user, const std::string& password) {
  return "user=" + formEncoded(user) + "&password=" + formEncoded(password);
}

LoginSession logIn(int port, const std::string& user,
                   const std::string& password, const char* source) {
  LoginSession session;
  session.answer =
      httpRequest(port, "POST", "/login",
                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                  loginForm(user, password), source);
  // Only the redirect counts as a login. Any other answer is handed back without a test failure,
  // so tests of refused logins can look at it.
  if (session.answer.status != 303) return session;
  const SetCookie cookie = parseSetCookie(session.answer.header("set-cookie"));
  session.cookie = cookie.name + "=" + cookie.value;
  // Sent from the same source address as the login, since the board tells clients apart by
  // address.
  const HttpResponse about = httpRequest(
      port, "GET", "/api/session", {{"Cookie", session.cookie}}, "", source);
  // With exceptions off a malformed body gives a discarded value, which is_object rejects, so it
  // is reported below and not thrown.
  const auto json = nlohmann::json::parse(about.body, nullptr, false);
  if (about.status == 200 && json.is_object() && json["csrf"].is_string())
    session.csrf = json["csrf"];
  else
    ADD_FAILURE() << "/api/session after a login: " << about.status << " "
                  << about.body;
  return session;
}

Certificate::Certificate() {
  // An array, not a pointer to the literal: mkdtemp overwrites the X's in place.
  char folder[] = "/tmp/intercom-board-tls-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  dir_ = folder;
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-keyout " +
      key() + " -out " + cert() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    // A constructor that throws gets no destructor call, so the folder has to go here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("openssl could not make a certificate");
  }
}

Certificate::~Certificate() { std::filesystem::remove_all(dir_); }

BoardServer::BoardServer(const Env& env, std::vector<std::string> args,
                         int openFiles) {
  bool listenGiven = false;
  for (const std::string& arg : args) listenGiven |= arg == "--listen";
  if (!listenGiven) {
    args.push_back("--listen");
    // Port 0 makes the kernel choose a free port, so servers running side by side do not collide;
    // the real number is read back from stdout.
    args.push_back("127.0.0.1:0");
  }
  // These pointers lead into the strings of `args`, which must not change until execv has used
  // them.
  std::vector<char*> argv{const_cast<char*>(INTERCOM_BOARD_BINARY)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs the tests start. The dup2 copies in
  // the child lose the flag, so descriptors 1 and 2 survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (openFiles > 0) {
      const rlimit limit{rlim_t(openFiles), rlim_t(openFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Set before `env` is applied, so a test can override either one; an entry without a value
    // removes the variable.
    setenv("INTERCOM_DB_OPTION_FILE", kNoOptionFiles, 1);
    setenv("INTERCOM_LOG_FILE", kNoFailureLog, 1);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    execv(INTERCOM_BOARD_BINARY, argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. 127 is the
    // shell's status for a command that could not be run.
    _exit(127);
  }
  // While the parent held a write end, the reads would never see the end of the stream after the
  // child dies.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  // Lets stderrText take what is there without blocking on a running board.
  fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
  // The first line on standard output names the address.
  std::string line;
  const auto deadline = after(30);
  char c;
  while (Clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    // One byte at a time, so nothing after the newline is consumed. An end of stream means the
    // board quit early, and the check below reports it.
    if (read(out_, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  // "intercom-board: serving http://127.0.0.1:PORT/ ..."
  const size_t scheme = line.find("://");
  const size_t slash =
      scheme == std::string::npos ? scheme : line.find('/', scheme + 3);
  const size_t colon =
      slash == std::string::npos ? slash : line.rfind(':', slash);
  if (line.rfind("intercom-board: serving", 0) != 0 ||
      colon == std::string::npos || colon < scheme + 3) {
    // port_ stays 0 and the object still exists, so the destructor stops whatever was started.
    ADD_FAILURE() << "the board did not start; stdout: " << line
                  << "\nstderr: " << stderrText();
    return;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  startLine_ = line;
}

BoardServer::~BoardServer() {
  // Stopped as a service manager stops it, so that its shutdown runs (and,
  // in the sanitizer build, its leak check); killed if it does not end.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = after(10);
    // WNOHANG gives 0 while the child runs, so this looks every 20 ms until it ends or 10 s are
    // over.
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended != pid_) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child, which would otherwise stay as a zombie.
      waitpid(pid_, nullptr, 0);
      ADD_FAILURE() << "the board did not stop on SIGTERM";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // Death by a signal fails the test as well. The number is the raw wait status: on Linux an
      // exit code of 1 shows as 256.
      ADD_FAILURE() << "the board ended with status " << status
                    << " on SIGTERM; stderr: " << stderrText();
    }
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void BoardServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits until the process is really gone, so a test can start a successor straight away.
  waitpid(pid_, nullptr, 0);
  // Tells the destructor that nothing is left to stop, which also skips its check for exit status
  // 0.
  pid_ = -1;
}

TempDir::TempDir() {
  char folder[] = "/tmp/intercom-dir-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  path_ = folder;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::string& BoardServer::stderrText() {
  char buffer[4096];
  ssize_t n;
  // Stops when the pipe is empty (EAGAIN) or closed. Text accumulates in errText_, so each call
  // returns everything so far, and the returned reference sees later additions.
  while (err_ >= 0 && (n = read(err_, buffer, sizeof buffer)) > 0)
    errText_.append(buffer, size_t(n));
  return errText_;
}

bool BoardServer::waitForDatabase(const std::string& state,
                                  const std::string& auth, double seconds) {
  const auto deadline = after(seconds);
  // Matched as plain text, so it relies on the status JSON having no space after the colon.
  const std::string wanted = "\"database\":\"" + state + "\"";
  std::string last;
  // Checked between requests only; one slow request can carry the wait past `seconds`.
  while (Clock::now() < deadline) {
    HttpResponse status = httpGet(port_, "/api/status", auth);
    last = status.body;
    // A first snapshot too, when the database answers.
    if (last.find(wanted) != std::string::npos &&
        (state != "ok" || last.find("\"as_of\":null") == std::string::npos))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the board never saw the database " << state
                << "; last status: " << last;
  return false;
}

void addUserWithBoard(const std::string& path, const std::string& name,
                      const std::string& password, const std::string& role) {
  std::vector<std::string> args{"--add-user", path, name};
  if (!role.empty()) args.insert(args.end(), {"--role", role});
  ConsoleRun run =
      runProgram(INTERCOM_BOARD_BINARY, password + "\n", {}, 30, args);
  // ASSERT leaves only this function, so the calling test goes on after a failure unless it checks
  // for one.
  ASSERT_EQ(run.status, 0) << run.err;
}

namespace {
// Ends the quotes around each quote character: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
}  // namespace

ScriptAccount::ScriptAccount(TestDatabase& db, const char* option)
    : db_(db), option_(option) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter the accounts within one,
  // as in ib_4711_0 and ib_4711_1.
  name_ = "ib_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  create();
}

void ScriptAccount::create() {
  const std::string port = std::to_string(testServerPort());
  // Standard input is /dev/null, so nothing can wait for typed input; both output streams go to
  // log_, which the failure message shows.
  const std::string command =
      std::string(INTERCOM_ACCOUNT_SCRIPT) + (option_.empty() ? "" : " ") + option_ +
      " --password-file " + shellQuoted(password_.path()) + " " + name_ +
      " 127.0.0.1 " + db_.name() +
      " -- --no-defaults --protocol=tcp --host=127.0.0.1 --port=" + port +
      " --user=root </dev/null >" + log_.path() + " 2>&1";
  if (std::system(command.c_str()) != 0)
    ADD_FAILURE() << command << "\n" << log_.text();
}

ScriptAccount::~ScriptAccount() {
  // IF EXISTS, because the script may have failed before it made the account. The TestDatabase is
  // held by reference and must outlive this object.
  db_.exec("DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'");
}

Env ScriptAccount::env() const {
  return {{"INTERCOM_DB_NAME", db_.name()},
          {"INTERCOM_DB_USER", name_},
          {"INTERCOM_DB_PASSWORD_FILE", password_.path()}};
}

Handle ScriptAccount::session() const {
  // "secret" has to match the content of password_, which the script was given as the password
  // file.
  Handle handle(mysql_init(nullptr), &mysql_close);
  if (!mysql_real_connect(handle.get(), "127.0.0.1", name_.c_str(), "secret",
                          db_.name().c_str(), 0, nullptr, 0)) {
    // Read before the reset, as the message belongs to the handle being closed.
    ADD_FAILURE() << mysql_error(handle.get());
    handle.reset();
  }
  return handle;
}
