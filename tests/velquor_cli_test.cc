#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "client_test_support.h"
#include "config/handset_values.h"
#include "engine_test_support.h"
#include "platform/database.h"
#include "platform/registry.h"
#include "queue_test_support.h"
#include "queues/engine_outgoing_queue.h"
#include "queues/job_outcome_writer.h"
#include "server_test_support.h"
#include "skip_support.h"
#include "test_support.h"

namespace {

using Result = TestSupport::CommandResult;
using namespace std::chrono_literals;

Result Velquor(const std::string& args) { return TestSupport::RunCommand(std::string(VELQUOR_CLI) + " " + args); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes a value as an editor would, past the command's checks.
void WriteRawValue(const std::string& name, const std::string& value) {
  bool readOnly = false;
  const auto key = Norvale::RUOpenKeyWithBestPermisions(Norvale::OS::HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale\\Velquor",
                                                        &readOnly, false);
  Norvale::RUSetValue(key, name, value, false);
  Norvale::OS::RegCloseKey(key);
}

}  // namespace

TEST(VelquorConfigCommand, SetsGetsListsAndUnsetsValues) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  EXPECT_EQ(Velquor("config list").out, "");
  EXPECT_EQ(Velquor("config set DSN sqlite:/var/lib/velquor/queue.db").status, 0);
  EXPECT_EQ(Velquor("config set OutgoingQueueEnabled 1").status, 0);
  EXPECT_EQ(Velquor("config set Password 's3cr et'").status, 0);
  EXPECT_EQ(Velquor("config set SmscPassword 's3cr et' --encrypted --force").status, 0);
  EXPECT_EQ(Velquor("config get dsn").out, "sqlite:/var/lib/velquor/queue.db\n");
  EXPECT_EQ(Velquor("config get SmscPassword --encrypted").out, "s3cr et\n");
  EXPECT_NE(Velquor("config get SmscPassword").out, "s3cr et\n");
  const Result list = Velquor("config list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("DSN=sqlite:/var/lib/velquor/queue.db\nOutgoingQueueEnabled=1\nPassword=s3cr et\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(Velquor("config unset DSN").status, 0);
  const Result missing = Velquor("config get DSN");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "velquor: no value DSN in the configuration\n");
  EXPECT_EQ(Velquor("config unset DSN").status, 1);
  EXPECT_EQ(Velquor("config").status, 2);  // a sub-command is required
}

TEST(VelquorConfigCommand, ExplainsMissingRights) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  ASSERT_EQ(Velquor("config set InstalledType Client").status, 0);
  for (std::filesystem::path p = Norvale::OS::RegistryRootDirectory(); p.string().size() >= TestSupport::Root().size();
       p = p.parent_path())
    chmod(p.c_str(), 0755);
  Norvale::OS::HKEY key = nullptr;  // the configuration is closed to other users until opened to them
  ASSERT_EQ(Norvale::OS::RegOpenKeyExA(Norvale::OS::HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale\\Velquor", 0,
                                       Norvale::OS::KEY_ALL_ACCESS, &key),
            0);
  ASSERT_EQ(Norvale::OS::RegSetKeyReadableByAll(key), 0);
  Norvale::OS::RegCloseKey(key);
  const std::string failure = TestSupport::RunUnprivileged([] {
    const Result set = Velquor("config set InstalledType Server");
    if (set.status != 1 || set.out.find("no rights to change the configuration") == std::string::npos)
      return "set: " + set.out;
    const Result get = Velquor("config get InstalledType");
    if (get.status != 0 || get.out != "Client\n") return "get: " + get.out;
    return std::string();
  });
  EXPECT_EQ(failure, "");
}

