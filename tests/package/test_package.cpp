// The Debian package that scripts/package.sh builds (ctest's fixture
// package_build runs it into INTERCOM_PACKAGE_DIR): what it holds, what
// lintian thinks of it, and the console it installs, run from an unpacked
// copy against the test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "screens.h"
#include "support.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;

std::string output(const std::string& program,
                   const std::vector<std::string>& args) {
  ConsoleRun run = runProgram(program, "", {}, 120, args);
  EXPECT_EQ(run.status, 0) << program << " failed: " << run.err;
  return run.out;
}

std::string architecture() {
  std::string arch = output("/usr/bin/dpkg", {"--print-architecture"});
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  return arch;
}

std::string packagePath() {
  return std::string(INTERCOM_PACKAGE_DIR) + "/intercom_" INTERCOM_VERSION "_" +
         architecture() + ".deb";
}

// What Debian's hardening flags leave in a binary, and no symbol table.
void expectHardenedAndStripped(const std::string& binary) {
  SCOPED_TRACE(binary);
  const std::string dynamic = output("/usr/bin/readelf", {"-d", binary});
  const std::string header = output("/usr/bin/readelf", {"-h", "-l", binary});
  const std::string symbols =
      output("/usr/bin/nm", {"-D", "--undefined-only", binary});
  struct {
    const char* what;
    const std::string& text;
    const char* sign;
  } checks[] = {
      {"position independent", header, "DYN (Position-Independent"},
      {"read-only relocations", header, "GNU_RELRO"},
      {"bound at once", dynamic, "BIND_NOW"},
      {"stack protector", symbols, "__stack_chk_fail"},
      {"fortified sources", symbols, "_chk@"},
  };
  for (const auto& c : checks)
    EXPECT_NE(c.text.find(c.sign), std::string::npos) << c.what;
  EXPECT_EQ(output("/usr/bin/readelf", {"-S", binary}).find(".symtab"),
            std::string::npos)
      << "not stripped";
}

// The keys of a unit file, per section: "Unit.StartLimitBurst" -> values, in
// order (a key may be given more than once).
std::map<std::string, std::vector<std::string>> unitKeys(
    const std::string& text) {
  std::map<std::string, std::vector<std::string>> keys;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      keys[section + "." + line.substr(0, equals)].push_back(
          line.substr(equals + 1));
  }
  return keys;
}

class Package : public testing::Test {
 protected:
  void SetUp() override {
    deb_ = packagePath();
    ASSERT_TRUE(fs::exists(deb_))
        << deb_ << " is missing: run the whole of ctest -R Package (its "
        << "fixture package_build makes it), or scripts/package.sh "
        << INTERCOM_PACKAGE_DIR;
    char folder[] = "/tmp/intercom-package-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    output("/usr/bin/dpkg-deb", {"-x", deb_, root_});
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    if (!control_.empty()) fs::remove_all(control_, ignored);
  }

  std::string field(const std::string& name) {
    std::string value = output("/usr/bin/dpkg-deb", {"-f", deb_, name});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // The package's control files (maintainer scripts among them), unpacked
  // once per test.
  std::string control() {
    if (control_.empty()) {
      char folder[] = "/tmp/intercom-control-XXXXXX";
      EXPECT_NE(mkdtemp(folder), nullptr);
      control_ = folder;
      output("/usr/bin/dpkg-deb", {"-e", deb_, control_});
    }
    return control_;
  }

  std::string deb_;
  std::string root_;
  std::string control_;
};

TEST_F(Package, ControlFields) {
  struct {
    const char* name;
    std::string expected;
  } exact[] = {{"Package", "intercom"},
               {"Version", INTERCOM_VERSION},
               {"Architecture", architecture()},
               {"Section", "database"},
               {"Priority", "optional"}};
  for (const auto& f : exact) EXPECT_EQ(field(f.name), f.expected) << f.name;

  EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(".+ <.+@.+>")))
      << field("Maintainer");
  // Worked out by dpkg-shlibdeps from the binary, not written by hand.
  const std::string depends = field("Depends");
  for (const char* library :
       {"libmariadb3 (>= ", "libc6 (>= ", "libboost-url1.81.0 (>= "})
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  // A one-line synopsis, then a long description of several lines.
  const std::string description = field("Description");
  EXPECT_TRUE(std::regex_search(description,
                                std::regex("^[^\n]{10,80}\n( [^\n]+\n){3,}")))
      << description;
}

