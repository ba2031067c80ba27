#include "util/json/binding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <simdjson.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace util::json {

namespace {

namespace dom = simdjson::dom;

// A few parsers are kept for reuse (their buffers are large and costly to
// fault in again); parsers grown for very large documents, and parsers that
// failed (an allocation may have left them broken), are dropped.
class ParserPool {
 public:
  std::unique_ptr<dom::parser> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<dom::parser>();
  }
  void put(std::unique_ptr<dom::parser> p) {
    if (p->capacity() > kMaxKeptCapacity) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(p));
  }

 private:
  static constexpr size_t kKept = 2;
  static constexpr size_t kMaxKeptCapacity = size_t{16} << 20;
  std::mutex mu_;
  std::vector<std::unique_ptr<dom::parser>> free_;
};

ParserPool& parsers() {
  static ParserPool* pool = new ParserPool();  // never destroyed: used until exit
  return *pool;
}

struct ReadError {
  std::string msg;
  std::vector<std::string> path;  // innermost last, filled while unwinding
};

const char* json_type_name(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

bool type_error(const dom::element& e, const Type* t, ReadError& err, std::string_view what = {}) {
  err.msg = "cannot unmarshal ";
  err.msg += what.empty() ? json_type_name(e.type()) : what;
  err.msg += " into ";
  err.msg += t->kind == Kind::Record ? std::string(t->record().name) : std::string(t->name);
  return false;
}

// Exact match first, then ASCII case-insensitive. hint is where the previous
// member matched; members usually come in table order.
const Field* find_field(const Record& r, std::string_view key, size_t& hint) {
  const auto& fs = r.fields;
  if (hint < fs.size() && fs[hint].key == key) return &fs[hint++];
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].key == key) {
      hint = i + 1;
      return &fs[i];
    }
  }
  for (size_t i = 0; i < fs.size(); ++i) {
    if (iequals(fs[i].key, key)) return &fs[i];
  }
  return nullptr;
}

bool read_value(const dom::element& e, const Type* t, void* out, ReadError& err);

bool read_record(const dom::element& e, const Type* t, void* out, ReadError& err) {
  dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return type_error(e, t, err);
  const Record& rec = t->record();
  size_t hint = 0;
  for (auto [key, value] : obj) {
    const Field* f = find_field(rec, key, hint);
    if (!f) continue;
    if (!read_value(value, f->type, f->addr(out), err)) {
      err.path.emplace_back(f->key);
      return false;
    }
  }
  return true;
}

