// Rendering of the server overview and of the databases page (every table
// and index) from a report with 2,000 tables, 4,000 indexes and 1,000
// statements: each round copies the decoded report, trims it as the page
// does, builds the page data and renders the template, as the handlers do
// after the storage read. Prints p50 and p99 in milliseconds.
//
//   build/bench/pages_bench [rounds]   (run from the checkout: it reads the templates)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/report_gen.h"
#include "util/web/renderer.h"
#include "vantreld/web/pages/pages.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Page {
  const char* name;
  const char* tmpl;
  unsigned strip;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1) rounds = 1;
  auto report = testsupport::MakeReport({8, 2000, 4000, 1000}, 1718281500);
  // A busy server: backends and settings as the overview shows them.
  for (int i = 0; i < 300; ++i) {
    statora::Backend b;
    b.PID = 10000 + i;
    b.DBName = "db" + std::to_string(i % 8);
    b.State = i % 3 ? "idle" : "active";
    b.XactStart = 1718281500 - i;
    b.Query = "SELECT * FROM table_" + std::to_string(i) + " WHERE id = $1";
    report->Backends.push_back(b);
  }
  report->Settings["max_connections"] = {"500", "100", "configuration file"};
  report->Settings["server_version"] = {"15.7", "", "default"};

  util::web::Renderer renderer("usr/share/vantrel/templates", vantreld::pages::pageTemplateFuncs());
  if (auto err = renderer.EnableAssetMapping("usr/share/vantrel/assets.json", "/assets/"); !err.ok()) {
    std::fprintf(stderr, "asset map: %s (run from the checkout)\n", err.message().c_str());
    return 1;
  }
  if (auto err = renderer.Load(); !err.ok()) {
    std::fprintf(stderr, "templates: %s (run from the checkout)\n", err.message().c_str());
    return 1;
  }
  const unsigned tablesPage = vantreld::pages::kStripBackends | vantreld::pages::kStripSequences | vantreld::pages::kStripUserFunctions |
                              vantreld::pages::kStripSettings | vantreld::pages::kStripStatements;
  const unsigned overview = vantreld::pages::kStripTables | vantreld::pages::kStripIndexes | vantreld::pages::kStripSequences |
                            vantreld::pages::kStripUserFunctions | vantreld::pages::kStripStatements;
  const Page pages[] = {{"overview", "server/overview.html", overview},
                        {"tables (server/dbs)", "server/dbs.html", tablesPage},
                        {"queries", "server/queries.html", vantreld::pages::kStripAll & ~vantreld::pages::kStripStatements}};
  std::printf("report: %zu tables, %zu indexes, %zu statements, %zu backends; %d rounds\n", report->Tables.size(),
              report->Indexes.size(), report->Statements.size(), report->Backends.size(), rounds);
  for (const auto& p : pages) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      statora::Model m = *report;
      vantreld::pages::OptReportStrip(m, p.strip);
      util::TemplateData d;
      d.set("HeadTitle", "Vantrel - bench");
      d.set("Slug", "bench");
      d.set("Name", "bench");
      d.set("ExtURLPath", "/");
      d.set("Sidebar", vantreld::pages::sidebarData(vantreld::pages::makeServerSidebar("bench", "/")));
      util::SetMoved(d, "Model", vantreld::pages::modelData(m, {1718281600, "", ""}));
      std::string out;
      if (auto err = renderer.Render(out, p.tmpl, d); !err.ok()) {
        std::fprintf(stderr, "render %s: %s\n", p.tmpl, err.message().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      bytes = out.size();
    }
    std::printf("%-20s p50 %7.2f ms  p99 %7.2f ms  (%zu KiB of HTML)\n", p.name, percentile(ms, 0.5),
                percentile(ms, 0.99), bytes / 1024);
  }
  return 0;
}
