// The mailing-list client against a loopback receiver that records the
// requests and answers with scripted statuses.
#include "util/mailchimp/mailchimp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback.h"
#include "support/receiver.h"
#include "util/crypter.h"

namespace {

using testsupport::Receiver;
using testsupport::Reply;
namespace mc = util::mailchimp;

// HTTP Basic credentials. The client is expected to send an empty user name with the API key as
// the password.
std::string basic(const std::string& user, const std::string& pass) {
  return "Basic " + util::Base64Encode(user + ":" + pass);
}

// The part after the dash becomes the host's first label, but only when the key has exactly one
// dash. With none or two, or with nothing after it, the label stays empty and the host begins with
// a dot.
TEST(MailChimp, BaseURLFromKey) {
  struct Case {
    std::string key, base;
  };
  std::vector<Case> cases = {
      {"abc123-us6", "https://us6.api.mailchimp.com/3.0"},
      {"abc123", "https://.api.mailchimp.com/3.0"},
      {"abc-us6-x", "https://.api.mailchimp.com/3.0"},
      {"abc-", "https://.api.mailchimp.com/3.0"},
  };
  for (const auto& c : cases) {
    // Replaces what an earlier call left behind: key and base URL are shared by the calls that
    // follow, so each test sets its own first.
    mc::Init(c.key);
    EXPECT_EQ(mc::BaseURL(), c.base) << c.key;
  }
}

TEST(MailChimp, Md5OfText) {
  EXPECT_EQ(mc::md5sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(mc::md5sum("bob@example.com"), "4b9bb80620f03eb3719e0a061c14283d");
}

TEST(MailChimp, PutsSubscribedMember) {
  // The one scripted reply answers both requests.
  Receiver rx({{200, R"({"id":"x"})"}});
  mc::InitWithBaseURL("key-us1", rx.url("/3.0"));
  ASSERT_TRUE(mc::ListMemberAddPut("Bob@Example.com", "list1").ok());
  ASSERT_TRUE(mc::ListMemberAddPut("bob@example.com", "list1").ok());
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "PUT");
    // Both letter cases name one member.
    EXPECT_EQ(s.path, "/3.0/lists/list1/members/" + mc::md5sum("bob@example.com"));
    EXPECT_EQ(s.authorization, basic("", "key-us1"));
    EXPECT_EQ(s.contentType, "");
  }
  // The body keeps the address as typed; only the member id in the path is built from the
  // lower-case form.
  EXPECT_EQ(seen[0].body, R"({"email_address":"Bob@Example.com","status":"subscribed"})");
  EXPECT_EQ(seen[1].body, R"({"email_address":"bob@example.com","status":"subscribed"})");
}

// Lower-casing must reach beyond ASCII: "Ä" has to become "ä" before hashing, or the two spellings
// would name different members.
TEST(MailChimp, MemberIdLowersEveryLetter) {
  Receiver rx({{200, "{}"}});
  mc::InitWithBaseURL("k", rx.url(""));
  ASSERT_TRUE(mc::ListMemberAddPut("ÄRGER@Example.com", "l").ok());
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/lists/l/members/" + mc::md5sum("ärger@example.com"));
}

// The whole body is compared as text, so the order of the keys counts. Without the third argument,
// as in the tests above, merge_fields is left out.
TEST(MailChimp, MergeFieldsSitBetweenAddressAndStatus) {
  Receiver rx({{200, "{}"}});
  mc::InitWithBaseURL("k", rx.url(""));
  mc::MergeFields merge;
  merge["FNAME"] = "Bob";
  ASSERT_TRUE(mc::ListMemberAddPut("bob@example.com", "l", &merge).ok());
  EXPECT_EQ(rx.seen().at(0).body,
            R"({"email_address":"bob@example.com","merge_fields":{"FNAME":"Bob"},"status":"subscribed"})");
}

// A JSON error answer is turned into "Error", the status, the title and the detail in parentheses.
// An answer that isn't JSON gives a decoding error instead; its wording is the decoder's, so only
// the start is compared.
TEST(MailChimp, ErrorAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the error text, or its start when prefix
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"service error", {400, R"({"type":"t","title":"Invalid Resource","status":400,"detail":"looks fake"})"},
       "Error 400 Invalid Resource (looks fake)"},
      {"not JSON", {503, "<html>down</html>"}, "error reading error response: ", true},
      {"not found", {404, R"({"title":"Resource Not Found","status":404,"detail":"no list"})"},
       "Error 404 Resource Not Found (no list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx({c.reply});
    mc::InitWithBaseURL("k", rx.url(""));
    util::Error err = mc::ListMemberAddPut("a@example.com", "l");
    ASSERT_FALSE(err.ok());
    if (c.prefix) {
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
      EXPECT_GT(err.message().size(), c.want.size()) << "the decoder's text follows";
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(MailChimp, RedirectIsFollowedWithoutCredentialsToAnotherHost) {
  Receiver target({{200, "{}"}});
  // "localhost" is another host name than 127.0.0.1 to the client.
  std::string there = target.url("/moved");
  there.replace(there.find("127.0.0.1"), 9, "localhost");
  // Status 307 requires the method to be kept, so the second request must be a PUT again, while
  // the key must stay behind because the host name has changed.
  Receiver rx({{307, "", there}});
  mc::InitWithBaseURL("secret-key", rx.url(""));
  ASSERT_TRUE(mc::ListMemberAddPut("a@example.com", "l").ok());
  auto seen = target.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(MailChimp, TransportFailures) {
  // Nothing listens.
  mc::InitWithBaseURL("k", "http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
  EXPECT_FALSE(mc::ListMemberAddPut("a@example.com", "l").ok());
  // Before Init with a key, the base URL is empty and the call fails.
  mc::InitWithBaseURL("", "");
  EXPECT_FALSE(mc::ListMemberAddPut("a@example.com", "l").ok());
}

}  // namespace