bool read_value(const dom::element& e, const Type* t, void* out, ReadError& err) {
  auto et = e.type();
  if (et == dom::element_type::NULL_VALUE) {
    // null leaves the value as it is; containers become absent.
    if (t->reset) t->reset(out);
    return true;
  }
  switch (t->kind) {
    case Kind::Int: {
      if (et == dom::element_type::INT64) {
        *static_cast<int64_t*>(out) = e.get_int64().value_unsafe();
        return true;
      }
      if (et == dom::element_type::UINT64) return type_error(e, t, err, "number (out of range)");
      if (et == dom::element_type::DOUBLE) {
        double d = e.get_double().value_unsafe();
        return type_error(e, t, err, "number " + std::to_string(d));
      }
      return type_error(e, t, err);
    }
    case Kind::Float: {
      double d;
      if (et == dom::element_type::INT64) d = double(e.get_int64().value_unsafe());
      else if (et == dom::element_type::UINT64) d = double(e.get_uint64().value_unsafe());
      else if (et == dom::element_type::DOUBLE) d = e.get_double().value_unsafe();
      else return type_error(e, t, err);
      *static_cast<double*>(out) = d;
      return true;
    }
    case Kind::Number: {
      auto* n = static_cast<Number*>(out);
      if (et == dom::element_type::INT64) *n = e.get_int64().value_unsafe();
      else if (et == dom::element_type::UINT64) *n = double(e.get_uint64().value_unsafe());
      else if (et == dom::element_type::DOUBLE) *n = e.get_double().value_unsafe();
      else return type_error(e, t, err);
      return true;
    }
    case Kind::Bool: {
      if (et != dom::element_type::BOOL) return type_error(e, t, err);
      *static_cast<bool*>(out) = e.get_bool().value_unsafe();
      return true;
    }
    case Kind::String: {
      if (et != dom::element_type::STRING) return type_error(e, t, err);
      std::string_view s = e.get_string().value_unsafe();
      static_cast<std::string*>(out)->assign(s.data(), s.size());
      return true;
    }
    case Kind::Record:
      return read_record(e, t, out, err);
    case Kind::List: {
      dom::array arr;
      if (e.get(arr) != simdjson::SUCCESS) return type_error(e, t, err);
      t->reset(out);
      t->mark_present(out);
      t->reserve(out, arr.size());
      size_t i = 0;
      for (dom::element item : arr) {
        void* slot = t->append(out);
        if (!read_value(item, t->elem, slot, err)) {
          err.path.push_back("[" + std::to_string(i) + "]");
          return false;
        }
        ++i;
      }
      return true;
    }
    case Kind::Optional:
      return read_value(e, t->elem, t->emplace(out), err);
    case Kind::Map:
    case Kind::IntMap: {
      dom::object obj;
      if (e.get(obj) != simdjson::SUCCESS) return type_error(e, t, err);
      if (t->mark_present) t->mark_present(out);
      for (auto [key, value] : obj) {
        void* slot;
        if (t->kind == Kind::Map) {
          slot = t->slot(out, key);
        } else {
          std::string_view k = key;
          if (!k.empty() && k[0] == '+') k.remove_prefix(1);
          int64_t n = 0;
          auto r = std::from_chars(k.data(), k.data() + k.size(), n);
          if (k.empty() || r.ec != std::errc() || r.ptr != k.data() + k.size()) {
            err.msg = "cannot unmarshal number " + std::string(key) + " into map key of type int64";
            return false;
          }
          slot = t->int_slot(out, n);
        }
        if (!read_value(value, t->elem, slot, err)) {
          err.path.emplace_back(key);
          return false;
        }
      }
      return true;
    }
  }
  return type_error(e, t, err);
}

