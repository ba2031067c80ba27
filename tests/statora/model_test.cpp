/*
 * Pins down how a report's JSON text becomes a statora::Model and is written back. Most tests
 * decode a literal or the fixture through MustDecode and compare fields; the round-trip tests
 * encode the result, decode it again and expect the same model or text. Others cover what decoding
 * refuses, what it repairs in strings, how it skips unknown members at great depth, and the
 * lookups by OID and name. The JsonBinding tests call util::json directly, with a small
 * self-nesting record and with the option to stop after the first value.
 */
#include "statora/model.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then shows up as a decoding failure, since empty text is refused.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failure is recorded with EXPECT, so the test goes on with whatever was decoded. Callers
// therefore assert list sizes and pointers before they index or dereference.
statora::Model MustDecode(const std::string& json) {
  statora::Model m;
  auto err = statora::Decode(json, m);
  EXPECT_TRUE(err.ok()) << err.message();
  return m;
}

// The expected values are tied to report.json, so a change to that fixture has to be matched here.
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
  // An optional record: the assertion ends the test before the dereference below if it is absent.
  // System and PgBouncer are handled the same way.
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
  // A list remembers whether it was null or present. The first role has a null list and the third
  // a list that is not null, and the encoder has to write the two differently.
  EXPECT_TRUE(m.Roles[0].MemberOf.is_null());
  EXPECT_EQ(m.Roles[1].MemberOf, (statora::List<std::string>{"readers", "writers"}));
  EXPECT_FALSE(m.Roles[2].MemberOf.is_null());
  EXPECT_EQ(m.Roles[0].Rolconnlimit, -1);
  ASSERT_EQ(m.Databases.size(), 2u);
  // 20 GiB in bytes, too large for 32 bits.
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
  // Query IDs are signed 64-bit values and may be negative.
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
  // A blocking entry with a null list keeps its key, so at() finds it.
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


// Compares parsed JSON rather than text, so member order and spacing in the fixture do not matter.
TEST(Model, ReencodesFixtureWithoutUnknownMembers) {
  const std::string text = ReadFixture("report.json");
  auto m = MustDecode(text);
  std::string out = statora::Encode(m);
  auto want = nlohmann::json::parse(text);
  // The model has no field for this member, so decoding drops it and it cannot come back. Any
  // other member lost or added on the way fails the comparison.
  want.erase("collector_extra");
  EXPECT_EQ(nlohmann::json::parse(out), want);
  // HTML-safe escapes and decimal keys of the blocking map.
  EXPECT_NE(out.find(R"(note \u003c\u003e '\u003cnone\u003e')"), std::string::npos);
  // The keys are integers in the model but JSON allows only text as keys, so they are written
  // quoted. The null list stays null instead of becoming [].
  EXPECT_NE(out.find(R"("blocking_pids":{"5001":[5002],"5003":null})"), std::string::npos);
  // Writing the decoded copy again gives the same text.
  EXPECT_EQ(statora::Encode(MustDecode(out)), out);
  // Equality of the models also covers the difference between null and empty lists in the text
  // compared above.
  EXPECT_EQ(MustDecode(out), m);
}

