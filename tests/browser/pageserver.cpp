// Serves the built vantreld for the browser tests: a PostgreSQL cluster and
// a daemon of their own, one account with the fixture report under the
// server "db-primary-1", a generated report with many objects under "gen",
// and a quick view of the fixture report. Prints one JSON line
// {"base", "cookie", "quick"} on standard output, then serves until its
// standard input closes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/report_gen.h"
#include "vantreld/served.h"

int main() {
  auto fail = [](const std::string& what) {
    std::cerr << "pageserver: " << what << std::endl;
    return 1;
  };
  served::Env env;
  if (auto err = env.setUp(); !err.empty()) return fail(err);
  if (auto err = env.startDaemon(); !err.empty()) return fail(err);
  if (auto err = env.addAccount(); !err.empty()) return fail("account: " + err);

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto r = env.post("/api/v1/report", served::reportBody("db-primary-1", now - 120));
  if (r.status != 200) return fail("report: " + std::to_string(r.status) + " " + r.body);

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
  std::string quickURL = nlohmann::json::parse(r.body).value("url", "");

  std::string cookie = env.loginCookie();
  if (cookie.empty()) return fail("no login cookie");
  const std::string prefix = "Cookie: vnsk=";
  nlohmann::json out{{"base", env.base}, {"cookie", cookie.substr(prefix.size())}, {"quick", quickURL}};
  std::cout << out.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
