// Chat and incident notifiers: Slack, PagerDuty, VictorOps and xMatters.
// Every message is posted from a background task of its own, tried up to the
// notifier's retry count; the outcome only reaches the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

using Duration = std::chrono::milliseconds;

// Pause after a failed attempt.
inline constexpr Duration kNotifyRetryPause = std::chrono::seconds(5);
// The PagerDuty Events API v2 enqueue endpoint.
inline constexpr const char* kPagerDutyEnqueueURL = "https://events.pagerduty.com/v2/enqueue";
// Where a dead Slack webhook ends up after its redirects.
inline constexpr const char* kSlackAPIRoot = "https://api.slack.com/";

// How a task waits between attempts; the default sleeps. Tests substitute
// one that records the pauses.
using PauseFunc = std::function<void(Duration)>;

struct PagerDutyPayload {
  std::string Summary;
  std::string Source;
  std::string Severity;
  std::string Timestamp;
};

struct PagerDutyLink {
  std::string Href;
  std::string Text;
};

struct PagerDutySendEventRequest {
  std::string RoutingKey;
  std::string EventAction;
  std::string DedupKey;
  PagerDutyPayload Payload;
  std::vector<PagerDutyLink> Links;  // empty: written as null
};

struct VictorOpsCreateAlertRequest {
  std::string MessageType;
  std::string EntityID;
  std::string EntityDisplayName;
  std::string StateMessage;
  int64_t StateStartTime = 0;  // Unix seconds
};

struct XMattersAlertProperties {
  std::string Server;
  std::string Severity;
  std::string AlertingRule;
  std::string CurrentValue;
  std::string ObjectName;
  std::string ObjectLink;
  std::string SQLQuery;
};

struct XMattersChangeAlertProperties {
  std::string Server;
  std::string Changes;
};

// JSON bodies, compact, keys in wire order.
std::string encodeSlackPayload(const std::string& text);
std::string encodePagerDutyEvent(const PagerDutySendEventRequest& ev);
std::string encodeVictorOpsAlert(const VictorOpsCreateAlertRequest& req);
std::string encodeXMattersAlert(const XMattersAlertProperties& p);
std::string encodeXMattersChangeAlert(const XMattersChangeAlertProperties& p);

namespace notify_detail {

// Counts running message tasks so that they can be waited for.
class Tasks {
 public:
  void started();
  void finished();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// What every notifier holds: fixed after construction, shared with its tasks.
struct Config {
  Duration timeout{};
  int retryCount = 0;
  PauseFunc pause;
  std::string target;  // PagerDuty endpoint or Slack API root
  std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
};

}  // namespace notify_detail

class NotifierBase {
 public:
  // Blocks until every message task started so far has ended. The daemon
  // never waits; tests and short-lived tools may.
  void Wait() const { cfg_->tasks->wait(); }

 protected:
  NotifierBase(Duration timeout, int retryCount, std::string target, PauseFunc pause);
  std::shared_ptr<const notify_detail::Config> cfg_;
};

class SlackNotifier : public NotifierBase {
 public:
  SlackNotifier(Duration timeout, int retryCount, std::string apiRoot = kSlackAPIRoot,
                PauseFunc pause = nullptr)
      : NotifierBase(timeout, retryCount, std::move(apiRoot), std::move(pause)) {}
  void Notify(const std::string& url, const std::string& text) const;
};

class PagerDutyNotifier : public NotifierBase {
 public:
  PagerDutyNotifier(Duration timeout, int retryCount, std::string endpoint = kPagerDutyEnqueueURL,
                    PauseFunc pause = nullptr)
      : NotifierBase(timeout, retryCount, std::move(endpoint), std::move(pause)) {}
  void Notify(const PagerDutySendEventRequest& ev) const;
};

class VictorOpsNotifier : public NotifierBase {
 public:
  VictorOpsNotifier(Duration timeout, int retryCount, PauseFunc pause = nullptr)
      : NotifierBase(timeout, retryCount, {}, std::move(pause)) {}
  void Notify(const std::string& url, const VictorOpsCreateAlertRequest& req) const;
};

class XMattersNotifier : public NotifierBase {
 public:
  XMattersNotifier(Duration timeout, int retryCount, PauseFunc pause = nullptr)
      : NotifierBase(timeout, retryCount, {}, std::move(pause)) {}
  void NotifyAlert(const std::string& url, const XMattersAlertProperties& p) const;
  void NotifyChangeAlert(const std::string& url, const XMattersChangeAlertProperties& p) const;
};

std::shared_ptr<SlackNotifier> NewSlackNotifier(Duration timeout, int retryCount);
std::shared_ptr<PagerDutyNotifier> NewPagerDutyNotifier(Duration timeout, int retryCount);
std::shared_ptr<VictorOpsNotifier> NewVictorOpsNotifier(Duration timeout, int retryCount);
std::shared_ptr<XMattersNotifier> NewXMattersNotifier(Duration timeout, int retryCount);

}  // namespace util
