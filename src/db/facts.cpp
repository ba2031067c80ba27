// Account-statistics facts for the weekly mail.
#include "db/maindql.h"

namespace db {

namespace {
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt getUserServers = stmts.add(
    {"getUserServers", F::QueryRows,
     "SELECT users.id, users.name, users.email, servers.id, servers.name, series.id FROM   users JOIN "
     "servers ON users.id = servers.user_id JOIN series on servers.id = series.server_id WHERE  "
     "users.weekly_update AND servers.last_report > now() - '1 day'::interval AND series.qualifier1 = '' "
     "AND series.metric = 1 AND users.account_type = 1 ORDER  BY users.id ASC, servers.id ASC",
     L::None, {}});
Stmt getLastReportOfServer = stmts.add(
    {"getLastReportOfServer", F::QueryRow, "SELECT report FROM servers WHERE id=$1", L::Pairs,
     {{"serverID"}}});
}  // namespace stmt

const StatementGroup& factStatements() { return stmts; }

}  // namespace db
