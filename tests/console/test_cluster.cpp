// The console on a three-node Galera cluster behind HAProxy, made by
// scripts/cluster.sh once for the whole binary: operations through HAProxy,
// the same entry written on two nodes at once, a node killed during a stream
// of entries, quorum lost, writes sent again after a node loss, and the
// board's kept connections back on the writer after its return. Run alone:
// a node starved of CPU by other tests is dropped by the cluster's own
// timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "screens.h"
#include "support.h"
#ifdef INTERCOM_CLUSTER_BOARD
#include "board_support.h"
#endif

using intercom::core::Handle;
using intercom::core::Result;

namespace {

using namespace screen;
using Clock = std::chrono::steady_clock;

const std::string kClusterDir = INTERCOM_TEST_CLUSTER_DIR;

// Runs scripts/cluster.sh with `arguments` on the tests' cluster; its output
// goes to a log, shown when it fails.
bool cluster(const std::string& arguments, std::string* output = nullptr) {
  const std::string log = kClusterDir + ".log";
  const std::string line = "INTERCOM_CLUSTER_DIR='" + kClusterDir + "' '" +
                           INTERCOM_CLUSTER_SCRIPT "' " + arguments + " >'" +
                           log + "' 2>&1";
  const bool ok = std::system(line.c_str()) == 0;
  std::string text;
  try {
    text = readFile(log);
  } catch (const std::exception&) {
  }
  if (output) *output = text;
  if (!ok) ADD_FAILURE() << "cluster.sh " << arguments << " failed:\n" << text;
  return ok;
}

int clusterPort(const std::string& which) {
  std::string text;
  if (!cluster(which, &text)) return 0;
  return std::atoi(text.c_str());
}

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cluster("wipe");
    ASSERT_TRUE(cluster("start")) << "the cluster did not come up";
    haproxy = clusterPort("port");
    for (int n = 1; n <= 3; ++n)
      nodes.push_back(clusterPort("node-port " + std::to_string(n)));
  }
  void TearDown() override {
    // What the nodes saw, before their folders go: a failure on a shared
    // machine can seldom be made to happen again.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::string logs;
      cluster("logs 80", &logs);
      std::cout << "the nodes' error logs:\n" << logs;
    }
    cluster("wipe");
  }

  static int haproxy;
  static std::vector<int> nodes;
};
int ClusterEnvironment::haproxy = 0;
std::vector<int> ClusterEnvironment::nodes;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// A database of the test's own on the cluster, made through HAProxy.
class ClusterDatabase {
 public:
  ClusterDatabase() : name_("c_" + std::to_string(counter_++)) {
    Handle admin = adminConnection(ClusterEnvironment::haproxy);
    execute(admin.get(), "DROP DATABASE IF EXISTS " + name_);
    execute(admin.get(), "CREATE DATABASE " + name_ +
                             " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    execute(admin.get(), "USE " + name_);
    execute(admin.get(), readFile(INTERCOM_SCHEMA_FILE));
  }
  ~ClusterDatabase() {
    Handle admin = adminConnection(ClusterEnvironment::haproxy);
    if (admin) mysql_query(admin.get(), ("DROP DATABASE " + name_).c_str());
  }

  // Through HAProxy, or straight to a node's own port.
  Env env(int port = ClusterEnvironment::haproxy) const {
    return {{"MYSQL_TCP_PORT", std::to_string(port)},
            {"INTERCOM_DB_NAME", name_}};
  }
  // `sql` on node n (1-3), once the node has applied every write it knows
  // of.
  Rows onNode(int n, const std::string& sql) const {
    Handle handle = adminConnection(ClusterEnvironment::nodes.at(n - 1), name_);
    execute(handle.get(), "SET SESSION wsrep_sync_wait = 1");
    return select(handle.get(), sql);
  }

 private:
  static inline int counter_ = 0;
  std::string name_;
};

const char kSalaRows[] =
    "SELECT usuario, id, hora_entrada FROM sala ORDER BY registro";
const char kSaidaRows[] =
    "SELECT usuario, id, horario_saida FROM sala_saida ORDER BY registro";
const char kUsuarioRows[] = "SELECT * FROM usuario ORDER BY id";

// Every node holds `expected` for `sql`.
void expectOnEveryNode(const ClusterDatabase& db, const std::string& sql,
                       const Rows& expected) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n) + ": " + sql);
    EXPECT_EQ(db.onNode(n, sql), expected);
  }
}

