/*
 * Sends HTTP requests to loopback servers through libcurl, and builds and unpacks compressed
 * bodies and form text. One-off requests and Browser share one routine, which sets up a curl
 * handle, lets two callbacks fill an HttpResponse and detaches the header list again. A one-off
 * request gets a fresh handle, while Browser keeps its own for life, so cookies carry over from
 * call to call. A refused URL or a transport failure is reported in the response's error text; an
 * HTTP error status is not such a failure.
 */
#include "support/http.h"

#include <strings.h>

#include <algorithm>

#include <curl/curl.h>
#include <zlib.h>

#include "util/web/form.h"
#include "util/web/middleware.h"

namespace testsupport {

namespace {

// libcurl may deliver the body in several pieces without a terminating NUL, hence the append with
// a length. Returning less than was offered would abort the transfer.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Called for one header line at a time, including the status line and the blank line that ends the
// headers; the latter has no colon and is dropped.
size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HttpResponse*>(ud);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone the search gives npos, and erase then clears the whole string.
    value.erase(0, value.find_first_not_of(' '));
    r->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Each prefix runs through the colon before the port, so a URL without an explicit port is
// refused, as is https.
bool loopback(const std::string& url) {
  for (const char* p : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"})
    if (url.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Tells a header with an empty value from a missing one, for both of which header() gives "".
bool HttpResponse::has_header(const std::string& name) const {
  for (const auto& kv : headers)
    if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

// The handle may have served an earlier request, so each option that depends on the request is set
// again here. The callbacks write to the local r, so their pointers hold only for this call.
HttpResponse perform(CURL* c, const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers) {
  HttpResponse r;
  if (!loopback(url)) {
    r.error = "refusing a non-loopback URL: " + url;
    return r;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // POSTFIELDS does not copy, so body must live until the transfer ends; the explicit size lets it
  // contain NUL bytes. It also turns the request into a POST, and CUSTOMREQUEST then replaces only
  // the verb. An empty POST comes this way too.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Takes a reused handle out of POST mode, or a GET after a form would still carry body
    // settings.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A name without a value removes the header: libcurl would otherwise announce larger bodies with
  // Expect and wait for 100 Continue.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // libcurl keeps the pointer, not a copy, so a handle that lives on must let go of the list
  // before it is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return r;
}

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  HttpResponse r = perform(c, method, url, body, headers);
  curl_easy_cleanup(c);
  return r;
}

Browser::Browser() : c_(curl_easy_init()) {
  curl_easy_setopt(c_, CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine
}

Browser::~Browser() { curl_easy_cleanup(c_); }

HttpResponse Browser::request(const std::string& method, const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers) {
  return perform(c_, method, url, body, headers);
}

HttpResponse Browser::get(const std::string& url) { return request("GET", url); }

// Fields keep their order and duplicates. The pairs a, "1 2" and b, "&" give "a=1%202&b=%26".
HttpResponse Browser::postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    char* ek = curl_easy_escape(c_, k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(c_, v.data(), static_cast<int>(v.size()));
    if (!body.empty()) body += '&';
    body += std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  return request("POST", url, body, {"Content-Type: application/x-www-form-urlencoded"});
}

std::string Browser::cookie(const std::string& name) const {
  curl_slist* list = nullptr;
  std::string value;
  if (curl_easy_getinfo(c_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return value;
  for (curl_slist* e = list; e; e = e->next) {
    // Netscape format: domain, flag, path, secure, expiry, name, value.
    std::string line = e->data;
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      cols.push_back(line.substr(start, tab - start));
    cols.push_back(line.substr(start));
    // Domain and path are not compared, so if several cookies share the name, the last one listed
    // wins.
    if (cols.size() >= 7 && cols[5] == name) value = cols[6];
  }
  curl_slist_free_all(list);
  return value;
}

std::string url_encode(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The first pair whose decoded key matches decides. A key that does not decode is skipped, while a
// matching pair with no "=" or with a malformed value gives "", the same as a missing name.
std::string query_value(const std::string& query, const std::string& name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key, value;
    if (util::web::formUnescape(pair.substr(0, eq), key) && key == name) {
      if (eq != std::string_view::npos && !util::web::formUnescape(pair.substr(eq + 1), value)) value.clear();
      return value;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

std::string gzip(const std::string& data) { return util::web::CompressBody(data, true); }

std::string gzipWithBlanks(const std::string& head, size_t count, const std::string& tail) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper. Level 1 with Z_RLE is quick and suits
  // long runs of one byte.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_RLE);
  std::string out;
  char buf[1 << 16];
  auto feed = [&](const char* p, size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that more is pending, so deflate runs again until it leaves
    // room; by then it has taken all the input.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  const std::string blanks(1 << 20, ' ');
  // One block of 1 MiB is fed repeatedly, so memory does not grow with count: 2,500,000 blanks go
  // in as 1,048,576 twice and then 402,848.
  for (size_t left = count; left > 0;) {
    size_t n = std::min(left, blanks.size());
    feed(blanks.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Needed even for an empty tail, since Z_FINISH writes the end of the stream and its checksum.
  feed(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// The wrapper must match the flag, as neither setting detects the other format. Output goes into a
// fixed 1 MiB buffer in a single call, so a longer or truncated stream does not reach Z_STREAM_END
// and gives the failure text.
std::string decompress(const std::string& data, bool gzip) {
  z_stream zs{};
  inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

}  // namespace testsupport
