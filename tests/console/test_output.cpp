// Standard output as a whole process sees it: the console's lines in order
// with a host program's own, nothing lost at exit, and a screen that nobody
// reads any more ending the console before it runs anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "screens.h"
#include "in_process.h"
#include "support.h"

using intercom::console::Flushing;
using intercom::console::listAllUsers;
using intercom::console::message;
using intercom::console::OperatorInput;
using intercom::console::out;
using intercom::console::pendingOutput;
using intercom::console::ReadResult;
using intercom::console::setFlushing;
using intercom::console::useConnectionSettings;
using intercom::console::writeLine;
using intercom::core::ConnectionSettings;
using intercom::core::Handle;

namespace {

// ---------------------------------------------------------------------------
// A host program of the registry and the check

// What the client library says when connecting to an empty port fails.
std::string connectError(int port) {
  Handle handle(mysql_init(nullptr), &mysql_close);
  if (mysql_real_connect(handle.get(), "127.0.0.1", "root", "", "meubanco",
                         static_cast<unsigned>(port), nullptr, 0))
    return "";
  return mysql_error(handle.get());
}

// output_probe's whole screen around what the check and the listing write.
std::string probeScreen(const std::string& check, const std::string& listing) {
  return "program: start\n"
         "program: 2 included\n"
         "Numero Celular: 99\nCPF: 123\nID: 7\n"
         "program: the check\n" +
         check + "program: after the check\n" +
         "program: the room: " + listing +
         "program: after the listing\n"
         "Usuario Excluido!\n\n"
         "program: Numero Celular: 98\nCPF: 456\nID: 8\nNome: bia\n\n"
         "Usuario nao encontrado! Tente novamente.\n\n"
         "Usuario Excluido!\n\n";
}

TEST(HostProgram, ItsLinesAndTheConsolesKeepTheirOrderToTheLastByte) {
  TestDatabase db;
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 8, 9)");
  std::string tables;
  for (const Row& row : db.rows("SHOW TABLES")) tables += *row[0] + "\n";
  const int port = closedPort();
  const std::string refused = connectError(port);
  ASSERT_NE(refused, "");

  struct Case {
    std::string what;
    Env env;
    std::string check;
    std::string listing;
  };
  const Case cases[] = {
      {"server reached", envFor(db),
       screen::kNoticeA + "Tables in database meubanco\n" + tables,
       screen::kNoticeA + screen::kSalaHeader + "ana 7 8\nbia 8 9\n"},
      {"server unreachable",
       {{"MYSQL_TCP_PORT", std::to_string(port)}},
       refused + "\n",
       screen::kUsersFailed},
  };
  for (const Case& c : cases) {
    for (const char* end : {"return", "exit"}) {
      SCOPED_TRACE(c.what + ", ending by " + end);
      Env env = c.env;
      env["OUTPUT_PROBE_END"] = end;
      ConsoleRun run = runProgram(OUTPUT_PROBE, "", env, 20);
      EXPECT_EQ(run.out, probeScreen(c.check, c.listing));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 0);
    }
  }
}

