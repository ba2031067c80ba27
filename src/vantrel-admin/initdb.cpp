// initdb: the service schema installed migration by migration, as the
// daemon's storage layer would bring an older database up to date.
#include "db/dal.h"
#include "db/schema.h"
#include "vantrel-admin/commands.h"
#include "vantrel-admin/util.h"

namespace admin {

util::Error initDB() {
  db::DAL dal(ctx().initdbDSN, db::MainDBSchema(), "");
  if (util::Error err = dal.Init(); !err.ok()) return err;
  dal.Fini();
  return {};
}

}  // namespace admin
