// A database of a benchmark's own: made on the cluster named by CONNINFO
// (or $VANTREL_TEST_PG), where the user may create databases, and dropped
// when the run ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "db/pq.h"
#include "util/log.h"

namespace bench {

// Runs body with the connection string of a fresh database named
// "<prefix>_<pid>_<time>"; conninfo "" means $VANTREL_TEST_PG. Log lines are
// kept out of the figures. The exit status: 2 without a cluster, 1 when the
// database cannot be made or dropped or body throws, otherwise body's.
inline int withOwnDatabase(const char* prog, const std::string& prefix, std::string conninfo,
                           const std::function<int(const std::string& dsn)>& body) {
  if (conninfo.empty()) {
    const char* env = std::getenv("VANTREL_TEST_PG");
    conninfo = env ? env : "";
  }
  if (conninfo.empty()) {
    std::fprintf(stderr, "usage: %s CONNINFO (or set VANTREL_TEST_PG)\n", prog);
    return 2;
  }
  std::ofstream devnull("/dev/null");
  util::log::Capture quiet(devnull);

  auto admin = db::Conn::Open(conninfo);
  if (!admin) {
    std::fprintf(stderr, "%s: connect: %s\n", prog, admin.error().message().c_str());
    return 1;
  }
  const std::string name = fmt::format("{}_{}_{}", prefix, getpid(), std::time(nullptr));
  if (util::Error err = (*admin)->Exec("CREATE DATABASE " + name); !err.ok()) {
    std::fprintf(stderr, "%s: create database: %s\n", prog, err.message().c_str());
    return 1;
  }
  int status = 0;
  try {
    status = body(conninfo + " dbname=" + name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prog, e.what());
    status = 1;
  }
  if (util::Error err = (*admin)->Exec("DROP DATABASE " + name + " WITH (FORCE)"); !err.ok()) {
    std::fprintf(stderr, "%s: drop database %s: %s\n", prog, name.c_str(), err.message().c_str());
    status = 1;
  }
  return status;
}

}  // namespace bench
