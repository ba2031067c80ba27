#include "statora/model.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

statora::Model MustDecode(const std::string& json) {
  statora::Model m;
  auto err = statora::Decode(json, m);
  EXPECT_FALSE(err) << err.message();
  return m;
}

TEST(Model, DecodesFixtureWithEveryRecordType) {
  auto m = MustDecode(ReadFixture("report.json"));
  EXPECT_EQ(m.Metadata.Version, "1.5");
  EXPECT_EQ(m.Metadata.At, 1718281500);
  EXPECT_EQ(m.Metadata.CollectedDBs, (statora::List<std::string>{"shop", "postgres"}));
  EXPECT_EQ(m.TimelineID, 2);
  EXPECT_EQ(m.WALArchiving.LastFailedWAL, "000000020000000300000010");
  EXPECT_DOUBLE_EQ(m.NotificationQueueUsage, 0.25);
  ASSERT_EQ(m.ReplicationOutgoing.size(), 2u);
  EXPECT_EQ(m.ReplicationOutgoing[0].PID, 4121);
  EXPECT_EQ(m.ReplicationOutgoing[0].ReplayLag, 1272);
  ASSERT_TRUE(m.ReplicationIncoming);
  EXPECT_EQ(m.ReplicationIncoming->Latency, 1520);
  ASSERT_EQ(m.ReplicationSlots.size(), 2u);
  EXPECT_FALSE(m.ReplicationSlots[1].Active);
  EXPECT_EQ(m.BGWriter.CheckpointsRequested, 12);
  EXPECT_DOUBLE_EQ(m.BGWriter.CheckpointWriteTime, 912345.5);
  ASSERT_EQ(m.Backends.size(), 2u);
  EXPECT_EQ(m.Backends[1].State, "idle in transaction");
  ASSERT_EQ(m.VacuumProgress.size(), 1u);
  EXPECT_EQ(m.VacuumProgress[0].NumDeadTuples, 120044);
  ASSERT_EQ(m.Roles.size(), 3u);
  EXPECT_TRUE(m.Roles[0].MemberOf.is_null());
  EXPECT_EQ(m.Roles[1].MemberOf, (statora::List<std::string>{"readers", "writers"}));
  EXPECT_FALSE(m.Roles[2].MemberOf.is_null());
  EXPECT_EQ(m.Roles[0].Rolconnlimit, -1);
  ASSERT_EQ(m.Databases.size(), 2u);
  EXPECT_EQ(m.Databases[1].Size, 21474836480);
  EXPECT_DOUBLE_EQ(m.Databases[1].BlkReadTime, 12345.678);
  ASSERT_EQ(m.Tablespaces.size(), 2u);
  EXPECT_EQ(m.Tablespaces[1].Location, "/mnt/nvme/pg");
  ASSERT_EQ(m.Tables.size(), 2u);
  EXPECT_TRUE(m.Tables[1].RelIsPartition);
  EXPECT_EQ(m.Tables[1].PartitionCV, "FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')");
  ASSERT_EQ(m.Indexes.size(), 2u);
  EXPECT_EQ(m.Indexes[0].AMName, "btree");
  ASSERT_EQ(m.Sequences.size(), 1u);
  EXPECT_EQ(m.Sequences[0].BlksHit, 900122);
  ASSERT_EQ(m.UserFunctions.size(), 1u);
  EXPECT_DOUBLE_EQ(m.UserFunctions[0].SelfTime, 1498.5);
  ASSERT_EQ(m.Extensions.size(), 2u);
  EXPECT_EQ(m.Extensions[1].InstalledVersion, "1.9");
  ASSERT_EQ(m.DisabledTriggers.size(), 1u);
  EXPECT_EQ(m.DisabledTriggers[0].ProcName, "audit_row");
  ASSERT_EQ(m.Statements.size(), 2u);
  EXPECT_EQ(m.Statements[0].QueryID, -4620131417120823123);
  EXPECT_EQ(m.Statements[1].UserName, "app");
  ASSERT_TRUE(m.System);
  EXPECT_EQ(m.System->NumCores, 16);
  ASSERT_EQ(m.Settings.size(), 3u);
  EXPECT_EQ(m.Settings.at("max_connections").Source, "configuration file");
  EXPECT_EQ(m.Settings.at("server_version").Setting, "15.7");
  ASSERT_EQ(m.Publications.size(), 1u);
  EXPECT_TRUE(m.Publications[0].Update);
  ASSERT_EQ(m.Subscriptions.size(), 1u);
  EXPECT_EQ(m.Subscriptions[0].Latency, 980);
  ASSERT_EQ(m.Locks.size(), 3u);
  EXPECT_EQ(m.Locks[2].RelationOID, 16390);
  ASSERT_EQ(m.BlockingPIDs.size(), 2u);
  EXPECT_EQ(m.BlockingPIDs.at(5001), (statora::List<int64_t>{5002}));
  EXPECT_TRUE(m.BlockingPIDs.at(5003).is_null());
  ASSERT_TRUE(m.PgBouncer);
  ASSERT_EQ(m.PgBouncer->Pools.size(), 1u);
  EXPECT_EQ(m.PgBouncer->Pools[0].Mode, "transaction");
  ASSERT_EQ(m.PgBouncer->Stats.size(), 1u);
  EXPECT_EQ(m.PgBouncer->Stats[0].TotalSent, 12000123456);
  ASSERT_EQ(m.PgBouncer->Databases.size(), 1u);
  EXPECT_EQ(m.PgBouncer->Databases[0].Port, 5432);
  EXPECT_DOUBLE_EQ(m.PgBouncer->CCAvgWait, 0.125);
}