// Exactly the three programs, their manual pages, the board's unit and
// settings, the privacy run's unit, timer (enabled) and settings, the documentation (the README and every document and picture of
// doc/ it leads to) and every SQL file of db/; nothing of the tests.
TEST_F(Package, HoldsTheInstallTreeWithDebianModes) {
  std::map<std::string, std::string> expected = {
      {"usr/bin/intercom", "-rwxr-xr-x"},
      {"usr/bin/intercom-board", "-rwxr-xr-x"},
      {"usr/share/man/man1/intercom.1.gz", "-rw-r--r--"},
      {"usr/share/man/man1/intercom-board.1.gz", "-rw-r--r--"},
      {"lib/systemd/system/intercom-board.service", "-rw-r--r--"},
      {"etc/default/intercom-board", "-rw-r--r--"},
      {"usr/sbin/intercom-privacy", "-rwxr-xr-x"},
      {"usr/share/man/man8/intercom-privacy.8.gz", "-rw-r--r--"},
      {"lib/systemd/system/intercom-privacy.service", "-rw-r--r--"},
      {"lib/systemd/system/intercom-privacy.timer", "-rw-r--r--"},
      {"etc/default/intercom-privacy", "-rw-r--r--"},
      {"etc/intercom/privacy.conf", "-rw-r--r--"},
      {"usr/share/doc/intercom/README.md", "-rw-r--r--"},
      {"usr/share/doc/intercom/copyright", "-rw-r--r--"},
      {"usr/share/doc/intercom/changelog.gz", "-rw-r--r--"},
  };
  size_t sqlFiles = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(PROJECT_SOURCE_DIR "/db"))
    if (entry.path().extension() == ".sql") {
      expected["usr/share/intercom/" + entry.path().filename().string()] =
          "-rw-r--r--";
      ++sqlFiles;
    }
  EXPECT_GE(sqlFiles, 1u);
  size_t documents = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(PROJECT_SOURCE_DIR "/doc"))
    if (entry.path().extension() == ".md" ||
        entry.path().extension() == ".png") {
      expected["usr/share/doc/intercom/doc/" +
               entry.path().filename().string()] = "-rw-r--r--";
      ++documents;
    }
  EXPECT_GE(documents, 2u);

  std::map<std::string, std::string> found;
  std::istringstream listing(output("/usr/bin/dpkg-deb", {"-c", deb_}));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd')
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
    else
      found[path.substr(2)] = mode;  // drop the leading "./"
  }
  EXPECT_EQ(found, expected);
}

TEST_F(Package, GzippedFilesAreReproducible) {
  // gzip -n: no name and no time stamp in the header (bytes 4 to 7 are the
  // time), so that two builds of the same sources give the same package.
  for (const char* file : {"usr/share/man/man1/intercom.1.gz",
                           "usr/share/man/man1/intercom-board.1.gz",
                           "usr/share/man/man8/intercom-privacy.8.gz",
                           "usr/share/doc/intercom/changelog.gz"}) {
    SCOPED_TRACE(file);
    std::ifstream in(root_ + "/" + file, std::ios::binary);
    char header[10] = {};
    in.read(header, sizeof header);
    ASSERT_TRUE(in) << "cannot read it";
    EXPECT_EQ(header[3] & 0x08, 0) << "the original name is stored";
    EXPECT_EQ(std::string(header + 4, 4), std::string(4, '\0'))
        << "a time stamp is stored";
  }
}

TEST_F(Package, BinaryIsHardenedAndStripped) {
  for (const char* program : {"bin/intercom", "bin/intercom-board",
                              "sbin/intercom-privacy"})
    expectHardenedAndStripped(root_ + "/usr/" + program);
}

TEST_F(Package, LintianFindsNoError) {
  // Policy checks Debian's own archive applies; warnings are allowed, and
  // each one the package silences is justified in its overrides file.
  ConsoleRun run = runProgram("/usr/bin/lintian", "", {}, 240,
                              {"--fail-on", "error", "--info", deb_});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(std::regex_search(run.out, std::regex("(^|\n)E: "))) << run.out;
}

