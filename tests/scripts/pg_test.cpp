// The clusters of scripts/pg: the local run's keeps what it stores and has
// the write settings of a service database, the tests' throwaway ones trade
// durability for speed.
#include <gtest/gtest.h>

#include "support/cluster.h"
#include "support/pg.h"

namespace {

TEST(PgScript, OnlyThrowawayClustersGiveUpDurability) {
  if (testsupport::cluster_dsn().empty()) GTEST_SKIP() << "no test cluster (VANTREL_TEST_PG)";
  const struct {
    bool durable;
    const char* want;
  } cases[] = {{true, "on"}, {false, "off"}};
  for (const auto& c : cases) {
    testsupport::Cluster cluster(c.durable);
    ASSERT_EQ(cluster.start(), "");
    std::string err;
    auto rows = testsupport::query_rows(
        cluster.dsn(), "SELECT current_setting('fsync'), current_setting('full_page_writes'), "
                       "current_setting('synchronous_commit')",
        &err);
    ASSERT_EQ(rows.size(), 1u) << err;
    EXPECT_EQ(rows[0], (std::vector<std::string>{c.want, c.want, c.want})) << "durable=" << c.durable;
    if (c.durable) {
      rows = testsupport::query_rows(
          cluster.dsn(), "SELECT current_setting('wal_compression'), current_setting('checkpoint_timeout'), "
                         "current_setting('max_wal_size')",
          &err);
      ASSERT_EQ(rows.size(), 1u) << err;
      EXPECT_EQ(rows[0], (std::vector<std::string>{"lz4", "15min", "4GB"}));
    }
    EXPECT_EQ(cluster.stop(), "");
  }
}

}  // namespace
