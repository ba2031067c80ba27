// JSON request and answer helpers shared by the API endpoints and the pages.
// The label names the operation in log lines ("RestV1.Report").
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/gzip.h"
#include "util/json/binding.h"
#include "util/result.h"
#include "util/web/http.h"

namespace util::web {

// A request record: IsValid gives no error when the record is acceptable.
template <typename T>
concept Validatable = requires(const T& t) {
  { t.IsValid() } -> std::same_as<util::Error>;
};

// Limit of a decompressed request body (the report of a server with 20,000
// tables is about 55 MB).
inline constexpr size_t kMaxInflatedBody = size_t{64} << 20;
// Memory of request documents being inflated and parsed at once, all
// requests together; a request that would pass it waits up to kDocWait for
// room, then is answered 503.
inline constexpr size_t kDocBudget = size_t{768} << 20;
inline constexpr std::chrono::milliseconds kDocWait{2000};
// Deflate never expands data by more than this factor.
inline constexpr size_t kMaxDeflateRatio = 1032;

// Busy: a request document found no room in kDocBudget in time.
using Inflate = util::gzip::Inflate;

// Inflates gzip data (members one after another) of at most
// kMaxInflatedBody bytes; bytes after a member that do not start another
// one are ignored. On failure `why` says what went wrong.
Inflate gunzip(std::string_view in, std::string& out, std::string& why);

// The room reserved for inflating a gzip body: the size its trailer states,
// bounded by what the compressed size allows and by kMaxInflatedBody.
size_t gzipSizeHint(std::string_view body);

// The client's address: the first part of "X-Forwarded-For" (the
// connection's address when that part is blank), else "X-Real-Ip", else the
// connection's address without its port. Control characters are escaped, so
// the value is safe in a log line.
std::string GetRealIP(const Request& r);

bool readRequest(const Request& r, Response& w, std::string_view label, const util::json::Type* t, void* rec,
                 util::Error (*validate)(const void*));
void writeResponse(const Request& r, Response& w, std::string_view label, const util::json::Type* t,
                   const void* rec, int status);

// Decodes the body ("Content-Encoding: gzip" is inflated) into rec and
// validates it. On failure it has answered 400 ("gzip error", "read error" or
// "invalid request"), or 503 ("server busy") when the document found no room
// in kDocBudget, and logged why, and returns false.
template <Validatable T>
bool ReadRequest(const Request& r, Response& w, std::string_view label, T& rec) {
  return readRequest(r, w, label, util::json::type_of<T>(), &rec,
                     [](const void* p) { return static_cast<const T*>(p)->IsValid(); });
}

// Ignores the body; a body that could not be read is only logged.
void DiscardBody(const Request& r, std::string_view label);

// Answers the status with "{}".
void WriteEmptyJSON(const Request& r, Response& w, std::string_view label, int status);

// Answers the status with the record as JSON and a newline.
template <typename T>
void WriteResponse(const Request& r, Response& w, std::string_view label, const T& rec, int status) {
  writeResponse(r, w, label, util::json::type_of<T>(), &rec, status);
}

}  // namespace util::web
