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

}  // namespace