// Members fall into two groups: some are left out when they hold nothing, others are written in
// every case, as null when absent and as [] or {} when present but empty.
TEST(Model, WritesAbsentAndEmptyMembers) {
  statora::Model empty;
  EXPECT_EQ(statora::Encode(empty).find("\"databases\""), std::string::npos);
  auto absent = MustDecode(R"({"meta":{"version":"1.5","at":1}})");
  std::string out = statora::Encode(absent);
  for (const char* key : {"replication_outgoing", "replication_incoming", "replication_slots", "vacuum_progress",
                          "databases", "tablespaces", "tables", "indexes", "sequences", "user_functions",
                          "extensions", "disabled_triggers", "statements", "system", "publications",
                          "subscriptions", "locks", "blocking_pids", "pgbouncer"}) {
    // The search includes both quotes, so "tables" does not match inside another key such as
    // "user_tables".
    EXPECT_EQ(out.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  // These four were not in the input either, yet they are written, as null.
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
  // An empty list was given for "tables" and an empty map for "blocking_pids", but members of this
  // group are dropped when empty, so that difference does not survive encoding.
  EXPECT_EQ(out.find("\"tables\""), std::string::npos);
  EXPECT_EQ(out.find("\"blocking_pids\""), std::string::npos);
  // Lock members that were not given are left out too: the closing brace follows straight after
  // "granted".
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
  // A null value still creates the map entry, with its fields at their zero values. The assertion
  // comes first because at() throws on a missing key.
  ASSERT_EQ(m.Settings.count("a"), 1u);
  EXPECT_EQ(m.Settings.at("a").Setting, "");

  // A report that omits "settings" decodes with none.
  auto none = MustDecode(R"({"meta":{"version":"1.5","at":1}})");
  EXPECT_TRUE(none.Settings.empty());
  EXPECT_TRUE(none.Settings.is_null());

  // Integer fields go by the literal's form as well as its value: 1.0 and 1e3 are whole numbers
  // but are refused. The range is that of a signed 64-bit integer, so 9223372036854775808, one
  // above the maximum, fails.
  struct Bad {
    const char* json;
    const char* why;
  } bad[] = {
      {R"({"wal_count":1.5})", "fraction in an int"},
      {R"({"wal_count":1.0})", "float text in an int"},
      {R"({"wal_count":1e3})", "exponent in an int"},
      {R"({"wal_count":"3"})", "text in an int"},
      {R"({"wal_count":9223372036854775808})", "int out of range"},
      {R"({"wal_count":20000000000000000000})", "int beyond 64 bits"},
      {R"({"wal_count":-9223372036854775809})", "negative int beyond 64 bits"},
      {R"({"notification_queue_usage":1e400})", "float out of range"},
      {R"({"system_identifier":"\ud800)", "broken escape at the end"},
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
  // Each text gets a fresh model, so nothing carries over between cases. Only the refusal is
  // checked, not the message or what the model holds afterwards.
  for (const auto& b : bad) {
    statora::Model out;
    EXPECT_FALSE(statora::Decode(std::string(b.json), out).ok()) << b.why;
  }
}

// The first table is an empty record and decodes, so the error must point at the second one:
// indexes in the path count from zero.
TEST(Model, DecodeErrorNamesTheField) {
  statora::Model m;
  auto err = statora::Decode(std::string(R"({"tables":[{},{"n_live_tup":2.5}]})"), m);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("tables[1].n_live_tup"), std::string::npos) << err.message();
}

// One U+FFFD (bytes ef bf bd) stands for each bad byte, not for each broken sequence: ff gives
// one, and the cut-off three-byte sequence e2 82 gives two, three in all.
TEST(Model, InvalidUTF8IsReplaced) {
  auto m = MustDecode("{\"backends\":[{\"query\":\"SELECT '\xff\xe2\x82'\"}]}");
  ASSERT_EQ(m.Backends.size(), 1u);
  EXPECT_EQ(m.Backends[0].Query, "SELECT '\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'");
}

// Integer literals beyond 64 bits are floats in float fields and are skipped
// in members the record does not list; text that looks like one is text.
TEST(Model, OutOfRangeIntegerLiterals) {
  // Expected values are the nearest doubles. 18446744073709551615 has no exact double and rounds
  // to 2^64, the same value as the literal ending in 616.
  const struct {
    const char* json;
    double want;
  } floats[] = {
      {R"({"notification_queue_usage":20000000000000000000})", 2e19},
      {R"({"notification_queue_usage":-20000000000000000000})", -2e19},
      {R"({"notification_queue_usage":18446744073709551616})", 18446744073709551616.0},
      {R"({"notification_queue_usage":18446744073709551615})", 18446744073709551615.0},
      {R"({"notification_queue_usage":-9223372036854775809})", -9223372036854775809.0},
      {R"({"notification_queue_usage":1000000000000000000000000000000})", 1e30},
      {R"({"bg_writer":{"checkpoint_write_time":99999999999999999999999}})", 99999999999999999999999.0},
  };
  for (const auto& c : floats) {
    auto m = MustDecode(c.json);
    // Each case sets one of the two fields and the other stays 0, so the sum is the decoded value.
    // The comparison is exact, with no tolerance.
    EXPECT_EQ(m.NotificationQueueUsage + m.BGWriter.CheckpointWriteTime, c.want) << c.json;
  }

  // The oversized integers sit in unknown members, one at the top and one inside a table, and must
  // not disturb the known members after them. The quoted digits stay text.
  auto skipped = MustDecode(
      R"({"extra":123456789012345678901234567890,"wal_count":3,)"
      R"("tables":[{"oid":7,"unknown":[-99999999999999999999,{"x":1e2}]}],)"
      R"("system_identifier":"20000000000000000000"})");
  EXPECT_EQ(skipped.WALCount, 3);
  ASSERT_EQ(skipped.Tables.size(), 1u);
  EXPECT_EQ(skipped.Tables[0].OID, 7);
  EXPECT_EQ(skipped.SystemIdentifier, "20000000000000000000");
}

// What the writer writes for a float, the reader reads back as the same
// float: the plain digits it writes up to 1e21, and the digits PostgreSQL
// writes back for a float stored as 2e19.
TEST(Model, FloatsReadBackAsWritten) {
  // Chosen around the edges: 2^63 and 2^64, where integers stop fitting, both sides of 1e21, where
  // the written form changes, and the largest and smallest positive doubles.
  const double values[] = {
      9223372036854775807.0, 18446744073709551616.0, 2e19, -2e19, 1e20, 9.999999999999999e20, 1e21, 1.5e300,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), -0.5, 0.1};
  for (double v : values) {
    statora::Model m;
    m.NotificationQueueUsage = v;
    m.Statements.push_back({});
    // The negated value goes into a nested record, so each magnitude is tried with both signs and
    // at two levels.
    m.Statements[0].TotalTime = -v;
    std::string text = statora::Encode(m);
    statora::Model back;
    auto err = statora::Decode(text, back);
    ASSERT_TRUE(err.ok()) << v << ": " << err.message();
    EXPECT_EQ(back.NotificationQueueUsage, v) << text;
    ASSERT_EQ(back.Statements.size(), 1u);
    EXPECT_EQ(back.Statements[0].TotalTime, -v) << text;
  }
}

// "\ud800" alone, a high half without its low one and a low half alone each
// become U+FFFD; a whole pair and an escaped backslash stay what they are.
TEST(Model, LoneSurrogateEscapesAreReplaced) {
  const struct {
    const char* escaped;
    const char* want;
  } cases[] = {
      {R"(\ud800)", "\xef\xbf\xbd"},
      {R"(\uDBFF)", "\xef\xbf\xbd"},
      {R"(\udc00)", "\xef\xbf\xbd"},
      {R"(a\ud800b)", "a\xef\xbf\xbd" "b"},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A"},
      {R"(\ud800\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(\udc00\ud800)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
      {R"(\\\ud800)", "\\\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The same escape is used as a value and as a settings key, because keys must be repaired as
    // well.
    std::string json = std::string(R"({"system_identifier":")") + c.escaped +
                       R"(","settings":{")" + c.escaped + R"(":{"setting":"x"}}})";
    auto m = MustDecode(json);
    EXPECT_EQ(m.SystemIdentifier, c.want) << c.escaped;
    EXPECT_EQ(m.Settings.count(c.want), 1u) << c.escaped;
  }
}

// PostgreSQL refuses NUL in jsonb and text, so decoded strings never hold it.
TEST(Model, NulInStringsIsReplaced) {
  auto m = MustDecode(R"({"system_identifier":"a\u0000b\u0000","backends":[{"query":"\u0000"}],)"
                      R"("settings":{"k\u0000":{"setting":"v"}}})");
  EXPECT_EQ(m.SystemIdentifier, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  ASSERT_EQ(m.Backends.size(), 1u);
  EXPECT_EQ(m.Backends[0].Query, "\xef\xbf\xbd");
  EXPECT_EQ(m.Settings.count("k\xef\xbf\xbd"), 1u);
  EXPECT_EQ(statora::Encode(m).find("\\u0000"), std::string::npos);
}

// Alternates lists and records, starting with a list: Nested(2) gives [{"k":1}]. The second loop
// closes them in reverse order; its test is made before the decrement, so the unsigned index stops
// at 0.
std::string Nested(size_t depth, const std::string& inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

// Members that are skipped are not read however deep they go; values that
// are read keep failing where they do not fit.
TEST(Model, DeepMembersThatAreSkipped) {
  // The innermost value is a string full of brackets. Skipping that counted brackets without
  // regard to strings would lose its place here.
  const std::string deep = Nested(5000, "\"]}[{\"");
  auto m = MustDecode(R"({"extra":)" + deep + R"(,"wal_count":4,"tables":[{"oid":9,"x":)" + deep + "}]}");
  EXPECT_EQ(m.WALCount, 4);
  ASSERT_EQ(m.Tables.size(), 1u);
  EXPECT_EQ(m.Tables[0].OID, 9);

  // deep is a list of records whose one member is unknown.
  auto listed = MustDecode(R"({"tables":)" + deep + "}");
  EXPECT_EQ(listed.Tables.size(), 1u);

  statora::Model out;
  // One more list around deep puts a list where a table record is expected. The next line does the
  // same to an integer field: depth does not excuse a wrong type.
  EXPECT_FALSE(statora::Decode(R"({"tables":[)" + deep + "]}", out).ok());
  EXPECT_FALSE(statora::Decode(R"({"wal_count":)" + deep + "}", out).ok());
  EXPECT_FALSE(statora::Decode(R"({"extra":)" + deep + ",", out).ok()) << "broken JSON stays broken";
}

// A record that holds itself has no depth that bounds what is read: the
// parser's limit stays.
struct Node {
  // The member that makes the type hold itself, so the record description alone gives no greatest
  // depth.
  util::json::List<Node> Kids;
};
// The pointer is unnamed and never read; its type picks the overload for Node. The static is built
// on the first call and the same description is returned from then on.
const util::json::Record& json_record(const Node*) {
  static const util::json::Record r{"Node", {util::json::field<&Node::Kids>("kids")}};
  return r;
}

// NestedNodes(2) gives {"kids":[{"kids":[]}]}. Each step adds a record and a list, so 100 steps
// are 200 JSON levels and 3000 are 6000.
std::string NestedNodes(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"kids":[)";
  for (size_t i = 0; i < depth; ++i) s += "]}";
  return s;
}

// Places the limit somewhere between the two depths without fixing its exact value, so it can be
// tuned within that range.
TEST(JsonBinding, RecursiveRecordsKeepTheDepthLimit) {
  Node shallow;
  EXPECT_TRUE(util::json::Decode(NestedNodes(100), shallow).ok());
  ASSERT_EQ(shallow.Kids.size(), 1u);
  Node deep;
  EXPECT_FALSE(util::json::Decode(NestedNodes(3000), deep).ok());
}

// The data holds near misses on purpose: a repeated database OID, a repeated table OID, and tables
// that differ only in database or in letter case.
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
  // Two databases have OID 2; the first in the list wins. The same goes for table OID 5 below.
  EXPECT_EQ(m.DatabaseByOID(2)->Name, "b");
  EXPECT_EQ(m.DatabaseByOID(3), nullptr);
  ASSERT_NE(m.RoleByOID(10), nullptr);
  EXPECT_EQ(m.RoleByOID(10)->Name, "postgres");
  EXPECT_EQ(m.RoleByOID(11), nullptr);
  ASSERT_NE(m.TableByOID(5), nullptr);
  EXPECT_EQ(m.TableByOID(5)->DBName, "db");
  ASSERT_NE(m.TableByName("db", "public", "t"), nullptr);
  // All three names must match exactly, unlike JSON keys: "T", database "db2" and schema "Public"
  // are passed over, which leaves OID 7.
  EXPECT_EQ(m.TableByName("db", "public", "t")->OID, 7);
  EXPECT_EQ(m.TableByName("db", "public", "x"), nullptr);
  ASSERT_NE(m.IndexByName("db", "public", "t_pkey"), nullptr);
  EXPECT_EQ(m.IndexByName("db", "public", "t_pkey")->OID, 8);
  EXPECT_EQ(m.IndexByName("db", "Public", "t_pkey"), nullptr);

  // Lookups on lists that were never filled give a null pointer too, so callers need no check of
  // their own beforehand.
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
  // Without this option a second value after the first is an error, as the table of bad texts
  // shows; here even text that is not JSON may follow.
  EXPECT_TRUE(util::json::Decode(R"({"wal_count":3} trailing {garbage)", m, first).ok());
  EXPECT_EQ(m.WALCount, 3);
  // The braces inside the string must not count towards the end of the value, and the two surplus
  // closing braces after it are ignored.
  EXPECT_TRUE(util::json::Decode(R"({"system_identifier":"}{"}}})", m, first).ok());
  EXPECT_EQ(m.SystemIdentifier, "}{");
  // The option forgives only what follows a complete value: here the record never closes, and the
  // blank text below has no value at all.
  EXPECT_FALSE(util::json::Decode(R"({"wal_count":3 trailing)", m, first).ok());
  EXPECT_FALSE(util::json::Decode("   ", m, first).ok());
  // A top-level null leaves the record as it is.
  statora::Model z;
  EXPECT_TRUE(util::json::Decode("null", z, first).ok());
  EXPECT_EQ(z, statora::Model{});
}

}  // namespace
