// Client of the mailing-list service's API (version 3.0), used for one
// thing: adding a new user's address to a list as a subscribed member.
//
// Init stores the API key and the base URL derived from it; it runs once at
// start-up before any call. After that the calls only read those values and
// may run on any number of threads at once. Nothing is logged or retried:
// every failure is returned to the caller.
#pragma once

#include <string>
#include <string_view>

#include "util/json/binding.h"
#include "util/result.h"

namespace util::mailchimp {

// The published domain of the service's API.
inline constexpr const char* kAPIDomain = "api.mailchimp.com";

// The service's error answer; its text is Error().
struct ErrorResponse {
  std::string Type;
  std::string Title;
  int64_t Status = 0;
  std::string Detail;

  // "Error %d %s (%s)" with Status, Title and Detail.
  std::string Error() const;
};
const util::json::Record& json_record(const ErrorResponse*);

// Merge fields of a list member.
using MergeFields = util::json::Map<std::string>;

// Stores the key and derives "https://<dc>.<kAPIDomain>/3.0", where dc is
// the part after the key's one "-" (empty when the key has none or several).
void Init(std::string_view apiKey);
// For tests: the key and a base URL of one's own.
void InitWithBaseURL(std::string_view apiKey, std::string_view baseURL);
// The base URL in use ("" before Init).
std::string BaseURL();

// Creates or updates the member of the address in the list with the status
// "subscribed". The member id is the MD5 of the address in lower case; the
// body carries the address as given.
util::Error ListMemberAddPut(std::string_view email, std::string_view listID, const MergeFields* merge = nullptr);

// The MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5sum(std::string_view text);

}  // namespace util::mailchimp
