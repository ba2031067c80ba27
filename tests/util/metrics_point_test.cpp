#include "util/metrics/point.h"

#include <gtest/gtest.h>

using namespace util::metrics;

namespace {
struct Recorder : Storer {
  std::vector<Point> got;
  void Store(std::vector<Point> pts) override {
    for (auto& p : pts) got.push_back(std::move(p));
  }
};
}  // namespace

TEST(MetricPoints, AbsentStorerDoesNothing) {
  StorerPtr none;
  StoreOne(none, "restless", "n", int64_t{1});
  Store(none, "restless", {{"n", 1.5}});
  StoreOnePoint(none, NewPoint("x"));
  SUCCEED();
}

TEST(MetricPoints, HelpersBuildOnePoint) {
  auto rec = std::make_shared<Recorder>();
  StoreOne(rec, "task_vacuum", "elapsed", 2.5);
  ASSERT_EQ(rec->got.size(), 1u);
  const Point& p = rec->got[0];
  EXPECT_EQ(p.Name, "task_vacuum");
  EXPECT_EQ(p.At, Time{});
  EXPECT_FALSE(p.Tags.has_value());
  ASSERT_TRUE(p.Fields.has_value());
  EXPECT_EQ(std::get<double>(p.Fields->at("elapsed")), 2.5);
}

TEST(MetricPoints, AddReplacesAndCreatesMaps) {
  Point p = NewPoint("restless");
  EXPECT_FALSE(p.Tags);
  p.AddTag("op", "report");
  p.AddTag("op", "quick");
  p.AddField("status", int64_t{200});
  p.AddField("status", int64_t{400});
  EXPECT_EQ(p.Tags->size(), 1u);
  EXPECT_EQ(p.Tags->at("op"), "quick");
  EXPECT_EQ(std::get<int64_t>(p.Fields->at("status")), 400);
}
