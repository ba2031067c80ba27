// Change alerts: the comparison of two reports under each rule and the
// texts made of the changes.
#include "vantreld/alerting/chcheck.h"

#include <gtest/gtest.h>

#include "api/codes/chalerts.h"

namespace {

using namespace vantreld;
namespace chalert = api::chalert;
using statora::Model;

// Rules that merely look for a difference need no threshold; the size rules read v1 in the unit
// given by unit1.
api::AlertingRule rule(int64_t type, double v1 = 0, int64_t unit1 = 0) {
  api::AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Unit1 = unit1;
  return r;
}

// Roles are matched by name, so tests vary the OID or the memberships to get a modified role.
statora::Role role(std::string name, int64_t oid, std::vector<std::string> memberOf = {}) {
  statora::Role r;
  r.Name = std::move(name);
  r.OID = oid;
  r.MemberOf = memberOf;
  return r;
}

// With the fixed schema, results name the table as in "shop.public.orders".
statora::Table table(std::string db, std::string name, int64_t oid, int64_t size = 0) {
  statora::Table t;
  t.DBName = std::move(db);
  t.SchemaName = "public";
  t.Name = std::move(name);
  t.OID = oid;
  t.Size = size;
  return t;
}

// The table name is not part of the index's own name in results; it is reported separately when an
// index is added or removed.
statora::Index index(std::string name, std::string tableName, int64_t oid, int64_t size = 0) {
  statora::Index i;
  i.DBName = "shop";
  i.SchemaName = "public";
  i.Name = std::move(name);
  i.TableName = std::move(tableName);
  i.OID = oid;
  i.Size = size;
  return i;
}

statora::Tablespace tablespace(std::string name, int64_t oid, std::string owner, int64_t size = 0) {
  statora::Tablespace t;
  t.Name = std::move(name);
  t.OID = oid;
  t.Owner = std::move(owner);
  // Uses t.Name because name has been moved from by now.
  t.Location = "/data/" + t.Name;
  t.Size = size;
  return t;
}

void setting(Model& m, const std::string& name, const std::string& value) { m.Settings[name].Setting = value; }

constexpr int64_t GiB = 1073741824;

// Two reports that differ in every way the rules look at.
struct Pair {
  // P is the earlier report and N the later one, 60 s apart; compareReports() takes them in that
  // order.
  Model P, N;
  Pair() {
    P.Metadata.At = 1556712000;
    N.Metadata.At = 1556712060;
    setting(P, "server_version", "11.1");
    setting(N, "server_version", "11.2");
    setting(P, "work_mem", "4MB");
    setting(N, "work_mem", "8MB");
    // Equal on both sides, so rule 1004 must leave it out, as it must only_new, which P lacks.
    setting(P, "shared_buffers", "128MB");
    setting(N, "shared_buffers", "128MB");
    setting(N, "only_new", "on");
    P.SystemIdentifier = "6500000000000000001";
    N.SystemIdentifier = "6500000000000000002";
    P.TimelineID = 1;
    N.TimelineID = 2;
    // "app" loses its membership under the same name and OID. "old" and "new" differ in name and
    // OID and so are a removal and an addition.
    P.Roles = {role("app", 10, {"readers"}), role("old", 11), role("same", 12)};
    N.Roles = {role("app", 10), role("new", 13), role("same", 12)};
    // "orders" grows by exactly 1 GiB, which puts it on the edge of the size rule. "kept" has the
    // same name and size but another OID, as after a drop and re-create, and counts as changed.
    P.Tables = {table("shop", "orders", 100, 2 * GiB), table("shop", "gone", 101), table("shop", "kept", 102, 10)};
    N.Tables = {table("shop", "orders", 100, 3 * GiB), table("shop", "added", 103), table("shop", "kept", 199, 10)};
    // "orders_pk" grows by 4096 bytes. "moved_idx" keeps its OID but sits on another table, which
    // makes it changed.
    P.Indexes = {index("orders_pk", "orders", 200, 1000), index("moved_idx", "orders", 201), index("dropped", "kept", 202)};
    N.Indexes = {index("orders_pk", "orders", 200, 1000 + 4096), index("moved_idx", "kept", 201),
                 index("new_idx", "orders", 203)};
    // "pg_default" grows by 2048 bytes, and "owned" differs in its owner alone.
    P.Tablespaces = {tablespace("pg_default", 1663, "postgres", 5000), tablespace("gone_ts", 2, "postgres"),
                     tablespace("owned", 3, "postgres")};
    N.Tablespaces = {tablespace("pg_default", 1663, "postgres", 5000 + 2048), tablespace("new_ts", 4, "postgres"),
                     tablespace("owned", 3, "alice")};
  }
};

// Each row runs one rule on the same pair, so a change must show under its own rule and no other.
// Objects that were added or changed come first, in the order of the later report, followed by the
// removed ones.
TEST(ChangeAlerts, EachRuleFindsItsChanges) {
  Pair p;
  struct {
    api::AlertingRule r;
    // The fields are the change code, the previous and the current value, and a detail: the
    // setting, the sized object or the index's table. An added object has no previous value and a
    // removed one no current value.
    std::vector<cmpResult> want;
  } rows[] = {
      {rule(1001), {{1001, "11.1", "11.2", ""}}},
      {rule(1002), {{1002, "6500000000000000001", "6500000000000000002", ""}}},
      {rule(1003), {{1003, "1", "2", ""}}},
      // Settings in only one report are not changes; the rest in name order here.
      {rule(1004), {{1004, "11.1", "11.2", "server_version"}, {1004, "4MB", "8MB", "work_mem"}}},
      // A role that lost a membership is modified; a renamed one is new plus deleted.
      {rule(1005),
       {{chalert::RoleChanged, "app", "app", ""},
        {chalert::RoleAdded, "", "new", ""},
        {chalert::RoleRemoved, "old", "", ""}}},
      {rule(1006),
       {{chalert::TableAdded, "", "shop.public.added", ""},
        {chalert::TableChanged, "shop.public.kept", "shop.public.kept", ""},
        {chalert::TableRemoved, "shop.public.gone", "", ""}}},
      {rule(1007),
       {{chalert::IndexChanged, "shop.public.moved_idx", "shop.public.moved_idx", ""},
        {chalert::IndexAdded, "", "shop.public.new_idx", "orders"},
        {chalert::IndexRemoved, "shop.public.dropped", "", "kept"}}},
      {rule(1008),
       {{chalert::TablespaceAdded, "", "new_ts", ""},
        {chalert::TablespaceChanged, "owned", "owned", ""},
        {chalert::TablespaceRemoved, "gone_ts", "", ""}}},
      // Exactly 1 GiB more is not beyond 1 GiB.
      {rule(1009, 1, 4), {}},
      {rule(1009, 0.999, 4), {{1009, "2 GiB", "3 GiB", "shop.public.orders"}}},
      {rule(1009, 1, 0), {}},
      {rule(1009, -1, 1), {}},
      {rule(1010, 4, 2), {}},
      {rule(1010, 4095, 1), {{1010, "1000 bytes", "5 KiB", "shop.public.orders_pk"}}},
      {rule(1011, 2047, 1), {{1011, "4.9 KiB", "6.9 KiB", "pg_default"}}},
      {rule(1011, 2048, 1), {}},
      {rule(1012), {}},
  };
  // The size rows sit on both sides of the edge: growth of 4096 bytes is not beyond 4 KiB but is
  // beyond 4095 bytes. Unit 0, a negative threshold and the unknown type 1012 give no changes.
  // Sizes are shown rounded, so 5096 bytes reads 5 KiB.
  for (const auto& r : rows) EXPECT_EQ(compareReports(p.P, p.N, {r.r}), r.want) << r.r.RuleType << " " << r.r.Value1;

  // The threshold is strict: one byte beyond 1 GiB is reported.
  p.N.Tables[0].Size = 3 * GiB + 1;
  EXPECT_EQ(compareReports(p.P, p.N, {rule(1009, 1, 4)}),
            (std::vector<cmpResult>{{1009, "2 GiB", "3 GiB", "shop.public.orders"}}));
  // A rule listed twice is evaluated twice, in rule order.
  EXPECT_EQ(compareReports(p.P, p.N, {rule(1003), rule(1001), rule(1003)}).size(), 3u);
}

// The later report is compared with itself under all known rules. The size rules have a threshold
// of 0 bytes, and growth of 0 is not beyond that.
TEST(ChangeAlerts, IdenticalReportsHaveNoChanges) {
  Pair p;
  std::vector<api::AlertingRule> all;
  for (int64_t t = 1001; t <= 1011; ++t) all.push_back(rule(t, 0, 1));
  EXPECT_TRUE(compareReports(p.N, p.N, all).empty());
  // Timelines both 0 and versions both missing are not changes either.
  EXPECT_TRUE(compareReports(Model{}, Model{}, all).empty());
}

// The role is looked up by name in the report: 0 means equal, 1 the same name with different
// properties, 2 no such name. OID 12 does exist under another name, yet "nobody" gives 2, so the
// OID does not help to find a role.
TEST(ChangeAlerts, RoleComparison) {
  Pair p;
  EXPECT_EQ(cmpRole(p.P, role("same", 12)), 0);
  EXPECT_EQ(cmpRole(p.P, role("app", 10)), 1);
  EXPECT_EQ(cmpRole(p.P, role("same", 99)), 1);
  EXPECT_EQ(cmpRole(p.P, role("nobody", 12)), 2);
}

TEST(ChangeAlerts, TextsForPeople) {
  Pair p;
  // Written by hand and not taken from compareReports(), so each kind of heading can be checked;
  // the pair supplies just the two report times.
  std::vector<cmpResult> changes{{chalert::RoleRemoved, "r1", "", ""},
                                 {1001, "11.1", "11.2", ""},
                                 {chalert::IndexAdded, "", "shop.public.new_idx", "orders"},
                                 {chalert::IndexRemoved, "shop.public.x", "", "kept"},
                                 {1004, "4MB", "8MB", "work_mem"},
                                 {1009, "2 GiB", "3 GiB", "shop.public.orders"},
                                 {1010, "1 KiB", "2 KiB", "shop.public.i"},
                                 {1011, "1 KiB", "2 KiB", "ts"},
                                 {chalert::TablespaceChanged, "ts", "ts", ""}};
  auto h = makeHumanCA("pg1", p.P, p.N, changes);
  EXPECT_EQ(h.Server, "pg1");
  EXPECT_EQ(h.PrevAt, "2019-05-01 12:00:00 UTC");
  EXPECT_EQ(h.CurrAt, "2019-05-01 12:01:00 UTC");
  // Items keep the order of the changes. The detail moves into the heading for settings, sizes and
  // indexes, while an index's own name stays in the value columns.
  std::vector<humanInfoItemCA> want{{"Role Deleted", "r1", ""},
                                    {"PostgreSQL Version", "11.1", "11.2"},
                                    {"New Index Added to Table \"orders\"", "", "shop.public.new_idx"},
                                    {"Index Deleted from Table \"kept\"", "shop.public.x", ""},
                                    {"Configuration Setting \"work_mem\"", "4MB", "8MB"},
                                    {"Size of Table \"shop.public.orders\" Changed", "2 GiB", "3 GiB"},
                                    {"Size of Index \"shop.public.i\" Changed", "1 KiB", "2 KiB"},
                                    {"Size of Tablespace \"ts\" Changed", "1 KiB", "2 KiB"},
                                    {"Tablespace Modified", "ts", "ts"}};
  EXPECT_EQ(h.Changes, want);
  // A side that is empty is left out, so a removal shows just prev and an addition just curr.
  EXPECT_EQ(forPD(h.Changes[0]), "Role Deleted: prev=r1");
  EXPECT_EQ(forPD(h.Changes[1]), "PostgreSQL Version: prev=11.1 curr=11.2");
  EXPECT_EQ(forPD(h.Changes[2]), "New Index Added to Table \"orders\": curr=shop.public.new_idx");
}

}  // namespace
