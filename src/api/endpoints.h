// The JSON endpoints of the two APIs: the last part of the path names the
// operation; the body is decoded and validated into its request record, the
// implementation is called and its answer written with its status code, and
// one metric point "restless" is recorded per request.
#pragma once

#include <memory>
#include <string>

#include "api/restv1.h"
#include "api/webv1.h"
#include "util/metrics/point.h"
#include "util/web/http.h"

namespace api {

class RestV1Server {
 public:
  RestV1Server(std::string prefix, RestV1& impl) : prefix_(std::move(prefix)), impl_(&impl) {}
  void SetMetricStorer(util::metrics::StorerPtr ms) { ms_ = std::move(ms); }
  void ServeHTTP(const util::web::Request& r, util::web::Response& w) const;

 private:
  std::string prefix_;
  RestV1* impl_;
  util::metrics::StorerPtr ms_;
};

class WebV1Server {
 public:
  WebV1Server(std::string prefix, WebV1& impl) : prefix_(std::move(prefix)), impl_(&impl) {}
  void SetMetricStorer(util::metrics::StorerPtr ms) { ms_ = std::move(ms); }
  void ServeHTTP(const util::web::Request& r, util::web::Response& w) const;

 private:
  std::string prefix_;
  WebV1* impl_;
  util::metrics::StorerPtr ms_;
};

// Handlers with no metric storer; impl must outlive them.
std::shared_ptr<RestV1Server> NewRestV1Server(std::string prefix, RestV1& impl);
std::shared_ptr<WebV1Server> NewWebV1Server(std::string prefix, WebV1& impl);

}  // namespace api
