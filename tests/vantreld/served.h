// A running vantreld serving HTTP on a free loopback port, over a PostgreSQL
// cluster of its own (so that tests may stop and start the database), in a
// temporary root with its configuration file.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "proc.h"
#include "support/cluster.h"
#include "support/frontend.h"
#include "support/http.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "vantreld/web/webui.h"

namespace served {

inline const std::string kAPIKey = "RelTestKey0123456789ab";

// The fixture report as an upload for server at the given time.
inline std::string reportBody(const std::string& server, int64_t at, const std::string& apikey = kAPIKey) {
  static const nlohmann::json doc = [] {
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/report.json");
    return nlohmann::json::parse(in);
  }();
  nlohmann::json data = doc;
  data["meta"]["at"] = at;
  return nlohmann::json{{"apikey", apikey}, {"server", server}, {"data", data}}.dump();
}

// The first value of the first row of a query, as text; empty on failure
// (with err set).
inline std::string queryValue(const std::string& dsn, const std::string& sql, std::string* err = nullptr) {
  std::string e;
  auto rows = testsupport::query_rows(dsn, sql, &e);
  if (e.empty() && (rows.empty() || rows[0].empty())) e = "no rows";
  if (!e.empty()) {
    if (err) *err = e;
    return "";
  }
  return rows[0][0];
}

inline std::string quickBody(int64_t at) {
  auto up = nlohmann::json::parse(reportBody("x", at));
  return nlohmann::json{{"data", up["data"]}}.dump();
}

class Env {
 public:
  // Starts the cluster, makes the database and the daemon's configuration;
  // extraConfig is appended to the file. Error text or empty.
  std::string setUp(const std::string& extraConfig = "") {
    if (auto err = cluster.start(); !err.empty()) return err;
    if (auto err = cluster.createDatabase("vantrel"); !err.empty()) return "create database: " + err;
    port = testsupport::free_tcp_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    root.shareFromCheckout();
    root.config(vtproc::serveConfig(port, cluster.dsn("vantrel"), base + "/") + extraConfig);
    return {};
  }

  // Starts vantreld and waits until it answers "/ping". Error text or empty.
  std::string startDaemon() { return vtproc::startServing(daemon, root, base); }

  // Ends vantreld at once, as a crash would.
  void killDaemon() {
    daemon->signal(SIGKILL);
    daemon->wait();
    daemon.reset();
  }

  // An account with the API key (the daemon has made the schema).
  std::string addAccount(const std::string& apikey = kAPIKey) {
    return testsupport::exec_sql(
        cluster.dsn("vantrel"),
        "INSERT INTO users (name, email, company, password, apikey) VALUES ('Rel', 'rel-" + apikey +
            "@example.com', 'Co', 'x', '" + apikey + "')");
  }

  // A login session of the account and its cookie header ("Cookie: vnsk=..."),
  // made the way the login page makes them. Empty on failure.
  std::string loginCookie(const std::string& apikey = kAPIKey) {
    const std::string sid = "RelSession" + apikey.substr(0, 12);
    if (!testsupport::exec_sql(dsn(), "INSERT INTO sessions (id, user_id) SELECT '" + sid +
                                          "', id FROM users WHERE apikey = '" + apikey + "'")
             .empty())
      return "";
    std::string hex = queryValue(dsn(), "SELECT encode(value, 'hex') FROM site_config WHERE key = 1");
    std::string secret;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) secret += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return testsupport::sessionCookieHeader(sid, secret, static_cast<int64_t>(std::time(nullptr)) + 3600);
  }

  testsupport::HttpResponse ping() const { return testsupport::http_request("GET", base + "/ping"); }
  testsupport::HttpResponse post(const std::string& path, const std::string& body) const {
    return testsupport::http_request("POST", base + path, body, {"Content-Type: application/json"});
  }
  testsupport::HttpResponse get(const std::string& path, const std::vector<std::string>& headers = {}) const {
    return testsupport::http_request("GET", base + path, "", headers);
  }

  std::string dsn() const { return cluster.dsn("vantrel"); }

  testsupport::Cluster cluster;
  vtproc::Root root;
  int port = 0;
  std::string base;
  std::unique_ptr<vtproc::Daemon> daemon;
};

inline bool haveCluster() { return !testsupport::cluster_dsn().empty(); }

}  // namespace served
