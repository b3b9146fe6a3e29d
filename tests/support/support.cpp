/*
 * Gives a test its own database or its own server, and runs the console against it as a child
 * process. TestDatabase works through an admin connection, while envFor, unreachableEnv and
 * PrivateServer::env describe a target as environment entries, which startChild applies between
 * fork and exec. On top of startChild, runProgram sends a fixed input and collects the output to
 * its end, and InteractiveConsole keeps the child open so that a test can alternate send and
 * readUntil before finish. PrivateServer pairs its server with a watchdog process that cleans up
 * if the test dies first.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using intercom::core::ConnectionSettings;
using intercom::core::Handle;
using intercom::core::Result;

// Compared byte for byte, by runScreen and by readUntilMenu, so the leading space and the trailing
// line break count.
const std::string kMenu =
    " \n INTERCOM MENU\n"
    "  ====================================\n"
    "  1.  LISTAR USUARIOS\n"
    "  2.  USUARIOS NA SALA\n"
    "  3.  USUARIOS FORA DA SALA\n"
    "  4.  CRIAR USUARIO\n"
    "  5.  TROCAR NOME\n"
    "  6.  TROCAR EMAIL\n"
    "  7.  TROCAR CELULAR\n"
    "  8.  TROCAR CPF\n"
    "  9.  ENTRADA DE USUARIO\n"
    "  10.  REMOVER USUARIO DA SALA\n"
    "\n"
    "  0.  SAIDA\n"
    "  ====================================\n"
    "  ESCOLHA A SUA SELECAO: \n";

int testServerPort() {
  const char* port = std::getenv("MYSQL_TCP_PORT");
  // An unset variable and text that is not a number both become 0, which the range check below
  // refuses.
  const int number = port ? std::atoi(port) : 0;
  if (number <= 0 || number > 65535)
    throw std::runtime_error(
        "MYSQL_TCP_PORT is not set to the test server's port (run "
        "scripts/test.sh)");
  return number;
}

Handle adminConnection(const std::string& database) {
  // Port 0 leaves the choice to the client library, which takes it from MYSQL_TCP_PORT when that
  // is set.
  return adminConnection(0, database);
}

Handle adminConnection(int port, const std::string& database) {
  Handle handle(mysql_init(nullptr), &mysql_close);
  if (!handle) throw std::runtime_error("mysql_init failed");
  // Must come before the connection is made, as the character set is agreed on during the
  // handshake.
  mysql_options(handle.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(handle.get(), "127.0.0.1", "root", "",
                          database.empty() ? nullptr : database.c_str(),
                          static_cast<unsigned>(port), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    throw std::runtime_error(
        std::string("cannot reach the test server (is MYSQL_TCP_PORT set? "
                    "run scripts/test.sh): ") +
        mysql_error(handle.get()));
  }
  return handle;
}

// Accepts several statements in one text, as schema and migration files need. A refusal is
// recorded as a test failure and the call returns, so the caller carries on.
void execute(MYSQL* handle, const std::string& sql) {
  if (mysql_query(handle, sql.c_str()) != 0) {
    ADD_FAILURE() << "statement refused: " << sql << ": "
                  << mysql_error(handle);
    return;
  }
  // Drain every result of a multi-statement text.
  do {
    // Each result has to be taken before the next query, or the connection answers that commands
    // are out of sync.
    Result res(mysql_store_result(handle), &mysql_free_result);
  } while (mysql_next_result(handle) == 0);
  // The loop ends both when no result is left and when a later statement fails; the error number
  // tells the two apart.
  if (mysql_errno(handle) != 0)
    ADD_FAILURE() << "statement refused: " << sql << ": "
                  << mysql_error(handle);
}

Rows select(MYSQL* handle, const std::string& sql) {
  Rows rows;
  if (mysql_query(handle, sql.c_str()) != 0) {
    ADD_FAILURE() << "query refused: " << sql << ": " << mysql_error(handle);
    return rows;
  }
  Result res(mysql_store_result(handle), &mysql_free_result);
  if (!res) return rows;
  unsigned columns = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths keep values that contain zero bytes whole. They belong to the current row, so
    // they are fetched again for each one.
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    Row values;
    for (unsigned i = 0; i < columns; ++i) {
      // SQL NULL becomes an empty optional, which keeps it distinct from an empty string.
      if (row[i])
        values.emplace_back(std::string(row[i], lengths[i]));
      else
        values.emplace_back(std::nullopt);
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

// Throws if the file cannot be opened, unlike fileText, which then returns an empty string.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

namespace {
// Yields names such as t_4711_0_90210. The process id separates tests running at the same time,
// the counter separates databases within one process, and the random part guards against leftovers
// from an earlier process with the same id.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  static std::mt19937 random(std::random_device{}());
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
         "_" + std::to_string(random() % 100000);
}

// The tables as the oldest sites have them: no key of any kind, so InnoDB
// keeps each in order of insert.
const char kBareTables[] =
    "CREATE TABLE usuario (id INT, nome VARCHAR(255), email VARCHAR(254), "
    "CPF VARCHAR(32), celular VARCHAR(32)) ENGINE=InnoDB DEFAULT "
    "CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
    "CREATE TABLE sala (usuario VARCHAR(255), id INT, hora_entrada INT) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
    "CREATE TABLE sala_saida (usuario VARCHAR(255), id INT, horario_saida "
    "INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// The migration that brings a database of each layout to the next one.
const char* const kMigrations[] = {"migrate-add-room-keys-and-insert-times.sql",
                                   "migrate-add-sala-historico.sql",
                                   "migrate-add-write-keys.sql"};
}  // namespace

const char* layoutName(Layout layout) {
  switch (layout) {
    case Layout::bare:
      return "bare";
    case Layout::roomKeys:
      return "roomKeys";
    case Layout::roomKeysAndHistory:
      return "roomKeysAndHistory";
    case Layout::current:
      return "current";
  }
  return "?";
}

TestDatabase::TestDatabase(Layout layout)
    : name_(uniqueName()), admin_(adminConnection()), layout_(layout) {
  execute(admin_.get(), "CREATE DATABASE " + name_ +
                            " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  // Selects the database for the life of admin_, so exec and rows can use plain table names.
  execute(admin_.get(), "USE " + name_);
  // The current layout comes straight from the schema file; an older one is built from the bare
  // tables and moved forward by the real migrations.
  if (layout == Layout::current) {
    execute(admin_.get(), readFile(INTERCOM_SCHEMA_FILE));
    return;
  }
  execute(admin_.get(), kBareTables);
  // The initializer stored the requested layout. Without this reset to the true starting point,
  // migrate would find no step to run.
  layout_ = Layout::bare;
  migrate(layout);
}

void TestDatabase::migrate(Layout later) {
  // Uses the layout's number as an index into kMigrations, so the two must keep the same order,
  // with bare as 0. Going from bare to roomKeysAndHistory runs steps 0 and 1 and leaves out the
  // write keys.
  for (int step = int(layout_); step < int(later); ++step)
    execute(admin_.get(), readFile(std::string(INTERCOM_DB_FOLDER) + "/" +
                                   kMigrations[step]));
  // Asking for the same or an earlier layout runs no step and must not move the record backwards.
  if (later > layout_) layout_ = later;
}

// Ignores the outcome of the drop, so clean-up does not fail a test; IF EXISTS covers a test that
// dropped the database itself.
TestDatabase::~TestDatabase() {
  if (admin_)
    mysql_query(admin_.get(), ("DROP DATABASE IF EXISTS " + name_).c_str());
}

void TestDatabase::exec(const std::string& sql) { execute(admin_.get(), sql); }

Rows TestDatabase::rows(const std::string& sql) {
  return select(admin_.get(), sql);
}

ConnectionSettings TestDatabase::settings() const {
  ConnectionSettings settings;
  settings.mainDbName = name_;
  // In-process counterpart of the two variables that startChild sets for a child.
  settings.optionFile = kNoOptionFiles;
  settings.failureLogFile = kNoFailureLog;
  return settings;
}

Env envFor(const TestDatabase& db) { return {{"INTERCOM_DB_NAME", db.name()}}; }

int closedPort() {
  // Bind an ephemeral port, then let it go: nothing listens there afterwards.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to choose a free one; getsockname reads the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The flags are merged into the socket type, so SOCK_NONBLOCK is a fitting value. On success the
// descriptor passes to the caller; on failure it is closed before the throw.
LoopbackSocket listenOnLoopback(int flags, int backlog) {
  LoopbackSocket listening;
  listening.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listening.fd < 0 ||
      bind(listening.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listening.fd, backlog) != 0 ||
      getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    if (listening.fd >= 0) close(listening.fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  listening.port = ntohs(address.sin_port);
  return listening;
}

// Returns a connected descriptor that the caller must close, or -1 if the connection is refused.
int connectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

SilentListener::~SilentListener() { close(socket_.fd); }

Env unreachableEnv() {
  return {{"MYSQL_TCP_PORT", std::to_string(closedPort())}};
}

namespace {
// The end of what a console wrote, enough to see where it stopped.
std::string tail(const std::string& text) {
  // The minimum keeps the start from dropping below zero: a text of 500 bytes starts at 0 and is
  // returned whole, one of 5000 starts at 3000.
  return text.substr(text.size() - std::min<size_t>(text.size(), 2000));
}

// A started child process and our ends of its standard streams, all three
// non-blocking.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts `program` with `args` and `env` applied on pipes made with
// `pipeFlags`; false (with errno set) when a pipe cannot be made.
bool startChild(const std::string& program,
                const std::vector<std::string>& args, const Env& env,
                int pipeFlags, Child& child) {
  // The array starts with the program's own name and must end in a null pointer. The casts are
  // there because execv takes non-const pointers, though it does not change the strings.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int in[2], outPipe[2], errPipe[2];
  if (pipe2(in, pipeFlags) || pipe2(outPipe, pipeFlags) ||
      pipe2(errPipe, pipeFlags))
    return false;
  child.pid = fork();
  if (child.pid == 0) {
    // Descriptors made by dup2 do not carry the close-on-exec flag, so the standard streams
    // survive execv even when pipeFlags is O_CLOEXEC.
    dup2(in[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd :
         {in[0], in[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      close(fd);
    // The machine's own option files must not steer a test's console.
    setenv("INTERCOM_DB_OPTION_FILE", kNoOptionFiles, 1);
    setenv("INTERCOM_LOG_FILE", kNoFailureLog, 1);
    // Runs after the two defaults above, so a test's entry can replace or remove them.
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips exit handlers and does not flush the output buffers
    // copied from the test process.
    _exit(127);
  }
  // The parent must drop the child's ends: with a copy of a write end still open here, reading the
  // output would never report its end.
  close(in[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  child.in = in[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  // Affects the parent's ends alone; the child's ends are separate open files and keep blocking as
  // a program expects.
  for (int fd : {child.in, child.out, child.err})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}
}  // namespace

ConsoleRun runConsole(const std::string& input, const Env& env,
                      double timeoutSeconds) {
  return runProgram(INTERCOM_BINARY, input, env, timeoutSeconds);
}

// Writes and reads in one poll loop, because a child blocked on a full output pipe would stop
// reading its input. The loop ends when both outputs are closed or the deadline passes.
ConsoleRun runProgram(const std::string& program, const std::string& input,
                      const Env& env, double timeoutSeconds,
                      const std::vector<std::string>& args) {
  ConsoleRun run;
  Child child;
  if (!startChild(program, args, env, 0, child)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  // A child that exits before reading everything makes write fail with EPIPE instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = child.pid;
  const int outFd = child.out, errFd = child.err;

  size_t written = 0;
  int inFd = child.in;
  // With nothing to send, the child sees the end of its input at once.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(long(timeoutSeconds * 1000));
  char buffer[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      run.timedOut = true;
      // Output gathered so far is kept for the failure message, and the status becomes 137, which
      // is 128 plus signal 9.
      kill(pid, SIGKILL);
      break;
    }
    // Rebuilt on each pass, since streams drop out as they close.
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outOpen) fds[n++] = {outFd, POLLIN, 0};
    if (errOpen) fds[n++] = {errFd, POLLIN, 0};
    // An interrupted poll leaves every revents at 0, so the loop below does nothing and the next
    // pass tries again.
    if (poll(fds, n, int(std::min<long>(left, 1000))) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += size_t(w);
        // A real write error counts the rest as sent, so the check below closes the pipe and
        // reading goes on.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(inFd);
          inFd = -1;
        }
      } else {
        bool isOut = fds[i].fd == outFd;
        ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0)
          (isOut ? run.out : run.err).append(buffer, size_t(r));
        else if (r == 0 || errno != EAGAIN)
          (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outFd);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 3 stays 3; a death by signal 11 becomes 139.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (run.timedOut)
    ADD_FAILURE() << program << " did not end within " << timeoutSeconds
                  << " s; it wrote:\n"
                  << tail(run.out) << "\nand on standard error:\n"
                  << tail(run.err);
  return run;
}

// Each pass shows the menu, a line break and its own text. The last menu is the one that receives
// the exit choice, so two passes contain three menus.
std::string runScreen(const std::vector<std::string>& passes) {
  std::string text;
  for (const std::string& pass : passes) text += kMenu + "\n" + pass;
  return text + kMenu + "\n";
}

void expectRun(const std::string& what, const std::string& input,
               const Env& env, const std::vector<std::string>& passes) {
  // Ends the caller's last line and then chooses 0, so the input passed in should not choose the
  // exit itself.
  ConsoleRun run = runConsole(input + "\n0\n", env);
  EXPECT_EQ(run.out, runScreen(passes)) << what;
  EXPECT_EQ(run.status, 0) << what;
  EXPECT_EQ(run.err, "") << what;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TempFile::TempFile(const std::string& content) {
  char path[] = "/tmp/intercom-file-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Copied after mkstemp, which replaces the X characters with the name it chose.
  path_ = path;
  if (write(fd, content.data(), content.size()) != ssize_t(content.size()))
    ADD_FAILURE() << "cannot write " << path_;
  close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

InputBytes::InputBytes(const std::string& bytes)
    : fd_(memfd_create("operator-input", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  // A write may take fewer bytes than offered, so the loop continues from where it stopped.
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) throw std::runtime_error("cannot write the input bytes");
    at += size_t(n);
  }
  // Back to the start, as readers of the descriptor share the offset that the writes moved.
  lseek(fd_, 0, SEEK_SET);
}

InputBytes::~InputBytes() { close(fd_); }

// ---------------------------------------------------------------------------
// A server of the test's own

PrivateServer::PrivateServer(const std::string& extraOptions)
    : extraOptions_(extraOptions) {
  char folder[] = "/tmp/intercom-server-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  dir_ = folder;
  // db.sh keeps the port recorded in its folder while that port is free;
  // recording one up front keeps this server off the default port, which a
  // server of the developer's own may want.
  port_ = closedPort();
  std::ofstream(dir_ + "/port") << port_ << '\n';
  std::filesystem::create_directory(dir_ + "/tmp");
  try {
    // Comes before start, so a test killed while the server is starting is covered too.
    startWatchdog();
    start();
  } catch (...) {
    // The destructor does not run when a constructor throws, so everything is undone here.
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    releaseWatchdog();
    throw;
  }
}

// An exception must not leave a destructor, as that would end the program; a failed stop is
// reported as a test failure and the server is killed instead.
PrivateServer::~PrivateServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    kill();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  // Last on purpose: until this call the watchdog still cleans up if the process dies during the
  // steps above.
  releaseWatchdog();
}

// The destructor does not run when ctest kills the test for its time limit,
// and a server left behind would hold its port and folder for good. The
// watchdog waits on a pipe whose only writer is this process; the kernel
// closes it however the process ends. It lives in a session of its own,
// apart from our process tree, which ctest kills as a whole.
void PrivateServer::startWatchdog() {
  // The word done ends the script with nothing touched. If the pipe closes without it, the script
  // kills the server, waits up to 100 times 0.1 s for it to go and removes the folder.
  static const char kWatch[] =
      "read -r word; [ \"$word\" = done ] && exit 0\n"
      "if [ -s \"$1/mariadbd.pid\" ]; then\n"
      "  pid=$(cat \"$1/mariadbd.pid\"); kill -9 \"$pid\"; i=0\n"
      "  while kill -0 \"$pid\" && [ $i -lt 100 ]; do sleep 0.1; "
      "i=$((i + 1)); done\n"
      "fi 2>/dev/null\n"
      "rm -rf \"$1\"\n";
  // A watchdog that died must not take this process with it on our write.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  // Close-on-exec keeps the write end out of the server started later; a copy held there would
  // keep the watchdog waiting after the test had died.
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    // The middle process exits at once and is reaped by the waitpid below, so the watchdog is no
    // child of the test and leaves no zombie to collect.
    if (fork() != 0) _exit(0);
    dup2(ends[0], 0);
    // Nothing of ours may stay open in it: not ctest's output pipes, which
    // ctest reads to the end, nor the write end it waits on.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close_range(3, ~0U, 0);
    execl("/bin/sh", "sh", "-c", kWatch, "watchdog", dir_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[0]);
  if (child < 0) {
    close(ends[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  waitpid(child, nullptr, 0);
  watchdog_ = ends[1];
}

void PrivateServer::releaseWatchdog() {
  // Covers a watchdog that never started as well as a second call.
  if (watchdog_ < 0) return;
  if (write(watchdog_, "done\n", 5) != 5)
    ADD_FAILURE() << "the watchdog of " << dir_ << " is gone";
  close(watchdog_);
  watchdog_ = -1;
}

// Runs db.sh through the shell and throws with its log if it fails. The folder and the extra
// options stand inside single quotes, so neither may contain one.
void PrivateServer::script(const std::string& command) {
  // Durability is of no use to a server that lives for one test. A
  // temporary folder of its own keeps its work files (and those of the
  // install) apart from every other server's on the machine.
  const std::string line =
      "TMPDIR='" + dir_ + "/tmp' INTERCOM_DB_DIR='" + dir_ +
      "' INTERCOM_DB_EXTRA_OPTIONS='--innodb-flush-log-at-trx-commit=0 "
      "--sync-binlog=0 " +
      extraOptions_ + "' '" INTERCOM_DB_SCRIPT "' " + command + " >>'" + dir_ +
      "/script.log' 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::string log;
    // An unreadable log must not hide the failure itself, so the message then goes out without it.
    try {
      log = readFile(dir_ + "/script.log");
    } catch (const std::exception&) {
    }
    throw std::runtime_error("db.sh " + command + " failed:\n" + log);
  }
}

void PrivateServer::start() {
  script("start");
  // Read again because the script decides the port in the end; an environment taken from env
  // before a restart may be out of date.
  port_ = std::stoi(readFile(dir_ + "/port"));
}

void PrivateServer::stop() { script("stop"); }

pid_t PrivateServer::pid() const {
  return std::stoi(readFile(dir_ + "/mariadbd.pid"));
}

void PrivateServer::kill() {
  pid_t pid = 0;
  try {
    pid = std::stoi(readFile(dir_ + "/mariadbd.pid"));
  } catch (const std::exception&) {
    return;  // not running
  }
  // The leading colons select the system call rather than this method.
  if (::kill(pid, SIGKILL) != 0) return;
  // Gone, or a zombie that only waits for its parent (it is not ours).
  auto gone = [pid] {
    // Signal 0 delivers nothing and just tests whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain parentheses, so the last one is sought.
    // In "4242 (mariadbd) Z 1" it is at 14, and the state letter is at 16.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() &&
           text[paren + 2] == 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  if (!gone())
    ADD_FAILURE() << "the server (pid " << pid << ") survived SIGKILL";
}

Env PrivateServer::env() const {
  return {{"MYSQL_TCP_PORT", std::to_string(port_)}};
}

// ---------------------------------------------------------------------------
// A console fed step by step

InteractiveConsole::InteractiveConsole(const Env& env) {
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec: a server that the test starts meanwhile must not inherit
  // our end of the console's input, or the console never sees its end.
  Child child;
  if (!startChild(INTERCOM_BINARY, {}, env, O_CLOEXEC, child))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

InteractiveConsole::~InteractiveConsole() {
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
  // After finish pid_ is -1, so a process already reaped is neither signalled nor waited for
  // again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Waits once and reads at most one buffer from each ready stream, into pending_ or errText_. False
// means that nothing came in time or that both streams are closed.
bool InteractiveConsole::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) return false;
  int ready = poll(fds, n, timeoutMs);
  if (ready <= 0) return false;
  char buffer[65536];
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    bool isOut = fds[i].fd == out_;
    ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
    if (r > 0) {
      (isOut ? pending_ : errText_).append(buffer, size_t(r));
    } else if (r == 0 || errno != EAGAIN) {
      // The -1 marks the stream as ended for readUntil and finish, and keeps the destructor from
      // closing it twice.
      close(fds[i].fd);
      (isOut ? out_ : err_) = -1;
    }
  }
  return true;
}

void InteractiveConsole::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void InteractiveConsole::send(const std::string& bytes) {
  size_t written = 0;
  // Keep reading while writing: a console that cannot write its screen
  // stops reading its input.
  while (written < bytes.size() && in_ >= 0) {
    ssize_t w = write(in_, bytes.data() + written, bytes.size() - written);
    if (w > 0) {
      written += size_t(w);
    } else if (w < 0 && errno != EAGAIN) {
      ADD_FAILURE() << "the console stopped reading: " << std::strerror(errno);
      return;
    } else {
      pollfd fd{in_, POLLOUT, 0};
      // Asks without waiting whether the input has room; if not, spends up to 10 ms taking in
      // output so that the console can move on.
      if (poll(&fd, 1, 0) <= 0) pump(10);
    }
  }
}

std::string InteractiveConsole::readUntil(
    const std::function<bool(const std::string&)>& done,
    double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(long(timeoutSeconds * 1000));
  // Tested before any reading, since send may already have gathered the awaited text.
  while (!done(pending_)) {
    if (out_ < 0) {
      ADD_FAILURE() << "the console closed its output; it wrote:\n"
                    << pending_ << "\nand on standard error:\n"
                    << errText_;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for the console; it wrote:\n"
                    << tail(pending_) << "\nand on standard error:\n"
                    << tail(errText_);
      break;
    }
    pump(100);
  }
  std::string taken;
  // Hands over everything gathered, including text past the awaited point, and leaves pending_
  // empty for the next call. This also happens after a failure.
  taken.swap(pending_);
  return taken;
}

std::string InteractiveConsole::readUntilMenu(double timeoutSeconds) {
  return readUntil(
      [](const std::string& text) {
        // The menu must be the very end of the text. The size check comes first because the
        // unsigned subtraction would wrap on a shorter text.
        return text.size() >= kMenu.size() &&
               text.compare(text.size() - kMenu.size(), kMenu.size(), kMenu) ==
                   0;
      },
      timeoutSeconds);
}

ConsoleRun InteractiveConsole::finish(double timeoutSeconds) {
  ConsoleRun run;
  // Closing the input is what tells the console to end.
  if (in_ >= 0) close(in_);
  in_ = -1;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(long(timeoutSeconds * 1000));
  while ((out_ >= 0 || err_ >= 0) &&
         std::chrono::steady_clock::now() < deadline)
    pump(100);
  if (out_ >= 0 || err_ >= 0) {
    run.timedOut = true;
    ::kill(pid_, SIGKILL);
    ADD_FAILURE() << "the console did not end within " << timeoutSeconds
                  << " s of the end of its input; it wrote:\n"
                  << tail(pending_) << "\nand on standard error:\n"
                  << tail(errText_);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Stops the destructor from signalling a process id that the system may have given to another
  // process.
  pid_ = -1;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Holds just the output that no readUntil call has taken, whereas the error text covers the
  // whole run.
  run.out.swap(pending_);
  run.err.swap(errText_);
  return run;
}
