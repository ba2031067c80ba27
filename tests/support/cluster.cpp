#include "support/cluster.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/loopback.h"
#include "support/pg.h"
#include "support/process.h"

namespace testsupport {

namespace {
std::string script() { return std::string(VANTREL_SOURCE_DIR) + "/scripts/pg"; }
}  // namespace

Cluster::Cluster(bool durable) : durable_(durable) {
  const char* tmp = std::getenv("VANTREL_TEST_TMP");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-cluster-XXXXXX";
  if (::mkdtemp(tmpl.data())) {
    base_ = tmpl;
    // The server runs as the postgres user, which must reach its directory.
    std::filesystem::permissions(base_, std::filesystem::perms(0755));
    dir_ = base_ + "/pg";
  }
  port_ = free_tcp_port();
}

Cluster::~Cluster() {
  if (started_) stop();
  if (!base_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
}

std::string Cluster::start() {
  if (dir_.empty() || port_ == 0) return "no directory or port for the cluster";
  std::string log = base_ + "/pg-script.log";
  int rc = runShell(script() + " start '" + dir_ + "' " + std::to_string(port_) + (durable_ ? "" : " throwaway") +
                    " >>'" + log + "' 2>&1");
  if (rc != 0) return "scripts/pg start failed with status " + std::to_string(rc) + " (see " + log + ")";
  started_ = true;
  return {};
}

std::string Cluster::stop() {
  int rc = runShell(script() + " stop '" + dir_ + "' >/dev/null 2>&1");
  started_ = false;
  if (rc != 0) return "scripts/pg stop failed with status " + std::to_string(rc);
  // scripts/pg stop does not fail when the server stays up; pg_ctl status
  // gives 3 when no server runs in the directory. As root it must run as
  // the postgres user.
  std::string status = "/usr/lib/postgresql/15/bin/pg_ctl status -D '" + dir_ + "/data'";
  if (::geteuid() == 0) status = "runuser -u postgres -- " + status;
  rc = runShell(status + " >/dev/null 2>&1");
  if (rc == 3) return {};
  started_ = true;  // still there: the destructor tries again
  return rc == 0 ? "the server still runs after stop" : "pg_ctl status failed with status " + std::to_string(rc);
}

std::string Cluster::createDatabase(const std::string& name) {
  return exec_sql(dsn(), "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'");
}

std::string Cluster::dsn(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname +
         " connect_timeout=10";
}

}  // namespace testsupport
