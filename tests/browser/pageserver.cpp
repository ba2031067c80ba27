// Serves the built vantreld for the browser tests: a PostgreSQL cluster, a
// loopback SMTP server and a daemon of their own; one account with the
// fixture report under the server "db-primary-1" and 30 days of its history
// before it (counters restart once, three days ago), a generated report with
// many objects under "gen", and a quick view of the fixture report; a second
// account ("friend") without servers and a third ("mover", address not
// verified) with the server "spare"; every account has a password. Prints one JSON line on standard output:
//   {"base", "cookie", "quick", "quickCode", "user", "friend", "mover"}
// (each account {"email", "password"}), then answers one JSON line per line
// of standard input until it closes:
//   "mails"        -> {"mails": [{"to": [...], "cc": [...], "subject", "html"}]}
//   "sql TEXT"     -> {"rows": [[...], ...]} or {"error": "..."}
#include <cmath>
#include <iostream>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "db/maindb.h"
#include "statora/model.h"
#include "support/process.h"
#include "support/report_gen.h"
#include "support/smtp_server.h"
#include "util/bcrypt.h"
#include "util/log.h"
#include "vantreld/served.h"

namespace {

constexpr int64_t kDay = 86400;

struct Account {
  std::string email, password, apikey;
  nlohmann::json json() const { return {{"email", email}, {"password", password}}; }
};

// The fixture report at time t: counters grow at steady rates from t0 and
// start over at resetAt (a restart), sizes grow, gauges swing daily.
nlohmann::json historyReport(const nlohmann::json& fixture, int64_t t, int64_t t0, int64_t resetAt) {
  nlohmann::json d = fixture;
  const double up = static_cast<double>(t >= resetAt ? t - resetAt : t - t0);  // seconds of counting
  const double age = static_cast<double>(t - t0);
  const double wave = std::sin(2 * M_PI * static_cast<double>(t % kDay) / kDay);
  d["meta"]["at"] = t;
  // As a PostgreSQL 15.7 collector sends it.
  d["settings"]["server_version_num"] = {{"setting", "150007"}, {"bootval", "150007"}, {"source", "default"}};
  d["wal_count"] = 27 + static_cast<int>(10 * wave);
  for (auto& db : d["databases"]) {
    const double busy = db["name"] == "shop" ? 1.0 : 0.01;
    db["xact_commit"] = static_cast<int64_t>(1000 + up * 50 * busy);
    db["xact_rollback"] = static_cast<int64_t>(up * 0.5 * busy);
    db["blks_hit"] = static_cast<int64_t>(up * 5000 * busy * (1.2 + wave));
    db["blks_read"] = static_cast<int64_t>(up * 50 * busy);
    db["deadlocks"] = static_cast<int64_t>(up / (kDay / 2));
    db["size"] = db["size"].get<int64_t>() + static_cast<int64_t>(age * 1000 * busy);
  }
  double growth = 100;  // bytes a second, more for each later table
  for (auto& tb : d["tables"]) {
    tb["n_live_tup"] = tb["n_live_tup"].get<int64_t>() + static_cast<int64_t>(age * 2);
    tb["n_dead_tup"] = static_cast<int64_t>(1000 + 500 * wave);
    tb["seq_scan"] = static_cast<int64_t>(up / 3600);
    tb["idx_scan"] = static_cast<int64_t>(up * 20);
    tb["n_mod_since_analyze"] = t % kDay;
    tb["size"] = tb["size"].get<int64_t>() + static_cast<int64_t>(age * growth);
    growth *= 2;
  }
  double rate = 10;
  for (auto& st : d["statements"]) {
    const auto calls = static_cast<int64_t>(12 + up * rate);
    st["calls"] = calls;
    st["rows"] = calls;
    st["total_time"] = static_cast<double>(calls) * 2.5;
    rate /= 1000;
  }
  d["system"]["loadavg"] = 3 + 2 * wave;
  d["system"]["memused"] = static_cast<int64_t>(25769803776.0 * (1 + 0.1 * wave));
  return d;
}

// Stores the history of server through storage, as the intake would:
// every hour from 30 days back, every 30 minutes in the last week and
// every 5 minutes in the last day, ending before the latest report.
std::string storeHistory(const served::Env& env, const nlohmann::json& fixture, const std::string& apikey,
                         const std::string& server, int64_t latest) {
  auto mdb = db::NewMainDB(env.dsn(), nullptr);
  if (auto err = mdb->Init(); !err.ok()) return "storage: " + err.message();
  const int64_t t0 = latest - 30 * kDay, resetAt = latest - 3 * kDay;
  std::string failure;
  for (int64_t t = t0; t < latest && failure.empty();) {
    auto m = std::make_shared<statora::Model>();
    if (auto err = statora::Decode(historyReport(fixture, t, t0, resetAt).dump(), *m); !err.ok())
      failure = "history report: " + err.message();
    else if (auto r = mdb->InsertReport(apikey, server, m); !r)
      failure = "history at " + std::to_string(t) + ": " + r.error().message();
    const int64_t left = latest - t;
    t += left > 7 * kDay ? 3600 : left > kDay ? 1800 : 300;
  }
  mdb->Fini();
  return failure;
}

std::string addAccount(const served::Env& env, const Account& a, const std::string& name, bool verified) {
  auto hash = util::bcrypt::GenerateFromPassword(a.password, util::bcrypt::kMinCost);
  if (!hash) return hash.error().message();
  return testsupport::exec_sql(env.dsn(), "INSERT INTO users (name, email, company, password, apikey, "
                                          "email_verified_at) VALUES ('" + name + "', '" + a.email +
                                              "', 'Co', '" + *hash + "', '" + a.apikey + "', " +
                                              (verified ? "now()" : "NULL") + ")");
}

nlohmann::json answer(const std::string& line, const served::Env& env, const testsupport::SmtpServer& smtp) {
  if (line == "mails") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : smtp.mails())
      list.push_back({{"to", m.rcptTo}, {"from", m.mailFrom}, {"subject", m.subject}, {"html", m.html},
                      {"headers", m.headers}});
    return {{"mails", list}};
  }
  if (line.rfind("sql ", 0) == 0) {
    std::string err;
    auto rows = testsupport::query_rows(env.dsn(), line.substr(4), &err);
    if (!err.empty()) return {{"error", err}};
    return {{"rows", rows}};
  }
  return {{"error", "unknown command: " + line}};
}

}  // namespace

