// The InfluxDB metrics sender: batches each Store call and writes the batches
// from one background thread over UDP or HTTP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/metrics/config.h"
#include "util/metrics/lineproto.h"
#include "util/metrics/point.h"
#include "util/result.h"

namespace util::metrics {

// A bounded queue of batches; Push waits while it is full.
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : cap_(capacity) {}
  // False (batch dropped) once the queue is closed.
  bool Push(BatchPoints b);
  // The next batch; false when the queue is closed and empty.
  bool Pop(BatchPoints& out);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<BatchPoints> q_;
  size_t cap_;
  bool closed_ = false;
};

class InfluxDB : public Storer {
 public:
  static constexpr size_t kQueueCapacity = 10;

  InfluxDB() = default;
  ~InfluxDB() override;  // closes
  InfluxDB(const InfluxDB&) = delete;
  InfluxDB& operator=(const InfluxDB&) = delete;

  // UDP when Addr is host:port, else HTTP with Addr as the server URL. On
  // failure nothing is started.
  Error Connect(const InfluxDBConfig& conf);
  // Starts sending through the given client.
  Error Connect(std::unique_ptr<LineClient> client, std::string database, bool debug);
  // Writes every queued batch, then closes the client. Later points are dropped.
  void Close();
  void Store(std::vector<Point> points) override;

  // Bound of one HTTP write; set before Connect.
  void SetHTTPTimeout(std::chrono::milliseconds t) { httpTimeout_ = t; }

 private:
  void sender(std::shared_ptr<BatchQueue> q, LineClient* client, bool debug);

  std::mutex mu_;  // guards the fields below against Close
  std::unique_ptr<LineClient> c;
  std::string db;
  std::shared_ptr<BatchQueue> ch;
  std::thread wg;
  bool debug = false;
  std::chrono::milliseconds httpTimeout_ = kHTTPTimeout;
};

}  // namespace util::metrics
