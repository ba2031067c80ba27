// JSON binding of plain records. Each record type has one table of field
// descriptors (key, omit flag, member, value type); the same table drives the
// reader (simdjson DOM, in binding.cpp) and the writer (util::json::Writer).
//
// A record type T makes itself known by a function found through ADL:
//   const util::json::Record& json_record(const T*);
// usually defined in the record's own translation unit:
//   const util::json::Record& json_record(const Table*) {
//     using util::json::field;
//     static const util::json::Record r{"Table", {
//         field<&Table::OID>("oid"),
//         field<&Table::Name>("name", util::json::kOmit)}};
//     return r;
//   }
//
// Value types: int64_t, double, bool, std::string, Number, records, List<T>
// and std::vector<T> (lists), std::optional<T> (optional values),
// Map<V> (objects with text keys) and std::map<int64_t, V> (objects whose keys
// are decimal integers).
//
// Reading: exact key match first, then ASCII case-insensitive; unknown members
// are ignored, however deep they nest (unless a record holds itself); a JSON
// null leaves a value as it is (lists, maps and optionals become absent); a
// value of the wrong JSON type, or a number that is not an integer (or out of
// range) for an int64_t, fails the whole document. Integer literals beyond 64
// bits are floats. Invalid UTF-8, lone surrogate escapes and NUL in text
// become U+FFFD.
// Writing: every field under its key; omit fields are left out when they hold
// their zero value (0, 0.0, false, empty text, empty list or map, none);
// an absent List or Map is written as null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/json/writer.h"
#include "util/result.h"

namespace util::json {

// A list that keeps "absent" (null) and "present but empty" ([]) apart.
// A default-made List is absent; decoding [] or calling set_present() makes an
// empty one present. A non-empty list is always written as an array.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT

  void set_present(bool present = true) { present_ = present; }
  bool is_null() const { return this->empty() && !present_; }