// The unpacked console, the database made from the schema the package
// installs: the menu, a listing and selection 0, byte for byte.
TEST_F(Package, UnpackedConsoleListsFromTheInstalledSchema) {
  TestDatabase db;
  db.exec("DROP TABLE usuario, sala, sala_saida");
  std::ifstream schema(root_ + "/usr/share/intercom/schema.sql");
  ASSERT_TRUE(schema) << "no schema in the package";
  std::ostringstream sql;
  sql << schema.rdbuf();
  db.exec(sql.str());
  db.exec(
      "INSERT INTO usuario VALUES (7, 'ana', 'ana@example.org', "
      "'123.456.789-09', '+5511999999999')");

  ConsoleRun run =
      runProgram(root_ + "/usr/bin/intercom", "1\n0\n", envFor(db));
  EXPECT_EQ(run.out, runScreen({screen::kNoticeA + screen::kUsersHeader +
                                "7 ana ana@example.org 123.456.789-09 "
                                "+5511999999999\n"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  ConsoleRun version =
      runProgram(root_ + "/usr/bin/intercom", "", {}, 30, {"--version"});
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
            "intercom " INTERCOM_VERSION);
}

// A build for any other prefix than /usr makes no package: cpack stops at
// once with one line that says what to do instead.
TEST(PackagePrefix, AnyButUsrIsRefusedInOneLine) {
  for (const std::string prefix : {"", "/usr/local", "/opt/intercom"}) {
    SCOPED_TRACE(prefix.empty() ? "the default prefix" : prefix);
    char folder[] = "/tmp/intercom-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string build = folder;
    std::vector<std::string> configure = {"-S", PROJECT_SOURCE_DIR, "-B", build,
                                          "-DINTERCOM_TESTS=OFF"};
    if (!prefix.empty())
      configure.push_back("-DCMAKE_INSTALL_PREFIX=" + prefix);
    const ConsoleRun configured =
        runProgram(INTERCOM_CMAKE, "", {}, 120, configure);
    ASSERT_EQ(configured.status, 0) << configured.err;

    const ConsoleRun packed = runProgram(
        INTERCOM_CPACK, "", {}, 120,
        {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", build});
    EXPECT_NE(packed.status, 0);
    const std::string expected =
        "intercom: a Debian package installs under /usr, not " +
        (prefix.empty() ? std::string("/usr/local") : prefix) +
        ": build it with scripts/package.sh, or configure with "
        "-DCMAKE_INSTALL_PREFIX=/usr";
    std::vector<std::string> ours;
    std::istringstream said(packed.out + packed.err);
    for (std::string line; std::getline(said, line);)
      if (line.find("intercom:") != std::string::npos)
        ours.push_back(line.substr(line.find_first_not_of(' ')));
    EXPECT_EQ(ours, std::vector<std::string>{expected})
        << packed.out << packed.err;
    bool madeOne = false;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(build))
      madeOne = madeOne || entry.path().extension() == ".deb";
    EXPECT_FALSE(madeOne);
    std::error_code ignored;
    fs::remove_all(build, ignored);
  }
}

// The service's settings are a conffile, so an upgrade keeps the
// administrator's; the unit passes systemd's own check with no word to say,
// run on the unpacked tree (the program and manual page it names are looked
// up there).
TEST_F(Package, ServiceUnitVerifiesAndKeepsItsSettings) {
  EXPECT_EQ(fileText(control() + "/conffiles"),
            "/etc/default/intercom-board\n/etc/default/intercom-privacy\n"
            "/etc/intercom/privacy.conf\n");

  const std::string unit = root_ + "/lib/systemd/system/intercom-board.service";
  const std::string text = fileText(unit);
  for (const char* line :
       {"ExecStart=/usr/bin/intercom-board --state-dir "
        "/var/lib/intercom-board $INTERCOM_BOARD_OPTIONS\n",
        "StateDirectory=intercom-board\n",
        "EnvironmentFile=-/etc/default/intercom-board\n", "DynamicUser=yes\n",
        "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
        "CapabilityBoundingSet=\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(fileText(root_ + "/etc/default/intercom-board")
                .find("\nINTERCOM_BOARD_OPTIONS=\"--listen 127.0.0.1:"),
            std::string::npos);

  // The targets every service hangs off come from this machine's systemd;
  // nothing else of the machine's is read.
  const fs::path targets = root_ + "/usr/lib/systemd/system";
  fs::create_directories(targets);
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/lib/systemd/system")) {
    const std::string kind = entry.path().extension().string();
    if (kind == ".target" || kind == ".slice")
      fs::copy(entry.path(), targets / entry.path().filename(),
               fs::copy_options::copy_symlinks);
  }
  ConsoleRun verify = runProgram(
      "/usr/bin/systemd-analyze", "",
      {{"MANPATH", root_ + "/usr/share/man"}, {"SYSTEMD_LOG_LEVEL", "notice"}},
      120,
      {"verify", "--root=" + root_, unit,
       root_ + "/lib/systemd/system/intercom-privacy.service",
       root_ + "/lib/systemd/system/intercom-privacy.timer"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
  // The privacy run: retain, daily, with the shipped periods (none) that
  // keep everything.
  EXPECT_NE(fileText(root_ + "/lib/systemd/system/intercom-privacy.service")
                .find("ExecStart=/usr/sbin/intercom-privacy retain\n"),
            std::string::npos);
  EXPECT_NE(fileText(root_ + "/lib/systemd/system/intercom-privacy.timer")
                .find("OnCalendar=daily\n"),
            std::string::npos);
  const ConsoleRun retain = runProgram(
      root_ + "/usr/sbin/intercom-privacy", "",
      {{"INTERCOM_PRIVACY_CONFIG", root_ + "/etc/intercom/privacy.conf"}}, 30,
      {"retain"});
  EXPECT_EQ(retain.status, 0) << retain.err;
  EXPECT_NE(retain.out.find("everything is kept"), std::string::npos)
      << retain.out;
}

// A configuration error ends the service in "failed" instead of a restart
// every two seconds forever: the statuses that only a change of
// configuration cures are not restarted, among them the board's own for a
// wrong option; the one for an address taken, which may pass, is; and a
// start limit ends any other loop. /etc/intercom is hidden from the service.
TEST_F(Package, ServiceStopsRestartingOnConfigurationErrors) {
  const auto keys =
      unitKeys(fileText(root_ + "/lib/systemd/system/intercom-board.service"));
  auto value = [&keys](const std::string& key) {
    const auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second.back();
  };
  EXPECT_EQ(value("Service.Restart"), "on-failure");
  for (const char* limit :
       {"Unit.StartLimitIntervalSec", "Unit.StartLimitBurst"})
    EXPECT_TRUE(std::regex_match(value(limit), std::regex("[1-9][0-9]*s?")))
        << limit << "=" << value(limit);
  EXPECT_EQ(value("Service.InaccessiblePaths"), "-/etc/intercom");

  std::set<int> prevented;
  std::istringstream statuses(value("Service.RestartPreventExitStatus"));
  for (int status; statuses >> status;) prevented.insert(status);
  // systemd's own: the program cannot be run, a credential cannot be loaded.
  for (int status : {203, 243})
    EXPECT_EQ(prevented.count(status), 1u) << status;

  const std::string board = root_ + "/usr/bin/intercom-board";
  const ConsoleRun wrongOption =
      runProgram(board, "", {}, 30, {"--no-such-option"});
  EXPECT_NE(wrongOption.status, 0);
  EXPECT_EQ(prevented.count(wrongOption.status), 1u)
      << "a wrong option exits " << wrongOption.status;

  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length),
            0);
  const ConsoleRun addressTaken = runProgram(
      board, "", {}, 30,
      {"--listen", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  close(taken);
  EXPECT_NE(addressTaken.status, 0) << addressTaken.out;
  EXPECT_EQ(prevented.count(addressTaken.status), 0u)
      << "an address taken exits " << addressTaken.status;
}

// dpkg runs the control part's postinst, prerm and postrm: executable, POSIX
// sh that parses, stopping at the first failed command.
TEST_F(Package, MaintainerScriptsAreExecutableShellScripts) {
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string path = control() + "/" + script;
    ASSERT_TRUE(fs::exists(path)) << "not in the package";
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_all | fs::perms::group_read |
                  fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    const std::string text = fileText(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), "#!/bin/sh");
    EXPECT_NE(text.find("\nset -e\n"), std::string::npos);
    const ConsoleRun parsed = runProgram("/bin/sh", "", {}, 30, {"-n", path});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
}

// What each maintainer script asks of systemd and Debian's helpers, run with
// stand-ins for deb-systemd-helper, deb-systemd-invoke and systemctl in a
// mount namespace of its own, where /run/systemd/system is there or not.
// Helpers that fail must not fail the package's installation or removal.
class MaintainerScripts : public Package {
 protected:
  void SetUp() override {
    Package::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "a mount namespace of the test's own needs root";
    char folder[] = "/tmp/intercom-helpers-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    helpers_ = folder;
    fs::create_directory(helpers_ + "/bin");
    fs::create_directory(helpers_ + "/none");
    for (const char* helper :
         {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      const std::string path = helpers_ + "/bin/" + helper;
      std::ofstream(path) << "#!/bin/sh\necho \"" << helper << " $*\" >>"
                          << helpers_ << "/calls\nexit \"$(/bin/cat "
                          << helpers_ << "/status)\"\n";
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    if (!helpers_.empty()) fs::remove_all(helpers_, ignored);
    Package::TearDown();
  }

  // Runs the script as dpkg would; returns the helpers' calls, one a line.
  std::string run(const std::string& script,
                  const std::vector<std::string>& args, bool systemdRuns,
                  bool helpersThere, int helperStatus) {
    std::ofstream(helpers_ + "/status") << helperStatus << "\n";
    fs::remove(helpers_ + "/calls");
    const std::string setup =
        std::string("/bin/mount -t tmpfs tmpfs /run && ") +
        (systemdRuns ? "/bin/mkdir -p /run/systemd/system && " : "") +
        "exec /bin/sh \"$0\" \"$@\"";
    std::vector<std::string> command = {
        "--mount", "--propagation",         "private", "/bin/sh", "-c",
        setup,     control() + "/" + script};
    command.insert(command.end(), args.begin(), args.end());
    const ConsoleRun ran =
        runProgram("/usr/bin/unshare", "",
                   {{"PATH", helpers_ + (helpersThere ? "/bin" : "/none")},
                    {"DPKG_MAINTSCRIPT_PACKAGE", "intercom"}},
                   30, command);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return fs::exists(helpers_ + "/calls") ? fileText(helpers_ + "/calls") : "";
  }

  std::string helpers_;
};

TEST_F(MaintainerScripts, ActOnTheServiceAsDebiansHelpersDo) {
  const std::string reload = "systemctl --system daemon-reload\n";
  const std::string record =
      "deb-systemd-helper update-state intercom-board.service\n";
  const std::string restart =
      "deb-systemd-invoke try-restart intercom-board.service\n";
  const std::string stop = "deb-systemd-invoke stop intercom-board.service\n"
                           "deb-systemd-invoke stop intercom-privacy.timer\n";
  // The privacy run's timer: enabled where the helper says it was (as on a
  // first install), else only recorded; started where systemd runs.
  const std::string timerOn =
      "deb-systemd-helper unmask intercom-privacy.timer\n"
      "deb-systemd-helper --quiet was-enabled intercom-privacy.timer\n";
  const std::string enable =
      timerOn + "deb-systemd-helper enable intercom-privacy.timer\n";
  const std::string keepOff =
      timerOn + "deb-systemd-helper update-state intercom-privacy.timer\n";
  const std::string timer = "deb-systemd-invoke start intercom-privacy.timer\n";
  const std::string mask = "deb-systemd-helper mask intercom-privacy.timer\n";
  const std::string forget =
      "deb-systemd-helper purge intercom-board.service\n"
      "deb-systemd-helper purge intercom-privacy.timer\n"
      "deb-systemd-helper unmask intercom-privacy.timer\n";
  struct {
    const char* what;
    const char* script;
    std::vector<std::string> args;
    bool systemdRuns;
    bool helpersThere;
    std::string calls;
    // With the helpers failing, where that changes what is asked: a
    // was-enabled that fails leaves the timer as the administrator left it.
    std::optional<std::string> whenFailing;
  } cases[] = {
      {"a first install neither enables nor starts it",
       "postinst",
       {"configure", ""},
       true,
       true,
       record + enable + reload + timer,
       record + keepOff + reload + timer},
      {"an upgrade restarts it if it runs",
       "postinst",
       {"configure", "0.9.0"},
       true,
       true,
       record + enable + reload + restart + timer,
       record + keepOff + reload + restart + timer},
      {"an upgrade without systemd running only records its links",
       "postinst",
       {"configure", "0.9.0"},
       false,
       true,
       record + enable,
       record + keepOff},
      {"a removal stops it", "prerm", {"remove"}, true, true, stop},
      {"an upgrade leaves it running until the postinst",
       "prerm",
       {"upgrade", "1.0.1"},
       true,
       true,
       ""},
      {"a removal without systemd running stops nothing",
       "prerm",
       {"remove"},
       false,
       true,
       ""},
      {"after a removal systemd forgets the unit's file, the timer masked",
       "postrm",
       {"remove"},
       true,
       true,
       reload + mask},
      {"a purge takes away the links that enable it",
       "postrm",
       {"purge"},
       true,
       true,
       reload + forget},
      {"a purge without systemd running still takes them away",
       "postrm",
       {"purge"},
       false,
       true,
       forget},
      {"an upgrade's postrm does nothing",
       "postrm",
       {"upgrade", "1.0.1"},
       true,
       true,
       ""},
      {"without the helpers a first install does nothing",
       "postinst",
       {"configure", ""},
       false,
       false,
       ""},
      {"without the helpers a purge does nothing",
       "postrm",
       {"purge"},
       false,
       false,
       ""},
  };
  for (int helperStatus : {0, 1})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (helperStatus ? ", helpers failing" : ""));
      EXPECT_EQ(
          run(c.script, c.args, c.systemdRuns, c.helpersThere, helperStatus),
          helperStatus && c.whenFailing ? *c.whenFailing : c.calls);
    }
}

}  // namespace
