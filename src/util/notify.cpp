/*
 * Sends alert notifications to Slack, PagerDuty, VictorOps and xMatters as JSON over HTTP. Each
 * Notify method copies its arguments into a background task, which encodes the body and runs the
 * shared deliver loop. That loop calls postJSON once per attempt and lets a judge function for the
 * service decide from the outcome whether to stop or try again. Failures go to the log and do not
 * reach the caller. The tasks share the notifier's constant settings and are counted, so that a
 * caller can wait until none are running.
 */
#include "util/notify.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include "util/curl.h"
#include "util/json/value.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/tasks.h"

namespace util {

// ---- bodies ----

std::string encodeSlackPayload(const std::string& text) {
  json::Writer w;
  w.begin_object().field("text", text).end_object();
  return w.take();
}

std::string encodePagerDutyEvent(const PagerDutySendEventRequest& ev) {
  json::Writer w;
  w.begin_object()
      .field("routing_key", ev.RoutingKey)
      .field("event_action", ev.EventAction)
      .field("dedup_key", ev.DedupKey);
  w.key("payload")
      .begin_object()
      .field("summary", ev.Payload.Summary)
      .field("source", ev.Payload.Source)
      .field("severity", ev.Payload.Severity)
      .field("timestamp", ev.Payload.Timestamp)
      .end_object();
  w.key("links");
  // An event without links carries null here, not an empty array.
  if (ev.Links.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& l : ev.Links) w.begin_object().field("href", l.Href).field("text", l.Text).end_object();
    w.end_array();
  }
  w.end_object();
  return w.take();
}

std::string encodeVictorOpsAlert(const VictorOpsCreateAlertRequest& r) {
  json::Writer w;
  w.begin_object()
      .field("message_type", r.MessageType)
      .field("entity_id", r.EntityID)
      .field("entity_display_name", r.EntityDisplayName)
      .field("state_message", r.StateMessage)
      .field("state_start_time", static_cast<long long>(r.StateStartTime))
      .end_object();
  return w.take();
}

std::string encodeXMattersAlert(const XMattersAlertProperties& p) {
  json::Writer w;
  w.begin_object().key("properties").begin_object()
      .field("Server", p.Server)
      .field("Severity", p.Severity)
      .field("Alerting Rule", p.AlertingRule)
      .field("Current Value", p.CurrentValue)
      .field("Object Name", p.ObjectName)
      .field("Object Link", p.ObjectLink)
      .field("SQL Query", p.SQLQuery)
      .end_object().end_object();
  return w.take();
}

std::string encodeXMattersChangeAlert(const XMattersChangeAlertProperties& p) {
  json::Writer w;
  w.begin_object().key("properties").begin_object()
      .field("Server", p.Server)
      .field("Changes", p.Changes)
      .end_object().end_object();
  return w.take();
}

// ---- tasks ----

