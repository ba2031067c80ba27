// Time-series samples derived from one report. The metric ids (1..63) are
// named in api/codes/metrics.h.
#pragma once

#include <string>
#include <vector>

#include "statora/model.h"

namespace db {

struct ExtractedMetric {
  std::string Qualifier1;  // the object of the sample; empty for server-wide metrics
  int MetricID = 0;  // api::metric::ID
  double Value = 0;
  bool operator==(const ExtractedMetric&) const = default;
};

// The samples of a report in their fixed emission order; metrics whose
// condition fails are left out. A null report gives no samples.
std::vector<ExtractedMetric> ExtractMetrics(const statora::Model* report);

}  // namespace db