// A password or PIN is the engine's alone from its first byte: owner the
// engine's user (velquor, where it exists), mode 0600, even where the key's
// group may read the other values and where the file was readable before.
TEST(VelquorConfigCommand, WritesSecretsReadableByTheEngineOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  ASSERT_EQ(Velquor("config set InstalledType Server").status, 0);
  const std::string key = Norvale::OS::RegistryRootDirectory() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Norvale/Velquor";
  for (std::filesystem::path p = key; p.string().size() >= TestSupport::Root().size(); p = p.parent_path())
    chmod(p.c_str(), 0755);
  ASSERT_EQ(chown(key.c_str(), 0, 65534), 0);  // the key's group: nobody's, as velquor is on a real system
  chmod(key.c_str(), 0750);
  ASSERT_EQ(Velquor("config set --handset 1 Driver modem").status, 0);
  std::ofstream(key + "/Handsets/1/Pin") << "readable before";
  chmod((key + "/Handsets/1/Pin").c_str(), 0644);
  ASSERT_EQ(Velquor("config set --handset 1 Pin 2580 --encrypted").status, 0);
  ASSERT_EQ(Velquor("config set --handset 2 Driver smpp").status, 0);
  ASSERT_EQ(Velquor("config set --handset 2 Password 'smsc pw' --encrypted").status, 0);
  ASSERT_EQ(Velquor("config set Password 'db pw'").status, 0);

  const passwd* engine = getpwnam("velquor");
  for (const std::string file : {"/Handsets/1/Pin", "/Handsets/2/Password", "/Password"}) {
    struct stat st {};
    ASSERT_EQ(stat((key + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_EQ(st.st_uid, engine ? engine->pw_uid : 0u) << file;
  }
  struct stat driver {};
  ASSERT_EQ(stat((key + "/Handsets/1/Driver").c_str(), &driver), 0);
  EXPECT_EQ(driver.st_mode & 0777, 0640u);  // the other values stay the group's
  EXPECT_EQ(Velquor("config get --handset 1 Pin --encrypted").out, "2580\n");
  const std::string failure = TestSupport::RunUnprivileged([&] {
    if (Velquor("config get --handset 1 Driver").out != "modem\n") return std::string("the group cannot read Driver");
    for (const std::string file : {"/Handsets/1/Pin", "/Handsets/2/Password", "/Password"})
      if (std::ifstream(key + file).is_open()) return "the group reads " + file;
    if (Velquor("config get --handset 1 Pin --encrypted").status == 0) return std::string("the group decrypts Pin");
    return std::string();
  });
  EXPECT_EQ(failure, "");
}

TEST(VelquorDbCommand, InitCreatesTheTablesIdempotently) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  for (const char* v : {"InstalledType", "InstalledPath", "Username", "Password"})
    ASSERT_EQ(Velquor(std::string("config set ") + v + " ''").status, 0);
  for (const char* v : {"OutgoingQueueEnabled", "IncomingQueueEnabled"})
    ASSERT_EQ(Velquor(std::string("config set ") + v + " 1").status, 0);
  EXPECT_EQ(Velquor("db init").status, 1);  // no DSN yet
  const std::string path = TestSupport::Root() + "/init.db";
  ASSERT_EQ(Velquor("config set DSN sqlite:" + path).status, 0);
  const Result first = Velquor("db init");
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(Velquor("db init").status, 0);  // again: nothing changes
  Norvale::OS::Connection c;
  c.Open("Data Source=sqlite:" + path, "", "");
  Norvale::OS::_variant_t affected;
  for (const char* table : {"SMSOutgoing", "SMSIncoming", "SMSNotifications"})
    EXPECT_NO_THROW(c.Execute(std::string("SELECT COUNT(*) AS N FROM ") + table, &affected, 1)) << table;
  ASSERT_EQ(Velquor("config set DSN nowhere").status, 0);
  const Result bad = Velquor("db init");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("Data source name not recognised"), std::string::npos) << bad.out;
}

TEST(VelquorDbCommand, InitCreatesTheTablesOnPostgresqlIdempotently) {
  if (!TestSupport::PostgresAddress()) SKIP_UNLESS_CI() << "NORVALE_TEST_PG is not set";
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  for (const char* v : {"InstalledType", "InstalledPath", "Username", "Password"})
    ASSERT_EQ(Velquor(std::string("config set ") + v + " ''").status, 0);
  for (const char* v : {"OutgoingQueueEnabled", "IncomingQueueEnabled"})
    ASSERT_EQ(Velquor(std::string("config set ") + v + " 1").status, 0);
  // An empty schema of its own, dropped at the end.
  const std::string schema = "cli_" + std::to_string(getpid());
  TestSupport::TestDatabase::Admin("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  TestSupport::TestDatabase::Admin("CREATE SCHEMA " + schema);
  struct Drop {
    std::string schema;
    ~Drop() { TestSupport::TestDatabase::Admin("DROP SCHEMA " + schema + " CASCADE"); }
  } drop{schema};
  const std::string dsn = std::string(TestSupport::PostgresAddress()) + "?options=-csearch_path%3D" + schema;
  ASSERT_EQ(Velquor("config set DSN '" + dsn + "'").status, 0);
  const Result first = Velquor("db init");
  EXPECT_EQ(first.status, 0) << first.out;
  const Result again = Velquor("db init");  // nothing changes
  EXPECT_EQ(again.status, 0) << again.out;
  Norvale::OS::Connection c;
  c.Open("Data Source=" + dsn, "", "");
  Norvale::OS::_variant_t affected;
  for (const char* table : {"smsoutgoing", "smsincoming", "smsnotifications", "smsmessagerefs"}) {
    const auto rs = c.Execute(std::string("SELECT COUNT(*) AS N FROM information_schema.tables WHERE table_schema='") +
                                  schema + "' AND table_name='" + table + "'",
                              &affected, 1);
    EXPECT_EQ(rs->GetFieldValue("N").ToLong(), 1) << table << " is not in " << schema;
  }
  EXPECT_NO_THROW(c.Execute("INSERT INTO SMSOutgoing (Id, Status) VALUES (1, 0)", &affected, 1));
}

TEST(VelquorMessageCommands, SendStatusAndReceiveThroughTheQueues) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  TestSupport::TestDatabase db(TestSupport::Backend::Sqlite);
  TestSupport::WriteClientConfig(db.Dsn(), true, true);
  TestSupport::QueueSet engine(db.Dsn());
  const Result sent = Velquor("send +4915112345678 'Gr\xC3\xBC\xC3\x9F dich' --unicode --handset 2");
  ASSERT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(sent.out, "1\n");
  EXPECT_EQ(db.Value("SELECT Data FROM SMSOutgoing WHERE Id=1", "Data").ToString(),
            "0047007200FC00DF00200064006900630068");
  EXPECT_EQ(Velquor("send-data +49 48656C6C6F --udh 0500 --dcs 4").out, "2\n");
  EXPECT_EQ(Velquor("status 2").out, "0 pending\n");
  engine.outgoing.JobUpdate(2, Norvale::jsDeliveryFailed, Norvale::hsAll, 0);
  EXPECT_EQ(Velquor("status 2").out, "10 not delivered (the delivery report said so)\n");
  EXPECT_NE(Velquor("send +49 x --handset 9").status, 0);  // refused by the command line
  engine.incoming.StoreMessage("+44", Norvale::jtDataMessage, "DCS=04;UDH=0500;UD=AB", 1, "now",
                               Norvale::CMessageEndpoint());
  engine.notifications.InsertJob(1, Norvale::ntSendFailure, "+49", Norvale::jtTextMessage, "x", Norvale::hsAll, 5,
                                 "now", Norvale::jsErrNetworkFailure,
                                 Norvale::CMessageEndpoint(Norvale::stClientLibrary));
  const Result received = Velquor("receive");
  EXPECT_EQ(received.status, 0) << received.out;
  EXPECT_EQ(received.out, "message from +44 (handset 1): AB [DCS 4, UDH 0500]\nsend failure for message 1 (error 5)\n");
}

// How seldom an idle listen is woken is measured by bench/idle_wakeups.
TEST(VelquorMessageCommands, ListenWaitsUntilAMessageOrASignalArrives) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  TestSupport::QueueSet engine(queues.db.Dsn());
  TestSupport::ChildProcess listen({VELQUOR_CLI, "listen"});
  ASSERT_TRUE(listen.Started());
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(listen.Running()) << listen.Output();

  engine.incoming.StoreMessage("+44", Norvale::jtTextMessage, "ping", 1, "now", Norvale::CMessageEndpoint());
  EXPECT_TRUE(listen.WaitForOutput("message from +44 (handset 1): ping\n", 5s)) << listen.Output();

  listen.Signal(SIGTERM);
  EXPECT_EQ(listen.Wait(2s), 0) << listen.Output();
}

