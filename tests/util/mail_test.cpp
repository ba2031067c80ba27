/*
 * Checks mail sending in two layers. The MailMessage tests call the helpers that build headers,
 * body lines and address lists and compare their output directly. The SendMailTest cases run a
 * whole SMTP session against a local test server, then read back the events it recorded to see
 * which commands arrived, in what state and with what content. Where a send must fail, the missing
 * events matter as much as the returned error, since they show how far the session got.
 */
#include "util/mail.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/smtp_server.h"
#include "util/crypter.h"

using testsupport::SmtpServer;
using testsupport::SmtpServerOptions;

namespace {

// Standard Base64 with the line breaks already taken out.
std::string b64decode(const std::string& s) {
  auto r = util::Base64Decode(s);
  // EXPECT, because the ASSERT macros return without a value and don't compile in a function that
  // returns a string. The empty string below lets the caller go on and fail its own comparison.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// A closing CRLF adds no empty last line, and text after the last CRLF counts as a line: "a\r\nb"
// and "a\r\nb\r\n" both give two. A test that cares about the final CRLF must look at the raw
// string.
std::vector<std::string> splitCRLF(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (size_t j; (j = s.find("\r\n", i)) != std::string::npos; i = j + 2) out.push_back(s.substr(i, j - i));
  if (i < s.size()) out.push_back(s.substr(i));
  return out;
}

}  // namespace

// The whole block is compared, so the alphabetical order of the headers counts too. An empty cc
// list still gives a Cc line, and the block stops after To without the empty line that separates
// it from the body.
TEST(MailMessage, HeaderBlockIsFixed) {
  std::string out;
  util::addHeader("\"Vantrel\" <alerts@example.com>", {"a@example.com", "b@example.com"}, {},
                  "Disk \xc3\xbc", out);
  EXPECT_EQ(out,
            "Cc: \r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: text/html; charset=\"utf-8\"\r\n"
            "From: \"Vantrel\" <alerts@example.com>\r\n"
            "Mime-Version: 1.0\r\n"
            "Subject: =?UTF-8?B?RGlzayDDvA==?=\r\n"
            "To: <a@example.com>, <b@example.com>\r\n");
}

TEST(MailMessage, HeaderValuesStayOnOneLine) {
  std::string out;
  util::addHeader("\"Vantrel\" <x@example.com>", {"a@example.com"}, {"c@example.com"},
                  std::string(200, 'S'), out);
  auto lines = splitCRLF(out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Cc: <c@example.com>");
  // A long subject is neither folded nor split into several encoded words: 200 bytes become 268
  // Base64 characters on one line.
  EXPECT_EQ(lines[5], "Subject: =?UTF-8?B?" + util::Base64Encode(std::string(200, 'S')) + "?=");

  // CR and LF in a value become blanks; blanks and tabs at the ends go.
  out.clear();
  // CR and LF give one blank each, hence the two blanks before "Bcc:". The count of seven lines
  // shows that the text stayed inside From and started no header of its own.
  util::addHeader(" \t\"Vantrel\" <x@example.com>\r\nBcc: evil@example.com\t", {}, {}, "", out);
  lines = splitCRLF(out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "From: \"Vantrel\" <x@example.com>  Bcc: evil@example.com");
  EXPECT_EQ(lines[5], "Subject: =?UTF-8?B?" "?=");
  EXPECT_EQ(lines[6], "To: ");
}

// A full line holds 57 bytes, which make 57 / 3 * 4 = 76 characters. So 58 bytes spill one byte
// into a second line of 4 characters, and 115 = 57 + 57 + 1 gives 76, 76 and 4.
TEST(MailMessage, BodyLines) {
  struct Case {
    size_t bytes;
    std::vector<size_t> lineLens;
  } cases[] = {
      {0, {}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}},
  };
  for (const auto& c : cases) {
    std::string body(c.bytes, '\0');
    // 7 is odd, so i * 7 + 3 doesn't repeat within 256 bytes; a lost or swapped byte shows up in
    // the decoded body.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    std::string out;
    util::addBody(body, out);
    auto lines = splitCRLF(out);
    ASSERT_EQ(lines.size(), c.lineLens.size()) << c.bytes;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.lineLens[i]) << c.bytes;
      joined += lines[i];
    }
    // splitCRLF gives the same lines with or without a final CRLF, so the line end is checked
    // here. An empty body yields no output at all.
    if (!out.empty()) {
      EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    }
    EXPECT_EQ(b64decode(joined), body) << c.bytes;
  }
}

