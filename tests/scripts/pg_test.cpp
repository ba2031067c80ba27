// The clusters of scripts/pg: the local run's keeps what it stores, the
// tests' throwaway ones trade that for speed.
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
    EXPECT_EQ(cluster.stop(), "");
  }
}

}  // namespace
