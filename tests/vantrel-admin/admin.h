// Runs the built vantrel-admin as an operator would: in a temporary root
// directory holding etc/vantrel/vantrel.cfg, against the test cluster.
#pragma once
#include <string>
#include <vector>

#include "db/dal.h"
#include "db/schema.h"
#include "vantreld/proc.h"

namespace admintest {

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the tool to its end in root.
inline Run run(const vtproc::Root& root, std::vector<std::string> args) {
  vtproc::Daemon p(root, std::move(args), {}, "vantrel-admin");
  Run r;
  r.status = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

// A configuration file naming dsn, plus extra TOML lines.
inline void configure(const vtproc::Root& root, const std::string& dsn, const std::string& more = "") {
  root.config("DSN = \"" + dsn + "\"\n" + more);
}

// Installs the daemon's schema in one step.
inline void installSchema(const std::string& dsn) {
  db::DAL dal(dsn, db::MainDBSchema(), db::MainDBFullSchema());
  util::Error err = dal.Init();
  ASSERT_TRUE(err.ok()) << err.message();
  dal.Fini();
}

}  // namespace admintest
