/*
 * Runs the real authority program on a JSON script and checks what it answers, runs and refuses.
 * Most tests write small shell programs, call Start() and then ask through AuthorityAuthorizer, or
 * through a probe run as another user. Outcomes are read from three sides: the status the client
 * gets, the authority's record file, and the .out file a program leaves if it ran. Records are
 * matched to requests by position, so the order of the requests in a test matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "platform/AuthorityAuthorizer.h"
#include "platform/Authorizer.h"
#include "platform/Process.h"

namespace {

using velmora_test::ReadRecords;

// Gives a test its own folder for the script, socket, record and programs. The authority is not
// started by SetUp, since the script often needs the path of a program made first.
class AuthorityTest : public ::testing::Test {
 protected:
  AuthorityTest() : folder_("authority-" + velmora_test::CurrentTestName()) {}

  // A skip here also keeps the test body from running, so the tests can count on uid 0, both as
  // the peer in the records and as the user the programs report.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the authority runs as root";
  }

  // Starts the authority with the script; its socket in a folder it makes itself.
  void Start(const std::string& script) {
    const std::string scriptPath = folder_.path() + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(scriptPath, script));
    std::string error;
    ASSERT_TRUE(authority_.StartReady(VELMORA_AUTHORITY_PATH,
                                      {"--socket", Socket(), "--script", scriptPath, "--record",
                                       Record(), "--exit-on-stdin-eof"},
                                      &error))
        << error;
    struct stat info;
    ASSERT_EQ(0, stat(Socket().c_str(), &info));
    // Anyone may connect to the socket, so refusing a peer is up to the authority and not to file
    // permissions. The mask strips the file type and keeps the setuid, setgid and sticky bits in
    // the comparison.
    EXPECT_EQ(0666u, info.st_mode & 07777);
  }

  std::string Socket() const { return folder_.path() + "/agent/socket"; }
  std::string Record() const { return folder_.path() + "/record.jsonl"; }

  // A program that leaves its user id and arguments in <name>.out.
  std::string Program(const std::string& name, int exitStatus) {
    // printf repeats its format for each argument, which puts each on a line of its own behind the
    // user id. The file's existence alone shows that the program ran.
    const std::string path = folder_.path() + "/" + name;
    EXPECT_TRUE(velmora_test::WriteFile(
        path, "#!/bin/sh\n{ id -u; printf '%s\\n' \"$@\"; } > " + Out(name) + "\nexit " +
                  std::to_string(exitStatus) + "\n",
        0755));
    return path;
  }
  std::string Out(const std::string& name) const { return folder_.path() + "/" + name + ".out"; }

  // Declared before authority_, so it is destroyed after it and the process object goes first.
  velmora_test::TempDir folder_;
  velmora_test::ServiceProcess authority_;
};

TEST_F(AuthorityTest, AnswersComeInTheScriptsTurn) {
  const std::string program = Program("program", 0);
  // The two lists are used up separately, one answer per request. The third run is granted
  // although five rights requests came before it.
  Start(R"({"copyRights": ["grant", "cancel", "deny", "error"],
            "execute": ["cancel", "deny", "grant"],
            "programs": [{"path": ")" + program + R"(", "arguments": []}]})");
  platform::AuthorityAuthorizer authorizer(Socket());
  struct Case {
    int32_t status;
    const char* decision;
  };
  const Case rights[] = {{platform::kAuthorizationSuccess, "granted"},
                         {platform::kAuthorizationCanceled, "cancelled"},
                         {platform::kAuthorizationDenied, "denied"},
                         {platform::kAuthorizationInternal, "error"},
                         {platform::kAuthorizationInternal, "error"}};  // the last one stays
  for (const Case& c : rights)
    EXPECT_EQ(c.status, authorizer.CopyRights(platform::kAdministratorRight)) << c.decision;
  // A prompt answered no runs nothing; the next one granted runs the program.
  const Case runs[] = {{platform::kAuthorizationCanceled, "cancelled"},
                       {platform::kAuthorizationDenied, "denied"},
                       {platform::kAuthorizationSuccess, "ran"}};
  for (const Case& c : runs) {
    // Looked at before each request: on the second and third pass it proves that the cancelled and
    // the denied request before it started nothing.
    EXPECT_EQ(velmora_test::Exists(Out("program")), false) << c.decision;
    int32_t exitStatus = -1;
    EXPECT_EQ(c.status, authorizer.ExecuteWithPrivileges(program, {}, true, &exitStatus))
        << c.decision;
  }
  EXPECT_TRUE(velmora_test::Exists(Out("program")));

  const auto records = ReadRecords(Record());
  // Five rights requests and three runs, one record each in the order asked, so the runs start at
  // index 5.
  ASSERT_EQ(8u, records.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ("copyRights", records[i]["op"].asString());
    EXPECT_EQ(platform::kAdministratorRight, records[i]["right"].asString());
    EXPECT_EQ(rights[i].decision, records[i]["decision"].asString()) << i;
    EXPECT_EQ(0u, records[i]["peerUid"].asUInt());
  }
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(runs[i].decision, records[5 + i]["decision"].asString()) << i;

  // SIGTERM ends it cleanly, its socket gone.
  authority_.Stop();
  EXPECT_EQ(0, authority_.exitStatus());
  EXPECT_FALSE(velmora_test::Exists(Socket()));
}

TEST_F(AuthorityTest, RunsOnlyTheAllowedArgumentVectorsAsRoot) {
  // An exit status of 4 can't be mistaken for a default 0 or the -1 set below, so it shows that
  // the program's own status comes back.
  const std::string helper = Program("helper", 4);
  const std::string other = Program("other", 0);
  // The star stands for any ending of that argument, while --install must match exactly. No
  // execute answers are listed, and the matching run is still granted.
  Start(R"({"programs": [{"path": ")" + helper +
        R"(", "arguments": ["--install", "--grant-pid=*"]}]})");
  platform::AuthorityAuthorizer authorizer(Socket());

  int32_t exitStatus = -1;
  ASSERT_EQ(platform::kAuthorizationSuccess,
            authorizer.ExecuteWithPrivileges(helper, {"--install", "--grant-pid=4242"}, true,
                                             &exitStatus));
  EXPECT_EQ(4, exitStatus);
  EXPECT_EQ("0\n--install\n--grant-pid=4242\n", velmora_test::ReadFile(Out("helper")));
  // Cleared so that the file's absence after the loop proves that no refused request ran the
  // helper.
  velmora_test::RemoveTree(Out("helper"));

  struct Case {
    const char* why;
    std::string path;
    std::vector<std::string> arguments;
  };
  // Variations on the allowed call that must fail to match it. The detour names the same file, so
  // the path has to match as written; the other program exists and is executable, so only the list
  // can refuse it.
  const Case refused[] = {
      {"another program", other, {"--install", "--grant-pid=1"}},
      {"the path through a detour", folder_.path() + "/./helper", {"--install", "--grant-pid=1"}},
      {"an extra argument", helper, {"--install", "--grant-pid=1", "--daemon"}},
      {"an argument missing", helper, {"--install"}},
      {"no arguments", helper, {}},
      {"a different exact argument", helper, {"--install=x", "--grant-pid=1"}},
      {"a prefix not matched", helper, {"--install", "--grant-pi=1"}},
      {"the arguments swapped", helper, {"--grant-pid=1", "--install"}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(platform::kAuthorizationDenied,
              authorizer.ExecuteWithPrivileges(c.path, c.arguments, true, &exitStatus))
        << c.why;
  }
  EXPECT_FALSE(velmora_test::Exists(Out("helper")));
  EXPECT_FALSE(velmora_test::Exists(Out("other")));
  const auto records = ReadRecords(Record());
  // One run and eight refusals make nine records; record i belongs to refused[i - 1].
  ASSERT_EQ(1u + std::size(refused), records.size());
  EXPECT_EQ("ran", records[0]["decision"].asString());
  EXPECT_EQ(4, records[0]["exitStatus"].asInt());
  for (size_t i = 1; i < records.size(); ++i)
    EXPECT_EQ("refused-program", records[i]["decision"].asString()) << refused[i - 1].why;
}

TEST_F(AuthorityTest, PeersNotServedAreRefusedAndRecorded) {
  const auto intruder = velmora_test::TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs the intruder test account";
  const std::string program = Program("program", 0);
  Start(R"({"programs": [{"path": ")" + program + R"(", "arguments": []}]})");
  // The probe where the intruder may run it.
  const std::string probe = folder_.path() + "/authority_probe";
  ASSERT_TRUE(velmora_test::CopyFile(AUTHORITY_PROBE_PATH, probe, 0755));

  const std::vector<std::vector<std::string>> asks = {{Socket(), "copy-rights"},
                                                      {Socket(), "run", program}};
  for (const auto& ask : asks) {
    platform::SpawnRequest request;
    request.path = probe;
    request.arguments = ask;
    request.captureOutput = true;
    platform::SpawnResult result;
    ASSERT_TRUE(platform::SpawnAsUser(request, *intruder, true, &result)) << result.failedStep;
    EXPECT_EQ(0, result.exitStatus);
    // The probe exits 0 even when refused and prints the status it was given, so the refusal is
    // read from its output.
    EXPECT_EQ(std::to_string(platform::kAuthorizationDenied) + " 0\n", result.output) << ask[1];
  }
  EXPECT_FALSE(velmora_test::Exists(Out("program")));
  const auto records = ReadRecords(Record());
  ASSERT_EQ(2u, records.size());
  for (const auto& record : records) {
    EXPECT_EQ("refused-peer", record["decision"].asString());
    // The recorded uid is that of the account the probe runs under, not the root uid of the test
    // that launched it.
    EXPECT_EQ(intruder->uid, record["peerUid"].asUInt());
  }
  EXPECT_EQ("copyRights", records[0]["op"].asString());
  EXPECT_EQ("execute", records[1]["op"].asString());
}

// A script it cannot follow exactly, or a socket folder others could write, and it never serves.
TEST_F(AuthorityTest, RefusesToStartOnABadScriptOrAnOpenFolder) {
  struct Case {
    const char* script;
    bool openFolder;
    int status;
  };
  // The script cases cover an unknown answer, an empty list, values of the wrong type, a relative
  // path and a misspelled key, and expect status 65. The last has a valid script but an open
  // folder, and expects 71.
  const Case cases[] = {
      {R"({"copyRights": "maybe"})", false, 65},
      {R"({"copyRights": []})", false, 65},
      {R"({"execute": ["grant", 1]})", false, 65},
      {R"({"programs": [{"path": "relative/program"}]})", false, 65},
      {R"({"programs": [{"path": "/bin/true", "arguments": [1]}]})", false, 65},
      {R"({"peers": ["root"]})", false, 65},
      {R"({"peer": [0]})", false, 65},
      {"{}", true, 71},
  };
  const std::string scriptPath = folder_.path() + "/script.json";
  const std::string open = folder_.path() + "/open";
  velmora_test::MakeFolders(open);
  // A separate chmod, because the umask can't take bits away from it as it can when a folder is
  // made.
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  for (const Case& c : cases) {
    ASSERT_TRUE(velmora_test::WriteFile(scriptPath, c.script));
    const std::string socket = c.openFolder ? open + "/socket" : Socket();
    // A bad script that was accepted would leave the authority serving, so the time limit turns
    // that into a failure instead of a hang.
    const auto run = velmora_test::RunProgramWithin(
        VELMORA_AUTHORITY_PATH, {"--socket", socket, "--script", scriptPath}, 10000);
    EXPECT_FALSE(run.timedOut) << c.script;
    EXPECT_EQ(c.status, run.status) << c.script << ": " << run.output;
    EXPECT_FALSE(velmora_test::Exists(socket)) << c.script;
  }
}

// The client trusts no socket in a folder others could have put there.
TEST_F(AuthorityTest, ClientRefusesASocketFolderOthersCanWrite) {
  Start(R"({"copyRights": "grant"})");
  platform::AuthorityAuthorizer authorizer(Socket());
  // The same request succeeds first, so the failure after the chmod can come only from the
  // folder's mode.
  ASSERT_EQ(platform::kAuthorizationSuccess, authorizer.CopyRights(platform::kAdministratorRight));
  ASSERT_EQ(0, chmod((folder_.path() + "/agent").c_str(), 0777));
  EXPECT_EQ(platform::kAuthorizationInternal, authorizer.CopyRights(platform::kAdministratorRight));
  // Still the one record from before: the second request was given up without the authority
  // recording it.
  EXPECT_EQ(1u, ReadRecords(Record()).size());
  chmod((folder_.path() + "/agent").c_str(), 0755);
}

}  // namespace