// Whether the survivors of a node loss kept their majority. Galera's short
// timeouts (scripts/cluster.sh) buy a short freeze at the price of losing
// it for a while when a survivor stalls right then, e.g. on a busy
// machine; no node can take a write meanwhile, so a failure line is the
// truth. A thread asks every node for its state every 100 ms, with short
// bounds, until the watch ends; a node that does not answer (killed, or
// still starting) tells nothing.
class MajorityWatch {
 public:
  MajorityWatch() : thread_([this] { run(); }) {}
  ~MajorityWatch() {
    stop_ = true;
    thread_.join();
  }
  MajorityWatch(const MajorityWatch&) = delete;
  MajorityWatch& operator=(const MajorityWatch&) = delete;

  // Whether node n (1-3) ever answered from outside a primary component.
  bool leftPrimary(int n) const { return leftPrimary_.at(n - 1); }

 private:
  static std::string clusterStatus(int port) {
    Handle probe(mysql_init(nullptr), &mysql_close);
    unsigned timeout = 1;
    mysql_options(probe.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(probe.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    if (!mysql_real_connect(probe.get(), "127.0.0.1", "root", "", nullptr,
                            static_cast<unsigned>(port), nullptr, 0) ||
        mysql_query(probe.get(), "SHOW STATUS LIKE 'wsrep_cluster_status'"))
      return "";
    Result res(mysql_store_result(probe.get()), &mysql_free_result);
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    return row && row[1] ? row[1] : "";
  }
  void run() {
    // Bounded: ten minutes at most.
    for (int i = 0; i < 6000 && !stop_; ++i) {
      for (int n = 1; n <= 3; ++n) {
        const std::string status =
            clusterStatus(ClusterEnvironment::nodes.at(n - 1));
        if (!status.empty() && status != "Primary") leftPrimary_[n - 1] = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::atomic<bool> stop_{false};
  std::array<std::atomic<bool>, 3> leftPrimary_{};
  std::thread thread_;
};

TEST(Cluster, OperationsThroughHAProxyReachEveryNode) {
  ClusterDatabase db;
  std::string input =
      "4 7 ana ana@x.br 111 911\n4 8 bia bia@x.br 222 922\n9 7 ana 8\n"
      "9 8 bia 9\n10 7 ana 12\n";
  std::vector<std::string> passes = {kCreatePrompts + kNoticeC + kCreated,
                                     kCreatePrompts + kNoticeC + kCreated,
                                     entryScreen(true), entryScreen(true),
                                     exitScreen(true)};
  for (const Update& u : kUpdates) {
    input += std::string(1, u.selection) + " 8 novo\n";
    passes.push_back(u.idPrompt + u.textPrompt + kNoticeA + u.success);
  }
  input += "1\n2\n3\n";
  passes.push_back(kNoticeA + kUsersHeader + "7 ana ana@x.br 111 911\n" +
                   "8 novo novo novo novo\n");
  passes.push_back(kNoticeA + kSalaHeader + "bia 8 9\n");
  passes.push_back(kNoticeB + kSaidaHeader + "ana 7 12\n");
  expectRun("operations through HAProxy", input, db.env(), passes);

  expectOnEveryNode(db, kUsuarioRows,
                    {{"7", "ana", "ana@x.br", "111", "911"},
                     {"8", "novo", "novo", "novo", "novo"}});
  expectOnEveryNode(db, kSalaRows, {{"bia", "8", "9"}});
  expectOnEveryNode(db, kSaidaRows, {{"ana", "7", "12"}});
  // The insert time is the writing node's, copied as it is to the others.
  expectOnEveryNode(db,
                    "SELECT COUNT(DISTINCT registrado_em_utc), "
                    "COUNT(registrado_em_utc) FROM sala_saida",
                    {{"1", "1"}});
}

// Identical rows written on two nodes at the same moment are no conflict:
// every entry is accepted and stored on every node.
TEST(Cluster, SameEntryOnTwoNodesAtOnce) {
  ClusterDatabase db;
  const int entries = 150;
  std::string input;
  for (int i = 0; i < entries; ++i) input += "9 7 ana 8\n";
  ConsoleRun runs[2];
  std::thread other([&] {
    runs[1] =
        runConsole(input + "0\n", db.env(ClusterEnvironment::nodes[1]), 120);
  });
  runs[0] =
      runConsole(input + "0\n", db.env(ClusterEnvironment::nodes[0]), 120);
  other.join();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("console on node " + std::to_string(c + 1));
    EXPECT_FALSE(runs[c].timedOut);
    EXPECT_EQ(runs[c].status, 0);
    EXPECT_EQ(runs[c].err, "");
    std::vector<std::string> passes(entries, entryScreen(true));
    EXPECT_EQ(runs[c].out, runScreen(passes));
  }
  expectOnEveryNode(db,
                    "SELECT usuario, id, hora_entrada, COUNT(*) FROM sala "
                    "GROUP BY usuario, id, hora_entrada",
                    {{"ana", "7", "8", std::to_string(2 * entries)}});
}

// How one entry of a stream ended on the screen.
enum class Outcome { ok, failed, silent };

Outcome outcomeOf(const std::string& screen) {
  if (screen.find(kEntered) != std::string::npos) return Outcome::ok;
  if (screen.find(kEntryFailed) != std::string::npos) return Outcome::failed;
  return Outcome::silent;
}

TEST(Cluster, NodeKilledDuringEntries) {
  ClusterDatabase db;
  InteractiveConsole console(db.env());
  console.readUntilMenu();
  std::map<int, Outcome> outcomes;  // by hour, which is unique per entry
  auto watch = std::make_unique<MajorityWatch>();
  const auto start = Clock::now();
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cluster("kill 1");
  });
  double longest = 0;
  for (int hour = 1;
       Clock::now() - start < std::chrono::seconds(4) || hour < 200; ++hour) {
    const auto sent = Clock::now();
    console.send("9 " + std::to_string(hour) + " u " + std::to_string(hour) +
                 "\n");
    outcomes[hour] = outcomeOf(console.readUntilMenu(30));
    longest = std::max(
        longest, std::chrono::duration<double>(Clock::now() - sent).count());
    if (::testing::Test::HasFatalFailure()) break;
  }
  killer.join();
  ConsoleRun end = console.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  RecordProperty("longest_wait_ms", static_cast<int>(longest * 1000));
  const bool majorityKept = !watch->leftPrimary(2) && !watch->leftPrimary(3);
  watch.reset();

  // On the survivors: every success once, and no failure while they kept
  // their majority: the entry in flight on the killed node is found out by
  // its second try.
  int failures = 0;
  for (int n : {2, 3}) {
    SCOPED_TRACE("node " + std::to_string(n));
    std::map<int, int> stored;
    for (const Row& row : db.onNode(n, "SELECT hora_entrada FROM sala"))
      ++stored[std::stoi(*row[0])];
    int unknownStored = 0;
    failures = 0;
    for (const auto& [hour, outcome] : outcomes) {
      if (outcome == Outcome::ok) {
        EXPECT_EQ(stored[hour], 1) << "entry " << hour << " succeeded";
      } else {
        ++failures;
        EXPECT_LE(stored[hour], 1) << "entry " << hour;
        unknownStored += stored[hour];
      }
      stored.erase(hour);
    }
    EXPECT_LE(unknownStored, 1) << "failed entries stored";
    EXPECT_TRUE(stored.empty()) << "rows of no entry: " << stored.size();
  }
  if (majorityKept)
    EXPECT_EQ(failures, 0) << "entries with a failure, of " << outcomes.size();
  else
    std::cout << "the survivors lost their majority for a while: " << failures
              << " failure lines, which were the truth then\n";

  // The killed node rejoins and the three converge.
  ASSERT_TRUE(cluster("start-node 1"));
  const std::string summary =
      "SELECT COUNT(*), SUM(CRC32(CONCAT_WS(' ', registro, usuario, id, "
      "hora_entrada, registrado_em_utc)) % 1000000007) FROM sala";
  Rows reference = db.onNode(2, summary);
  ASSERT_EQ(reference.size(), 1u);
  expectOnEveryNode(db, summary, reference);
  expectOnEveryNode(db, "CHECKSUM TABLE sala",
                    db.onNode(2, "CHECKSUM TABLE sala"));
}

// Quorum lost: the survivor refuses every operation at once, each with its
// failure behaviour; HAProxy sends nothing to it. Once it is made primary
// again it serves, and the other nodes rejoin.
TEST(Cluster, QuorumLostAndRecovered) {
  ClusterDatabase db;
  ASSERT_TRUE(cluster("kill 2"));
  ASSERT_TRUE(cluster("kill 3"));
  // The survivor notices within the cluster's timeouts.
  Rows status;
  for (int i = 0; i < 100; ++i) {
    Handle handle = adminConnection(ClusterEnvironment::nodes[0]);
    status = select(handle.get(), "SHOW STATUS LIKE 'wsrep_cluster_status'");
    if (!status.empty() && status[0][1] == std::string("non-Primary")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status, (Rows{{"wsrep_cluster_status", "non-Primary"}}));

  struct Case {
    const char* what;
    std::string input;
    std::string onNode;   // straight to the survivor: connected, refused
    std::string through;  // through HAProxy: no node to connect to
  };
  std::vector<Case> cases = {
      {"listing 1", "1\n", kNoticeA + kUsersFailed, kUsersFailed},
      {"listing 2", "2\n", kNoticeA + kUsersFailed, kUsersFailed},
      {"listing 3", "3\n", kNoticeB + kSaidaFailed, kSaidaFailed},
      {"create", "4 7 ana ana@x.br 111 911\n",
       kCreatePrompts + kNoticeC + kCreateFailed,
       kCreatePrompts + kCreateFailed},
      {"entry", "9 7 ana 8\n", entryScreen(false), kEntryPrompts},
      {"item 10", "10 7 ana 9\n", kExitPrompts + kNoticeD + kRemovalFailed,
       kExitPrompts},
  };
  for (const Update& u : kUpdates)
    cases.push_back({u.column, std::string(1, u.selection) + " 7 novo\n",
                     u.idPrompt + u.textPrompt + kNoticeA + u.failure,
                     u.idPrompt + u.textPrompt + u.failure});

  // HAProxy has taken the survivor out once a connection through it fails.
  bool out = false;
  for (int i = 0; i < 100 && !out; ++i) {
    Handle probe(mysql_init(nullptr), &mysql_close);
    out = !mysql_real_connect(probe.get(), "127.0.0.1", "root", "", nullptr,
                              ClusterEnvironment::haproxy, nullptr, 0);
    if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(out) << "HAProxy still passes connections to a non-Primary node";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct {
      const char* path;
      Env env;
      const std::string& screen;
    } paths[] = {
        {"on the node", db.env(ClusterEnvironment::nodes[0]), c.onNode},
        {"through HAProxy", db.env(), c.through}};
    for (const auto& path : paths) {
      SCOPED_TRACE(path.path);
      const auto start = Clock::now();
      ConsoleRun run = runConsole(c.input + "0\n", path.env, 20);
      EXPECT_FALSE(run.timedOut);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(run.out, kMenu + "\n" + path.screen + kMenu + "\n");
      EXPECT_EQ(run.status, 0);
    }
  }

  // Recovery: the survivor alone becomes the cluster and serves again.
  ASSERT_TRUE(cluster("promote 1"));
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    ConsoleRun run = runConsole("9 7 ana 8\n0\n", db.env(), 20);
    served = run.out == runScreen({entryScreen(true)});
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << "no entry through HAProxy after recovery";
  ASSERT_TRUE(cluster("start-node 2"));
  ASSERT_TRUE(cluster("start-node 3"));
  expectOnEveryNode(db, kSalaRows, {{"ana", "7", "8"}});
}

// ---------------------------------------------------------------------------
// Writes sent again after a node loss: every line tells the truth.

// The node HAProxy now gives a connection to, 1-3; 0 when none answers.
int writerNode() {
  Handle probe(mysql_init(nullptr), &mysql_close);
  unsigned timeout = 2;
  mysql_options(probe.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(probe.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (!mysql_real_connect(probe.get(), "127.0.0.1", "root", "", nullptr,
                          ClusterEnvironment::haproxy, nullptr, 0) ||
      mysql_query(probe.get(), "SELECT @@wsrep_node_name") != 0)
    return 0;
  Result res(mysql_store_result(probe.get()), &mysql_free_result);
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  return row && row[0] ? std::atoi(row[0] + 4) : 0;  // "nodeN"
}

// How an item 10 ended: both lines of success, or its failure.
Outcome exitOutcomeOf(const std::string& screen) {
  if (screen.find(kRemoved) != std::string::npos &&
      screen.find(kLeft) != std::string::npos)
    return Outcome::ok;
  if (screen.find(kRemovalFailed) != std::string::npos ||
      screen.find(kExitFailed) != std::string::npos)
    return Outcome::failed;
  return Outcome::silent;
}

// Entries and item 10 exits through HAProxy while the writing node is killed
// with SIGKILL, brought back (it catches up from another node, which sends
// it what it missed, and takes the writes again), and killed again. Two
// nodes stay up throughout: every operation ends with its success lines, and
// every node stores each of them once. Each exit takes out a user put in the
// room beforehand, so that an entry stored twice is never hidden by a
// removal.
TEST(ClusterResend, WriterKilledBroughtBackAndKilledAgain) {
  ClusterDatabase db;
  const int kMostIds = 20000, kLeaving = 100000;
  {
    Handle admin = adminConnection(ClusterEnvironment::haproxy,
                                   *db.env().at("INTERCOM_DB_NAME"));
    execute(admin.get(),
            "INSERT INTO sala (usuario, id, hora_entrada) SELECT 'w', " +
                std::to_string(kLeaving) + " + seq, 0 FROM seq_1_to_" +
                std::to_string(kMostIds));
  }
  // Why a try failed, for the message of a failing check.
  TempFile log;
  Env env = db.env();
  env["INTERCOM_LOG_FILE"] = log.path();
  InteractiveConsole console(env);
  console.readUntilMenu();
  const auto start = Clock::now();
  auto since = [&start] {
    return std::to_string(
               std::chrono::duration<double>(Clock::now() - start).count())
        .substr(0, 6);
  };
  std::atomic<bool> done{false};
  std::vector<int> killed;
  auto watch = std::make_unique<MajorityWatch>();
  std::mutex eventsMutex;
  std::string events;  // the kills and operations that did not succeed
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events += since() + " s: " + what + "\n";
  };
  std::thread killer([&] {
    auto pause = [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    pause(1000);
    const int first = writerNode();
    if (first != 0 && cluster("kill " + std::to_string(first))) {
      note("node " + std::to_string(first) + " killed");
      killed.push_back(first);
      pause(2000);
      cluster("start-node " + std::to_string(first));
      note("node " + std::to_string(first) + " started");
      // HAProxy gives it the writes again once its checks pass.
      for (int i = 0; i < 200 && writerNode() != first; ++i) pause(100);
      pause(1000);
      const int second = writerNode();
      if (second != 0 && cluster("kill " + std::to_string(second))) {
        note("node " + std::to_string(second) + " killed");
        killed.push_back(second);
        pause(2000);
      }
    }
    done = true;
  });

  std::map<int, Outcome> entries, exits;  // by id
  double longest = 0;
  auto run = [&](bool entry, int id) {
    const auto sent = Clock::now();
    const std::string words = std::to_string(id) + " u" + std::to_string(id) +
                              " " + std::to_string(id) + "\n";
    console.send((entry ? "9 " : "10 ") + words);
    const std::string screen = console.readUntilMenu(30);
    const Outcome outcome = entry ? outcomeOf(screen) : exitOutcomeOf(screen);
    (entry ? entries : exits)[id] = outcome;
    if (outcome != Outcome::ok)
      note(std::string(entry ? "entry " : "exit ") + std::to_string(id) +
           ", sent " +
           std::to_string(
               std::chrono::duration<double>(Clock::now() - sent).count())
               .substr(0, 5) +
           " s before: " + screen.substr(0, screen.size() - kMenu.size()));
    longest = std::max(
        longest, std::chrono::duration<double>(Clock::now() - sent).count());
  };
  // Bounded by count and time; goes on for a second after the last kill.
  auto stopAt = Clock::time_point::max();
  for (int id = 1; id <= kMostIds && Clock::now() < stopAt &&
                   Clock::now() - start < std::chrono::seconds(120);
       ++id) {
    run(true, id);
    run(false, kLeaving + id);
    if (done && stopAt == Clock::time_point::max())
      stopAt = Clock::now() + std::chrono::seconds(1);
    if (::testing::Test::HasFatalFailure()) break;
  }
  killer.join();
  ConsoleRun end = console.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  RecordProperty("longest_wait_ms", static_cast<int>(longest * 1000));
  RecordProperty("operations", static_cast<int>(entries.size() + exits.size()));
  EXPECT_EQ(killed.size(), 2u) << "the writer was not killed twice";
  EXPECT_TRUE(done) << "the stream ended before the node losses did";
  bool majorityKept = true;
  for (int n = 1; n <= 3; ++n)
    if (std::find(killed.begin(), killed.end(), n) == killed.end() &&
        watch->leftPrimary(n))
      majorityKept = false;
  watch.reset();

  // Every node back, so that each can be asked.
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(cluster("start-node " + std::to_string(n)));

  int failures = 0, silent = 0;
  Rows entered, left;  // id and count, as stored once each
  for (const auto* outcomes : {&entries, &exits}) {
    for (const auto& [id, outcome] : *outcomes) {
      failures += outcome == Outcome::failed;
      silent += outcome == Outcome::silent;
      if (outcome == Outcome::ok)
        (outcomes == &entries ? entered : left)
            .push_back({std::to_string(id), "1"});
    }
  }
  // While the survivors keep their majority, every operation succeeds.
  // Without it no node takes a write: a failure line is the truth, and a
  // room operation whose connect fails shows none.
  if (majorityKept) {
    EXPECT_EQ(failures, 0) << "of " << entries.size() + exits.size() << "\n"
                           << events << "failure log:\n"
                           << log.text();
    EXPECT_EQ(silent, 0) << "of " << entries.size() + exits.size();
  } else {
    std::cout << "the survivors lost their majority for a while: "
              << failures << " failure lines and " << silent
              << " operations without a result line, the truth then\n"
              << events;
  }
  // Grouped by id: a row stored twice shows as a count of 2, a missing one
  // as a missing id; no one who left is still in the room.
  expectOnEveryNode(db,
                    "SELECT id, COUNT(*) FROM sala WHERE id < " +
                        std::to_string(kLeaving) + " GROUP BY id ORDER BY id",
                    entered);
  expectOnEveryNode(
      db, "SELECT id, COUNT(*) FROM sala_saida GROUP BY id ORDER BY id", left);
  expectOnEveryNode(
      db,
      "SELECT COUNT(*) FROM sala WHERE id > " + std::to_string(kLeaving) +
          " AND id <= " + std::to_string(kLeaving + int(exits.size())),
      {{std::to_string(exits.size() - left.size())}});
}

// Right after the writes move to another node, that node may have certified
// an entry the old writer recorded a moment ago without having applied it
// yet: a removal there must wait for it, or it leaves the user in the room.
// The entries go to node 1, each removal straight after to node 2, while
// large writes on node 1 keep node 2's applier behind.
TEST(ClusterResend, RemovalOnNewWriterRightAfterASwitch) {
  ClusterDatabase db;
  const std::string name = *db.env().at("INTERCOM_DB_NAME");
  {
    Handle admin = adminConnection(ClusterEnvironment::nodes[0], name);
    execute(admin.get(),
            "CREATE TABLE lastro (n INT AUTO_INCREMENT PRIMARY KEY, t "
            "VARCHAR(255))");
  }
  std::atomic<bool> stop{false};
  std::thread load([&] {
    Handle handle = adminConnection(ClusterEnvironment::nodes[0], name);
    for (int i = 0; i < 500 && !stop; ++i)
      if (mysql_query(handle.get(),
                      "INSERT INTO lastro (t) SELECT REPEAT('x', 200) FROM "
                      "seq_1_to_5000") != 0)
        break;
  });
  InteractiveConsole oldWriter(db.env(ClusterEnvironment::nodes[0]));
  InteractiveConsole newWriter(db.env(ClusterEnvironment::nodes[1]));
  oldWriter.readUntilMenu();
  newWriter.readUntilMenu();
  const int rounds = 60;
  int entered = 0, removed = 0;
  const auto start = Clock::now();
  for (int id = 1; id <= rounds && !::testing::Test::HasFatalFailure() &&
                   Clock::now() - start < std::chrono::seconds(120);
       ++id) {
    const std::string words =
        std::to_string(id) + " u " + std::to_string(id) + "\n";
    oldWriter.send("9 " + words);
    if (outcomeOf(oldWriter.readUntilMenu(30)) == Outcome::ok) ++entered;
    newWriter.send("10 " + words);
    if (exitOutcomeOf(newWriter.readUntilMenu(30)) == Outcome::ok) ++removed;
  }
  stop = true;
  load.join();
  EXPECT_EQ(oldWriter.finish().status, 0);
  EXPECT_EQ(newWriter.finish().status, 0);
  EXPECT_EQ(entered, rounds);
  EXPECT_EQ(removed, rounds);
  expectOnEveryNode(db, "SELECT id FROM sala", {});
  expectOnEveryNode(db, "SELECT COUNT(*) FROM sala_saida",
                    {{std::to_string(rounds)}});
}

// The room's history is written by triggers on the node that takes the
// write and travels with it: every node holds the same events, with the
// same keys and times, also one that was down while they were written.
TEST(Cluster, HistoryTheSameOnEveryNodeAfterANodeLoss) {
  ClusterDatabase db;
  expectRun("entries and an item 10", "9 7 ana 8\n9 8 bia 9\n10 7 ana 12\n",
            db.env(), {entryScreen(true), entryScreen(true), exitScreen(true)});
  ASSERT_TRUE(cluster("kill 3"));
  expectRun("with a node down", "9 7 ana 13\n10 8 bia 14\n", db.env(),
            {entryScreen(true), exitScreen(true)});
  ASSERT_TRUE(cluster("start-node 3"));
  const char kHistory[] =
      "SELECT evento, registro, id, usuario, hora, tipo, em_utc FROM "
      "sala_historico ORDER BY evento";
  const Rows reference = db.onNode(1, kHistory);
  std::string kinds;
  for (const Row& row : reference) kinds += *row.at(5) + " ";
  EXPECT_EQ(kinds, "entrada entrada remocao saida entrada remocao saida ");
  expectOnEveryNode(db, kHistory, reference);
}

#ifdef INTERCOM_CLUSTER_BOARD
// An account of the board's own on the cluster, so that its connections
// can be told from everyone else's; dropped at the end.
class ClusterAccount {
 public:
  ClusterAccount(std::string user, const std::string& database)
      : user_(std::move(user)) {
    Handle admin = adminConnection(ClusterEnvironment::haproxy);
    execute(admin.get(), "DROP USER IF EXISTS '" + user_ + "'@'%'");
    execute(admin.get(), "CREATE USER '" + user_ + "'@'%' IDENTIFIED BY 'pw'");
    execute(admin.get(),
            "GRANT SELECT, INSERT ON " + database + ".* TO '" + user_ + "'@'%'");
  }
  ~ClusterAccount() {
    try {
      Handle admin = adminConnection(ClusterEnvironment::haproxy);
      mysql_query(admin.get(), ("DROP USER '" + user_ + "'@'%'").c_str());
    } catch (const std::exception&) {
    }
  }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

// The connections `user` holds on node n (1-3), or -1 when the node does
// not answer.
int connectionsOn(int n, const std::string& user) {
  try {
    Handle node = adminConnection(ClusterEnvironment::nodes.at(n - 1));
    const Rows rows = select(
        node.get(),
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
            user + "'");
    return rows.empty() || !rows[0][0] ? -1 : std::atoi(rows[0][0]->c_str());
  } catch (const std::exception&) {
    return -1;
  }
}

// The board keeps its connections open between polls. While the writing
// node is down they go to the backup HAProxy gives; once the writer is
// back and takes the consoles' writes again, the board's connections are
// back on it too within a few seconds, none left on a backup, so that one
// node alone takes writes, as doc/cluster.md wants.
TEST(ClusterBoard, ConnectionsBackOnTheWriterAfterItsReturn) {
  ClusterDatabase db;
  const std::string database = *db.env().at("INTERCOM_DB_NAME");
  ClusterAccount account("board_" + database, database);
  Env env = db.env();
  env["INTERCOM_DB_USER"] = account.user();
  env["INTERCOM_DB_PASSWORD"] = "pw";
  BoardServer board(env, {"--poll-interval", "0.2"});
  ASSERT_NE(board.port(), 0);
  ASSERT_TRUE(board.waitForDatabase("ok"));
  ASSERT_EQ(writerNode(), 1);

  std::string seen;  // where they were at the last look, for a failure
  // Whether, within `seconds`, the board's connections are on node n alone.
  auto allOn = [&](int n, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      bool only = true;
      seen.clear();
      for (int m = 1; m <= 3; ++m) {
        const int held = connectionsOn(m, account.user());
        seen += " node " + std::to_string(m) + ": " + std::to_string(held);
        only = only && (m == n ? held > 0 : held <= 0);
      }
      if (only) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(allOn(1, 10)) << seen;

  ASSERT_TRUE(cluster("kill 1"));
  int backup = 0;
  for (int i = 0; i < 200 && (backup = writerNode()) <= 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(backup, 1);
  EXPECT_TRUE(allOn(backup, 30)) << seen;

  ASSERT_TRUE(cluster("start-node 1"));
  for (int i = 0; i < 300 && writerNode() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(writerNode(), 1);
  EXPECT_TRUE(allOn(1, 30)) << seen;
  EXPECT_TRUE(board.waitForDatabase("ok"));
}
#endif

}  // namespace
