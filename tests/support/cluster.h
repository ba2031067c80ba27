// A PostgreSQL cluster of one test's own (scripts/pg with its own directory
// and port), for tests that stop and start the database under a running
// daemon without disturbing the shared test cluster.
#pragma once

#include <string>

namespace testsupport {

class Cluster {
 public:
  // Picks a directory below VANTREL_TEST_TMP (or /tmp) and a free port;
  // starts nothing. The cluster is a throwaway one (no fsync) unless durable.
  explicit Cluster(bool durable = false);
  // Stops the cluster and removes its directory.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Each gives the error text, or empty on success. start makes the cluster
  // when it is new and waits until it accepts connections; stop is a fast
  // shutdown that ends open sessions, waits until the server is gone and
  // checks that it is.
  std::string start();
  std::string stop();
  std::string createDatabase(const std::string& name);

  int port() const { return port_; }
  // Connection string over TCP on the loopback interface.
  std::string dsn(const std::string& dbname = "postgres") const;

 private:
  std::string base_;  // our temporary directory
  std::string dir_;   // the cluster's directory below it
  int port_ = 0;
  bool durable_;
  bool started_ = false;
};

}  // namespace testsupport