namespace notify_detail {

void Tasks::started() {
  std::lock_guard lk(mu_);
  ++running_;
}

void Tasks::finished() {
  std::lock_guard lk(mu_);
  // Only the last task to finish wakes the waiters. If another task starts before a waiter runs,
  // the waiter sees a count above zero and goes on waiting.
  if (--running_ == 0) cv_.notify_all();
}

void Tasks::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace notify_detail

// The settings are filled in here and afterwards shared as constant data. Tasks hold them through
// a shared pointer, so they can outlive the notifier and read them without a lock.
NotifierBase::NotifierBase(Duration timeout, int retryCount, std::string target, PauseFunc pause) {
  auto c = std::make_shared<notify_detail::Config>();
  c->timeout = timeout;
  c->retryCount = retryCount;
  c->target = std::move(target);
  // Without a pause function the task's thread sleeps between attempts.
  c->pause = pause ? std::move(pause) : PauseFunc([](Duration d) { std::this_thread::sleep_for(d); });
  cfg_ = std::move(c);
  curlGlobalInit();
}

namespace {

using Cfg = std::shared_ptr<const notify_detail::Config>;

// Runs fn on a task of its own, counted in the notifier's task set.
void spawn(const Cfg& cfg, std::function<void()> fn) {
  // Counted before the task is handed over; otherwise a wait could see zero and return while this
  // notification had yet to start.
  cfg->tasks->started();
  // finished() runs also when the function is dropped unrun or throws.
  struct Done {
    Cfg cfg;
    ~Done() { cfg->tasks->finished(); }
  };
  // Shared because std::function needs a copyable closure. The count drops once, when the last
  // copy goes, and cfg inside keeps the task set alive until then.
  std::shared_ptr<Done> done(new Done{cfg});
  BackgroundTasks().Go("notification", [done, fn = std::move(fn)] { fn(); });
}

// ---- one HTTP exchange ----

enum class Stage { NotBuilt, Transport, Read, Replied };

struct Outcome {
  // The early returns in postJSON leave this value as it is and only set error; it changes once a
  // transfer has been tried.
  Stage stage = Stage::NotBuilt;
  std::string error;  // never holds the URL
  long status = 0;
  std::string body;
  std::string finalURL;
};

// Must report every byte as taken, or libcurl ends the transfer with a write error.
size_t onBody(char* p, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(p, size * n);
  return size * n;
}

// Errors that can strike while a reply is being read. A time-out can also happen before any reply,
// so the caller checks for a status as well.
bool receiveSide(CURLcode rc) {
  return rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT ||
         rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_WRITE_ERROR;
}

// POSTs body as JSON to url: a new connection, closed after the exchange;
// redirects followed, only over http and https.
Outcome postJSON(const std::string& url, const std::string& body, Duration timeout) {
  Outcome o;
  CurlURL u;
  if (!u) {
    o.error = "out of memory";
    return o;
  }
  // The flag lets the parser accept schemes that libcurl does not know, so that the check below
  // can refuse them with a message naming the scheme.
  if (auto e = u.set(CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME); !e.ok()) {
    o.error = e.message();
    return o;
  }
  std::string scheme = u.get(CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    o.error = "unsupported protocol scheme \"" + scheme + "\"";
    return o;
  }

  // Declared after u, so the handle is destroyed first and never outlives the URL object it refers
  // to.
  CurlEasy h;
  if (!h) {
    o.error = "out of memory";
    return o;
  }
  CURL* c = h.get();
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  hdrs = curl_slist_append(hdrs, "Connection: close");
  // Removes the Expect header, with which libcurl may hold back a larger body while it waits for
  // the server's go-ahead.
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  setWebDefaults(c);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Only the pointer is kept, so the caller's body must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &o.body);

  CURLcode rc = curl_easy_perform(c);
  // Read even after a failure: a status other than 0 shows that reply headers had arrived before
  // it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.status);
  char* eff = nullptr;
  // This is the last URL after redirects, which judgeSlack compares with its configured target.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) o.finalURL = eff;
  if (rc == CURLE_OK) {
    o.stage = Stage::Replied;
  } else {
    // The library's own short text: the detailed buffer can name the URL.
    o.error = curl_easy_strerror(rc);
    // Both conditions are needed. A connection lost in the middle of a 200 reply is Read; a
    // connect time-out leaves the status at 0 and is Transport; a redirect with status 302 to a
    // host that refuses the connection has a status but no receive error, and is Transport too.
    o.stage = o.status > 0 && receiveSide(rc) ? Stage::Read : Stage::Transport;
  }
  return o;
}

bool is2xx(long s) { return s >= 200 && s <= 299; }

// ---- one delivery routine, a judge per service ----

// What a service makes of one exchange.
enum class Verdict {
  Done,    // delivered, or failed in a way another attempt cannot mend
  Failed,  // the exchange failed: counted as a failed attempt, paused, tried again
  Retry,   // the service asked for another try (the judge logged why): paused, tried again
};

// One attempt as its judge sees it.
struct Attempt {
  const notify_detail::Config& cfg;
  const std::string& masked;  // the URL as logs show it
  int number;                 // 1-based
};

using Judge = Verdict (*)(const Outcome&, const Attempt&);

// POSTs body to url up to the retry count, pausing after each attempt that
// the judge sends back; `service` starts the log line of a failed attempt.
void deliver(const Cfg& cfg, const char* service, const std::string& url, const std::string& body,
             Judge judge) {
  std::string masked = log::mask(url);
  // The count covers all attempts, not the repeats after a first one: 3 means at most three
  // requests, and 0 means that nothing is sent.
  for (int attempt = 1; attempt <= cfg->retryCount; ++attempt) {
    Outcome o = postJSON(url, body, cfg->timeout);
    Verdict v = judge(o, Attempt{*cfg, masked, attempt});
    if (v == Verdict::Done) return;
    // Retry is not logged here because the judge has already done so with its reason.
    if (v == Verdict::Failed) VLOG("{}: failed attempt {}/{}", service, attempt, cfg->retryCount);
    cfg->pause(kNotifyRetryPause);
  }
}

// An exchange that brought no reply to judge, as PagerDuty, VictorOps and
// xMatters log it (`where` names the URL where the service has many); none
// when there is a reply.
std::optional<Verdict> noReply(std::string_view service, std::string_view where, const Outcome& o) {
  switch (o.stage) {
    case Stage::NotBuilt:
      VLOG("{}: {}", service, o.error);
      // The request could not be set up, and the same URL would fail the same way again, so no
      // further attempt is made.
      return Verdict::Done;
    case Stage::Transport:
      VLOG("{}: {}request: {}", service, where, o.error);
      return Verdict::Failed;
    case Stage::Read:
      VLOG("{}: {}read: {}", service, where, o.error);
      return Verdict::Failed;
    case Stage::Replied:
      break;
  }
  return std::nullopt;
}

// Does not use noReply because Slack treats a broken reply differently: with Stage::Read the
// status has already arrived and is judged like that of a full reply. Only a transport failure
// leads to another attempt.
Verdict judgeSlack(const Outcome& o, const Attempt& a) {
  if (o.stage == Stage::NotBuilt) {
    VLOG("slack: url=[{}]: request: {}", a.masked, o.error);
    return Verdict::Done;
  }
  if (o.stage == Stage::Transport) {
    VLOG("slack: request failed: url=[{}]: {}", a.masked, o.error);
    return Verdict::Failed;
  }
  // The reply body is not needed: a failure while reading it is no failure.
  if (o.finalURL == a.cfg.target) {
    // The comparison uses the URL after redirects, so a hook that is sent on to the target page is
    // reported as bad even when that page answers 200.
    VLOG("slack: bad hook url [{}]", a.masked);
    return Verdict::Done;
  }
  // Any status ends the delivery; one other than 200 is logged but not tried again.
  if (o.status != 200) VLOG("slack: request failed url=[{}]: code {}", a.masked, o.status);
  return Verdict::Done;
}

Verdict judgePagerDuty(const Outcome& o, const Attempt& a) {
  if (auto v = noReply("pagerduty", "", o)) return *v;
  if (is2xx(o.status)) return Verdict::Done;
  // Too many requests and server errors may pass with time, so they are tried again. Other codes,
  // such as 400, concern the request itself, and repeating it would not help.
  if (o.status == 429 || (o.status >= 500 && o.status <= 599)) {
    VLOG("pagerduty: retrying on HTTP code {}, attempt {}/{}", o.status, a.number, a.cfg.retryCount);
    return Verdict::Retry;
  }
  VLOG("pagerduty: failed HTTP code {}, response was:\n{}", o.status, o.body);
  return Verdict::Done;
}

// The "result" and "message" strings of a VictorOps reply; none when the
// body is not such an object.
std::optional<std::pair<std::string, std::string>> victorOpsResult(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok() || doc->type != json::Value::Type::Object) return std::nullopt;
  std::string result, message;
  for (const auto& [key, v] : doc->members) {
    // Other keys are ignored, and a null counts as missing and leaves the string empty. So
    // {"result":"success","message":null} gives "success" and "", while {"result":1} gives none
    // because the value is not a string.
    if (v.type == json::Value::Type::Null || (key != "result" && key != "message")) continue;
    if (v.type != json::Value::Type::String) return std::nullopt;
    (key == "result" ? result : message) = v.text;
  }
  return std::make_pair(std::move(result), std::move(message));
}

Verdict judgeVictorOps(const Outcome& o, const Attempt& a) {
  if (auto v = noReply("victorops", "url=[" + a.masked + "], ", o)) return *v;
  if (!is2xx(o.status))
    VLOG("victorops: url=[{}]: failed HTTP code {}, response was:\n{}", a.masked, o.status, o.body);
  // The body is parsed whatever the status, since the result string alone decides whether the
  // alert is logged as failed. Once a reply is there, each path ends in Done; only transport and
  // read failures are tried again.
  auto reply = victorOpsResult(o.body);
  if (!reply) VLOG("victorops: bad json in reply from url=[{}]: {}", a.masked, o.body);
  if (reply && reply->first == "success") return Verdict::Done;
  VLOG("victorops: failed, url=[{}]: {}", a.masked, reply ? reply->second : std::string());
  return Verdict::Done;
}

// Judges by the status alone and does not look into the body except to log it. An error status
// ends the delivery like a success does.
Verdict judgeXMatters(const Outcome& o, const Attempt& a) {
  if (auto v = noReply("xmatters", "url=[" + a.masked + "], ", o)) return *v;
  if (!is2xx(o.status))
    VLOG("xmatters: url=[{}]: failed HTTP code {}, response was:\n{}", a.masked, o.status, o.body);
  return Verdict::Done;
}

}  // namespace