TEST(VelquorMessageCommands, ListenEndsOnSigintAndAfterItsSeconds) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  TestSupport::ChildProcess interrupted({VELQUOR_CLI, "listen"});
  // Signalled once it takes SIGINT itself (a slow start under a sanitizer
  // would otherwise meet the default action).
  ASSERT_TRUE(interrupted.WaitUntilBlocks(SIGINT, 10s)) << interrupted.Output();
  interrupted.Signal(SIGINT);
  EXPECT_EQ(interrupted.Wait(2s), 0) << interrupted.Output();
  TestSupport::ChildProcess timed({VELQUOR_CLI, "listen", "--seconds", "1"});
  EXPECT_EQ(timed.Wait(5s), 0) << timed.Output();
}

TEST(VelquorMessageCommands, StatusSaysWhenNoRowExists) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  TestSupport::QueueSet engine(queues.db.Dsn());
  ASSERT_EQ(Velquor("send +49 one").out, "1\n");
  ASSERT_EQ(Velquor("send +49 two").out, "2\n");
  EXPECT_EQ(Velquor("status 2").out, "0 pending\n");
  engine.outgoing.JobUpdate(1, Norvale::jsSent, Norvale::hsAll, 0);
  EXPECT_EQ(Velquor("status 1").out, "2 sent (no delivery report was asked for)\n");
  engine.outgoing.JobUpdate(2, Norvale::jsSent, Norvale::hsAll, 0);  // clears row 1, sent before it
  EXPECT_EQ(Velquor("status 2").out, "2 sent (no delivery report was asked for)\n");
  const Result cleared = Velquor("status 1");
  EXPECT_EQ(cleared.status, 0);  // the library's rule: a missing row counts as sent
  EXPECT_EQ(cleared.out, "1: no such row in SMSOutgoing (unknown, or cleared after it was sent)\n");
  EXPECT_EQ(Velquor("status 999").out, "999: no such row in SMSOutgoing (unknown, or cleared after it was sent)\n");
}

// A row cleared after it was sent: the message history still tells a
// message delivered from one sent without a report asked for.
TEST(VelquorMessageCommands, StatusTellsDeliveredFromSentByTheHistory) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  TestSupport::QueueSet engine(queues.db.Dsn());
  Norvale::CEngineOutgoingQueue claims(&engine.dispensor);
  Norvale::CJobOutcomeWriter writer(&engine.dispensor, 7);
  const auto outcome = [](Norvale::OS::LONG id, Norvale::EnumJobStatus expected, Norvale::OS::LONG ref,
                          Norvale::EnumJobStatus status) {
    Norvale::CJobOutcome o;
    o.nJobId = id, o.eExpectedStatus = expected, o.nExpectedMessageRef = ref, o.eStatus = status;
    o.eHandset = Norvale::hsHandset1, o.nMessageRef = expected == Norvale::jsProcessing ? 0 : ref;
    o.notification.eType = status == Norvale::jsSent ? Norvale::ntMessageSent : Norvale::ntDeliveryReport;
    o.notification.eJobStatus = status;
    return o;
  };
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(Velquor(std::string("send +49 ") + text).status, 0);
  ASSERT_EQ(claims.ClaimJobs(Norvale::hsHandset1, 3, -9, 7).jobs.size(), 3U);
  auto awaited = outcome(2, Norvale::jsProcessing, -9, Norvale::jsSentNotConfirmed);
  awaited.nMessageRef = 55, awaited.bNumericReference = true;
  ASSERT_EQ(writer.Write({outcome(1, Norvale::jsProcessing, -9, Norvale::jsSent), awaited}),
            (std::vector<bool>{true, true}));
  ASSERT_EQ(writer.Write({outcome(2, Norvale::jsSentNotConfirmed, 55, Norvale::jsSent)}), (std::vector<bool>{true}));
  ASSERT_EQ(writer.Write({outcome(3, Norvale::jsProcessing, -9, Norvale::jsSent)}), (std::vector<bool>{true}));
  // Rows 1 and 2 are gone (a newer job was sent).
  const std::string at = "at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z";
  const std::string one = Velquor("status 1").out, two = Velquor("status 2").out;
  EXPECT_TRUE(
      std::regex_match(one, std::regex("2 sent " + at +
                                       " \\(no delivery report was asked for\\) \\(from the history; its row was "
                                       "cleared\\)\n")))
      << one;
  EXPECT_TRUE(std::regex_match(two, std::regex("2 delivered " + at + " \\(from the history; its row was cleared\\)\n")))
      << two;
  EXPECT_EQ(Velquor("status 3").out, "2 sent (no delivery report was asked for)\n");
  EXPECT_EQ(Velquor("status 9").out, "9: no such row in SMSOutgoing (unknown, or cleared after it was sent)\n");
}

