#include "support/smtp_server.h"

#include <fstream>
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

}  // namespace testsupport