TEST(Model, ReencodesFixtureWithoutUnknownMembers) {
  const std::string text = ReadFixture("report.json");
  auto m = MustDecode(text);
  std::string out = statora::Encode(m);
  auto want = nlohmann::json::parse(text);
  want.erase("collector_extra");
  EXPECT_EQ(nlohmann::json::parse(out), want);
  // HTML-safe escapes and decimal keys of the blocking map.
  EXPECT_NE(out.find(R"(note \u003c\u003e '\u003cnone\u003e')"), std::string::npos);
  EXPECT_NE(out.find(R"("blocking_pids":{"5001":[5002],"5003":null})"), std::string::npos);
  // Writing the decoded copy again gives the same text.
  EXPECT_EQ(statora::Encode(MustDecode(out)), out);
  EXPECT_EQ(MustDecode(out), m);
}

TEST(Model, WritesAbsentAndEmptyMembers) {
  statora::Model empty;
  EXPECT_EQ(statora::Encode(empty).find("\"databases\""), std::string::npos);
  auto absent = MustDecode(R"({"meta":{"version":"1.5","at":1}})");
  std::string out = statora::Encode(absent);
  for (const char* key : {"replication_outgoing", "replication_incoming", "replication_slots", "vacuum_progress",
                          "databases", "tablespaces", "tables", "indexes", "sequences", "user_functions",
                          "extensions", "disabled_triggers", "statements", "system", "publications",
                          "subscriptions", "locks", "blocking_pids", "pgbouncer"}) {
    EXPECT_EQ(out.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_NE(out.find(R"("backends":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("roles":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("settings":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("collected_dbs":null)"), std::string::npos);

  auto present = MustDecode(
      R"({"backends":[],"roles":[],"settings":{},"tables":[],"databases":null,"blocking_pids":{},)"
      R"("system":null,"locks":[{"locktype":"advisory","pid":1,"mode":"ShareLock","granted":true}]})");
  out = statora::Encode(present);
  EXPECT_NE(out.find(R"("backends":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("roles":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("settings":{})"), std::string::npos);
  EXPECT_EQ(out.find("\"tables\""), std::string::npos);
  EXPECT_EQ(out.find("\"blocking_pids\""), std::string::npos);
  EXPECT_NE(out.find(R"("locks":[{"locktype":"advisory","pid":1,"mode":"ShareLock","granted":true}])"),
            std::string::npos);
}

TEST(Model, DecodingRules) {
  // Unknown members are ignored, keys match without regard to case, null
  // leaves the zero value, negative counts are kept.
  auto m = MustDecode(
      R"({"META":{"Version":"1.4","AT":5},"Wal_Count":-1,"start_time":null,"extra":[1,{"x":2}],)"
      R"("tables":[{"OID":7,"Name":"t","unknown":{"deep":[null]}}],"settings":{"a":null}})");
  EXPECT_EQ(m.Metadata.Version, "1.4");
  EXPECT_EQ(m.Metadata.At, 5);
  EXPECT_EQ(m.WALCount, -1);
  EXPECT_EQ(m.StartTime, 0);
  ASSERT_EQ(m.Tables.size(), 1u);
  EXPECT_EQ(m.Tables[0].OID, 7);
  EXPECT_EQ(m.Tables[0].Name, "t");
  ASSERT_EQ(m.Settings.count("a"), 1u);
  EXPECT_EQ(m.Settings.at("a").Setting, "");

  // A report that omits "settings" decodes with none.
  auto none = MustDecode(R"({"meta":{"version":"1.5","at":1}})");
  EXPECT_TRUE(none.Settings.empty());
  EXPECT_TRUE(none.Settings.is_null());

  struct Bad {
    const char* json;
    const char* why;
  } bad[] = {
      {R"({"wal_count":1.5})", "fraction in an int"},
      {R"({"wal_count":1.0})", "float text in an int"},
      {R"({"wal_count":1e3})", "exponent in an int"},
      {R"({"wal_count":"3"})", "text in an int"},
      {R"({"wal_count":9223372036854775808})", "int out of range"},
      {R"({"tables":[{"size":18446744073709551615}]})", "nested int out of range"},
      {R"({"is_in_recovery":1})", "number in a bool"},
      {R"({"system_identifier":7})", "number in a text"},
      {R"({"notification_queue_usage":"0.5"})", "text in a float"},
      {R"({"backends":{}})", "object for a list"},
      {R"({"backends":[1]})", "number for a record"},
      {R"({"meta":[]})", "list for a record"},
      {R"({"settings":[]})", "list for a map"},
      {R"({"blocking_pids":{"x":[1]}})", "key that is not a number"},
      {R"({"blocking_pids":{"1":[1.5]}})", "fraction in the map's list"},
      {R"([])", "list for the report"},
      {R"({"meta":{"version":"1.5"}} {})", "a second value"},
      {R"({"meta":)", "broken JSON"},
      {"", "empty text"},
  };
  for (const auto& b : bad) {
    statora::Model out;
    EXPECT_TRUE(statora::Decode(std::string(b.json), out)) << b.why;
  }
}

TEST(Model, DecodeErrorNamesTheField) {
  statora::Model m;
  auto err = statora::Decode(std::string(R"({"tables":[{},{"n_live_tup":2.5}]})"), m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("tables[1].n_live_tup"), std::string::npos) << err.message();
}

TEST(Model, InvalidUTF8IsReplaced) {
  auto m = MustDecode("{\"backends\":[{\"query\":\"SELECT '\xff\xe2\x82'\"}]}");
  ASSERT_EQ(m.Backends.size(), 1u);
  EXPECT_EQ(m.Backends[0].Query, "SELECT '\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'");
}

TEST(Model, Lookups) {
  auto m = MustDecode(R"({
    "databases":[{"oid":1,"name":"a"},{"oid":2,"name":"b"},{"oid":2,"name":"c"}],
    "roles":[{"oid":10,"name":"postgres"}],
    "tables":[{"oid":5,"db_name":"db","schema_name":"public","name":"T"},
              {"oid":5,"db_name":"db2","schema_name":"public","name":"t"},
              {"oid":6,"db_name":"db","schema_name":"Public","name":"t"},
              {"oid":7,"db_name":"db","schema_name":"public","name":"t"}],
    "indexes":[{"oid":8,"db_name":"db","schema_name":"public","name":"t_pkey"}]})");
  ASSERT_NE(m.DatabaseByOID(2), nullptr);
  EXPECT_EQ(m.DatabaseByOID(2)->Name, "b");
  EXPECT_EQ(m.DatabaseByOID(3), nullptr);
  ASSERT_NE(m.RoleByOID(10), nullptr);
  EXPECT_EQ(m.RoleByOID(10)->Name, "postgres");
  EXPECT_EQ(m.RoleByOID(11), nullptr);
  ASSERT_NE(m.TableByOID(5), nullptr);
  EXPECT_EQ(m.TableByOID(5)->DBName, "db");
  ASSERT_NE(m.TableByName("db", "public", "t"), nullptr);
  EXPECT_EQ(m.TableByName("db", "public", "t")->OID, 7);
  EXPECT_EQ(m.TableByName("db", "public", "x"), nullptr);
  ASSERT_NE(m.IndexByName("db", "public", "t_pkey"), nullptr);
  EXPECT_EQ(m.IndexByName("db", "public", "t_pkey")->OID, 8);
  EXPECT_EQ(m.IndexByName("db", "Public", "t_pkey"), nullptr);

  statora::Model empty;
  EXPECT_EQ(empty.DatabaseByOID(1), nullptr);
  EXPECT_EQ(empty.RoleByOID(10), nullptr);
  EXPECT_EQ(empty.TableByOID(5), nullptr);
  EXPECT_EQ(empty.TableByName("db", "public", "t"), nullptr);
  EXPECT_EQ(empty.IndexByName("db", "public", "t_pkey"), nullptr);
}

TEST(JsonBinding, FirstValueOnly) {
  statora::Model m;
  util::json::DecodeOptions first{.first_value_only = true};
  EXPECT_FALSE(util::json::Decode(R"({"wal_count":3} trailing {garbage)", m, first));
  EXPECT_EQ(m.WALCount, 3);
  EXPECT_FALSE(util::json::Decode(R"({"system_identifier":"}{"}}}})", m, first));
  EXPECT_EQ(m.SystemIdentifier, "}{");
  EXPECT_TRUE(util::json::Decode(R"({"wal_count":3 trailing)", m, first));
  EXPECT_TRUE(util::json::Decode("   ", m, first));
  // A top-level null leaves the record as it is.
  statora::Model z;
  EXPECT_FALSE(util::json::Decode("null", z, first));
  EXPECT_EQ(z, statora::Model{});
}

}  // namespace
