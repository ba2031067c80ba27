/*
 * Moves values between JSON text and C++ objects described by Type tables. decode() parses the
 * text into a simdjson tree, retrying with a rewritten copy when the parser refuses it, and
 * read_value() then walks tree and table together, writing through untyped pointers. encode()
 * walks the same tables with write_value() and feeds a Writer. The tree lives in the parser's
 * buffers, so decode() holds its parser until reading has ended; the pool those parsers come from
 * is shared between threads under a mutex.
 */
#include "util/json/binding.h"

#include <algorithm>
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
  // Takes the parser returned last; when none is free a new one is built outside the lock, so
  // callers never wait for one another's work.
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
  // A parser that is not kept is destroyed with p. Any number may be in use at once; the limit
  // applies only to idle ones.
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

// msg is set where the mismatch is found. Each caller then adds its own step while returning, so
// path[0] is the innermost step and decode() joins the steps from the back.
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

// Returns false in every case so that readers can fail with "return type_error(...)". A non-empty
// what replaces the plain JSON type name in the message.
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
  // hint moves on after an exact match, so members in table order need one comparison each. The
  // pass that ignores case runs only after a full exact pass, so "ID" cannot take a member meant
  // for a field "id", and it leaves hint alone.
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

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// PostgreSQL takes no NUL in text or jsonb: decoded text has U+FFFD in its place.
std::string& assign_text(std::string& out, std::string_view s) {
  if (!has_nul(s)) return out.assign(s.data(), s.size());
  out.clear();
  out.reserve(s.size() + 8);
  // Each NUL grows from one byte to the three of U+FFFD.
  for (char c : s) {
    if (c == '\0') out += "\xef\xbf\xbd";
    else out += c;
  }
  return out;
}

bool read_value(const dom::element& e, const Type* t, void* out, ReadError& err);

// Members without a field are skipped. A repeated key is read again into the same field, and the
// first member that fails stops the record.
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

