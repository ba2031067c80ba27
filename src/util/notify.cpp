#include "util/notify.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <curl/curl.h>
#include <simdjson.h>

#include "util/curl.h"
#include "util/json/writer.h"
#include "util/log.h"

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
  if (--running_ == 0) cv_.notify_all();
}

void Tasks::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace notify_detail

NotifierBase::NotifierBase(Duration timeout, int retryCount, std::string target, PauseFunc pause) {
  auto c = std::make_shared<notify_detail::Config>();
  c->timeout = timeout;
  c->retryCount = retryCount;
  c->target = std::move(target);
  c->pause = pause ? std::move(pause) : PauseFunc([](Duration d) { std::this_thread::sleep_for(d); });
  cfg_ = std::move(c);
  curlGlobalInit();
}

namespace {

using Cfg = std::shared_ptr<const notify_detail::Config>;

// Runs fn on a task of its own, counted in the notifier's task set.
void spawn(const Cfg& cfg, std::function<void()> fn) {
  cfg->tasks->started();
  try {
    std::thread([cfg, fn = std::move(fn)] {
      fn();
      cfg->tasks->finished();
    }).detach();
  } catch (const std::exception& e) {
    VLOG("notify: cannot start task: {}", e.what());
    cfg->tasks->finished();
  }
}

// ---- one HTTP exchange ----

enum class Stage { NotBuilt, Transport, Read, Replied };

struct Outcome {
  Stage stage = Stage::NotBuilt;
  std::string error;  // never holds the URL
  long status = 0;
  std::string body;
  std::string finalURL;
};

size_t onBody(char* p, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(p, size * n);
  return size * n;
}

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
  if (auto e = u.set(CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME)) {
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

  CurlEasy h;
  if (!h) {
    o.error = "out of memory";
    return o;
  }
  CURL* c = h.get();
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  hdrs = curl_slist_append(hdrs, "Connection: close");
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &o.body);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.status);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) o.finalURL = eff;
  if (rc == CURLE_OK) {
    o.stage = Stage::Replied;
  } else {
    // The library's own short text: the detailed buffer can name the URL.
    o.error = curl_easy_strerror(rc);
    o.stage = o.status > 0 && receiveSide(rc) ? Stage::Read : Stage::Transport;
  }
  return o;
}

bool is2xx(long s) { return s >= 200 && s <= 299; }

// ---- delivery per service ----

void slackDeliver(const Cfg& cfg, const std::string& url, const std::string& text) {
  std::string body = encodeSlackPayload(text);
  std::string masked = log::mask(url);
  for (int attempt = 1; attempt <= cfg->retryCount; ++attempt) {
    Outcome o = postJSON(url, body, cfg->timeout);
    if (o.stage == Stage::NotBuilt) {
      VLOG("slack: url=[{}]: request: {}", masked, o.error);
      return;
    }
    if (o.stage == Stage::Transport) {
      VLOG("slack: request failed: url=[{}]: {}", masked, o.error);
      VLOG("slack: failed attempt {}/{}", attempt, cfg->retryCount);
      cfg->pause(kNotifyRetryPause);
      continue;
    }
    // The reply body is not needed: a failure while reading it is no failure.
    if (o.finalURL == cfg->target) {
      VLOG("slack: bad hook url [{}]", masked);
      return;
    }
    if (o.status != 200) VLOG("slack: request failed url=[{}]: code {}", masked, o.status);
    return;
  }
}

void pagerDutyDeliver(const Cfg& cfg, const PagerDutySendEventRequest& ev) {
  std::string body = encodePagerDutyEvent(ev);
  for (int attempt = 1; attempt <= cfg->retryCount; ++attempt) {
    Outcome o = postJSON(cfg->target, body, cfg->timeout);
    if (o.stage == Stage::NotBuilt) {
      VLOG("pagerduty: {}", o.error);
      return;
    }
    if (o.stage == Stage::Transport || o.stage == Stage::Read) {
      if (o.stage == Stage::Transport) VLOG("pagerduty: request: {}", o.error);
      else VLOG("pagerduty: read: {}", o.error);
      VLOG("pagerduty: failed attempt {}/{}", attempt, cfg->retryCount);
      cfg->pause(kNotifyRetryPause);
      continue;
    }
    if (is2xx(o.status)) return;
    if (o.status == 429 || (o.status >= 500 && o.status <= 599)) {
      VLOG("pagerduty: retrying on HTTP code {}, attempt {}/{}", o.status, attempt, cfg->retryCount);
      cfg->pause(kNotifyRetryPause);
      continue;
    }
    VLOG("pagerduty: failed HTTP code {}, response was:\n{}", o.status, o.body);
    return;
  }
}

