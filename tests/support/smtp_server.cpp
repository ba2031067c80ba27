#include "support/smtp_server.h"

#include <fstream>

#include <gtest/gtest.h>

#include "util/crypter.h"
#include <unistd.h>

namespace testsupport {

namespace {
const char* kPython = "/usr/bin/python3";
}

std::string smtpServerUnavailable() {
  if (access(kPython, X_OK) != 0) return "/usr/bin/python3 is missing (scripts/deps installs it)";
  if (runShell(std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
    return "python3-aiosmtpd is missing (scripts/deps installs it)";
  return {};
}

std::string makeTestCertificate(const std::string& dir) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2'"
      " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  if (runShell(cmd) != 0) return "openssl could not make a certificate";
  return {};
}

std::string SmtpServer::start(const SmtpServerOptions& o, const std::string& dir) {
  out_ = dir + "/smtp-events.jsonl";
  host_ = o.host;
  std::vector<std::string> argv = {kPython, VANTREL_SOURCE_DIR "/tests/support/smtp_server.py",
                                   "--host", o.host, "--out", out_};
  if (!o.cert.empty()) {
    argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  }
  if (!o.user.empty()) argv.insert(argv.end(), {"--user", o.user, "--password", o.password});
  if (o.authRequireTLS) argv.push_back("--auth-require-tls");
  for (const auto& r : o.rejectRcpt) argv.insert(argv.end(), {"--reject-rcpt", r});
  if (o.noEhlo) argv.push_back("--no-ehlo");
  if (auto e = proc_.start(argv); !e.empty()) return e;
  port_ = proc_.readLine();
  if (port_.empty()) return "the SMTP test server did not start";
  return {};
}

std::string SmtpServer::address() const {
  return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
}

std::vector<nlohmann::json> SmtpServer::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(out_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> SmtpServer::events(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events())
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

namespace {

std::string b64(const std::string& s) {
  std::string clean;
  for (char c : s)
    if (c != '\r' && c != '\n') clean += c;
  auto r = util::Base64Decode(clean);
  return r ? *r : "<bad base64>";
}

}  // namespace

std::vector<ReceivedMail> SmtpServer::mails() const {
  std::vector<ReceivedMail> out;
  for (const auto& ev : events("data")) {
    ReceivedMail m;
    m.mailFrom = ev["mail_from"].get<std::string>();
    for (const auto& r : ev["rcpt_tos"]) m.rcptTo.push_back(r.get<std::string>());
    std::string content = b64(ev["content"].get<std::string>());
    size_t sep = content.find("\r\n\r\n");
    m.headers = content.substr(0, sep == std::string::npos ? content.size() : sep + 2);
    const std::string subj = "Subject: =?UTF-8?B?";
    if (size_t p = m.headers.find(subj); p != std::string::npos) {
      size_t e = m.headers.find("?=", p + subj.size());
      m.subject = b64(m.headers.substr(p + subj.size(), e - p - subj.size()));
    }
    if (sep != std::string::npos) m.html = b64(content.substr(sep + 4));
    out.push_back(std::move(m));
  }
  return out;
}

void TestSmtp::startForTest(const SmtpServerOptions& opts) {
  if (auto why = smtpServerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto err = start(opts, dir_.path()); !err.empty()) ADD_FAILURE() << "SMTP server: " << err;
}

std::string TestSmtp::configSection(const std::string& from) const {
  return "[SMTP]\nServer = \"" + address() + "\"\nFrom = \"" + from + "\"\n";
}

}  // namespace testsupport
