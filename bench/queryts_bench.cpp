// Chart series over HTTP: "/web/v1/queryts" for five series over a week of
// one-minute reports, the front end in this process on a loopback port.
//
//   queryts_bench [CONNINFO]   (default: $VANTREL_TEST_PG)
//
// One server holds every series that the fixture report (tests/data/
// report.json) gives, each with a sample per minute for a week (10,080
// reports), written directly with SQL. The request asks for five
// server-wide series over the whole week, once plain and once with
// "Accept-Encoding: gzip". Prints the median and the best time per request
// of each and the answer's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchdb.h"
#include "db/maindb.h"
#include "db/metrics.h"
#include "statora/model.h"
#include "support/http.h"
#include "util/crypter.h"
#include "util/slug.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/web/webapi/webapi.h"
#include "vantreld/web/webui.h"

namespace {

using Clock = std::chrono::steady_clock;
// 7 * 24 * 60 is 10,080 samples per series, one a minute. kRuns is odd, so the middle time is a
// true median.
constexpr int kReports = 7 * 24 * 60, kSeries = 5, kRuns = 21;
constexpr int64_t kStart = 1718150400;  // 2024-06-12 00:00:00 UTC, a Wednesday: the week spans two partitions

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

void exec(db::MainDB& mdb, const std::string& sql) {
  if (util::Error err = mdb.RawDB()->Exec(sql); !err.ok()) die(sql.substr(0, 80) + ": " + err.message());
}

// Start needs a report API, but this benchmark uploads nothing. Both methods answer 500, so a
// request that reached them by mistake would fail visibly.
class NoRest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick) override { return {{}, 500}; }
  int Report(api::ReqReport) override { return 500; }
};

struct Timing {
  double median = 0, best = 0;
  size_t bytes = 0;
};

Timing timeRequests(const std::string& url, const std::string& body, std::vector<std::string> headers) {
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < kRuns; i++) {
    auto start = Clock::now();
    auto r = testsupport::http_request("POST", url, body, headers);
    // The time is taken before the status is checked, so the check stays out of the figure. It
    // covers the whole exchange as the client sees it, including the transfer of the answer.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 200) die(fmt::format("queryts answered {}: {}{}", r.status, r.error, r.body.substr(0, 200)));
    bytes = r.body.size();
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[0], bytes};
}