// out must point to an object of the very type that t describes, since the casts below are
// unchecked. Values are written as they are met, so a failure leaves earlier ones in place.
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
      // simdjson reports UINT64 only for integers above the int64 maximum, so none of them fits.
      if (et == dom::element_type::UINT64) return type_error(e, t, err, "number (out of range)");
      if (et == dom::element_type::DOUBLE) {
        double d = e.get_double().value_unsafe();
        // 0x1p63 is the first double past the int64 range. 1e30 is therefore called out of range,
        // while 1.5 and even 3.0 are refused as "number 1.500000" and "number 3.000000".
        if (std::fabs(d) >= 0x1p63) return type_error(e, t, err, "number (out of range)");
        return type_error(e, t, err, "number " + std::to_string(d));
      }
      return type_error(e, t, err);
    }
    case Kind::Float: {
      double d;
      // All three number forms are taken; integers beyond 2^53 may be rounded to the nearest
      // double.
      if (et == dom::element_type::INT64) d = double(e.get_int64().value_unsafe());
      else if (et == dom::element_type::UINT64) d = double(e.get_uint64().value_unsafe());
      else if (et == dom::element_type::DOUBLE) d = e.get_double().value_unsafe();
      else return type_error(e, t, err);
      *static_cast<double*>(out) = d;
      return true;
    }
    case Kind::Number: {
      auto* n = static_cast<Number*>(out);
      // An integer that fits int64 is stored exactly; a larger one becomes a double and may lose
      // digits.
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
      assign_text(*static_cast<std::string*>(out), e.get_string().value_unsafe());
      return true;
    }
    case Kind::Record:
      return read_record(e, t, out, err);
    case Kind::List: {
      dom::array arr;
      if (e.get(arr) != simdjson::SUCCESS) return type_error(e, t, err);
      // The old elements go first, so the array replaces the list rather than extending it.
      // Marking it present keeps "[]" distinct from null, which write_value() writes differently.
      t->reset(out);
      t->mark_present(out);
      // Only a reservation: simdjson's array size saturates at 16777215.
      t->reserve(out, arr.size());
      size_t i = 0;
      for (dom::element item : arr) {
        // The slot is filled before the next append(), so the list may move its elements when it
        // grows.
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
      // null was handled at the top, so a value is certain here. An optional adds no step to the
      // error path.
      return read_value(e, t->elem, t->emplace(out), err);
    case Kind::Map:
    case Kind::IntMap: {
      dom::object obj;
      if (e.get(obj) != simdjson::SUCCESS) return type_error(e, t, err);
      // Unlike a list, a map is not reset before its members are read.
      if (t->mark_present) t->mark_present(out);
      for (auto [key, value] : obj) {
        void* slot;
        if (t->kind == Kind::Map) {
          std::string text;
          // text ends with this block, so slot() must not hold on to the view it is given.
          slot = t->slot(out, has_nul(key) ? std::string_view(assign_text(text, key)) : std::string_view(key));
        } else {
          std::string_view k = key;
          // from_chars takes a leading '-' but no '+', so one '+' is removed: "+7" and "7" name
          // the same entry.
          if (!k.empty() && k[0] == '+') k.remove_prefix(1);
          int64_t n = 0;
          auto r = std::from_chars(k.data(), k.data() + k.size(), n);
          // The whole key must be one int64: an empty key, "7x" and an overflowing number are all
          // refused.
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
    // A length of 0 marks a byte that starts no valid sequence. The bytes 'a', 0xFF, 'b' come out
    // as five: 'a', the three of U+FFFD, 'b'.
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
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (s[j] == '\\') ++j;
      else if (s[j] == '"') return j + 1;
    }
    return std::string_view::npos;
  };
  char c = s[i];
  if (c == '"') return skip_string(i);
  if (c != '{' && c != '[') {
    // A scalar runs up to white space, a bracket, a comma, a colon or a quote: "12 x" ends at 2.
    // One that reaches the end of s returns s.size(), not npos.
    while (i < s.size() && !is_space(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '}' &&
           s[i] != ']' && s[i] != ',' && s[i] != ':' && s[i] != '"')
      ++i;
    return i;
  }
  int depth = 0;
  // Both bracket kinds share one counter. In {"a":[1]} x the depth goes 1, 2, 1, 0 and the result
  // is 9, just past the last brace.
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

// Values nested deeper than this are left out by rescue(); below the parser's limit.
constexpr size_t kKeptDepth = simdjson::DEFAULT_MAX_DEPTH - 24;

// How deep (in objects and arrays) the reader goes into a value of type t;
// SIZE_MAX when a record holds itself, so that nothing bounds it.
size_t read_depth(const Type* t, std::vector<const Record*>& open) {
  // Leaves SIZE_MAX as it is, since adding one would wrap it to 0 and make an unbounded type look
  // flat.
  auto plus1 = [](size_t d) { return d == SIZE_MAX ? d : d + 1; };
  switch (t->kind) {
    case Kind::Record: {
      const Record* r = &t->record();
      // open holds only the records on the way down to this one. Each is popped when done, so two
      // sibling fields of the same record type do not count as recursion. A record with an integer
      // and a list of integers has depth 2.
      for (const Record* o : open)
        if (o == r) return SIZE_MAX;
      open.push_back(r);
      size_t d = 0;
      for (const Field& f : r->fields) d = std::max(d, read_depth(f.type, open));
      open.pop_back();
      return plus1(d);
    }
    case Kind::List:
    case Kind::Map:
    case Kind::IntMap: return plus1(read_depth(t->elem, open));
    // An optional adds no nesting in the JSON.
    case Kind::Optional: return read_depth(t->elem, open);
    default: return 0;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at s[i], or -1.
int u_escape_at(std::string_view s, size_t i) {
  // The length test comes first, so rescue() may ask about a position past the end when it looks
  // for a second escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(s[k])) return -1;
    char c = s[k];
    // Setting bit 0x20 folds letters to lower case: both 'F' and 'f' give 15.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// An integer literal the parser cannot hold in 64 bits (signed, or unsigned
// when not negative).
bool beyond_64_bits(std::string_view num) {
  bool neg = !num.empty() && num[0] == '-';
  std::string_view digits = num.substr(neg ? 1 : 0);
  // Anything with a fraction or an exponent is no integer literal and is left alone.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::string_view limit = neg ? "9223372036854775808" : "18446744073709551615";
  // JSON allows no leading zeros, so more digits mean a larger number, and at equal length text
  // order is numeric order. 18446744073709551616 exceeds its limit in the last digit alone.
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// Rewrites valid JSON that the parser refuses into JSON it takes, with the
// same meaning for the reader: integer literals beyond 64 bits get ".0" (they
// are read as floats where a float is wanted, and refused where an integer
// is); lone surrogate escapes become "\ufffd" (as invalid UTF-8 becomes
// U+FFFD); with drop_deep, objects and arrays nested deeper than kKeptDepth
// become null (the caller knows the reader never goes that deep, so only
// skipped members are there). Broken JSON stays broken.
std::string rescue(std::string_view s, bool drop_deep) {
  std::string out;
  out.reserve(s.size() + 64);
  size_t depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out += c;
      // Strings are copied apart from the rest, so that brackets and digits inside them are not
      // taken for structure or numbers.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
          out += s[i];
          continue;
        }
        int u = u_escape_at(s, i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int low = u_escape_at(s, i + 6);
          // A high surrogate followed by a low one is a valid pair, and its 12 characters are
          // kept. The loop's own ++i adds the last step, hence 11 here and 5 for a single escape.
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 11;
          } else {
            out += "\\ufffd";
            i += 5;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          out += "\\ufffd";
          i += 5;
        } else {
          // Takes the backslash together with its successor, so an escaped quote or backslash
          // cannot upset the search for the closing quote.
          out += s.substr(i, 2);
          ++i;
        }
      }
      if (i < s.size()) out += s[i++];
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < s.size() && (s[j] == '-' || s[j] == '+' || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
                              (s[j] >= '0' && s[j] <= '9')))
        ++j;
      std::string_view num = s.substr(i, j - i);
      out += num;
      if (beyond_64_bits(num)) out += ".0";
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      // depth counts the containers already open, so the one starting here would be the first
      // beyond the limit. It is replaced whole and never counted.
      if (drop_deep && depth == kKeptDepth) {
        size_t end = first_value_end(s.substr(i));
        if (end == std::string_view::npos) {
          // The container never closes; the rest is copied unchanged so that the parser still
          // refuses it.
          out += s.substr(i);
          return out;
        }
        out += "null";
        i += end;
        continue;
      }
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The depth > 0 test keeps a surplus closing bracket from wrapping the unsigned counter.
      --depth;
    }
    out += c;
    ++i;
  }
  return out;
}

// The three errors that rescue() can remedy: oversized integers, lone surrogates and deep nesting.
// Other errors gain nothing from a second parse.
bool rescuable(simdjson::error_code ec) {
  return ec == simdjson::NUMBER_ERROR || ec == simdjson::STRING_ERROR || ec == simdjson::DEPTH_ERROR;
}

util::Error parse_error(simdjson::error_code ec) {
  return util::Error(std::string("json: ") + simdjson::error_message(ec));
}

}  // namespace

// capacity is the number of bytes readable at json.data(); with enough of them past the text
// simdjson parses in place, otherwise it copies. On a type mismatch out keeps what was read before
// it.
util::Error decode(std::string_view json, size_t capacity, const Type* t, void* out, DecodeOptions opts) {
  size_t i = 0;
  while (i < json.size() && is_space(json[i])) ++i;
  if (i == json.size()) return util::Error("EOF");

  // Gives the parser back only when parsed is set; after a failed parse it is destroyed instead.
  // It must outlive read_value(), because root and its strings point into its buffers.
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
    // From here on json views the repaired copy, so the later attempts work on valid UTF-8.
    json = repaired;
    ec = parser.parse(repaired).get(root);
  }
  std::string rescued;
  auto parse_rescued = [&](std::string_view text) {
    std::vector<const Record*> open;
    // Deep parts may be dropped only when the type's own depth stays below kKeptDepth. A record
    // that holds itself yields SIZE_MAX, so its data is never cut and an overly deep document
    // remains an error.
    rescued = rescue(text, read_depth(t, open) < kKeptDepth);
    return parser.parse(rescued).get(root);
  };
  if (rescuable(ec)) ec = parse_rescued(json);
  if (ec != simdjson::SUCCESS && opts.first_value_only) {
    size_t end = first_value_end(json);
    size_t rest = end;
    while (end != std::string_view::npos && rest < json.size() && is_space(json[rest])) ++rest;
    // A retry makes sense only if something other than white space follows the first value;
    // otherwise the same text would fail again.
    if (end != std::string_view::npos && rest < json.size()) {
      ec = parser.parse(json.data(), end, true).get(root);
      if (rescuable(ec)) ec = parse_rescued(json.substr(0, end));
    }
  }
  if (ec != simdjson::SUCCESS) return parse_error(ec);
  // Set before reading, since a type mismatch does not harm the parser and it can still be reused.
  lease.parsed = true;

  ReadError err;
  if (!read_value(root, t, out, err)) {
    std::string path;
    // Walks from the outermost step inwards. The stored steps "[2]", "items", "order" become
    // "order.items[2]": an index gets no dot before it.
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

// Decides whether a field marked omit is left out. A record never counts as zero, even with all
// its fields zero, while a list or map that is present but empty does.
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

// Carries the writer and element type through the untyped ctx pointer that each() passes to
// write_member().
struct EachCtx {
  Writer* w;
  const Type* elem;
  bool int_keys;
};

void write_member(void* ctx, std::string_view key, int64_t ikey, const void* v) {
  auto* c = static_cast<EachCtx*>(ctx);
  // Only one of key and ikey is meaningful, as the map's kind decides.
  if (c->int_keys) {
    // The longest int64, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, ikey);
    c->w->key(std::string_view(buf, r.ptr - buf));
  } else {
    c->w->key(key);
  }
  write_value(*c->w, c->elem, v);
}

// The counterpart of read_value(), with the same rule that v must point to an object of the type t
// describes.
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
      // An absent list is written as null, an empty one as "[]".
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
      // ctx lives in this stack frame, so each() must make all its calls before it returns.
      t->each(v, &ctx, write_member);
      w.end_object();
      return;
    }
  }
}

}  // namespace

void encode(Writer& w, const Type* t, const void* v) { write_value(w, t, v); }

}  // namespace util::json
