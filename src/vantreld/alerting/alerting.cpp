#include "vantreld/alerting/alerting.h"

namespace vantreld {

// Placeholders until alerting and change alerting are built: they accept the
// report and do nothing with it.
void doAlerting(std::shared_ptr<db::MainDB>, std::string, std::string, std::shared_ptr<const statora::Model>) {}

void doChangeAlerting(std::shared_ptr<db::MainDB>, std::string, std::string, std::string,
                      std::shared_ptr<const statora::Model>) {}

}  // namespace vantreld
