/*
 * Maps the agent API's records to their JSON keys. The pointer argument is never read; its type
 * selects the overload. Each table is a function-local static, built once on first call and
 * returned by reference.
 */
#include "api/restv1.h"

namespace api {

using util::json::field;
using util::json::Record;

const Record& json_record(const ReqReport*) {
  using M = ReqReport;
  static const Record r{"ReqReport",
                        {
                            field<&M::APIKey>("apikey"),
                            field<&M::Server>("server"),
                            field<&M::Data>("data"),
                        }};
  return r;
}

const Record& json_record(const ReqQuick*) {
  using M = ReqQuick;
  static const Record r{"ReqQuick", {field<&M::Data>("data")}};
  return r;
}

const Record& json_record(const RespQuick*) {
  using M = RespQuick;
  static const Record r{"RespQuick", {field<&M::URL>("url"), field<&M::Code>("code")}};
  return r;
}

}  // namespace api