// A row line goes behind whatever is buffered, the program's or the
// console's, and a program's line end flushes it.
TEST(RowLine, ComesAfterWhateverIsBuffered) {
  const std::string longLine = std::string(100000, 'x') + "\n";
  struct Case {
    std::string what;
    std::function<void()> before;
    std::string line;
    std::string screen;
  };
  const Case cases[] = {
      {"nothing buffered", [] {}, "ana 7 8\n", "ana 7 8\n"},
      {"printf", [] { std::printf("program: "); }, "ana 7 8\n",
       "program: ana 7 8\n"},
      {"std::cout", [] { std::cout << "program: "; }, "ana 7 8\n",
       "program: ana 7 8\n"},
      {"out", [] { out("Connection done\n"); }, "ana 7 8\n",
       "Connection done\nana 7 8\n"},
      {"a line longer than stdio's buffer", [] { out("a"); }, longLine,
       "a" + longLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStdout capture;
    c.before();
    writeLine(c.line);
    // Nothing may be left behind, in stdio or ours: the line end flushes.
    const bool flushed = __fpending(stdout) == 0 && pendingOutput() == 0;
    EXPECT_EQ(capture.finish(), c.screen);
    EXPECT_TRUE(flushed);
  }
}

// The console's own loop keeps its lines while the operator's input is
// already there, and flushes them before a read that has to wait.
TEST(Screen, MenuLoopFlushesOnlyBeforeWaitingForTheOperator) {
  InputBytes file("5 6\n");
  OperatorInput input(file.fd());
  std::int32_t value = 0;
  CaptureStdout capture;
  setFlushing(Flushing::beforeWaits);
  message("first");
  const bool heldBeforeRead = pendingOutput() != 0;
  // Nothing of the input is read yet: this read may wait.
  EXPECT_EQ(input.readNumber(value), ReadResult::ok);
  const bool flushedForFirstRead = pendingOutput() == 0;
  message("second");
  // " 6" and the newline are already read from the file.
  EXPECT_EQ(input.readNumber(value), ReadResult::ok);
  const bool heldWhileInputBuffered = pendingOutput() != 0;
  EXPECT_EQ(input.readNumber(value), ReadResult::end);
  const bool flushedAtTheEnd = pendingOutput() == 0;
  setFlushing(Flushing::eachLine);
  EXPECT_EQ(capture.finish(), "first\nsecond\n");
  EXPECT_TRUE(heldBeforeRead);
  EXPECT_TRUE(flushedForFirstRead);
  EXPECT_TRUE(heldWhileInputBuffered);
  EXPECT_TRUE(flushedAtTheEnd);
  EXPECT_EQ(value, 6);
}

// ---------------------------------------------------------------------------
// A screen that nobody reads

enum class Screen {
  full,               // /dev/full: every write fails with ENOSPC
  closedPipe,         // a pipe whose read end is closed before the start
  closedPipeSigpipe,  // the same, SIGPIPE left to its default
  closedMidListing,   // read end closed once a listing has begun
  discarded,          // /dev/null, for the control run
};

const char* describe(Screen screen) {
  switch (screen) {
    case Screen::full:
      return "/dev/full";
    case Screen::closedPipe:
      return "closed pipe";
    case Screen::closedPipeSigpipe:
      return "closed pipe, SIGPIPE not ignored";
    case Screen::closedMidListing:
      return "pipe closed in the middle of a listing";
    case Screen::discarded:
      return "/dev/null";
  }
  return "?";
}

struct Ended {
  int status = -1;
  std::string err;
  bool timedOut = false;
};

// Reads from `fd` until the listing's header and `more` bytes after it have
// arrived (or the bound passes); tells whether they did.
bool awaitListing(int fd, size_t more) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t header = seen.find(screen::kUsersHeader);
    if (header != std::string::npos &&
        seen.size() >= header + screen::kUsersHeader.size() + more)
      return true;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, size_t(n));
  }
  return false;
}

// Runs the console with `input` on standard input and `screen` as its
// standard output, SIGPIPE ignored as a parent may leave it, or not.
Ended runOnScreen(Screen screen, const std::string& input, const Env& env) {
  Ended ended;
  int screenFd = -1, readerFd = -1;
  if (screen == Screen::full || screen == Screen::discarded) {
    screenFd = open(screen == Screen::full ? "/dev/full" : "/dev/null",
                    O_WRONLY | O_CLOEXEC);
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return ended;
    }
    readerFd = ends[0];
    screenFd = ends[1];
    if (screen == Screen::closedPipe || screen == Screen::closedPipeSigpipe) {
      close(readerFd);
      readerFd = -1;
    }
  }
  const int inFd = memfd_create("console-input", MFD_CLOEXEC);
  const int errFd = memfd_create("console-error", MFD_CLOEXEC);
  if (screenFd < 0 || inFd < 0 || errFd < 0 ||
      write(inFd, input.data(), input.size()) != ssize_t(input.size())) {
    ADD_FAILURE() << "cannot set up the console's streams";
    return ended;
  }
  lseek(inFd, 0, SEEK_SET);

  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, screen == Screen::closedPipeSigpipe ? SIG_DFL : SIG_IGN);
    dup2(inFd, 0);
    dup2(screenFd, 1);
    dup2(errFd, 2);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    execl(INTERCOM_BINARY, INTERCOM_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(screenFd);
  close(inFd);
  if (readerFd >= 0) {
    // Far less than the listing, so that the console is still writing rows.
    EXPECT_TRUE(awaitListing(readerFd, 2000)) << "the listing never began";
    close(readerFd);
  }

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ended.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ended.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  lseek(errFd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(errFd, buffer, sizeof buffer)) > 0)
    ended.err.append(buffer, size_t(n));
  close(errFd);
  return ended;
}