  friend bool operator==(const List& a, const List& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

// An object with text keys, sorted by key when written; absent (null) until
// decoded from an object or marked present.
template <typename V>
class Map : public std::map<std::string, V, std::less<>> {
 public:
  using Base = std::map<std::string, V, std::less<>>;
  using Base::Base;
  Map() = default;

  void set_present(bool present = true) { present_ = present; }
  bool is_null() const { return this->empty() && !present_; }

  friend bool operator==(const Map& a, const Map& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool present_ = false;
};

// A JSON number that keeps integers apart from floating values.
using Number = std::variant<int64_t, double>;

enum class Kind : uint8_t { Int, Float, Bool, String, Number, Record, List, Optional, Map, IntMap };

struct Record;

// Descriptor of one value type. Container operations are small functions
// instantiated per element type; the reader and writer are not templates.
struct Type {
  Kind kind;
  const char* name = "";
  const Type* elem = nullptr;               // List, Optional, Map, IntMap
  const Record& (*record)() = nullptr;      // Record
  void (*reset)(void*) = nullptr;           // List, Optional, Map, IntMap: empty and absent
  void (*mark_present)(void*) = nullptr;    // List, Map: present even when empty
  bool (*is_null)(const void*) = nullptr;   // List, Optional, Map, IntMap: written as null
  size_t (*size)(const void*) = nullptr;    // List, Optional, Map, IntMap
  void* (*append)(void*) = nullptr;         // List: a new zero element at the end
  void (*reserve)(void*, size_t) = nullptr; // List
  const void* (*at)(const void*, size_t) = nullptr;  // List; Optional (index 0)
  void* (*emplace)(void*) = nullptr;        // Optional: a zero value
  void* (*slot)(void*, std::string_view) = nullptr;  // Map: a zero value under the key
  void* (*int_slot)(void*, int64_t) = nullptr;       // IntMap
  // Map, IntMap: calls fn(ctx, text key, int key, value) in key order.
  void (*each)(const void*, void*, void (*)(void*, std::string_view, int64_t, const void*)) = nullptr;
};

struct Field {
  std::string_view key;
  bool omit;
  void* (*addr)(void*);  // the member inside a record
  const Type* type;
};

struct Record {
  std::string_view name;
  std::vector<Field> fields;
};

inline constexpr bool kOmit = true;

namespace detail {
template <typename T> struct is_list : std::false_type {};
template <typename T> struct is_list<List<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_map : std::false_type {};
template <typename V> struct is_map<Map<V>> : std::true_type {};
template <typename T> struct is_int_map : std::false_type {};
template <typename V> struct is_int_map<std::map<int64_t, V>> : std::true_type {};

template <auto M> struct member;
template <typename C, typename T, T C::*M> struct member<M> {
  using cls = C;
  using type = T;
};
}  // namespace detail

template <typename T>
const Type* type_of() {
  using namespace detail;
  if constexpr (std::is_same_v<T, int64_t>) {
    static const Type t{.kind = Kind::Int, .name = "int64"};
    return &t;
  } else if constexpr (std::is_same_v<T, double>) {
    static const Type t{.kind = Kind::Float, .name = "float64"};
    return &t;
  } else if constexpr (std::is_same_v<T, bool>) {
    static const Type t{.kind = Kind::Bool, .name = "bool"};
    return &t;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const Type t{.kind = Kind::String, .name = "string"};
    return &t;
  } else if constexpr (std::is_same_v<T, Number>) {
    static const Type t{.kind = Kind::Number, .name = "number"};
    return &t;
  } else if constexpr (is_list<T>::value || is_vector<T>::value) {
    using E = typename T::value_type;
    static const Type t{
        .kind = Kind::List,
        .name = "list",
        .elem = type_of<E>(),
        .reset = [](void* p) { *static_cast<T*>(p) = T(); },
        .mark_present =
            [](void* p) {
              if constexpr (is_list<T>::value) static_cast<T*>(p)->set_present();
            },
        .is_null =
            [](const void* p) {
              if constexpr (is_list<T>::value) return static_cast<const T*>(p)->is_null();
              else return static_cast<const T*>(p)->empty();
            },
        .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
        .append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); },
        .reserve = [](void* p, size_t n) { static_cast<T*>(p)->reserve(n); },
        .at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
    };
    return &t;
  } else if constexpr (is_optional<T>::value) {
    using E = typename T::value_type;
    static const Type t{
        .kind = Kind::Optional,
        .name = "optional",
        .elem = type_of<E>(),
        .reset = [](void* p) { static_cast<T*>(p)->reset(); },
        .is_null = [](const void* p) { return !static_cast<const T*>(p)->has_value(); },
        .size = [](const void* p) -> size_t { return static_cast<const T*>(p)->has_value() ? 1 : 0; },
        .at = [](const void* p, size_t) -> const void* { return &**static_cast<const T*>(p); },
        .emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); },
    };
    return &t;
  } else if constexpr (is_map<T>::value || is_int_map<T>::value) {
    using V = typename T::mapped_type;
    constexpr bool text_keys = is_map<T>::value;
    static const Type t{
        .kind = text_keys ? Kind::Map : Kind::IntMap,
        .name = "map",
        .elem = type_of<V>(),
        .reset = [](void* p) { *static_cast<T*>(p) = T(); },
        .mark_present =
            [](void* p) {
              if constexpr (text_keys) static_cast<T*>(p)->set_present();
            },
        .is_null =
            [](const void* p) {
              if constexpr (text_keys) return static_cast<const T*>(p)->is_null();
              else return static_cast<const T*>(p)->empty();
            },
        .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
        .slot = [](void* p, std::string_view k) -> void* {
          if constexpr (text_keys) {
            auto& v = (*static_cast<T*>(p))[std::string(k)];
            v = V();
            return &v;
          } else {
            return nullptr;
          }
        },
        .int_slot = [](void* p, int64_t k) -> void* {
          if constexpr (text_keys) {
            return nullptr;
          } else {
            auto& v = (*static_cast<T*>(p))[k];
            v = V();
            return &v;
          }
        },
        .each =
            [](const void* p, void* ctx, void (*fn)(void*, std::string_view, int64_t, const void*)) {
              for (const auto& [k, v] : *static_cast<const T*>(p)) {
                if constexpr (text_keys) fn(ctx, k, 0, &v);
                else fn(ctx, {}, k, &v);
              }
            },
    };
    return &t;
  } else {
    static_assert(std::is_class_v<T> && !std::is_arithmetic_v<T>,
                  "JSON binding: use int64_t, double, bool or std::string for scalars");
    static const Type t{
        .kind = Kind::Record,
        .name = "record",
        .record = []() -> const Record& { return json_record(static_cast<const T*>(nullptr)); },
    };
    return &t;
  }
}

// One entry of a record's table: field<&Rec::Member>("key") or with kOmit.
template <auto M>
Field field(std::string_view key, bool omit = false) {
  using C = typename detail::member<M>::cls;
  using T = typename detail::member<M>::type;
  return Field{key, omit, [](void* p) -> void* { return &(static_cast<C*>(p)->*M); }, type_of<T>()};
}

struct DecodeOptions {
  // Read only the first JSON value and ignore whatever follows it.
  bool first_value_only = false;
};

// Decodes json into *out of type t. capacity is the size of the buffer behind
// json (at least json.size()); with enough spare bytes the text is not copied.
util::Error decode(std::string_view json, size_t capacity, const Type* t, void* out, DecodeOptions opts);
void encode(Writer& w, const Type* t, const void* v);

template <typename T>
util::Error Decode(std::string_view json, T& out, DecodeOptions opts = {}) {
  return decode(json, json.size(), type_of<T>(), &out, opts);
}
template <typename T>
util::Error Decode(const std::string& json, T& out, DecodeOptions opts = {}) {
  return decode(json, json.capacity(), type_of<T>(), &out, opts);
}
template <typename T>
util::Error Decode(const char* json, T& out, DecodeOptions opts = {}) {
  return Decode(std::string_view(json), out, opts);
}

template <typename T>
void Write(Writer& w, const T& v) {
  encode(w, type_of<T>(), &v);
}

template <typename T>
std::string Encode(const T& v) {
  // The size of the last text of this type, to spare the copies of a growing buffer.
  static std::atomic<size_t> last{0};
  Writer w;
  w.buffer().reserve(last.load(std::memory_order_relaxed) + 64);
  Write(w, v);
  last.store(w.str().size(), std::memory_order_relaxed);
  return w.take();
}

}  // namespace util::json