// Order and repeated addresses are kept; nothing is merged.
TEST(MailMessage, EncodeMails) {
  EXPECT_EQ(util::encodeMails({}), "");
  EXPECT_EQ(util::encodeMails({"a@x.org"}), "<a@x.org>");
  EXPECT_EQ(util::encodeMails({"a@x.org", "b@y.org", "a@x.org"}), "<a@x.org>, <b@y.org>, <a@x.org>");
  // A local part that needs quotes keeps them.
  EXPECT_EQ(util::encodeMails({"john doe@x.org"}), "<\"john doe\"@x.org>");
}

// Display names are dropped and bare addresses pass through. One bad entry fails the whole list,
// even with valid ones around it.
TEST(MailMessage, ReplaceWithAddr) {
  auto r = util::replaceWithAddr({"Jo <jo@x.org>", "ann@y.org"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"jo@x.org", "ann@y.org"}));
  EXPECT_FALSE(util::replaceWithAddr({"ok@x.org", "not an address", "x@y.org"}).ok());
}

// Brackets are required around an IPv6 host and are removed from the result: "[::1]:2525" gives
// "::1". Without them "::1:25" has no clear port and is refused, as are a missing or empty port
// and text between "]" and ":". Host and port are compared only on success.
TEST(MailMessage, SplitHostPort) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"mail.example.com:587", "mail.example.com", "587", true},
      {"127.0.0.1:25", "127.0.0.1", "25", true},
      {"[::1]:2525", "::1", "2525", true},
      {"mail.example.com", "", "", false},
      {"mail.example.com:", "", "", false},
      {"::1:25", "", "", false},
      {"[::1]", "", "", false},
      {"[::1:25", "", "", false},
      {"[::1]x:25", "", "", false},
  };
  for (const auto& c : cases) {
    std::string h, p;
    auto e = util::splitHostPort(c.in, h, p);
    EXPECT_EQ(e.ok(), c.ok) << c.in << ": " << e.message();
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

// Gives each test its own directory and server. Members are destroyed in reverse order, so server_
// goes first, while the directory it was started with still exists; keep dir_ declared above it.
class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the server can run. Otherwise the skip leaves SetUp, and the test body
    // doesn't run.
    if (auto why = testsupport::smtpServerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(dir_.path().empty());
  }

  // Takes the options by value, so the certificate paths can be filled in without touching the
  // caller's copy. The certificate has to be made before start(), which is given those paths. Both
  // helpers report success as an empty string.
  void startServer(SmtpServerOptions o, bool tls = false) {
    if (tls) {
      ASSERT_EQ(testsupport::makeTestCertificate(dir_.path()), "");
      o.cert = dir_.file("cert.pem");
      o.key = dir_.file("key.pem");
    }
    ASSERT_EQ(server_.start(o, dir_.path()), "");
  }

  // Names the test certificate as the one to trust. Sends to a TLS server need it to succeed;
  // UntrustedCertificateFails leaves it out on purpose.
  util::MailTransportOptions trusting() const { return {dir_.file("cert.pem")}; }

  testsupport::TempDir dir_;
  SmtpServer server_;
};

TEST_F(SendMailTest, DeliversPlainMessage) {
  SmtpServerOptions o;
  o.user = "offered";  // AUTH is offered but no credentials are set
  o.password = "secret";
  startServer(o);
  // 16 + 100 = 116 bytes, enough for three encoded lines, so the joining of lines is exercised as
  // well.
  std::string body = "<p>Hello \xc3\xa9</p>\n" + std::string(100, 'x');
  auto err = util::SendMail(server_.address(), "Ops Team <ops@example.com>", "", "",
                            {"Jo Doe <jo@example.com>", "ann@example.org"},
                            {"cc@example.net", "jo@example.com"}, "Alert: \xe2\x9c\x93 disk", body);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_TRUE(server_.events("auth").empty());
  auto ehlo = server_.events("ehlo");
  ASSERT_FALSE(ehlo.empty());
  EXPECT_EQ(ehlo[0]["name"], "localhost");

  auto data = server_.events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["mail_from"], "ops@example.com");
  // Envelope recipients are the to list followed by the cc list, reduced to bare addresses. The
  // address that stands in both lists is sent twice, not merged.
  EXPECT_EQ(data[0]["rcpt_tos"], nlohmann::json({"jo@example.com", "ann@example.org",
                                                  "cc@example.net", "jo@example.com"}));
  EXPECT_EQ(data[0]["tls"], false);

  // Two layers of Base64: this one comes from the server's event record, and the message body
  // inside it is encoded again and decoded at the end of the test.
  std::string content = b64decode(data[0]["content"].get<std::string>());
  size_t sep = content.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  // sep + 2 keeps the CRLF that ends the last header; sep + 4 below skips the empty line too. The
  // sender's own display name doesn't appear in From, which carries a fixed name instead.
  EXPECT_EQ(content.substr(0, sep + 2),
            "Cc: <cc@example.net>, <jo@example.com>\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: text/html; charset=\"utf-8\"\r\n"
            "From: \"Vantrel\" <ops@example.com>\r\n"
            "Mime-Version: 1.0\r\n"
            "Subject: =?UTF-8?B?" + util::Base64Encode("Alert: \xe2\x9c\x93 disk") + "?=\r\n"
            "To: <jo@example.com>, <ann@example.org>\r\n");
  std::string encoded;
  for (auto& l : splitCRLF(content.substr(sep + 4))) {
    EXPECT_LE(l.size(), 76u);
    encoded += l;
  }
  EXPECT_EQ(b64decode(encoded), body);
}

