// The console over TLS, set up through an option file, against a server of
// the test's own with certificates made here: verified or not, a wrong CA, a
// name that does not match, a server that requires TLS. A refused
// certificate is the operation's failure, never a quiet connect in clear
// text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

// A CA, a second CA that signed nothing of the server's, and two server
// certificates of the first: one for 127.0.0.1, one for another name.
class Certificates {
 public:
  Certificates() {
    char folder[] = "/tmp/intercom-tls-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    std::ofstream(dir_ + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir_ + "/elsewhere.ext")
        << "subjectAltName=DNS:elsewhere.intercom.test\n";
    const std::string key =
        " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto issue = [&](const std::string& name, const std::string& cn) {
      return "openssl req" + key + " -keyout " + path(name + ".key") +
             " -out " + path(name + ".csr") + " -subj /CN=" + cn +
             " && openssl x509 -req -days 2 -in " + path(name + ".csr") +
             " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
             " -CAcreateserial -out " + path(name + ".pem") + " -extfile " +
             path(name + ".ext");
    };
    const std::string script =
        "cd " + dir_ + " && openssl req -x509 -days 2" + key +
        " -keyout ca.key -out ca.pem -subj /CN=intercom-test-ca" +
        " && openssl req -x509 -days 2" + key +
        " -keyout other-ca.key -out other-ca.pem -subj /CN=intercom-other-ca" +
        " && " + issue("ip", "127.0.0.1") + " && " +
        issue("elsewhere", "elsewhere.intercom.test") + " >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the certificates");
    serve("ip");
  }
  ~Certificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The certificate the server presents from its next (re)load on.
  void serve(const std::string& name) {
    using std::filesystem::copy_options;
    std::filesystem::copy_file(path(name + ".pem"), path("server.pem"),
                               copy_options::overwrite_existing);
    std::filesystem::copy_file(path(name + ".key"), path("server.key"),
                               copy_options::overwrite_existing);
  }
  std::string serverOptions() const {
    return "--ssl-ca=" + path("ca.pem") + " --ssl-cert=" + path("server.pem") +
           " --ssl-key=" + path("server.key");
  }

 private:
  std::string dir_;
};

struct Client {
  const char* what;
  std::string options;  // the option file's [client] group
  bool connects;
};

TEST(Tls, OptionFilesVerificationAndARequiringServer) {
  Certificates certificates;
  PrivateServer server(certificates.serverOptions());
  // Opened while the server still takes clear text; it stays open.
  Handle admin = adminConnection(server.port(), "meubanco");
  execute(admin.get(),
          "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
          "(1, 'ana', 'a@x', '111', '911')");
  const std::string rightCa = "ssl-ca=" + certificates.path("ca.pem") + "\n";
  const std::string wrongCa =
      "ssl-ca=" + certificates.path("other-ca.pem") + "\n";
  // With a value: this client library passes over the bare key.
  const std::string verify = "ssl-verify-server-cert=1\n";

  auto check = [&](const Client& client) {
    SCOPED_TRACE(client.what);
    TempFile options("[client]\n" + client.options);
    TempFile log;
    Env env = server.env();
    env["INTERCOM_DB_OPTION_FILE"] = options.path();
    env["INTERCOM_LOG_FILE"] = log.path();
    ConsoleRun run = runConsole("1\n0\n", env);
    const std::string listing =
        client.connects ? kNoticeA + kUsersHeader + "1 ana a@x 111 911\n"
                        : kUsersFailed;
    EXPECT_EQ(run.out, kMenu + "\n" + listing + kMenu + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (!client.connects) {
      EXPECT_NE(log.text().find("listing usuario failed"), std::string::npos)
          << log.text();
    }
  };

  // The server takes clear text as well as TLS: a refused certificate that
  // fell back to clear text would connect here.
  for (const Client& client : {
           Client{"verified, wrong CA", wrongCa + verify, false},
           Client{"chain checked only, wrong CA", wrongCa, false},
           Client{"verified", rightCa + verify, true},
       })
    check(client);

  certificates.serve("elsewhere");
  execute(admin.get(), "FLUSH SSL");
  for (const Client& client : {
           Client{"verified, name does not match", rightCa + verify, false},
           Client{"chain checked only, name does not match", rightCa, true},
       })
    check(client);

  certificates.serve("ip");
  execute(admin.get(), "FLUSH SSL");
  execute(admin.get(), "SET GLOBAL require_secure_transport = ON");
  check({"no TLS asked for, server requires it", "", false});
  check({"TLS without any check, server requires it", "ssl-enforce=1\n", true});

  // Verified TLS, every kind of operation.
  TempFile options("[client]\n" + rightCa + verify);
  Env env = server.env();
  env["INTERCOM_DB_OPTION_FILE"] = options.path();
  ConsoleRun run = runConsole(
      "4 2 bia b@x 222 922\n5 2 beatriz\n9 2 beatriz 8\n2\n10 2 beatriz 17\n"
      "3\n1\n0\n",
      env);
  EXPECT_EQ(
      run.out,
      runScreen({kCreatePrompts + kNoticeC + kCreated,
                 kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
                     kUpdates[0].success,
                 entryScreen(true), kNoticeA + kSalaHeader + "beatriz 2 8\n",
                 exitScreen(true), kNoticeB + kSaidaHeader + "beatriz 2 17\n",
                 kNoticeA + kUsersHeader + "1 ana a@x 111 911\n" +
                     "2 beatriz b@x 222 922\n"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  execute(admin.get(), "SET GLOBAL require_secure_transport = OFF");
}

}  // namespace
