// The console on a three-node Galera cluster behind HAProxy, made by
// scripts/cluster.sh once for the whole binary: operations through HAProxy,
// the same entry written on two nodes at once, a node killed during a stream
// of entries, and quorum lost. Run alone: a node starved of CPU by other
// tests is dropped by the cluster's own timeouts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "screens.h"
#include "support.h"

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
  void TearDown() override { cluster("wipe"); }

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

  // On the survivors: every success once, no failure except at most the
  // entry in flight on the killed node, whose outcome no client can know.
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
  EXPECT_LE(failures, 1) << "entries with a failure, of " << outcomes.size();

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

}  // namespace