TEST(VelquorConfigCommand, SetRefusesWhatTheLibraryWouldMisread) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  for (const char* flag : {"OutgoingQueueEnabled", "IncomingQueueEnabled", "KeepDatabaseConnection"}) {
    for (const std::string bad : {"true", "' 1'", "''", "01"}) {
      const Result r = Velquor(std::string("config set ") + (bad == "true" ? Lower(flag) : flag) + " " + bad);
      EXPECT_EQ(r.status, 2) << flag << " " << bad;
      EXPECT_TRUE(Contains(r.out, "use 1 or 0")) << r.out;
    }
    EXPECT_EQ(Velquor(std::string("config get ") + flag).status, 1);  // nothing was written
    EXPECT_EQ(Velquor(std::string("config set ") + flag + " 0").status, 0);
    EXPECT_EQ(Velquor(std::string("config set ") + flag + " 1").status, 0);
  }

  for (const char* timeout : {"DatabaseConnectTimeout", "DatabaseOperationTimeout"}) {
    for (const std::string bad : {"0", "3600001", "5s", "1e3"}) {
      const Result r = Velquor(std::string("config set ") + timeout + " " + bad);
      EXPECT_EQ(r.status, 2) << timeout << " " << bad;
      EXPECT_TRUE(Contains(r.out, "is a number of milliseconds from 1 to 3600000")) << r.out;
    }
    EXPECT_EQ(Velquor(std::string("config set ") + timeout + " 3600000").status, 0);
  }

  const Result bogus = Velquor("config set Bogus 1");
  EXPECT_EQ(bogus.status, 2);
  EXPECT_TRUE(Contains(bogus.out, "warning: Velquor does not read a value named Bogus")) << bogus.out;
  EXPECT_TRUE(Contains(bogus.out, "--force")) << bogus.out;
  EXPECT_EQ(Velquor("config get Bogus").status, 1);
  const Result forced = Velquor("config set Bogus 1 --force");
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(Contains(forced.out, "warning")) << forced.out;
  EXPECT_EQ(Velquor("config get Bogus").out, "1\n");

  // The library reads a value through a 1000-byte buffer: the longest value
  // stored is the longest it reads back.
  const std::string fits(1000, 'x');
  EXPECT_EQ(Velquor("config set DSN " + fits).status, 0);
  EXPECT_EQ(Velquor("config get DSN").out, fits + "\n");
  const Result tooLong = Velquor("config set DSN " + fits + "y");
  EXPECT_EQ(tooLong.status, 2);
  EXPECT_TRUE(Contains(tooLong.out, "1001 bytes; the library reads at most 1000")) << tooLong.out;
  EXPECT_EQ(Velquor("config get DSN").out, fits + "\n");  // unchanged
  const Result encryptedTooLong = Velquor("config set Other " + std::string(740, 'x') + " --encrypted --force");
  EXPECT_EQ(encryptedTooLong.status, 2);
  EXPECT_TRUE(Contains(encryptedTooLong.out, "stored encrypted is")) << encryptedTooLong.out;
  WriteRawValue("Huge", std::string(1001, 'z'));
  const Result unreadable = Velquor("config get Huge");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(Contains(unreadable.out, "longer than the 1000 bytes")) << unreadable.out;

  // The client reads the database password in plain text.
  const Result encrypted = Velquor("config set Password secret --encrypted");
  EXPECT_EQ(encrypted.status, 2);
  EXPECT_TRUE(Contains(encrypted.out, "leave out --encrypted")) << encrypted.out;
}

// The Positionals section of a sub-command's help, one line per argument.
std::vector<std::string> PositionalHelp(const std::string& command) {
  const Result help = Velquor(command + " --help");
  std::vector<std::string> lines;
  std::istringstream in(help.out);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Positionals:" || line == "POSITIONALS:") {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(VelquorCommandLine, ExitCodesVersionAndHelp) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  const Result version = Velquor("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("velquor [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  EXPECT_EQ(Velquor("--help").status, 0);
  EXPECT_EQ(Velquor("send --help").status, 0);
  for (const char* usage : {"", "bogus", "status", "status abc", "send +49", "send +49 x --handset 9",
                            "send +49 x --wait -2", "send +49 x --unicode --hex", "listen --seconds -1",
                            "send-data +49 AB --dcs 256", "config", "config set DSN", "check extra"})
    EXPECT_EQ(Velquor(usage).status, 2) << "velquor " << usage;
  EXPECT_EQ(Velquor("config get Missing").status, 1);  // a failure, not a usage error
  // An empty identifier is no identifier (it used to read as 0 and exit 0).
  for (const char* id : {"''", "0", "-3", "' '"}) {
    const Result r = Velquor(std::string("status ") + id);
    EXPECT_EQ(r.status, 2) << "velquor status " << id << ": " << r.out;
  }
  // The bounds are told in a few words, not as DBL_MAX's 309 digits.
  const Result negative = Velquor("listen --seconds -1");
  EXPECT_TRUE(Contains(negative.out, "a whole number of seconds from 0 to 2147483647, not '-1'")) << negative.out;
  EXPECT_FALSE(std::regex_search(negative.out, std::regex("[0-9]{20}"))) << negative.out;

  const std::map<std::string, std::vector<std::string>> positionals = {
      {"send", {"NUMBER", "TEXT"}}, {"send-data", {"NUMBER", "USERDATA"}}, {"status", {"ID"}},
      {"config get", {"NAME"}},     {"config set", {"NAME", "VALUE"}},     {"config unset", {"NAME"}}};
  for (const auto& [command, names] : positionals) {
    const std::vector<std::string> lines = PositionalHelp(command);
    ASSERT_EQ(lines.size(), names.size()) << command;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("  " + names[i] + " "), 0u) << command << ": " << lines[i];
      // The description follows the name column after at least two blanks.
      EXPECT_TRUE(std::regex_search(lines[i], std::regex("^  \\S.*\\S {2,}\\S"))) << command << ": " << lines[i];
    }
  }
}

TEST(VelquorMessageCommands, SendRefusesBadArgumentsBeforeQueueingAnything) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"send '' hello", "the phone number is empty"},
      {"send '  ' hello", "the phone number is empty"},
      {"send-data '' AB", "the phone number is empty"},
      {"send +49 0048006 --hex", "groups of four hexadecimal digits"},
      {"send +49 00G8 --hex", "groups of four hexadecimal digits"},
      {"send-data +49 ABC", "not hexadecimal bytes"},
      {"send-data +49 AB --udh 05G0", "not hexadecimal bytes"},
      {"send-data +49 AB --udh 050", "not hexadecimal bytes"},
      {"send +49 x --from TwelveLetter", "--from"},
      {"send +49 x --from 'Shop[1]'", "--from"},
      {"send +49 x --priority 2", "--priority"},
      {"send +49 x --at 2020-01-01T00:00:00Z", "--at"},
      {"send +49 x --at 2030-01-01T00:00:00", "--at"},
      {"send +49 x --at tomorrow", "--at"},
      {"send +49 x --validity 0", "--validity"},
      {"send +49 x --validity 64w", "--validity"},
      {"send +49 x --validity 2x", "--validity"},
      {"send +49 x --report --no-report", "--report"},
      {"send-data +49 AB --client-ref " + std::string(65, 'r'), "--client-ref"},
  };
  for (const auto& c : cases) {
    const Result r = Velquor(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.out;
    EXPECT_TRUE(Contains(r.out, c.says)) << c.args << ": " << r.out;
  }
  EXPECT_EQ(queues.db.Value("SELECT COUNT(*) AS N FROM SMSOutgoing", "N").ToLong(), 0);
  EXPECT_EQ(Velquor("send +49 00480069 --hex").out, "1\n");
  EXPECT_EQ(Velquor("send +49 '' --hex").out, "2\n");  // an empty message is a message
}

