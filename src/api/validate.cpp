// Validation of the API request records.
#include <algorithm>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "api/restv1.h"
#include "api/webv1.h"
#include "util/log.h"
#include "util/mailaddr.h"
#include "util/url.h"

namespace api {

namespace {

// ASCII ranges are written out so that the result depends on neither the locale nor the sign of
// char.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9]{22}$: API keys, share identifiers and quick-view slugs.
bool isKey22(std::string_view s) { return s.size() == 22 && std::all_of(s.begin(), s.end(), alnum); }

// ^[A-Za-z0-9_.-]{1,64}$
bool isServerName(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Notification URLs hold the keys that reach the services, and these texts
// reach the log: they show a mask in the URL's place, as the notifiers' log
// lines do. Of a parse error ("parse \"<url>\": <why>") only the why is kept.
util::Error badURL(std::string_view kind, std::string_view url, const util::Error& parse) {
  // The message quotes the URL itself, so it must not be passed on whole. If it does not have the
  // expected form, the fixed text below is used instead.
  std::string_view m = parse.message();
  std::string_view why = "invalid URL";
  if (m.starts_with("parse \"")) {
    // Starts at 7, just past the opening quote, and looks for the closing one. A backslash skips
    // the character after it, so an escaped quote inside the URL does not end the scan early.
    for (size_t i = 7; i < m.size(); ++i) {
      if (m[i] == '\\') {
        ++i;
      } else if (m[i] == '"') {
        // The reason starts at i + 3, after the quote, the colon and the space.
        if (m.substr(i + 1).starts_with(": ")) why = m.substr(i + 3);
        break;
      }
    }
  }
  return util::errorf("invalid {} url '{}': {}", kind, util::log::mask(url), why);
}

// The two forms overlap: 22 letters and digits also make a valid server name, so passing this test
// does not tell which of them was meant.
bool isServerOrSlug(std::string_view s) { return isServerName(s) || isKey22(s); }

// ^[0-9]{5}$
bool isCode(std::string_view s) {
  return s.size() == 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Versions are compared as text, not as numbers, so "1.50" is refused. A new model version must be
// added here before its reports are accepted.
bool versionAccepted(std::string_view v) {
  return v == "1.5" || v == "1.4" || v == "1.3" || v == "1.2" || v == "1.1" || v == "1.0";
}

// The year in the time zone of this process, so a time close to New Year can fall on either side.
// A failed conversion gives 0, which yearAccepted refuses.
int localYear(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_year + 1900;
}

// Years accepted for report times and time ranges: from 2018 up to the later
// of the fixed bound and next year, so that current data stays acceptable.
bool yearAccepted(int year, int bound) {
  // With a clock in 2024 and bound 2020, the years 2018 to 2025 pass. If the clock lags behind,
  // the bound still holds the upper limit up.
  int next = localYear(std::time(nullptr)) + 1;
  return year >= 2018 && year <= std::max(bound, next);
}

util::Error checkReport(const statora::Model& m, int bound) {
  if (!versionAccepted(m.Metadata.Version)) return util::errorf("unsupported version '{}'", m.Metadata.Version);
  int year = localYear(m.Metadata.At);
  if (!yearAccepted(year, bound)) return util::errorf("bad metadata.at timestamp: year={}", year);
  return {};
}

// Equal ends are accepted. Both years are tested, so an end that cannot be converted shows up as
// year 0 in the message.
util::Error checkRange(int64_t from, int64_t to) {
  if (from > to) return util::Error("invalid range: from is greater than to");
  int fy = localYear(from), ty = localYear(to);
  if (!yearAccepted(fy, 2020) || !yearAccepted(ty, 2020))
    return util::errorf("invalid range: from year={}, to year={}", fy, ty);
  return {};
}

// The rule with its field names, for log lines.
std::string describe(const AlertingRule& r) {
  std::string filter = "<nil>";
  if (r.Filter)
    filter = fmt::format("&{{FilterType:{} Predicate:{} Value:{}}}", r.Filter->FilterType, r.Filter->Predicate,
                         r.Filter->Value);
  return fmt::format("{{RuleType:{} Filter:{} Value1:{} Unit1:{} Value2:{} Unit2:{} Warn:{}}}", r.RuleType, filter,
                     r.Value1, r.Unit1, r.Value2, r.Unit2, r.Warn);
}

bool httpScheme(const util::URL& u) { return u.Scheme == "http" || u.Scheme == "https"; }

constexpr std::string_view kVictorOpsPrefix = "https://alert.victorops.com/integrations/generic/20131114/alert/";
constexpr int64_t kMaxEmails = 10;

}  // namespace

// Length is counted in bytes, not characters. "Passw0rd" passes with exactly 8 bytes; "password1"
// is long enough but lacks an upper-case letter.
bool checkPass(std::string_view pass) {
  if (pass.size() < 8 || pass.size() > 56) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : pass) {  // multi-byte characters count for nothing
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper && lower && digit;
}

// The format checks come first, and the first failure is the one reported. Whether the key belongs
// to an account is not decided here.
util::Error ReqReport::IsValid() const {
  if (!isKey22(APIKey)) return util::Error("invalid api key format");
  if (!isServerName(Server)) return util::Error("invalid server name format");
  return checkReport(Data, 2020);
}

// The bound differs from that of ReqReport, but matters only while the clock is behind: from 2021
// on, next year is at least 2022 and both records accept the same years.
util::Error ReqQuick::IsValid() const { return checkReport(Data, 2022); }

util::Error WReqAddAlertingRule::IsValid() const {
  if (!isServerOrSlug(Server)) return util::errorf("invalid server slug '{}'", Server);
  if (!Rule.IsValid()) return util::Error("invalid rule");
  return {};
}

util::Error WReqDeleteAlertingRule::IsValid() const {
  if (!isServerName(Server)) return util::Error("invalid server");
  // Only the lower end can be tested, as the record does not know the length of the server's list;
  // the upper end is left to the implementation.
  if (Index < 0) return util::errorf("invalid index {}", Index);
  return {};
}

util::Error WReqDeleteQuick::IsValid() const {
  if (!isKey22(Slug)) return util::Error("invalid slug");
  // Neither message repeats the value received, so the code that permits the deletion stays out of
  // the error text.
  if (!isCode(Code)) return util::Error("invalid code");
  return {};
}

util::Error WReqDeleteServer::IsValid() const {
  if (!isServerName(Server)) return util::Error("invalid server");
  return {};
}

util::Error WReqDeleteUser::IsValid() const {
  // Tests only that a password was given, not that it follows checkPass or is the right one.
  // Reason is free text and may be empty.
  if (Password.empty()) return util::Error("invalid password (empty)");
  return {};
}

util::Error WReqGetSharingInfo::IsValid() const {
  if (!isServerName(Server)) return util::Error("invalid server");
  return {};
}

util::Error WReqQueryTS::IsValid() const {
  // Takes 1 to 10 series. An empty qualifier is allowed, and the metric range includes both 1 and
  // 100.
  if (Series.empty() || Series.size() > 10) return util::errorf("invalid series count {}", Series.size());
  for (const auto& s : Series) {
    if (!isServerName(s.Server)) return util::Error("invalid server");
    if (s.Qualifier.size() > 128) return util::Error("invalid qualifier");
    if (s.Metric < 1 || s.Metric > 100) return util::errorf("invalid metric {}", s.Metric);
  }
  return checkRange(From, To);
}

util::Error WReqResendInvite::IsValid() const {
  if (!isKey22(Slug)) return util::errorf("invalid slug '{}'", Slug);
  return {};
}

util::Error WReqShareServer::IsValid() const {
  if (!isServerName(Server)) return util::errorf("invalid server '{}'", Server);
  auto addr = util::ParseAddress(Email);
  if (!addr) return util::errorf("invalid email '{}': {}", Email, addr.error());
  return {};
}

util::Error WReqTimeRangeStmts::IsValid() const {
  if (!isServerOrSlug(Server)) return util::errorf("invalid server slug '{}'", Server);
  if (DB.empty() || DB.size() > 128) return util::errorf("invalid db '{}'", DB);
  return checkRange(From, To);
}

util::Error WReqTopK::IsValid() const {
  if (!isServerOrSlug(Server)) return util::errorf("invalid server slug '{}'", Server);
  // These are the three rankings that the What member documents; the code goes into the message
  // because it is just a number.
  if (What != 101 && What != 102 && What != 201) return util::errorf("invalid what: {}", What);
  if (DB.empty() || DB.size() > 128) return util::errorf("invalid db '{}'", DB);
  // Schema must not be empty even when every schema is wanted; "(any)" says that. Limit and
  // PredVal are not checked: a limit of 0 or below means no cut in SortAndLimit.
  if (Schema.empty() || Schema.size() > 128) return util::errorf("invalid schema '{}'", Schema);
  if (Order != 0 && Order != 1) return util::errorf("invalid order: {}", Order);
  if (PredOp != 0 && PredOp != 1) return util::errorf("invalid predop: {}", PredOp);
  return {};
}

util::Error WReqUnshareServer::IsValid() const {
  if (!isKey22(Slug)) return util::errorf("invalid slug '{}'", Slug);
  return {};
}

util::Error WReqUpdateCAAlertingRules::IsValid() const {
  if (!isServerOrSlug(Server)) return util::errorf("invalid server slug '{}'", Server);
  // An empty list passes. The first bad rule ends the check, and its position in the message
  // counts from 0.
  for (size_t i = 0; i < Rules.size(); ++i) {
    if (!Rules[i].IsValid()) return util::errorf("invalid rule #{}: {}", i, describe(Rules[i]));
  }
  return {};
}

util::Error WReqUpdateNotificationSettings::IsValid() const {
  if (!isServerOrSlug(Server)) return util::errorf("invalid server slug '{}'", Server);
  // The size is cast to the signed type of kMaxEmails so that the comparison does not mix signed
  // and unsigned. Exactly 10 addresses, or none, are accepted.
  if (static_cast<int64_t>(Emails.size()) > kMaxEmails)
    return util::errorf("invalid emails count {} > {}", Emails.size(), kMaxEmails);
  for (const auto& e : Emails) {
    if (!util::ParseAddress(e)) return util::errorf("invalid email '{}'", e);
  }
  // Here and for the services below, an empty string passes, so a service can be left unset.
  if (!Slack.empty()) {
    auto u = util::ParseURL(Slack);
    if (!u) return badURL("slack", Slack, u.error());
    if (!httpScheme(*u)) return util::errorf("invalid slack url scheme '{}'", u->Scheme);
  }
  // Only the length is checked, and only the length is reported, which keeps the key out of the
  // message.
  if (PagerDuty.size() > 48) return util::errorf("invalid pagerduty key length {} > 48", PagerDuty.size());
  if (!VictorOps.empty()) {
    auto u = util::ParseURL(VictorOps);
    if (!u) return badURL("victorops", VictorOps, u.error());
    // The prefix already fixes scheme and host, so no separate scheme test is needed. The message
    // shows the URL masked, because the part after the prefix is the secret one.
    if (!VictorOps.starts_with(kVictorOpsPrefix))
      return util::errorf("invalid victorops url '{}', must begin with '{}'", util::log::mask(VictorOps),
                           kVictorOpsPrefix);
  }
  if (!XMatters.empty()) {
    auto u = util::ParseURL(XMatters);
    if (!u) return badURL("xmatters", XMatters, u.error());
    if (!httpScheme(*u)) return util::errorf("invalid xmatters url scheme '{}'", u->Scheme);
  }
  return {};
}

// The password rule applies to the new password alone. Old is not looked at, so a current password
// that does not meet the rule is no obstacle at this point.
util::Error WReqUpdatePassword::IsValid() const {
  if (!checkPass(New)) return util::Error("invalid password format for new password");
  return {};
}

}  // namespace api