int run(const std::string& dsn) {
  auto mdb = db::NewMainDB(dsn, nullptr);
  if (!mdb->Init().ok()) die("storage init failed");
  exec(*mdb,
       "INSERT INTO users (name, company, email, password, apikey, email_verified_at) VALUES ('n', 'c', "
       "'b@example.com', 'x', 'k', now());"
       "INSERT INTO servers (user_id, name) SELECT id, 'srv' FROM users;");

  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/report.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  statora::Model m;
  if (util::Error err = statora::Decode(text, m); !err.ok()) die("fixture report: " + err.message());
  // Holds each pair of qualifier and metric once, so that a pair extracted twice still gets a
  // single series row.
  std::set<std::pair<std::string, int>> series;
  std::vector<int> serverWide;
  for (const auto& x : db::ExtractMetrics(&m)) {
    if (!series.emplace(x.Qualifier1, x.MetricID).second) continue;
    // The charted metrics are the first five with an empty qualifier in extraction order, passing
    // over metric 1.
    if (x.Qualifier1.empty() && x.MetricID != 1 && serverWide.size() < kSeries) serverWide.push_back(x.MetricID);
  }
  if (serverWide.size() < kSeries) die("the fixture report has too few server-wide series");
  for (const auto& [q, metric] : series) {
    // Selecting from servers inserts one row per call, since there is one server. Names go in as
    // parameters, so quotes in them need no escaping.
    auto r = mdb->RawDB()->Query("INSERT INTO series (server_id, qualifier1, metric) SELECT id, $1, $2 FROM servers",
                                 {q, metric});
    if (!r.ok()) die("series: " + r.error().message());
  }
  auto t0 = Clock::now();
  // AT TIME ZONE 'utc' turns the instant into a plain UTC timestamp, whatever the session's time
  // zone. i runs from 0 to 10,079, so the last sample is at kStart + 604,740.
  exec(*mdb, fmt::format("INSERT INTO timeseries (series_id, at, value) SELECT s.id, to_timestamp({} + 60 * i) AT "
                         "TIME ZONE 'utc', random() * 1e6 FROM series s, generate_series(0, {}) i",
                         kStart, kReports - 1));
  exec(*mdb, "ANALYZE");
  std::printf("%zu series of %d samples each written in %.1f s\n", series.size(), kReports,
              std::chrono::duration<double>(Clock::now() - t0).count());

  vantreld::AppContext& g = *new vantreld::AppContext;  // background work may outlive run()
  util::Config cfg;
  // Port 0 lets the system pick a free port; ui->port() gives the real one for the URL.
  cfg.Listen = "127.0.0.1:0";
  g.config.Set(cfg);
  g.ext = {"http://127.0.0.1/", "/"};
  // The front end and the crypter that makes the cookie below must share this secret, or the
  // cookie could not be decrypted.
  const std::string secret = util::MakeSlug().substr(0, 16);
  g.siteConfig[vantreld::kSiteSecretKey] = secret;
  auto ui = std::make_shared<vantreld::webUI>(g);
  ui->setDummyCost(4);
  if (util::Error err = ui->Start(mdb, std::make_shared<NoRest>(), vantreld::newWebAPI(mdb, g)); !err.ok())
    die("web front end: " + err.message());

  // The request needs a signed-in user: the session is stored under sid, and the encrypted cookie
  // carries the same sid with a time one hour ahead.
  const std::string sid = util::MakeSlug();
  auto uid = mdb->RawDB()->Query("SELECT id FROM users");
  if (!uid.ok() || !mdb->SessionCreate(sid, std::stoll(std::string(uid->text(0, 0)))).ok()) die("session");
  auto cookie = util::NewCrypter(secret)->EncryptGob(vantreld::cookieData{sid, vantreld::UnixNow() + 3600}, "");
  if (!cookie.ok()) die("cookie");

  // Doubled braces are fmt's escape for literal ones. The finished text reads
  // {"series":[{"server":"srv","qual":"","metric":N},...],"from":1718150400,"to":1718755140}, the
  // range running from the first sample to the last.
  std::string body = R"({"series":[)";
  for (size_t i = 0; i < serverWide.size(); i++)
    body += fmt::format(R"({}{{"server":"srv","qual":"","metric":{}}})", i ? "," : "", serverWide[i]);
  body += fmt::format(R"(],"from":{},"to":{}}})", kStart, kStart + 60 * (kReports - 1));
  const std::string url = fmt::format("http://127.0.0.1:{}/web/v1/queryts", ui->port());
  std::vector<std::string> headers{"Content-Type: application/json", "Cookie: vnsk=" + *cookie};

  auto plain = timeRequests(url, body, headers);
  // Added only after the plain runs, so the two measurements differ in this header alone.
  headers.push_back("Accept-Encoding: gzip");
  auto packed = timeRequests(url, body, headers);
  // The front end works on mdb, so it stops before the storage is closed.
  ui->Stop();
  mdb->Fini();

  // The point count is the number of samples stored per series; it is not read from the answer.
  std::printf("queryts, %d series x %d points, %d runs each:\n", kSeries, kReports, kRuns);
  std::printf("  plain  median %7.1f ms   best %7.1f ms   answer %9zu bytes\n", plain.median, plain.best,
              plain.bytes);
  std::printf("  gzip   median %7.1f ms   best %7.1f ms   answer %9zu bytes\n", packed.median, packed.best,
              packed.bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::withOwnDatabase(argv[0], "queryts_bench", argc > 1 ? argv[1] : "", run);
}