// Go-style repair of invalid UTF-8: every byte that does not start a valid
// sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SeqLen(s, i);
    if (n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the first JSON value in s (after leading white space), or npos when
// it does not end inside s. Only brackets and strings are tracked; the parser
// checks the value itself.
size_t first_value_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  auto skip_string = [&](size_t j) -> size_t {  // j at the opening quote
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') ++j;
      else if (s[j] == '"') return j + 1;
    }
    return std::string_view::npos;
  };
  char c = s[i];
  if (c == '"') return skip_string(i);
  if (c != '{' && c != '[') {
    while (i < s.size() && !is_space(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '}' &&
           s[i] != ']' && s[i] != ',' && s[i] != ':' && s[i] != '"')
      ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    c = s[i];
    if (c == '"') {
      i = skip_string(i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

util::Error parse_error(simdjson::error_code ec) {
  return util::Error(std::string("json: ") + simdjson::error_message(ec));
}

}  // namespace

util::Error decode(std::string_view json, size_t capacity, const Type* t, void* out, DecodeOptions opts) {
  size_t i = 0;
  while (i < json.size() && is_space(json[i])) ++i;
  if (i == json.size()) return util::Error("EOF");

  struct Lease {
    std::unique_ptr<dom::parser> p = parsers().get();
    bool parsed = false;
    ~Lease() {
      if (parsed) parsers().put(std::move(p));
    }
  } lease;
  dom::parser& parser = *lease.p;

  std::string repaired;
  bool padded = capacity >= json.size() + simdjson::SIMDJSON_PADDING;
  dom::element root;
  auto ec = parser.parse(json.data(), json.size(), !padded).get(root);
  if (ec == simdjson::UTF8_ERROR) {
    repaired = repair_utf8(json);
    json = repaired;
    ec = parser.parse(repaired).get(root);
  }
  if (ec != simdjson::SUCCESS && opts.first_value_only) {
    size_t end = first_value_end(json);
    size_t rest = end;
    while (end != std::string_view::npos && rest < json.size() && is_space(json[rest])) ++rest;
    if (end != std::string_view::npos && rest < json.size()) {
      ec = parser.parse(json.data(), end, true).get(root);
    }
  }
  if (ec != simdjson::SUCCESS) return parse_error(ec);
  lease.parsed = true;

  ReadError err;
  if (!read_value(root, t, out, err)) {
    std::string path;
    for (auto it = err.path.rbegin(); it != err.path.rend(); ++it) {
      if (!path.empty() && (*it)[0] != '[') path += '.';
      path += *it;
    }
    std::string msg = "json: " + err.msg;
    if (!path.empty()) msg += " (at " + path + ")";
    return util::Error(std::move(msg));
  }
  return {};
}

namespace {

bool is_zero(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::Int: return *static_cast<const int64_t*>(v) == 0;
    case Kind::Float: return *static_cast<const double*>(v) == 0;
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::String: return static_cast<const std::string*>(v)->empty();
    case Kind::Number: {
      const auto& n = *static_cast<const Number*>(v);
      return n.index() == 0 ? std::get<0>(n) == 0 : std::get<1>(n) == 0;
    }
    case Kind::Record: return false;
    case Kind::List:
    case Kind::Optional:
    case Kind::Map:
    case Kind::IntMap: return t->size(v) == 0;
  }
  return false;
}

void write_value(Writer& w, const Type* t, const void* v);

struct EachCtx {
  Writer* w;
  const Type* elem;
  bool int_keys;
};

void write_member(void* ctx, std::string_view key, int64_t ikey, const void* v) {
  auto* c = static_cast<EachCtx*>(ctx);
  if (c->int_keys) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, ikey);
    c->w->key(std::string_view(buf, r.ptr - buf));
  } else {
    c->w->key(key);
  }
  write_value(*c->w, c->elem, v);
}

void write_value(Writer& w, const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::Int: w.value(static_cast<long long>(*static_cast<const int64_t*>(v))); return;
    case Kind::Float: w.value(*static_cast<const double*>(v)); return;
    case Kind::Bool: w.value(*static_cast<const bool*>(v)); return;
    case Kind::String: w.value(*static_cast<const std::string*>(v)); return;
    case Kind::Number: {
      const auto& n = *static_cast<const Number*>(v);
      if (n.index() == 0) w.value(static_cast<long long>(std::get<0>(n)));
      else w.value(std::get<1>(n));
      return;
    }
    case Kind::Record: {
      const Record& rec = t->record();
      void* p = const_cast<void*>(v);  // addr() is shared with the reader; nothing is written
      w.begin_object();
      for (const Field& f : rec.fields) {
        const void* m = f.addr(p);
        if (f.omit && is_zero(f.type, m)) continue;
        w.key(f.key);
        write_value(w, f.type, m);
      }
      w.end_object();
      return;
    }
    case Kind::List: {
      if (t->is_null(v)) {
        w.null();
        return;
      }
      w.begin_array();
      size_t n = t->size(v);
      for (size_t i = 0; i < n; ++i) write_value(w, t->elem, t->at(v, i));
      w.end_array();
      return;
    }
    case Kind::Optional:
      if (t->is_null(v)) w.null();
      else write_value(w, t->elem, t->at(v, 0));
      return;
    case Kind::Map:
    case Kind::IntMap: {
      if (t->is_null(v)) {
        w.null();
        return;
      }
      w.begin_object();
      EachCtx ctx{&w, t->elem, t->kind == Kind::IntMap};
      t->each(v, &ctx, write_member);
      w.end_object();
      return;
    }
  }
}

}  // namespace

void encode(Writer& w, const Type* t, const void* v) { write_value(w, t, v); }

}  // namespace util::json