TEST(VelquorMessageCommands, SendStoresTheMessagesOptions) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  const Result sent = Velquor(
      "send +49 hi --from ACME --priority 1 --at 2099-01-01T01:00:00+01:00 --validity 2h --no-report "
      "--client-ref order-7");
  ASSERT_EQ(sent.status, 0) << sent.out;
  const auto column = [&](const char* name) {
    return queues.db.Value(std::string("SELECT ") + name + " FROM SMSOutgoing WHERE Id=1", name).ToString();
  };
  EXPECT_EQ(column("Sender"), "ACME");
  EXPECT_EQ(column("Priority"), "1");
  EXPECT_EQ(column("NotBefore"), "4070908800000");  // 2099-01-01T00:00:00Z
  EXPECT_EQ(column("ValidUntil"), std::to_string(4070908800000 + 2 * 3600 * 1000));
  EXPECT_EQ(column("ReportRequest"), "0");
  EXPECT_EQ(column("ClientRef"), "order-7");
  ASSERT_EQ(Velquor("send-data +49 AB --report --validity 90").status, 0);
  EXPECT_EQ(queues.db.Value("SELECT ReportRequest FROM SMSOutgoing WHERE Id=2", "ReportRequest").ToString(), "1");
}

TEST(VelquorCheck, SaysWhichValueIsMissingAndTheCommandsPointToIt) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  const Result empty = Velquor("check");
  EXPECT_EQ(empty.status, 1) << empty.out;
  for (const char* value : {"InstalledType", "InstalledPath", "OutgoingQueueEnabled", "IncomingQueueEnabled", "DSN",
                            "Username", "Password"}) {
    EXPECT_TRUE(Contains(empty.out, std::string("FAIL  ") + value + ": no value " + value)) << empty.out;
    EXPECT_TRUE(Contains(empty.out, std::string("fix: velquor config set ") + value + " ")) << empty.out;
  }
  EXPECT_TRUE(Contains(empty.out, "skip  database")) << empty.out;
  // Optional values may be absent.
  EXPECT_TRUE(Contains(empty.out, "ok    DatabaseOperationTimeout: not set: 30000")) << empty.out;
  EXPECT_TRUE(Contains(empty.out, "ok    KeepDatabaseConnection: not set: 0")) << empty.out;

  // Without a configuration the client commands say so instead of printing
  // nothing (or waiting for an engine that is not there).
  for (const char* command : {"receive", "listen --seconds 3", "send +49 x", "send-data +49 AB", "status 1"}) {
    const Result r = Velquor(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(Contains(r.out, "cannot read the configuration: Could not open InstalledType string value")) << r.out;
    EXPECT_TRUE(Contains(r.out, "'velquor check'")) << command << ": " << r.out;
  }

  // All but one value: the client's read stops there, and check names it.
  TestSupport::WriteClientConfig(TestSupport::Root() + "/nowhere.db", true, true);
  ASSERT_EQ(Velquor("config unset Username").status, 0);
  const Result one = Velquor("check");
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(Contains(one.out, "FAIL  configuration: a client cannot read")) << one.out;
  EXPECT_TRUE(Contains(one.out, "Could not open Username string value")) << one.out;
  EXPECT_TRUE(Contains(one.out, "ok    DSN: ")) << one.out;
  EXPECT_TRUE(Contains(one.out, "FAIL  Username: no value Username")) << one.out;
  EXPECT_TRUE(Contains(one.out, "velquor check: 2 items failed")) << one.out;
}

TEST(VelquorCheck, NamesHandsetsWithoutDriverAndTheSimulatorBesideARealNetwork) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  const std::string handsets =
      Norvale::OS::RegistryRootDirectory() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Norvale/Velquor/Handsets";
  ASSERT_EQ(Velquor("config set --handset 1 Driver simulator").status, 0);
  const Result alone = Velquor("check");
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_TRUE(Contains(alone.out, "note  handset 1: simulator: test network: nothing leaves this machine"))
      << alone.out;

  // Every value of handset 3 unset: its key goes with the last one, so no
  // driverless key is left for the engine to skip (or to run).
  ASSERT_EQ(Velquor("config set --handset 3 Driver smpp").status, 0);
  ASSERT_EQ(Velquor("config set --handset 3 Host 127.0.0.1").status, 0);
  ASSERT_EQ(Velquor("config unset --handset 3 Driver").status, 0);
  EXPECT_TRUE(std::filesystem::exists(handsets + "/3"));
  const Result driverless = Velquor("check");
  EXPECT_EQ(driverless.status, 1) << driverless.out;
  EXPECT_TRUE(Contains(driverless.out, "FAIL  handset 3: its key has no Driver value; the engine skips it"))
      << driverless.out;
  ASSERT_EQ(Velquor("config unset --handset 3 Host").status, 0);
  EXPECT_FALSE(std::filesystem::exists(handsets + "/3"));
  EXPECT_TRUE(std::filesystem::exists(handsets + "/1"));

  ASSERT_EQ(Velquor("config set --handset 2 Driver smpp").status, 0);
  const Result incomplete = Velquor("check");
  EXPECT_TRUE(Contains(incomplete.out,
                       "FAIL  handset 2: SOFTWARE\\Norvale\\Velquor\\Handsets\\2\\Host: missing: the "
                       "smpp driver needs it; the engine leaves it out"))
      << incomplete.out;
  EXPECT_FALSE(Contains(incomplete.out, "beside a real network")) << incomplete.out;  // handset 2 takes no job
  ASSERT_EQ(Velquor("config set --handset 2 Host 127.0.0.1").status, 0);
  ASSERT_EQ(Velquor("config set --handset 2 SystemId velquor").status, 0);
  const Result mixed = Velquor("check");
  EXPECT_EQ(mixed.status, 1) << mixed.out;
  EXPECT_TRUE(Contains(mixed.out, "ok    handset 2: smpp")) << mixed.out;
  EXPECT_TRUE(Contains(mixed.out, "FAIL  handset 1: the simulator runs beside a real network")) << mixed.out;
  EXPECT_TRUE(Contains(mixed.out, "fix: velquor config set --handset 1 Enabled 0")) << mixed.out;
  ASSERT_EQ(Velquor("config set --handset 1 Enabled 0").status, 0);
  const Result disabled = Velquor("check");
  EXPECT_EQ(disabled.status, 0) << disabled.out;
  EXPECT_TRUE(Contains(disabled.out, "ok    handset 1: simulator, disabled (Enabled 0)")) << disabled.out;
  std::filesystem::remove_all(handsets);
}