int main() {
  util::log::init();  // storage logs to standard error, not into the JSON lines
  auto fail = [](const std::string& what) {
    std::cerr << "pageserver: " << what << std::endl;
    return 1;
  };
  if (auto why = testsupport::smtpServerUnavailable(); !why.empty()) return fail(why);
  testsupport::TempDir mailDir;
  testsupport::SmtpServer smtp;
  if (auto err = smtp.start({}, mailDir.path()); !err.empty()) return fail("smtp: " + err);

  served::Env env;
  if (auto err = env.setUp("[SMTP]\nServer = \"" + smtp.address() + "\"\nFrom = \"noreply@example.com\"\n");
      !err.empty())
    return fail(err);
  if (auto err = env.startDaemon(); !err.empty()) return fail(err);
  const Account user{"rel-" + served::kAPIKey + "@example.com", "Relpass2024", served::kAPIKey};
  const Account friendAcc{"friend@example.com", "Friendpass1", "FriendKey0123456789abc"};
  const Account mover{"mover@example.com", "Moverpass1", "MoverKey01234567890abc"};
  for (auto [a, name, verified] : {std::tuple{&user, "Rel", true}, {&friendAcc, "Friend", true}, {&mover, "Mover", false}})
    if (auto err = addAccount(env, *a, name, verified); !err.empty()) return fail("account: " + err);

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The fixture report as a PostgreSQL 15.7 collector sends it.
  nlohmann::json fixture = nlohmann::json::parse(served::reportBody("db-primary-1", now))["data"];
  fixture["settings"]["server_version_num"] = {{"setting", "150007"}, {"bootval", "150007"}, {"source", "default"}};
  if (auto err = storeHistory(env, fixture, served::kAPIKey, "db-primary-1", now - 120); !err.empty())
    return fail(err);
  nlohmann::json latest{{"apikey", served::kAPIKey},
                        {"server", "db-primary-1"},
                        {"data", historyReport(fixture, now - 120, now - 120 - 30 * kDay, now - 120 - 3 * kDay)}};
  auto r = env.post("/api/v1/report", latest.dump());
  if (r.status != 200) return fail("report: " + std::to_string(r.status) + " " + r.body);
  r = env.post("/api/v1/report", served::reportBody("spare", now - 60, mover.apikey));
  if (r.status != 200) return fail("mover's report: " + std::to_string(r.status) + " " + r.body);

  auto gen = testsupport::MakeReport(testsupport::kSmallReport, now - 60);
  // One statement long enough to be folded.
  gen->Statements.at(0).Query =
      "SELECT o.id, o.customer_id, o.created_at, sum(i.quantity * i.price) AS total FROM orders o JOIN "
      "order_items i ON i.order_id = o.id WHERE o.created_at > now() - interval '7 days' AND o.status = $1 "
      "GROUP BY o.id, o.customer_id, o.created_at ORDER BY total DESC LIMIT 100";
  nlohmann::json genBody{{"apikey", served::kAPIKey},
                         {"server", "gen"},
                         {"data", nlohmann::json::parse(statora::Encode(*gen))}};
  r = env.post("/api/v1/report", genBody.dump());
  if (r.status != 200) return fail("generated report: " + std::to_string(r.status) + " " + r.body);

  r = env.post("/api/v1/quick", served::quickBody(now - 120));
  if (r.status != 200) return fail("quick: " + std::to_string(r.status) + " " + r.body);
  auto quick = nlohmann::json::parse(r.body);

  std::string cookie = env.loginCookie();
  if (cookie.empty()) return fail("no login cookie");
  const std::string prefix = "Cookie: vnsk=";
  nlohmann::json out{{"base", env.base},
                     {"cookie", cookie.substr(prefix.size())},
                     {"quick", quick.value("url", "")},
                     {"quickCode", quick.value("code", "")},
                     {"user", user.json()},
                     {"friend", friendAcc.json()},
                     {"mover", mover.json()}};
  std::cout << out.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line, env, smtp).dump() << std::endl;
  return 0;
}