void victorOpsDeliver(const Cfg& cfg, const std::string& url, const VictorOpsCreateAlertRequest& req) {
  std::string body = encodeVictorOpsAlert(req);
  std::string masked = log::mask(url);
  for (int attempt = 1; attempt <= cfg->retryCount; ++attempt) {
    Outcome o = postJSON(url, body, cfg->timeout);
    if (o.stage == Stage::NotBuilt) {
      VLOG("victorops: {}", o.error);
      return;
    }
    if (o.stage == Stage::Transport || o.stage == Stage::Read) {
      if (o.stage == Stage::Transport) VLOG("victorops: url=[{}], request: {}", masked, o.error);
      else VLOG("victorops: url=[{}], read: {}", masked, o.error);
      VLOG("victorops: failed attempt {}/{}", attempt, cfg->retryCount);
      cfg->pause(kNotifyRetryPause);
      continue;
    }
    if (!is2xx(o.status))
      VLOG("victorops: url=[{}]: failed HTTP code {}, response was:\n{}", masked, o.status, o.body);
    std::string result, message;
    bool decoded = false;
    try {
      simdjson::dom::parser p;
      simdjson::dom::element doc = p.parse(o.body);
      simdjson::dom::object obj = doc.get_object();
      std::string r, m;
      for (auto field : obj) {
        if (field.value.is_null()) continue;
        if (field.key == "result") r = std::string(std::string_view(field.value.get_string()));
        else if (field.key == "message") m = std::string(std::string_view(field.value.get_string()));
      }
      result = std::move(r);
      message = std::move(m);
      decoded = true;
    } catch (const std::exception&) {
    }
    if (!decoded) VLOG("victorops: bad json in reply from url=[{}]: {}", masked, o.body);
    if (result == "success") return;
    VLOG("victorops: failed, url=[{}]: {}", masked, message);
    return;
  }
}

void xMattersDeliver(const Cfg& cfg, const std::string& url, const std::string& body) {
  std::string masked = log::mask(url);
  for (int attempt = 1; attempt <= cfg->retryCount; ++attempt) {
    Outcome o = postJSON(url, body, cfg->timeout);
    if (o.stage == Stage::NotBuilt) {
      VLOG("xmatters: {}", o.error);
      return;
    }
    if (o.stage == Stage::Transport || o.stage == Stage::Read) {
      if (o.stage == Stage::Transport) VLOG("xmatters: url=[{}], request: {}", masked, o.error);
      else VLOG("xmatters: url=[{}], read: {}", masked, o.error);
      VLOG("xmatters: failed attempt {}/{}", attempt, cfg->retryCount);
      cfg->pause(kNotifyRetryPause);
      continue;
    }
    if (is2xx(o.status)) return;
    VLOG("xmatters: url=[{}]: failed HTTP code {}, response was:\n{}", masked, o.status, o.body);
    return;
  }
}

}  // namespace

void SlackNotifier::Notify(const std::string& url, const std::string& text) const {
  spawn(cfg_, [cfg = cfg_, url, text] { slackDeliver(cfg, url, text); });
}

void PagerDutyNotifier::Notify(const PagerDutySendEventRequest& ev) const {
  spawn(cfg_, [cfg = cfg_, ev] { pagerDutyDeliver(cfg, ev); });
}

void VictorOpsNotifier::Notify(const std::string& url, const VictorOpsCreateAlertRequest& req) const {
  spawn(cfg_, [cfg = cfg_, url, req] { victorOpsDeliver(cfg, url, req); });
}

void XMattersNotifier::NotifyAlert(const std::string& url, const XMattersAlertProperties& p) const {
  spawn(cfg_, [cfg = cfg_, url, p] { xMattersDeliver(cfg, url, encodeXMattersAlert(p)); });
}

void XMattersNotifier::NotifyChangeAlert(const std::string& url,
                                         const XMattersChangeAlertProperties& p) const {
  spawn(cfg_, [cfg = cfg_, url, p] { xMattersDeliver(cfg, url, encodeXMattersChangeAlert(p)); });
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