TEST(VelquorCheck, ChecksValuesDatabaseTablesAndEngine) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  WriteRawValue("OutgoingQueueEnabled", "true");
  WriteRawValue("Password", "hidden");
  queues.db.Run("DROP TABLE SMSIncoming");
  const Result bad = Velquor("check");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.out, "ok    configuration: ")) << bad.out;  // a client reads it, and misreads it
  EXPECT_TRUE(Contains(bad.out, "FAIL  OutgoingQueueEnabled: OutgoingQueueEnabled is a switch: use 1 or 0")) << bad.out;
  EXPECT_TRUE(Contains(bad.out, "ok    Password: (set)")) << bad.out;
  EXPECT_FALSE(Contains(bad.out, "hidden")) << bad.out;
  EXPECT_TRUE(Contains(bad.out, "ok    database: opened " + queues.db.Dsn())) << bad.out;
  EXPECT_TRUE(Contains(bad.out, "ok    table SMSOutgoing: 0 rows")) << bad.out;
  EXPECT_TRUE(Contains(bad.out,
                       "FAIL  table SMSIncoming: cannot be read: no such table: SMSIncoming\n"
                       "      fix: velquor db init"))
      << bad.out;
  EXPECT_TRUE(Contains(bad.out, "ok    table SMSNotifications: 0 rows")) << bad.out;
  // "true" reads as 0: sends would go to the engine, which does not run.
  EXPECT_TRUE(Contains(bad.out, "FAIL  engine: ")) << bad.out;

  ASSERT_EQ(Velquor("config set OutgoingQueueEnabled 1").status, 0);
  ASSERT_EQ(Velquor("db init").status, 0);
  const Result good = Velquor("check");
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_TRUE(Contains(good.out, "note  engine: the VelquorServer service is not installed")) << good.out;
  EXPECT_TRUE(Contains(good.out, "velquor check: all well\n")) << good.out;

  // Sends go to the engine now: it must run.
  ASSERT_EQ(Velquor("config set OutgoingQueueEnabled 0").status, 0);
  const Result noEngine = Velquor("check");
  EXPECT_EQ(noEngine.status, 1) << noEngine.out;
  EXPECT_TRUE(Contains(noEngine.out, "FAIL  engine: ")) << noEngine.out;
  EXPECT_TRUE(Contains(noEngine.out, "OutgoingQueueEnabled is 0, so every send goes to it")) << noEngine.out;
  {
    TestSupport::EngineProcess engine;
    ASSERT_TRUE(engine.Running());
    const Result running = Velquor("check");
    EXPECT_EQ(running.status, 0) << running.out;
    EXPECT_TRUE(Contains(running.out, "read through the engine")) << running.out;
    EXPECT_TRUE(Contains(running.out, "ok    engine: the VelquorServer service is running, the engine reports running"))
        << running.out;
    TestSupport::SetScript("Status", "0");
    const Result stopped = Velquor("check");
    EXPECT_EQ(stopped.status, 1) << stopped.out;
    EXPECT_TRUE(Contains(stopped.out, "FAIL  engine: the VelquorServer service is running, the engine reports stopped"))
        << stopped.out;
    TestSupport::SetScript("Status", "");
  }

  ASSERT_EQ(Velquor("config set DSN sqlite:" + TestSupport::Root() + "/no/such/dir/q.db").status, 0);
  ASSERT_EQ(Velquor("config set OutgoingQueueEnabled 1").status, 0);
  const Result noDatabase = Velquor("check");
  EXPECT_EQ(noDatabase.status, 1);
  EXPECT_TRUE(Contains(noDatabase.out, "FAIL  database: cannot open sqlite:")) << noDatabase.out;
  EXPECT_TRUE(Contains(noDatabase.out, "skip  table SMSOutgoing")) << noDatabase.out;

  // A password inside the data source name is not shown (port 1: refused).
  for (const char* dsn : {"postgresql://user:s3cret@127.0.0.1:1/db", "host=127.0.0.1 port=1 password=s3cret"}) {
    ASSERT_EQ(Velquor(std::string("config set DSN '") + dsn + "'").status, 0);
    const Result masked = Velquor("check");
    EXPECT_EQ(masked.status, 1);
    EXPECT_TRUE(Contains(masked.out, "FAIL  database: cannot open ")) << masked.out;
    EXPECT_FALSE(Contains(masked.out, "s3cret")) << masked.out;
  }
}

TEST(VelquorMessageCommands, SendWaitPrintsTheStateReachedAndExitsByIt) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  TestSupport::QueueSet engine(queues.db.Dsn());
  // No engine: the wait runs out with the message still pending.
  const Result late = Velquor("send +49 one --wait 1200");
  EXPECT_EQ(late.status, 4) << late.out;
  EXPECT_EQ(late.out.rfind("1\n0 pending\n", 0), 0u) << late.out;
  EXPECT_TRUE(Contains(late.out, "message 1 is still pending where the wait ended")) << late.out;
  const Result lateData = Velquor("send-data +49 AB --wait 1200");
  EXPECT_EQ(lateData.status, 4) << lateData.out;

  // The outcome decides the code: a failure 1, sent (awaiting a report) 0.
  const auto outcome = [&](std::int32_t id, Norvale::EnumJobStatus status, int ref) {
    TestSupport::ChildProcess send({VELQUOR_CLI, "send", "+49", "x", "--wait", "30000"});
    const auto queued = [&] {
      return queues.db.Value("SELECT COUNT(*) AS N FROM SMSOutgoing WHERE Id=" + std::to_string(id), "N").ToLong() == 1;
    };
    EXPECT_TRUE(TestSupport::WaitUntil(queued, 10000));
    engine.outgoing.JobUpdate(id, status, Norvale::hsHandset1, ref);
    const int code = send.Wait(15s);
    return std::make_pair(code, send.Output());
  };
  const auto failed = outcome(3, Norvale::jsErrNetworkFailure, 0);
  EXPECT_EQ(failed.first, 1) << failed.second;
  EXPECT_EQ(failed.second, "3\n4 failed: network failure\n");
  const auto sent = outcome(4, Norvale::jsSentNotConfirmed, 17);
  EXPECT_EQ(sent.first, 0) << sent.second;
  EXPECT_EQ(sent.second, "4\n9 sent, awaiting its delivery report\n");
}

