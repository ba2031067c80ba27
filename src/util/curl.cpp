/*
 * Sets up libcurl's global state and shared transfer options, and copies URL parts between libcurl
 * and std::string.
 */
#include "util/curl.h"

#include <mutex>

namespace util {

void curlGlobalInit() {
  static std::once_flag once;
  // Threads arriving during the first call wait until the initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setWebDefaults(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

Error CurlURL::set(CURLUPart part, const std::string& value, unsigned flags) {
  CURLUcode rc = curl_url_set(h_, part, value.c_str(), flags);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return {};
}

std::string CurlURL::get(CURLUPart part) const {
  char* s = nullptr;
  // libcurl allocates the text, so it is copied and then released with curl_free.
  if (curl_url_get(h_, part, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace util