TEST_F(SendMailTest, NoCcGivesEmptyCcHeader) {
  startServer({});
  ASSERT_TRUE(util::SendMail(server_.address(), "x@example.com", "", "", {"jo@example.com"}, {},
                              "s", "").ok());
  auto data = server_.events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["rcpt_tos"], nlohmann::json({"jo@example.com"}));
  std::string content = b64decode(data[0]["content"].get<std::string>());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(content.rfind("Cc: \r\n", 0), 0u) << content;
  // An empty body: the message ends with the empty line.
  EXPECT_EQ(content.substr(content.size() - 4), "\r\n\r\n");
}

TEST_F(SendMailTest, AddressErrorsSendNothing) {
  startServer({});
  std::string srv = server_.address();
  // Each case has one bad argument, and the prefix tells which one. In the last two cases the bad
  // address comes second, after a valid one.
  struct Case {
    std::string server, from;
    std::vector<std::string> to, cc;
    std::string prefix;
  } cases[] = {
      {"127.0.0.1", "x@example.com", {"a@example.com"}, {}, "bad server address: address 127.0.0.1: "},
      {srv, "not an address", {"a@example.com"}, {}, "bad from address: "},
      {srv, "x@example.com", {"a@example.com", "b@"}, {}, "bad to address: "},
      {srv, "x@example.com", {"a@example.com"}, {"ok@example.com", "<broken"}, "bad cc address: "},
  };
  for (const auto& c : cases) {
    auto err = util::SendMail(c.server, c.from, "", "", c.to, c.cc, "s", "b");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    // Something must follow the prefix, so the cause isn't lost; its wording is left open.
    EXPECT_GT(err.message().size(), c.prefix.size()) << "no parser text: " << err.message();
  }
  // Even a bad cc entry leaves the log empty, so all the addresses are checked before the session
  // starts.
  EXPECT_TRUE(server_.events().empty());
}

TEST_F(SendMailTest, StartTLSAndAuthPlain) {
  SmtpServerOptions o;
  o.user = "mailer";
  o.password = "p4ss word";
  // AUTH is accepted only after STARTTLS, so a login recorded with tls true proves the order of
  // the two steps.
  o.authRequireTLS = true;
  startServer(o, true);
  auto err = util::SendMail(server_.address(), "x@example.com", "mailer", "p4ss word",
                            {"jo@example.com"}, {}, "s", "b", trusting());
  ASSERT_TRUE(err.ok()) << err.message();
  auto auth = server_.events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
  EXPECT_EQ(auth[0]["tls"], true);
  EXPECT_EQ(auth[0]["login"], "mailer");
  EXPECT_EQ(auth[0]["password"], "p4ss word");
  auto data = server_.events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["tls"], true);
  EXPECT_EQ(data[0]["login"], "mailer");
}

// TLS is taken up whenever the server offers it, not just to protect a login.
TEST_F(SendMailTest, StartTLSWithoutCredentials) {
  startServer({}, true);
  ASSERT_TRUE(util::SendMail(server_.address(), "x@example.com", "", "", {"jo@example.com"}, {},
                              "s", "b", trusting()).ok());
  auto data = server_.events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["tls"], true);
}

TEST_F(SendMailTest, UntrustedCertificateFails) {
  startServer({}, true);
  // No transport options here, so the certificate can't be verified. The empty "mail" list shows
  // that the client doesn't fall back to sending in clear.
  auto err = util::SendMail(server_.address(), "x@example.com", "", "", {"jo@example.com"}, {}, "s", "b");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(server_.events("mail").empty());
}

TEST_F(SendMailTest, CredentialsInClearOnlyToLocalServer) {
  // 127.0.0.1 counts as the local machine: plain AUTH is allowed.
  SmtpServerOptions o;
  o.user = "u";
  o.password = "pw";
  startServer(o);
  ASSERT_TRUE(util::SendMail(server_.address(), "x@example.com", "u", "pw", {"jo@example.com"}, {}, "s", "b").ok());
  auto auth = server_.events("auth");
  ASSERT_EQ(auth.size(), 1u);
  // Shows that the login went out unencrypted, which the next test forbids for another host.
  EXPECT_EQ(auth[0]["tls"], false);
  EXPECT_EQ(server_.events("data").size(), 1u);
}

