// Small owners for libcurl handles.
#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "util/result.h"

namespace util {

// Runs curl_global_init once per process; call before the first handle.
void curlGlobalInit();

// The options every outbound web call shares: HTTP and HTTPS only, up to 10
// redirects followed and only to HTTP or HTTPS, no signals.
void setWebDefaults(CURL* c);

class CurlEasy {
 public:
  CurlEasy() : h_(curl_easy_init()) {}
  ~CurlEasy() {
    if (h_) curl_easy_cleanup(h_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

class CurlURL {
 public:
  CurlURL() : h_(curl_url()) {}
  ~CurlURL() {
    if (h_) curl_url_cleanup(h_);
  }
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  CURLU* get() const { return h_; }

  // Sets one part; the error names the part's problem.
  Error set(CURLUPart part, const std::string& value, unsigned flags = 0);
  // The part's text, empty when it is not set.
  std::string get(CURLUPart part) const;

 private:
  CURLU* h_;
};

}  // namespace util