// Each operation comes after a listing long enough to outlast a pipe's
// buffer; `state` reads what the operation would change.
TEST(DeadScreen, EndsWithStatus1BeforeRunningAnythingMore) {
  struct Case {
    std::string operation;
    std::string setUp;
    std::string state;
  };
  const Case cases[] = {
      {"4 900001 ana a@x 1 2", "",
       "SELECT COUNT(*) FROM usuario WHERE id = 900001"},
      {"9 900002 ana 8", "", "SELECT COUNT(*) FROM sala WHERE id = 900002"},
      {"10 900003 ana 9",
       "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 900003, 8)",
       "SELECT CONCAT((SELECT COUNT(*) FROM sala WHERE id = 900003), ' ', "
       "(SELECT COUNT(*) FROM sala_saida WHERE id = 900003))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    TestDatabase db;
    db.exec(
        "INSERT INTO usuario (id, nome, email, CPF, celular) "
        "SELECT seq, CONCAT('nome', seq), 'e@x', '123', '456' "
        "FROM seq_1_to_20000");
    if (!c.setUp.empty()) db.exec(c.setUp);
    const std::string input = "1\n" + c.operation + "\n0\n";
    const Row before = db.rows(c.state).at(0);

    for (Screen screen :
         {Screen::full, Screen::closedPipe, Screen::closedPipeSigpipe,
          Screen::closedMidListing}) {
      SCOPED_TRACE(describe(screen));
      Ended ended = runOnScreen(screen, input, envFor(db));
      EXPECT_FALSE(ended.timedOut);
      EXPECT_EQ(ended.status, 1);
      EXPECT_EQ(ended.err, "");
      EXPECT_EQ(db.rows(c.state).at(0), before) << "the operation ran";
    }

    // The same input with a screen that takes everything does run it.
    Ended control = runOnScreen(Screen::discarded, input, envFor(db));
    EXPECT_EQ(control.status, 0);
    EXPECT_NE(db.rows(c.state).at(0), before) << "the control run did nothing";
  }
}

// A host program's signal handler, installed without SA_RESTART, keeps
// interrupting the screen's writes into a pipe that is read slowly: a write
// interrupted before any byte went out, or cut short, goes on where it
// stopped, and every byte of a 1 MB listing arrives in order.
TEST(Screen, SignalsAndASlowReaderLoseNoByte) {
  TestDatabase db;
  db.exec(
      "INSERT INTO usuario (id, nome, email, CPF, celular) "
      "SELECT seq, CONCAT('nome-', seq, '-', REPEAT('x', 20)), "
      "CONCAT('pessoa', seq, '@exemplo.com.br'), LPAD(seq, 11, '0'), "
      "CONCAT('+55 11 9', LPAD(seq, 8, '0')) FROM seq_1_to_16000");
  std::string expected = screen::kNoticeA + screen::kUsersHeader;
  for (const Row& row :
       db.rows("SELECT id, nome, email, CPF, celular FROM usuario ORDER BY id"))
    expected += *row[0] + " " + *row[1] + " " + *row[2] + " " + *row[3] + " " +
                *row[4] + "\n";
  ASSERT_GT(expected.size(), 1000000u);

  static std::atomic<int> signals{0};
  for (Flushing flushing : {Flushing::eachLine, Flushing::beforeWaits}) {
    SCOPED_TRACE(flushing == Flushing::eachLine ? "each line" : "before waits");
    signals = 0;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The reader takes the signals on no account: they are for the writer.
    std::string received;
    std::thread reader([&] {
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
      char buffer[4096];
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0 &&
                        std::chrono::steady_clock::now() < deadline;) {
        received.append(buffer, size_t(got));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      close(ends[0]);
    });
    const int saved = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);

    struct sigaction handler {
    }, before{};
    handler.sa_handler = [](int) { ++signals; };
    handler.sa_flags = 0;  // no SA_RESTART: write(2) returns EINTR
    sigemptyset(&handler.sa_mask);
    sigaction(SIGALRM, &handler, &before);
    itimerval every{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &every, nullptr);

    useConnectionSettings(db.settings());
    setFlushing(flushing);
    const int listed = listAllUsers();
    setFlushing(Flushing::eachLine);
    useConnectionSettings(ConnectionSettings{});

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    dup2(saved, 1);
    close(saved);
    reader.join();

    EXPECT_EQ(listed, 1);
    EXPECT_GT(signals.load(), 20);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes differ";
  }
}

}  // namespace