TEST_F(SendMailTest, CredentialsNotSentInClearToOtherHost) {
  // 127.0.0.2 is not one of the names of the local machine.
  SmtpServerOptions o;
  o.host = "127.0.0.2";
  o.user = "u";
  o.password = "pw";
  startServer(o);
  auto err = util::SendMail(server_.address(), "x@example.com", "u", "pw", {"jo@example.com"}, {}, "s", "b");
  ASSERT_FALSE(err.ok());
  // Refused before any credentials went out: the server offers no TLS.
  EXPECT_EQ(err.message(), "smtp: STARTTLS not supported.");
  EXPECT_TRUE(server_.events("auth").empty());
  EXPECT_TRUE(server_.events("mail").empty());
}

// Same host and credentials as in the test above, now with TLS: it is the missing encryption that
// stops the send there, not the address.
TEST_F(SendMailTest, CredentialsToOtherHostOverTLS) {
  SmtpServerOptions o;
  o.host = "127.0.0.2";
  o.user = "u";
  o.password = "pw";
  startServer(o, true);
  auto err = util::SendMail(server_.address(), "x@example.com", "u", "pw", {"jo@example.com"}, {},
                            "s", "b", trusting());
  ASSERT_TRUE(err.ok()) << err.message();
  auto auth = server_.events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["tls"], true);
}

TEST_F(SendMailTest, ServerWithoutAuthRefusesCredentials) {
  SmtpServerOptions o;
  o.user = "u";
  o.password = "pw";
  o.authRequireTLS = true;  // no TLS offered, so AUTH is never listed
  startServer(o);
  // With credentials given, a server without AUTH is an error; the message isn't sent without a
  // login instead.
  auto err = util::SendMail(server_.address(), "x@example.com", "u", "pw", {"jo@example.com"}, {}, "s", "b");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "smtp: server does not offer AUTH");
  EXPECT_TRUE(server_.events("mail").empty());
}

// An empty password alone doesn't turn AUTH off: it is sent as it is. With the user name empty as
// well, as in DeliversPlainMessage, no login is tried.
TEST_F(SendMailTest, UsernameWithEmptyPasswordAuthenticates) {
  SmtpServerOptions o;
  o.user = "only-user";
  startServer(o);
  auto err = util::SendMail(server_.address(), "x@example.com", "only-user", "", {"jo@example.com"}, {}, "s", "b");
  ASSERT_TRUE(err.ok()) << err.message();
  auto auth = server_.events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["login"], "only-user");
  EXPECT_EQ(auth[0]["password"], "");
}

TEST_F(SendMailTest, WrongPasswordFails) {
  SmtpServerOptions o;
  o.user = "u";
  o.password = "right";
  startServer(o);
  auto err = util::SendMail(server_.address(), "x@example.com", "u", "wrong", {"jo@example.com"}, {}, "s", "b");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(server_.events("data").empty());
}

TEST_F(SendMailTest, FirstRefusedRecipientEndsTheCall) {
  SmtpServerOptions o;
  o.rejectRcpt = {"nobody@example.com"};
  startServer(o);
  auto err = util::SendMail(server_.address(), "x@example.com", "", "",
                            {"jo@example.com", "nobody@example.com", "ann@example.com"}, {}, "s", "b");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("550"), std::string::npos) << err.message();
  auto rcpt = server_.events("rcpt");
  // Two RCPT commands, not three: the session ends at the refusal, so the third address is never
  // offered, and the first, though accepted, gets no message either.
  ASSERT_EQ(rcpt.size(), 2u);
  EXPECT_EQ(rcpt[1]["address"], "nobody@example.com");
  EXPECT_TRUE(server_.events("data").empty());
}

// A server that refuses EHLO must still get the mail, with the same client name given in HELO.
TEST_F(SendMailTest, FallsBackToHelo) {
  SmtpServerOptions o;
  o.noEhlo = true;
  startServer(o);
  auto err = util::SendMail(server_.address(), "x@example.com", "", "", {"jo@example.com"}, {}, "s", "b");
  ASSERT_TRUE(err.ok()) << err.message();
  auto helo = server_.events("helo");
  ASSERT_EQ(helo.size(), 1u);
  EXPECT_EQ(helo[0]["name"], "localhost");
  EXPECT_EQ(server_.events("data").size(), 1u);
}

TEST_F(SendMailTest, ConnectionRefused) {
  startServer({});
  // Starting and stopping a server yields an address that was valid a moment ago and has no
  // listener now.
  std::string addr = server_.address();
  server_.stop();
  auto err = util::SendMail(addr, "x@example.com", "", "", {"jo@example.com"}, {}, "s", "b");
  EXPECT_FALSE(err.ok());
}
