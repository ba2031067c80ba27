/*
 * Creates or updates a mailing-list member with one HTTP request that carries JSON. Init or
 * InitWithBaseURL comes first and publishes key and base URL together as one settings object.
 * ListMemberAddPut then builds path and body for doCall, which loads those settings, runs the
 * transfer and turns a status outside 200 to 299 into an error.
 */
#include "util/mailchimp/mailchimp.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "util/curl.h"
#include "util/digest.h"
#include "util/json/writer.h"
#include "util/utf8.h"

namespace util::mailchimp {

namespace {

constexpr long kTimeoutMs = 30000;
constexpr size_t kMaxAnswer = 1 << 20;  // an answer body is cut here

struct Settings {
  std::string key;
  std::string base;
};

// Written by Init before the web front end starts; read by every call.
std::atomic<std::shared_ptr<const Settings>> gSettings{std::make_shared<const Settings>()};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  size_t len = size * n;
  // A return value other than len makes curl fail with CURLE_WRITE_ERROR, which doCall reports as
  // an answer that is too long; exactly kMaxAnswer bytes still pass.
  if (out->size() + len > kMaxAnswer) return 0;  // aborts the transfer
  out->append(p, len);
  return len;
}

// The part after the key's "-" when it has exactly one.
std::string dataCentre(std::string_view key) {
  // "abc-us1" gives "us1"; "abc" and "a-b-c" give empty text.
  size_t dash = key.find('-');
  if (dash == std::string_view::npos || key.find('-', dash + 1) != std::string_view::npos) return {};
  return std::string(key.substr(dash + 1));
}

// One request to the service; the answer body or the error.
util::Result<std::string> doCall(const char* method, std::string_view path, const std::string* body) {
  // One load for the whole call keeps key and base from the same settings, and keeps them alive
  // even if new ones are stored meanwhile.
  auto s = gSettings.load();
  curlGlobalInit();
  CurlEasy h;
  if (!h) return util::Error("out of memory");
  CURL* c = h.get();
  std::string url = s->base + std::string(path);
  // No Content-Type, no "Expect: 100-continue".
  curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  setWebDefaults(c);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, "");
  curl_easy_setopt(c, CURLOPT_PASSWORD, s->key.c_str());
  // CURLOPT_POSTFIELDS keeps the pointer without copying, so the text must live until the transfer
  // ends; a named local does. The option implies POST, which CURLOPT_CUSTOMREQUEST above replaces
  // with method.
  const std::string empty;
  const std::string& payload = body ? *body : empty;
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR) return util::Error("error reading response body: answer too long");
  if (rc != CURLE_OK) return util::Error(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return answer;
  ErrorResponse er;
  if (util::Error err = util::json::Decode(answer, er); !err.ok())
    return util::Error(fmt::format("error reading error response: {}", err.message()));
  // Status in this text is the one in the answer's JSON, not the HTTP code tested above.
  return util::Error(er.Error());
}

}  // namespace

std::string ErrorResponse::Error() const { return fmt::format("Error {} {} ({})", Status, Title, Detail); }

// The pointer just selects the overload and is not read; the record is built on the first call and
// shared afterwards.
const util::json::Record& json_record(const ErrorResponse*) {
  using util::json::field;
  static const util::json::Record r{"ErrorResponse",
                                    {field<&ErrorResponse::Type>("type"), field<&ErrorResponse::Title>("title"),
                                     field<&ErrorResponse::Status>("status"), field<&ErrorResponse::Detail>("detail")}};
  return r;
}

void Init(std::string_view apiKey) {
  InitWithBaseURL(apiKey, fmt::format("https://{}.{}/3.0", dataCentre(apiKey), kAPIDomain));
}

void InitWithBaseURL(std::string_view apiKey, std::string_view baseURL) {
  gSettings.store(std::make_shared<const Settings>(Settings{std::string(apiKey), std::string(baseURL)}));
}

std::string BaseURL() { return gSettings.load()->base; }

std::string md5sum(std::string_view text) { return util::MD5Hex(text); }

util::Error ListMemberAddPut(std::string_view email, std::string_view listID, const MergeFields* merge) {
  // Lower case makes Jo@c and jo@c the same member, so a repeated call updates the entry instead
  // of adding a second.
  std::string path = fmt::format("/lists/{}/members/{}", listID, md5sum(util::utf8Lower(email)));

  // Keys in name order.
  util::json::Writer w;
  w.begin_object().field("email_address", email);
  // A null merge leaves merge_fields out, while an empty map writes it as an empty object.
  if (merge) {
    w.key("merge_fields").begin_object();
    for (const auto& [k, v] : *merge) w.field(k, v);
    w.end_object();
  }
  w.field("status", "subscribed").end_object();
  auto r = doCall("PUT", path, &w.buffer());
  if (!r) return r.error();
  return {};
}

}  // namespace util::mailchimp
