/*
 * Turns each Store call into one batch and passes it through a bounded queue to a single
 * background thread, which writes the batches in order through a UDP or HTTP client. Connect gives
 * the thread its own hold on the queue and a plain pointer to the client. Close takes both out
 * under mu_ and finishes the work outside it. When the server is slow and the queue fills up,
 * Store waits.
 */
#include "util/metrics/influxdb.h"

#include "util/log.h"

namespace util::metrics {

bool BatchQueue::Push(BatchPoints b) {
  std::unique_lock lk(mu_);
  notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  q_.push_back(std::move(b));
  notEmpty_.notify_one();
  return true;
}

bool BatchQueue::Pop(BatchPoints& out) {
  std::unique_lock lk(mu_);
  notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return true;
}

void BatchQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

InfluxDB::~InfluxDB() { Close(); }

Error InfluxDB::Connect(const InfluxDBConfig& conf) {
  // A server URL fails here on the colon after its scheme, which ends up in the host or leaves a
  // port that is not a number, and so falls through to HTTP.
  auto client = NewUDPClient(conf.Addr);
  if (!client) {
    client = NewHTTPClient({conf.Addr, conf.Username, conf.Password, httpTimeout_});
    if (!client) return client.error();
  }
  return Connect(std::move(*client), conf.Database, conf.Debug);
}

Error InfluxDB::Connect(std::unique_ptr<LineClient> client, std::string database, bool dbg) {
  std::lock_guard lk(mu_);
  if (c) return Error("influxdb: already connected");
  c = std::move(client);
  db = std::move(database);
  debug = dbg;
  ch = std::make_shared<BatchQueue>(kQueueCapacity);
  wg = std::thread(&InfluxDB::sender, this, ch, c.get(), debug);
  return {};
}

void InfluxDB::Close() {
  std::shared_ptr<BatchQueue> q;
  std::thread t;
  std::unique_ptr<LineClient> client;
  {
    std::lock_guard lk(mu_);
    if (!c) return;
    q = std::move(ch);
    t = std::move(wg);
    client = std::move(c);
  }
  // The queue is closed first so that the sender drains it and leaves its loop; the client must
  // outlive the join because the thread still writes through it.
  q->Close();
  t.join();
  client->Close();
}

void InfluxDB::Store(std::vector<Point> points) {
  std::shared_ptr<BatchQueue> q;
  BatchPointsConfig conf;
  bool dbg;
  {
    std::lock_guard lk(mu_);
    if (!ch) return;  // not connected, or closed
    q = ch;
    conf.Database = db;
    dbg = debug;
  }
  auto bp = NewBatchPoints(std::move(conf));
  if (!bp) {
    if (dbg) VLOG("influxdb: batch: {}", bp.error());
    return;
  }
  Time now = std::chrono::system_clock::now();
  for (const auto& p : points) {
    auto lp = NewLinePoint(p.Name, p.Tags ? &*p.Tags : nullptr, p.Fields ? &*p.Fields : nullptr,
                           p.At == Time{} ? now : p.At);
    if (!lp) {
      if (dbg) VLOG("influxdb: point: {}", lp.error());
      continue;
    }
    bp->points.push_back(std::move(*lp));
  }
  // Pushed without mu_: Push may wait for room, and Close needs mu_ to reach the queue and wake
  // it.
  q->Push(std::move(*bp));
}

void InfluxDB::sender(std::shared_ptr<BatchQueue> q, LineClient* client, bool dbg) {
  BatchPoints bp;
  while (q->Pop(bp)) {
    if (auto e = client->Write(bp); !e.ok() && dbg) VLOG("influxdb: write: {}", e);
  }
}

}  // namespace util::metrics
