/*
 * Dispatches each HTTP request to one API operation by looking up its path name in a constant
 * table. Every table row holds a plain function that reads the body, calls the implementation and
 * writes the answer, so one serve template works for both server classes. Serving also opens a
 * metric point, tags it on the way and leaves it with the response as a callback, which completes
 * and stores it.
 */
#include "api/endpoints.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

#include "util/web/json.h"

namespace api {

namespace {

using util::web::Request;
using util::web::Response;

// With prefix "/api/v1/", the path "/api/v1/quick" gives "quick"; a path without the prefix comes
// back whole. The result is a view into r.path and must not outlive the request.
std::string_view operationName(const Request& r, std::string_view prefix) {
  std::string_view path = r.path;
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

// One row of an operation table. Because call is a plain function pointer, operations with
// different record types fit in one array.
template <typename Impl>
struct Op {
  std::string_view name;
  std::string_view label;
  // Status the implementation returned; none when the request was refused.
  std::optional<int> (*call)(Impl& impl, const Request& r, Response& w, std::string_view label);
};

// Takes a member function type apart into implementation, request record and result. It matches
// just the shape (const Request&, record); operations of another shape need an adapter of their
// own.
template <typename T> struct opTraits;
template <typename Impl, typename R, typename Req> struct opTraits<R (Impl::*)(const Request&, Req)> {
  using impl = Impl;
  using request = Req;
  using result = R;
};

// Reads the request record, calls the operation, writes its answer.
template <auto Method>
std::optional<int> callOp(typename opTraits<decltype(Method)>::impl& impl, const Request& r, Response& w,
                          std::string_view label) {
  using Tr = opTraits<decltype(Method)>;
  typename Tr::request req{};
  if (!util::web::ReadRequest(r, w, label, req)) return std::nullopt;
  // A result of plain int is a status without an answer record; otherwise the result is a pair of
  // record and status. The choice is made at compile time for each operation.
  if constexpr (std::is_same_v<typename Tr::result, int>) {
    int status = (impl.*Method)(r, std::move(req));
    util::web::WriteEmptyJSON(r, w, label, status);
    return status;
  } else {
    auto [resp, status] = (impl.*Method)(r, std::move(req));
    util::web::WriteResponse(r, w, label, resp, status);
    return status;
  }
}

// Needs its own adapter because the operation takes no request record: the body is discarded, not
// decoded.
std::optional<int> callResendVerificationEmail(WebV1& impl, const Request& r, Response& w, std::string_view label) {
  util::web::DiscardBody(r, label);
  int status = impl.ResendVerificationEmail(r);
  util::web::WriteEmptyJSON(r, w, label, status);
  return status;
}

// Needs its own adapter because Report does not take the HTTP request, so opTraits does not match
// it.
std::optional<int> callReport(RestV1& impl, const Request& r, Response& w, std::string_view label) {
  ReqReport req{};
  if (!util::web::ReadRequest(r, w, label, req)) return std::nullopt;
  int status = impl.Report(std::move(req));
  util::web::WriteEmptyJSON(r, w, label, status);
  return status;
}

// Names are compared exactly, including case, so "Quick" or "quick/" finds no row.
const Op<RestV1> kRestOps[] = {
    {"quick", "RestV1.Quick", callOp<&RestV1::Quick>},
    {"report", "RestV1.Report", callReport},
};

const Op<WebV1> kWebOps[] = {
    {"addalertingrule", "WebV1.AddAlertingRule", callOp<&WebV1::AddAlertingRule>},
    {"deletealertingrule", "WebV1.DeleteAlertingRule", callOp<&WebV1::DeleteAlertingRule>},
    {"deletequick", "WebV1.DeleteQuick", callOp<&WebV1::DeleteQuick>},
    {"deleteserver", "WebV1.DeleteServer", callOp<&WebV1::DeleteServer>},
    {"deleteuser", "WebV1.DeleteUser", callOp<&WebV1::DeleteUser>},
    {"getsharinginfo", "WebV1.GetSharingInfo", callOp<&WebV1::GetSharingInfo>},
    {"queryts", "WebV1.QueryTS", callOp<&WebV1::QueryTS>},
    {"resendinvite", "WebV1.ResendInvite", callOp<&WebV1::ResendInvite>},
    {"resendverificationemail", "WebV1.ResendVerificationEmail", callResendVerificationEmail},
    {"shareserver", "WebV1.ShareServer", callOp<&WebV1::ShareServer>},
    {"timerangestmts", "WebV1.TimeRangeStmts", callOp<&WebV1::TimeRangeStmts>},
    {"topk", "WebV1.TopK", callOp<&WebV1::TopK>},
    {"unshareserver", "WebV1.UnshareServer", callOp<&WebV1::UnshareServer>},
    {"updatecaalertingrules", "WebV1.UpdateCAAlertingRules", callOp<&WebV1::UpdateCAAlertingRules>},
    {"updatecanotificationsettings", "WebV1.UpdateCANotificationSettings",
     callOp<&WebV1::UpdateCANotificationSettings>},
    {"updatenotificationsettings", "WebV1.UpdateNotificationSettings", callOp<&WebV1::UpdateNotificationSettings>},
    {"updatepassword", "WebV1.UpdatePassword", callOp<&WebV1::UpdatePassword>},
};

template <typename Impl, size_t N>
void serve(const Op<Impl> (&ops)[N], const char* api, std::string_view prefix, Impl& impl,
           const util::metrics::StorerPtr& ms, const Request& r, Response& w) {
  auto start = std::chrono::steady_clock::now();
  auto point = util::metrics::NewPoint("restless");
  point.AddTag("api", api);
  std::string_view name = operationName(r, prefix);
  const Op<Impl>* op = nullptr;
  for (const auto& o : ops)
    if (o.name == name) op = &o;
  // An unknown name is still timed and stored, but carries no method tag, so arbitrary paths do
  // not become tag values.
  if (!op) {
    w.error(404, "404 page not found");
  } else {
    point.AddTag("method", std::string(name));
    // The code field is set when the implementation ran; a refused request leaves it out.
    if (auto status = op->call(impl, r, w, op->label)) point.AddField("code", int64_t{*status});
  }
  // Timed and stored once the answer has been written.
  w.on_sent = [start, ms, point = std::move(point)]() mutable {
    // Measured as whole nanoseconds and divided as a double, so fractions of a millisecond
    // survive: 1500000 ns gives 1.5.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    point.AddField("elapsed_millis", static_cast<double>(ns) / 1e6);
    util::metrics::StoreOnePoint(ms, std::move(point));
  };
}

}  // namespace

void RestV1Server::ServeHTTP(const Request& r, Response& w) const {
  serve(kRestOps, "RestV1", prefix_, *impl_, ms_, r, w);
}

void WebV1Server::ServeHTTP(const Request& r, Response& w) const {
  serve(kWebOps, "WebV1", prefix_, *impl_, ms_, r, w);
}

std::shared_ptr<RestV1Server> NewRestV1Server(std::string prefix, RestV1& impl) {
  return std::make_shared<RestV1Server>(std::move(prefix), impl);
}

std::shared_ptr<WebV1Server> NewWebV1Server(std::string prefix, WebV1& impl) {
  return std::make_shared<WebV1Server>(std::move(prefix), impl);
}

}  // namespace api
