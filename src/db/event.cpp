/*
 * Turns an event's details into JSON text by walking the nested value tree. EncodeEventJSON starts
 * at the top map, and write_map and write_value call each other for every level below, sharing one
 * Writer. The first error ends the walk and passes up through all levels, so a caller gets the
 * complete text or none.
 */
#include "db/event.h"

#include <cmath>

#include "util/json/writer.h"

namespace db {

namespace {

// Declared ahead because write_map and write_value are mutually recursive.
util::Error write_value(util::json::Writer& w, const EventValue& v);

util::Error write_map(util::json::Writer& w, const EventMap& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    if (auto err = write_value(w, v); !err.ok()) return err;
  }
  w.end_object();
  return {};
}

util::Error write_value(util::json::Writer& w, const EventValue& v) {
  return std::visit(
      [&](const auto& x) -> util::Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) return util::Error("json: unsupported value: NaN");
          if (std::isinf(x)) return util::Error(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
          w.value(x);
        } else if constexpr (std::is_same_v<T, EventList>) {
          w.begin_array();
          for (const auto& e : x) {
            if (auto err = write_value(w, e); !err.ok()) return err;
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, EventMap>) {
          return write_map(w, x);
        } else {
          // What remains is boolean, integer or text, which the Writer takes directly.
          w.value(x);
        }
        return {};
      },
      v.data());
}

}  // namespace

util::Result<std::string> EncodeEventJSON(const EventInfo& info) {
  util::json::Writer w;
  if (auto err = write_map(w, info); !err.ok()) return err;
  return w.take();
}

}  // namespace db
