// eventlog tail (being built).
#include "vantrel-admin/commands.h"
namespace admin {
util::Error eventlogTail() { return util::errorf("eventlog tail: not available in this build"); }
}  // namespace admin
