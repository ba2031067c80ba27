// email test: a mail from "test.html" through the loopback SMTP server.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/pg.h"
#include "support/smtp_server.h"
#include "util/crypter.h"
#include "util/template_dir.h"
#include "vantrel-admin/admin.h"

namespace {

using admintest::run;

// Gives each test its own database with the schema, an SMTP server and a root directory whose
// configuration points to both.
class AdminEmail : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or failure in the base class returns only from the base SetUp, so an empty dsn_ is
    // the sign to stop here as well.
    if (dsn_.empty()) return;
    if (std::filesystem::exists("/etc/vantrel/vantrel.cfg") ||
        std::filesystem::exists("/usr/share/vantrel/templates-email"))
      GTEST_SKIP() << "this machine has an installed configuration or templates";
    smtp_.startForTest();
    // The same holds for startForTest: without this check the set-up would go on after the mail
    // server failed to start.
    if (IsSkipped() || HasFailure()) return;
    admintest::installSchema(dsn_);
    admintest::configure(root_, dsn_, smtp_.configSection("ops@example.com"));
    root_.shareFromCheckout();
  }
  testsupport::TestSmtp smtp_;
  vtproc::Root root_;
};

TEST_F(AdminEmail, SendsTheTestMail) {
  util::TemplateDir tmpl;
  ASSERT_TRUE(tmpl.Load(std::string(VANTREL_SOURCE_DIR) + "/usr/share/vantrel/templates-email").ok());
  auto body = tmpl.Execute("test.html", {});
  ASSERT_TRUE(body);

  struct Case {
    std::vector<std::string> args;
    nlohmann::json rcpts;
    std::string ccHeader;
  };
  const std::vector<Case> cases{
      {{"email", "test", "jo@example.com"}, {"jo@example.com"}, "Cc: \r\n"},
      {{"email", "test", "Jo Doe <jo@example.com>", "cc@example.net"},
       {"jo@example.com", "cc@example.net"},
       "Cc: <cc@example.net>\r\n"},
  };
  // The server keeps the events of all runs, so each case must add exactly one, found at index
  // seen.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(root_, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto data = smtp_.events("data");
    ASSERT_EQ(data.size(), seen + 1);
    const auto& d = data[seen++];
    EXPECT_EQ(d["mail_from"], "ops@example.com");
    EXPECT_EQ(d["rcpt_tos"], c.rcpts);
    auto content = util::Base64Decode(d["content"].get<std::string>());
    ASSERT_TRUE(content);
    EXPECT_NE(content->find(c.ccHeader), std::string::npos) << *content;
    EXPECT_NE(content->find("Subject: =?UTF-8?B?" + util::Base64Encode("Vantrel Test Mail") + "?=\r\n"),
              std::string::npos)
        << *content;
    // The mail body is itself Base64, broken into lines. It starts four characters after the
    // separator's position, and the line breaks must go before it is decoded and compared with the
    // template rendered above.
    size_t sep = content->find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    std::string encoded;
    for (char ch : content->substr(sep + 4))
      if (ch != '\r' && ch != '\n') encoded += ch;
    auto decoded = util::Base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *body);
  }
}

TEST_F(AdminEmail, BadAddressesAndServerFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {{"email", "test", "not an address"}, "vantrel-admin: bad to address: "},
      {{"email", "test", "jo@example.com", "cc@@bad"}, "vantrel-admin: bad cc address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(root_, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Both addresses were refused before any mail transaction began.
  EXPECT_TRUE(smtp_.events("mail").empty());

  // The configuration still names this server, so the next run fails on sending and not on
  // parsing.
  smtp_.stop();
  auto r = run(root_, {"email", "test", "jo@example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vantrel-admin: failed to send email: ", 0), 0u) << r.err;
}

TEST_F(AdminEmail, MissingTemplateDirectory) {
  // remove() does not descend: a symbolic link goes without touching its target, while a directory
  // with content would make it throw.
  std::filesystem::remove(root_.dir() / "usr/share/vantrel");
  auto r = run(root_, {"email", "test", "jo@example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vantrel-admin: email template dir /usr/share/vantrel/templates-email not found\n");
}

}  // namespace
