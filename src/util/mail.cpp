/*
 * Builds one HTML mail in memory and sends it with a single libcurl SMTP transfer. SendMail parses
 * the addresses first, so a malformed one returns before anything is sent, then writes headers and
 * Base64 body into one string that onRead feeds to curl. During the transfer onDebug reads the
 * server's EHLO replies into an SmtpWatch, and onPrereq uses it to stop before MAIL FROM when
 * credentials are set but AUTH is not offered.
 */
#include "util/mail.h"

#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "util/crypter.h"
#include "util/curl.h"
#include "util/mailaddr.h"

namespace util {

namespace {

constexpr const char* kCRLF = "\r\n";

// Header values never span lines: CR and LF become blanks, blanks and tabs
// are trimmed at both ends.
void writeHeader(std::string& out, std::string_view name, std::string_view value) {
  std::string v(value);
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  // A value that is empty or all blanks gives npos here and becomes empty; an empty Cc list thus
  // still writes the name and its colon.
  size_t b = v.find_first_not_of(" \t");
  size_t e = v.find_last_not_of(" \t");
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  out.append(name);
  out += ": ";
  out += v;
  out += kCRLF;
}

// Compares the bare text that splitHostPort returns, hence ::1 without brackets; other spellings
// such as LOCALHOST count as remote and then need TLS for credentials.
bool isLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// ParseAddress strips the quotes from a local part and this puts them back where needed: a b@c
// becomes <"a b"@c>.
std::string angle(const std::string& addr) { return "<" + FormatAddrSpec(addr) + ">"; }

// What the transfer learns from the server's EHLO replies.
struct SmtpWatch {
  std::string partial;   // incoming text not yet ended by LF
  bool authListed = false;
  bool needAuth = false;
  bool refusedNoAuth = false;
};

void watchLine(SmtpWatch& w, std::string_view line) {
  // EHLO reply lines: "250-AUTH PLAIN LOGIN", "250 AUTH=PLAIN".
  if (line.size() < 8 || line.substr(0, 3) != "250" || (line[3] != '-' && line[3] != ' ')) return;
  // The keyword is taken with the character after it: "250-AUTH PLAIN" gives "AUTH " and matches,
  // while "250-AUTHX" gives "AUTHX" and a bare "250-AUTH" gives "AUTH", which do not.
  std::string kw(line.substr(4, 5));
  for (char& c : kw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (kw == "AUTH " || kw == "AUTH=") w.authListed = true;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto& w = *static_cast<SmtpWatch*>(userp);
  if (type == CURLINFO_HEADER_OUT) {
    // A new EHLO (again after STARTTLS) starts a new list of extensions.
    if (size >= 4 && strncasecmp(data, "EHLO", 4) == 0) {
      w.authListed = false;
      w.partial.clear();
    }
  } else if (type == CURLINFO_HEADER_IN) {
    // A reply may be split over several calls, so text waits here until its LF arrives.
    w.partial.append(data, size);
    size_t nl;
    while ((nl = w.partial.find('\n')) != std::string::npos) {
      std::string_view line(w.partial.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      watchLine(w, line);
      // line points into partial, so it must not be used after this erase.
      w.partial.erase(0, nl + 1);
    }
  }
  return 0;
}

// Runs after EHLO, STARTTLS and AUTH, before MAIL FROM.
int onPrereq(void* userp, char*, char*, int, int) {
  auto& w = *static_cast<SmtpWatch*>(userp);
  if (w.needAuth && !w.authListed) {
    w.refusedNoAuth = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto& u = *static_cast<Upload*>(userp);
  // Once pos reaches the end len is 0, which tells curl that the upload is complete.
  size_t len = std::min(size * n, u.data.size() - u.pos);
  std::memcpy(buf, u.data.data() + u.pos, len);
  u.pos += len;
  return len;
}

}  // namespace

// Splits at the last colon: "localhost:25" gives localhost and 25, "[::1]:25" gives ::1 and 25,
// and "::1:25" fails with too many colons. The port must not be empty but is not checked for
// digits. host may already be set when a later check fails, so use neither output after an error.
Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto fail = [&](const char* why) { return errorf("address {}: {}", hp, why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must follow the bracket directly. "[::1]:25:26" has a colon there that is not
    // the last, so it has too many; in "[::1]25" the last colon lies inside the brackets, so the
    // port is missing.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    // For "[::1]:25" j is 1 and k is 5, so the searches below pass over the proper pair and find
    // just stray brackets.
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  if (port.empty()) return fail("missing port in address");
  return {};
}

Result<std::vector<std::string>> replaceWithAddr(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    auto a = ParseAddress(s);
    if (!a) return a.error();
    out.push_back(std::move(a->Address));
  }
  return out;
}

std::string encodeMails(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += angle(a);
  }
  return out;
}

void addHeader(const std::string& from, const std::vector<std::string>& to,
               const std::vector<std::string>& cc, std::string_view subject, std::string& out) {
  writeHeader(out, "Cc", encodeMails(cc));
  writeHeader(out, "Content-Transfer-Encoding", "base64");
  writeHeader(out, "Content-Type", "text/html; charset=\"utf-8\"");
  writeHeader(out, "From", from);
  writeHeader(out, "Mime-Version", "1.0");
  // A plain header line holds only ASCII, so the subject goes as an RFC 2047 encoded word, where B
  // stands for Base64.
  writeHeader(out, "Subject", "=?UTF-8?B?" + Base64Encode(subject) + "?=");
  writeHeader(out, "To", encodeMails(to));
}

void addBody(std::string_view body, std::string& out) {
  std::string enc = Base64Encode(body);
  for (size_t i = 0; i < enc.size(); i += 76) {
    out.append(enc, i, 76);
    out += kCRLF;
  }
}

Error SendMail(std::string_view server, std::string_view from, std::string_view username,
               std::string_view password, const std::vector<std::string>& to,
               const std::vector<std::string>& cc, std::string_view subject,
               std::string_view body, const MailTransportOptions& opts) {
  std::string host, port;
  if (auto e = splitHostPort(server, host, port); !e.ok()) return errorf("bad server address: {}", e);
  auto sender = ParseAddress(from);
  if (!sender) return errorf("bad from address: {}", sender.error());
  sender->Name = "Vantrel";
  auto toAddrs = replaceWithAddr(to);
  if (!toAddrs) return errorf("bad to address: {}", toAddrs.error());
  auto ccAddrs = replaceWithAddr(cc);
  if (!ccAddrs) return errorf("bad cc address: {}", ccAddrs.error());

  std::string msg;
  addHeader(FormatAddress(*sender), *toAddrs, *ccAddrs, subject, msg);
  msg += kCRLF;
  addBody(body, msg);

  bool useAuth = username.size() + password.size() > 0;

  curlGlobalInit();
  CurlURL url;
  if (!url) return Error("out of memory");
  if (auto e = url.set(CURLUPART_SCHEME, "smtp"); !e.ok()) return e;
  // splitHostPort removed the brackets of an IPv6 literal, and a URL needs them: ::1 becomes [::1]
  // again.
  if (auto e = url.set(CURLUPART_HOST, host.find(':') != std::string::npos ? "[" + host + "]" : host); !e.ok())
    return e;
  if (auto e = url.set(CURLUPART_PORT, port); !e.ok()) return e;
  if (auto e = url.set(CURLUPART_PATH, "/localhost"); !e.ok()) return e;  // the EHLO name

  CurlEasy h;
  if (!h) return Error("out of memory");
  CURL* c = h.get();
  curl_slist* rcpt = nullptr;
  // curl_slist_append copies the text, so the temporary from angle may go. Cc recipients join the
  // same envelope list, since the Cc header alone delivers nothing.
  for (const auto& a : *toAddrs) rcpt = curl_slist_append(rcpt, angle(a).c_str());
  for (const auto& a : *ccAddrs) rcpt = curl_slist_append(rcpt, angle(a).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptGuard(rcpt, curl_slist_free_all);

  // curl keeps bare pointers to watch, up, rcpt, url and errbuf, so these must live until
  // curl_easy_perform returns, as must msg, which up views.
  SmtpWatch watch;
  watch.needAuth = useAuth;
  Upload up{msg};
  std::string from_env = angle(sender->Address);
  std::string user(username), pass(password);

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from_env.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  // STARTTLS whenever offered; credentials to a remote server only over TLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   useAuth && !isLocalHost(host) ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (!opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile.c_str());
  if (useAuth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds onDebug with the server's replies
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &watch);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &watch);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  // Tested first, since curl's own text would say just that a callback aborted the transfer.
  if (watch.refusedNoAuth) return Error("smtp: server does not offer AUTH");
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return Error("smtp: " + text);
}

}  // namespace util
