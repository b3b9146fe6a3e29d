// The Debian package that scripts/package.sh builds (ctest's fixture
// package_build runs it into INTERCOM_PACKAGE_DIR): what it holds, what
// lintian thinks of it, and the console it installs, run from an unpacked
// copy against the test server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
  }

  std::string field(const std::string& name) {
    std::string value = output("/usr/bin/dpkg-deb", {"-f", deb_, name});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  std::string deb_;
  std::string root_;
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
  for (const char* library : {"libmariadb3 (>= ", "libc6 (>= "})
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  // A one-line synopsis, then a long description of several lines.
  const std::string description = field("Description");
  EXPECT_TRUE(std::regex_search(description,
                                std::regex("^[^\n]{10,80}\n( [^\n]+\n){3,}")))
      << description;
}

// Exactly the two programs, their manual pages, the board's unit and
// settings, the documentation and every SQL file of db/; nothing of the
// tests.
TEST_F(Package, HoldsTheInstallTreeWithDebianModes) {
  std::map<std::string, std::string> expected = {
      {"usr/bin/intercom", "-rwxr-xr-x"},
      {"usr/bin/intercom-board", "-rwxr-xr-x"},
      {"usr/share/man/man1/intercom.1.gz", "-rw-r--r--"},
      {"usr/share/man/man1/intercom-board.1.gz", "-rw-r--r--"},
      {"lib/systemd/system/intercom-board.service", "-rw-r--r--"},
      {"etc/default/intercom-board", "-rw-r--r--"},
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
  for (const char* program : {"intercom", "intercom-board"})
    expectHardenedAndStripped(root_ + "/usr/bin/" + program);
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
  char control[] = "/tmp/intercom-control-XXXXXX";
  ASSERT_NE(mkdtemp(control), nullptr);
  output("/usr/bin/dpkg-deb", {"-e", deb_, control});
  EXPECT_EQ(fileText(std::string(control) + "/conffiles"),
            "/etc/default/intercom-board\n");
  fs::remove_all(control);

  const std::string unit = root_ + "/lib/systemd/system/intercom-board.service";
  const std::string text = fileText(unit);
  for (const char* line :
       {"ExecStart=/usr/bin/intercom-board $INTERCOM_BOARD_OPTIONS\n",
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
      120, {"verify", "--root=" + root_, unit});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

}  // namespace
