// eventlog tail: prints every event the daemon publishes on
// "eventlog_notif" and forwards it to a Slack-compatible webhook when one
// is given. A lost connection starts a new cycle with a fresh set-up.
#include <iostream>
#include <optional>

#include "db/pq.h"
#include "util/json/binding.h"
#include "vantrel-admin/commands.h"
#include "vantrel-admin/util.h"

namespace admin {

namespace {

inline constexpr const char* kEventChannel = "eventlog_notif";

// The one member of an event the follower reads.
struct EventHead {
  std::optional<std::string> type;
};

const util::json::Record& json_record(const EventHead*) {
  using util::json::field;
  static const util::json::Record r{"EventHead", {field<&EventHead::type>("type")}};
  return r;
}

}  // namespace

// The printed line pair for one payload and, for a well-formed event, the
// text to forward.
std::pair<std::string, std::optional<std::string>> formatEvent(const std::string& when,
                                                               const std::string& payload) {
  EventHead head;
  if (!util::json::Decode(payload, head).ok())
    return {fmt::format("{} | (bad json)\n{}\n", when, payload), std::nullopt};
  std::string type = head.type.value_or("<nil>");
  return {fmt::format("{} | {}\n{}\n", when, type, payload), fmt::format("{}: {}", type, payload)};
}

// One listening cycle: none when the connection was lost and a new cycle
// should start.
util::Error eventlogTailInner() {
  adminInit();
  Context& c = ctx();
  auto conn = db::Conn::Open(c.dsn);
  if (!conn) {
    VLOG("connection error: {}", conn.error().message());
    adminFini();
    return {};
  }
  if (util::Error err = (*conn)->Listen(kEventChannel); !err.ok()) {
    adminFini();
    return err;
  }
  for (;;) {
    auto n = (*conn)->WaitNotification(std::chrono::seconds(5));
    if (!n || !(*conn)->ok()) {
      VLOG("connection error: {}",
           n ? std::string("connection lost") : n.error().message());
      break;
    }
    if (!*n || (*n)->payload.empty()) continue;
    auto [text, forward] = formatEvent(fmtDateTime(std::chrono::system_clock::now()), (*n)->payload);
    std::cout << text << std::flush;
    if (forward && !c.slack.empty()) c.slackNotifier->Notify(c.slack, *forward);
  }
  conn->reset();
  adminFini();
  return {};
}

util::Error eventlogTail() {
  for (;;)
    if (util::Error err = eventlogTailInner(); !err.ok()) return err;
}

}  // namespace admin
