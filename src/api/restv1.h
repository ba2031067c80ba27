// The agent REST API that collectors call under "/api/v1/".
#pragma once

#include <string>
#include <utility>

#include "statora/model.h"
#include "util/json/binding.h"
#include "util/result.h"
#include "util/web/http.h"

namespace api {

struct ReqReport {
  std::string APIKey;
  std::string Server;
  statora::Model Data;

  util::Error IsValid() const;
};

struct ReqQuick {
  statora::Model Data;

  util::Error IsValid() const;
};

struct RespQuick {
  std::string URL;
  std::string Code;  // 5 digits; allows deleting the quick view
  bool operator==(const RespQuick&) const = default;
};

// Each operation returns an HTTP status code (after the answer, where there is one).
class RestV1 {
 public:
  virtual ~RestV1() = default;
  virtual std::pair<RespQuick, int> Quick(const util::web::Request& r, ReqQuick req) = 0;
  virtual int Report(ReqReport req) = 0;
};

const util::json::Record& json_record(const ReqReport*);
const util::json::Record& json_record(const ReqQuick*);
const util::json::Record& json_record(const RespQuick*);

}  // namespace api