void SlackNotifier::Notify(const std::string& url, const std::string& text) const {
  // The url and text are copied because the task may run after the caller's strings are gone.
  // Encoding also happens on the task and is done once for all attempts.
  spawn(cfg_, [cfg = cfg_, url, text] { deliver(cfg, "slack", url, encodeSlackPayload(text), judgeSlack); });
}

void PagerDutyNotifier::Notify(const PagerDutySendEventRequest& ev) const {
  // PagerDuty has one address for all events, taken from the settings; the routing key in the body
  // tells them apart.
  spawn(cfg_, [cfg = cfg_, ev] { deliver(cfg, "pagerduty", cfg->target, encodePagerDutyEvent(ev), judgePagerDuty); });
}

void VictorOpsNotifier::Notify(const std::string& url, const VictorOpsCreateAlertRequest& req) const {
  spawn(cfg_, [cfg = cfg_, url, req] { deliver(cfg, "victorops", url, encodeVictorOpsAlert(req), judgeVictorOps); });
}

void XMattersNotifier::NotifyAlert(const std::string& url, const XMattersAlertProperties& p) const {
  spawn(cfg_, [cfg = cfg_, url, p] { deliver(cfg, "xmatters", url, encodeXMattersAlert(p), judgeXMatters); });
}

void XMattersNotifier::NotifyChangeAlert(const std::string& url,
                                         const XMattersChangeAlertProperties& p) const {
  // Differs from NotifyAlert only in the body. The service name and judge are the same, so the log
  // lines do not tell the two kinds apart.
  spawn(cfg_, [cfg = cfg_, url, p] { deliver(cfg, "xmatters", url, encodeXMattersChangeAlert(p), judgeXMatters); });
}

std::shared_ptr<SlackNotifier> NewSlackNotifier(Duration timeout, int retryCount) {
  return std::make_shared<SlackNotifier>(timeout, retryCount);
}
std::shared_ptr<PagerDutyNotifier> NewPagerDutyNotifier(Duration timeout, int retryCount) {
  return std::make_shared<PagerDutyNotifier>(timeout, retryCount);
}
std::shared_ptr<VictorOpsNotifier> NewVictorOpsNotifier(Duration timeout, int retryCount) {
  return std::make_shared<VictorOpsNotifier>(timeout, retryCount);
}
std::shared_ptr<XMattersNotifier> NewXMattersNotifier(Duration timeout, int retryCount) {
  return std::make_shared<XMattersNotifier>(timeout, retryCount);
}

}  // namespace util
