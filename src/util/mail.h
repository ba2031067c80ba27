// Outgoing mail: one HTML message over SMTP per call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// Settings that tests may change; production uses the defaults.
struct MailTransportOptions {
  // Extra CA certificate file trusted for STARTTLS (empty: the system's).
  std::string caFile;
};

// Sends one HTML mail. server is "host:port"; from, to and cc entries are
// RFC 5322 addresses (display names in to and cc are dropped, the sender's
// is replaced by "Vantrel"). Credentials are used when username and password
// together are not empty; they go only over TLS or to a server on the local
// machine. STARTTLS is used whenever the server offers it. No retry, no log.
Error SendMail(std::string_view server, std::string_view from, std::string_view username,
               std::string_view password, const std::vector<std::string>& to,
               const std::vector<std::string>& cc, std::string_view subject,
               std::string_view body, const MailTransportOptions& opts = {});

// Splits "host:port" ("[v6]:port" for IPv6 literals).
Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Reduces every entry to its bare address; stops at the first entry that
// does not parse and gives the parser's error.
Result<std::vector<std::string>> replaceWithAddr(const std::vector<std::string>& list);

// "<a>, <b>" for a header; an empty list gives "".
std::string encodeMails(const std::vector<std::string>& list);

// The seven header lines, each ending in CR LF. from is already formatted.
void addHeader(const std::string& from, const std::vector<std::string>& to,
               const std::vector<std::string>& cc, std::string_view subject, std::string& out);

// The body in Base64, lines of 76 characters, each ending in CR LF.
void addBody(std::string_view body, std::string& out);

}  // namespace util