// The words of `status` against what the engine really records: a handset
// that asks for delivery reports and one that does not.
TEST(VelquorMessageCommands, StatusTellsSentFromDeliveredByTheReportAskedFor) {
  TestSupport::TestDatabase db(TestSupport::Backend::Sqlite);
  TestSupport::EngineRoot root(db.Dsn());
  root.AddSimulator(1);
  root.AddSimulator(2, {{"DeliveryReports", "0"}});
  root.SetHandset(3, "Driver", "simulator");
  root.SetHandset(3, "ReportDelay", "600000");  // asked for, never comes in this test
  TestSupport::ServerProcess server(root);
  ASSERT_TRUE(server.StartAndWait()) << server.Errors();

  const auto sendAndFollow = [&](int handset, const std::string& expected) {
    const Result sent = Velquor("send +4915112345678 hi --wait 20000 --handset " + std::to_string(handset));
    EXPECT_EQ(sent.status, 0) << sent.out;
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    std::string last;
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return (last = Velquor("status " + id).out) == expected + "\n"; }))
        << "handset " << handset << ": " << last;
  };
  sendAndFollow(3, "9 sent, awaiting its delivery report");
  sendAndFollow(1, "2 delivered (a delivery report was asked for)");
  sendAndFollow(2, "2 sent (no delivery report was asked for)");
  db.Run("UPDATE SMSOutgoing SET MessageRef=NULL WHERE Status=9");  // as ReportExpiry does
  EXPECT_EQ(Velquor("status 1").out, "9 sent, its delivery report did not come in time\n");
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

// What bash completion offers for a command line (the words so far and the
// one being completed), with the completion file as the package installs it.
std::string Complete(const std::string& words) {
  // _init_completion comes from the bash-completion package; this stand-in
  // sets the same variables from COMP_WORDS and COMP_CWORD.
  const std::string script = std::string("_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; ") +
                             "cur=${words[cword]}; prev=${words[cword-1]}; }; _filedir() { :; }; " + "source " +
                             VELQUOR_BASH_COMPLETION + "; COMP_WORDS=(" + VELQUOR_CLI + " " + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _velquor; echo \"${COMPREPLY[*]}\"";
  const std::string file = TestSupport::Root() + "/complete.sh";
  std::ofstream(file) << script;
  return TestSupport::RunCommand("bash " + file).out;
}

TEST(VelquorBashCompletion, OffersTheHandsetDriversValuesAndTheDriverNames) {
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
  EXPECT_EQ(Complete("config set Driver ''"), "simulator smpp modem\n");
  EXPECT_EQ(Complete("config set --handset 2 Driver s"), "simulator smpp\n");
  EXPECT_EQ(Complete("config set --handset 2 DefaultAlphabet ''"), "gsm latin1\n");
  ASSERT_EQ(Velquor("config set --handset 2 Driver smpp").status, 0);
  ASSERT_EQ(Velquor("config set --handset 3 Driver modem").status, 0);
  // Each handset's own driver decides: SMPP's values for 2, the modem's for 3.
  EXPECT_EQ(Complete("config set --handset 2 Sy"), "SystemId SystemType\n");
  EXPECT_EQ(Complete("config set --handset 3 Sy"), "\n");
  EXPECT_EQ(Complete("config set --handset 3 S"), "Speed SmsCentre Storage SendTimeout StatusInterval\n");
  EXPECT_EQ(Complete("config get --handset 2 Del"), "DeliveryReports\n");
  // A handset without a driver yet: every driver's values.
  const std::string any = Complete("config set --handset 4 ''");
  for (const char* name : {"Driver", "Latency", "SystemId", "Device", "DefaultAlphabet"})
    EXPECT_TRUE(Contains(any, name)) << any;
  // The product key's values without --handset, as before.
  EXPECT_EQ(Complete("config set Poll"), "PollInterval\n");
  EXPECT_EQ(Complete("sta"), "status\n");

  // The lists of the completion file are the table's (config/handset_values.h):
  // each driver's values, and the words of each choice.
  int handset = 5;
  for (const Norvale::CDeclaredDriver& d : Norvale::DeclaredDrivers()) {
    ASSERT_EQ(Velquor("config set --handset " + std::to_string(handset) + " Driver " + d.szName).status, 0);
    std::set<std::string> declared, offered;
    for (auto values : {Norvale::CommonHandsetValues(), d.values})
      for (const Norvale::CDeclaredValue& v : values) {
        declared.insert(v.szName);
        if (v.eType == Norvale::EValueType::Choice) {
          EXPECT_EQ(Complete("config set --handset " + std::to_string(handset) + " " + v.szName + " ''"),
                    std::string(v.szChoices) + "\n")
              << v.szName;
        }
      }
    std::istringstream words(Complete("config set --handset " + std::to_string(handset) + " ''"));
    for (std::string word; words >> word;) offered.insert(word);
    EXPECT_EQ(offered, declared) << d.szName;
    ++handset;
  }
  std::filesystem::remove_all(Norvale::OS::RegistryRootDirectory());
}

