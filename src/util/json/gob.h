// The gob form of small records (session cookies, mail links): a JSON object
// from field name to value, written and read field by field. Free functions
// over the caller's record; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/json/writer.h"
#include "util/result.h"

namespace util {

// Records for EncryptGob/DecryptGob name their fields once:
//
//   struct cookieData {
//     std::string SessionID;
//     int64_t Expiry = 0;
//     static constexpr auto gob_fields() {
//       return std::make_tuple(util::GobField{"SessionID", &cookieData::SessionID},
//                              util::GobField{"Expiry", &cookieData::Expiry});
//     }
//   };
//
// The bytes are a JSON object from field name to value, so they carry names
// and types and stay readable by later builds. Field types: std::string
// (valid UTF-8), bool, integers, double, std::vector<std::string>.
template <typename T, typename M>
struct GobField {
  std::string_view name;
  M T::*member;
};
template <typename T, typename M>
GobField(const char*, M T::*) -> GobField<T, M>;

namespace gob {

Error write_value(json::Writer& w, std::string_view name, const std::string& v);
Error write_value(json::Writer& w, std::string_view name, const std::vector<std::string>& v);
Error write_value(json::Writer& w, std::string_view name, bool v);
Error write_value(json::Writer& w, std::string_view name, double v);
Error write_int(json::Writer& w, std::string_view name, int64_t v);
Error write_uint(json::Writer& w, std::string_view name, uint64_t v);

// A parsed gob record; lives for one GobDecode (gob.cpp).
class Record;

// Parses bytes as a JSON object and hands it to fill.
Error with_record(std::string_view bytes, const std::function<Error(const Record&)>& fill);

// Read the field name of rec into v; a field that is absent leaves v as it is.
Error read_value(const Record& rec, std::string_view name, std::string& v);
Error read_value(const Record& rec, std::string_view name, std::vector<std::string>& v);
Error read_value(const Record& rec, std::string_view name, bool& v);
Error read_value(const Record& rec, std::string_view name, double& v);
Error read_int(const Record& rec, std::string_view name, int64_t min, int64_t max, int64_t& v);
Error read_uint(const Record& rec, std::string_view name, uint64_t max, uint64_t& v);

template <typename M>
Error write_field(json::Writer& w, std::string_view name, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return write_value(w, name, v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return write_int(w, name, v);
  } else if constexpr (std::is_integral_v<M>) {
    return write_uint(w, name, v);
  } else {
    return write_value(w, name, v);
  }
}

template <typename M>
Error read_field(const Record& rec, std::string_view name, M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return read_value(rec, name, v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t x = v;
    Error err = read_int(rec, name, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x);
    if (err.ok()) v = static_cast<M>(x);
    return err;
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t x = v;
    Error err = read_uint(rec, name, std::numeric_limits<M>::max(), x);
    if (err.ok()) v = static_cast<M>(x);
    return err;
  } else {
    return read_value(rec, name, v);
  }
}

}  // namespace gob

// Serialises a record as described above.
template <typename T>
Result<std::string> GobEncode(const T& rec) {
  json::Writer w;
  w.begin_object();
  Error err;
  std::apply([&](const auto&... f) { ((err = !err.ok() ? err : gob::write_field(w, f.name, rec.*(f.member))), ...); },
             T::gob_fields());
  if (!err.ok()) return err;
  w.end_object();
  return w.take();
}

// Fills the fields of rec found in bytes; fields absent from bytes keep
// their values, a value of another type is an error, unknown names are ignored.
template <typename T>
Error GobDecode(std::string_view bytes, T& rec) {
  return gob::with_record(bytes, [&](const gob::Record& r) {
    Error err;
    std::apply(
        [&](const auto&... f) { ((err = !err.ok() ? err : gob::read_field(r, f.name, rec.*(f.member))), ...); },
        T::gob_fields());
    return err;
  });
}

}  // namespace util
