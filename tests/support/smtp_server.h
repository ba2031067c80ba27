// The test SMTP server (smtp_server.py under /usr/bin/python3 with aiosmtpd)
// on a free loopback port, and what it received.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace testsupport {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";
  std::string cert, key;     // offer STARTTLS with this certificate
  std::string user;          // accept AUTH PLAIN from this user ...
  std::string password;      // ... with this password
  bool authRequireTLS = false;  // list AUTH only after STARTTLS
  std::vector<std::string> rejectRcpt;
  bool noEhlo = false;
};

// Why the server cannot run here (no /usr/bin/python3, no aiosmtpd), or empty.
std::string smtpServerUnavailable();

// Makes a self-signed certificate for localhost, 127.0.0.1 and 127.0.0.2 in
// dir (cert.pem, key.pem); returns the error text or empty.
std::string makeTestCertificate(const std::string& dir);

// One delivered message, decoded: the envelope, the subject and the HTML
// body as the sender wrote them (the mail form of util/mail.h).
struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> rcptTo;
  std::string headers;  // the header lines as they arrived
  std::string subject;
  std::string html;
};

class SmtpServer {
 public:
  // Starts the server; returns the error text or empty.
  std::string start(const SmtpServerOptions& opts, const std::string& dir);
  std::string address() const;  // "host:port"
  // Every recorded event, oldest first.
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> events(const std::string& kind) const;
  // Every message delivered so far, oldest first.
  std::vector<ReceivedMail> mails() const;
  void stop() { proc_.stop(); }

 private:
  Process proc_;
  std::string host_, port_, out_;
};

// The SMTP server of one test, with its files in a directory of its own.
class TestSmtp : public SmtpServer {
 public:
  // Starts the server: skips the calling test where the server cannot run
  // here and fails it when the server does not start, so the caller goes on
  // only while neither happened (IsSkipped(), HasFailure()).
  void startForTest(const SmtpServerOptions& opts = {});
  // The "[SMTP]" section of a configuration file that sends through this
  // server from the address.
  std::string configSection(const std::string& from) const;

 private:
  TempDir dir_;
};

}  // namespace testsupport