// A handset's values as its driver declares them (config/handset_values.h):
// config set refuses what the engine would refuse the handset for, with the
// engine's message; check reports what was written past it.
TEST(VelquorConfigCommand, SetRefusesHandsetValuesTheEngineWouldRefuseAndCheckReportsThem) {
  TestSupport::ConfiguredQueues queues(TestSupport::Backend::Sqlite);
  const std::string key = "SOFTWARE\\Norvale\\Velquor\\Handsets\\2\\";
  const Result pigeon = Velquor("config set --handset 2 Driver pigeon");
  EXPECT_EQ(pigeon.status, 2);
  EXPECT_TRUE(Contains(pigeon.out, key + "Driver: unknown driver 'pigeon' (known: simulator, smpp, modem)"))
      << pigeon.out;
  ASSERT_EQ(Velquor("config set --handset 2 Driver smpp").status, 0);
  const std::pair<std::string, std::string> refused[] = {
      {"WindowSzie 20",
       "WindowSzie: the smpp driver reads no value WindowSzie (did you mean WindowSize?); it reads Driver, Enabled, "
       "DeliveryReports, MaxPerSecond, MaxPerDay, Host, Port, SystemId, Password,"},
      {"Latency 5", "Latency: the smpp driver reads no value Latency (a value of the simulator driver)"},
      {"WindowSize 0", "WindowSize: 0 is out of range (1 to 1000)"},
      {"Tls yes", "Tls: 'yes' is neither 1 nor 0"},
      {"BindMode rx", "BindMode: 'rx' is neither transceiver nor transmitter+receiver"},
      {"SystemId much-too-long-id", "SystemId: 'much-too-long-id' is longer than 15 characters"},
      {"Password s3cr3t", "Password: stored encrypted: add --encrypted"},
      {"Password 123456789 --encrypted", "Password: longer than 8 characters"},
      {"Host smsc --encrypted", "Host: read as plain text"},
  };
  for (const auto& [args, message] : refused) {
    const Result r = Velquor("config set --handset 2 " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(Contains(r.out, key + message)) << r.out;
    EXPECT_FALSE(Contains(r.out, "s3cr3t")) << r.out;
  }
  EXPECT_EQ(Velquor("config list --handset 2").out, "Driver=smpp\n");    // nothing of it written
  EXPECT_EQ(Velquor("config set --handset 2 windowsize 20").status, 0);  // names in any letter case
  // A key without a driver yet takes a value of any driver.
  EXPECT_EQ(Velquor("config set --handset 4 Speed 9600").status, 0);
  EXPECT_EQ(Velquor("config set --handset 4 Speed fast").status, 2);
  EXPECT_TRUE(
      Contains(Velquor("config set --handset 4 Bogus 1").out, "Handsets\\4\\Bogus: no driver reads a value Bogus"));

  // Written past the command, the engine's message comes back from check.
  const Result forced = Velquor("config set --handset 2 WindowSzie 20 --force");
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_TRUE(Contains(forced.out, "warning: " + key + "WindowSzie: the smpp driver reads no value")) << forced.out;
  ASSERT_EQ(Velquor("config set --handset 2 Host 127.0.0.1").status, 0);
  ASSERT_EQ(Velquor("config set --handset 2 SystemId velquor").status, 0);
  const Result check = Velquor("check");
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_TRUE(Contains(check.out, "FAIL  handset 2: " + key + "WindowSzie: the smpp driver reads no value WindowSzie"))
      << check.out;
  EXPECT_TRUE(Contains(check.out, "fix: velquor config unset --handset 2 WindowSzie")) << check.out;
  ASSERT_EQ(Velquor("config unset --handset 2 WindowSzie").status, 0);
  const std::string handsets =
      Norvale::OS::RegistryRootDirectory() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Norvale/Velquor/Handsets";
  std::ofstream(handsets + "/2/Port") << "27x5";  // as an editor would write it
  const Result malformed = Velquor("check");
  EXPECT_TRUE(Contains(malformed.out, "FAIL  handset 2: " + key + "Port: '27x5' is not a whole number"))
      << malformed.out;
  EXPECT_TRUE(Contains(malformed.out, "fix: velquor config set --handset 2 Port VALUE (number 1 to 65535)"))
      << malformed.out;
  std::filesystem::remove(handsets + "/2/Port");
  EXPECT_TRUE(Contains(Velquor("check").out, "ok    handset 2: smpp")) << Velquor("check").out;

  // The limits are every handset's, a modem's too, and checked like the rest.
  ASSERT_EQ(Velquor("config set --handset 3 Driver modem").status, 0);
  ASSERT_EQ(Velquor("config set --handset 3 Device /dev/ttyUSB0").status, 0);
  EXPECT_EQ(Velquor("config set --handset 3 MaxPerSecond 2").status, 0);
  EXPECT_EQ(Velquor("config set --handset 3 MaxPerDay 500").status, 0);
  const Result negative = Velquor("config set --handset 3 MaxPerDay 100000001");
  EXPECT_EQ(negative.status, 2);
  EXPECT_TRUE(Contains(negative.out, "Handsets\\3\\MaxPerDay: 100000001 is out of range (0 to 100000000)"))
      << negative.out;
  std::ofstream(handsets + "/3/MaxPerSecond") << "fast";
  const Result limits = Velquor("check");
  EXPECT_TRUE(Contains(limits.out,
                       "FAIL  handset 3: SOFTWARE\\Norvale\\Velquor\\Handsets\\3\\MaxPerSecond: 'fast' is not "
                       "a whole number"))
      << limits.out;
  std::filesystem::remove_all(handsets);
}

TEST(VelquorCheck, ListValuesPrintsTheLibrarysValuesAndEachDriversWithTypeAndDefault) {
  const Result list = Velquor("check --list-values");
  EXPECT_EQ(list.status, 0) << list.out;
  for (const std::string line : {
           "  DatabaseConnectTimeout   number 1 to 3600000 (milliseconds)             5000\n",
           "  Password                 text                                           required  (secret)\n",
           "Values of every handset's key Handsets\\N (N from 1 to 8):\n"
           "  Driver                   choice: simulator smpp modem                   required\n"
           "  Enabled                  flag 1 or 0                                    1\n",
           "  MaxPerDay                number 0 to 100000000                          0\n",
           "Values of a handset with Driver smpp (",
           "  WindowSize               number 1 to 1000                               10\n",
           "  Password                 secret, stored encrypted, at most 8 characters none  (secret)\n",
           "  SourceTon                number 0 to 6                                  from the address\n",
           "  Seed                     number 0 to 9223372036854775807                random\n",
           "  FlowControl              choice: none rtscts                            none\n",
       })
    EXPECT_TRUE(Contains(list.out, line)) << line << "\n" << list.out;
  // Every declared value is listed, under its driver's heading.
  for (const Norvale::CDeclaredDriver& d : Norvale::DeclaredDrivers()) {
    const size_t at = list.out.find("with Driver " + std::string(d.szName) + " (");
    ASSERT_NE(at, std::string::npos) << d.szName;
    for (const Norvale::CDeclaredValue& v : d.values)
      EXPECT_NE(list.out.find("\n  " + std::string(v.szName) + " ", at), std::string::npos) << v.szName;
  }
}
