// Named sets of HTML templates (mustache syntax), shared by the mail
// templates (TemplateDir) and the page renderer (util::web::Renderer).
//
// Data. A template receives one TemplateData value: objects (string keys),
// lists, strings and booleans. Records become objects
// keyed by their field names ("HeadTitle", "Criticals", ...); numbers are
// given as their decimal text (std::to_string, fmt): TemplateData has no
// number type, and an int passed to TemplateData converts to a boolean. A
// record that has a JSON form (the report) can be converted whole with
// TemplateDataFromJSON, keeping its JSON keys.
//
//   {{Name}}            escaped text; a missing key writes nothing
//   {{#List}}..{{/List}} repeats per element; on an object or true shows once
//   {{^Flag}}..{{/Flag}} shown when the key is missing, false, an empty list
//                        or an empty string
//   {{>other.html}}     includes another template of the set by its name
//
// An empty string counts as false in sections. A key missing from a list
// element or section object is looked up in the enclosing objects (mustache
// context rules), so give the elements of a list all their keys.
//
// Escaping: & < > " ' become &amp; &lt; &gt; &#34; &#39; and NUL becomes
// U+FFFD. Unescaped output ({{{x}}} or {{&x}}) is for trusted HTML only; the
// page renderer allows it only for names ending in "JSON" (see ScriptJSON).
//
// Functions. A function is called as a section whose name is "fn." and the
// function's name: {{#fn.asset}}app.css{{/fn.asset}}. Its argument is the
// section's body rendered without escaping and trimmed of white space
// ({{#fn.fmtMicros}}{{Micros}}{{/fn.fmtMicros}} passes the value of Micros);
// it also receives the data found under that text as a name in the current
// context ({{#fn.fmtPubPropagate}}.{{/fn.fmtPubPropagate}} passes the current
// element), or nullptr. Its result is escaped like a value.
//
// Loading checks the whole set: every template parses, every partial and
// every function it names exists, partials do not include themselves (no
// recursion), and functions are used only as sections.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kainjow::mustache {
template <typename string_type>
class basic_data;
}  // namespace kainjow::mustache

namespace util {

// One value for a template: an object (string keys), a list, a string or a
// boolean. It owns its value, except the values a function receives and
// get() returns: those look into the data being rendered and last as long as
// it does. Copies are deep, moves cheap; a moved-from value reads as nothing.
// Not for writing from two threads at once.
class TemplateData {
 public:
  enum class type { object, list };

  TemplateData();                     // an empty object
  TemplateData(type t);               // NOLINT: an empty object or list
  TemplateData(const std::string& s);  // NOLINT
  TemplateData(std::string&& s);      // NOLINT
  TemplateData(const char* s);        // NOLINT
  TemplateData(bool b);               // NOLINT
  TemplateData(const std::string& key, TemplateData value);  // an object of one key
  ~TemplateData();
  TemplateData(const TemplateData& other);
  TemplateData(TemplateData&& other) noexcept;
  TemplateData& operator=(const TemplateData& other);
  TemplateData& operator=(TemplateData&& other) noexcept;

  // On an object: key now holds value (moved in). Otherwise nothing.
  void set(const std::string& key, TemplateData value);
  // On a list: value (moved in) is the new last element. Otherwise nothing.
  void push_back(TemplateData value);

  bool is_object() const;
  bool is_list() const;
  bool is_string() const;
  bool is_true() const;
  bool is_false() const;
  // A list's number of elements; 0 for any other kind.
  size_t list_size() const;
  // A string's text; empty for any other kind.
  const std::string& string_value() const;
  // An object's value under key, looking into this one; none when absent.
  std::optional<const TemplateData> get(const std::string& key) const;

 private:
  using Node = kainjow::mustache::basic_data<std::string>;
  friend struct TemplateDataAccess;  // template_set.cpp
  struct View {};
  TemplateData(View, const Node* n) : node_(const_cast<Node*>(n)), owned_(false) {}

  Node* node_ = nullptr;
  bool owned_ = true;
};

// arg: the rendered, trimmed section body; value: the data named by arg in
// the current context, or nullptr.
using TemplateFunc = std::function<std::string(std::string_view arg, const TemplateData* value)>;
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

// The escaping applied to every value written into a template.
std::string HTMLEscape(std::string_view s);

// Converts a JSON document: objects, arrays, strings and booleans map to
// their kind, numbers to their JSON text, null to false.
Result<TemplateData> TemplateDataFromJSON(std::string_view json);

// set and push_back by another name, for large page data: the value is moved
// in. obj must be an object, list a list.
void SetMoved(TemplateData& obj, const std::string& key, TemplateData&& value);
void PushMoved(TemplateData& list, TemplateData&& value);
// Room for n elements, so that pushes do not copy the elements already in.
void ReserveList(TemplateData& list, size_t n);

struct TemplateOptions {
  // Unescaped output only for names ending in "JSON".
  bool raw_only_json = false;
};

class TemplateSet {
 public:
  TemplateSet() = default;
  explicit TemplateSet(TemplateFuncs funcs, TemplateOptions opts = {});

  // Parses text as the template name; checks its own tags. A name added
  // twice keeps the last text.
  Error Add(const std::string& name, std::string text);
  // Checks the references between templates; run after the last Add. On
  // failure bad_name (when given) receives the template at fault.
  Error Check(std::string* bad_name = nullptr) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
  size_t size() const { return templates_.size(); }

  // Renders the template name with data, appending to out. Safe to call
  // from many threads at once.
  Error Execute(std::string_view name, const TemplateData& data, std::string& out) const;

 private:
  struct Template {
    TemplateData source;  // the text, as a string value (partials are looked up as data)
    std::set<std::string> partials;
  };
  class Context;

  TemplateOptions opts_;
  std::map<std::string, TemplateFunc, std::less<>> funcs_;
  TemplateData func_data_;  // "name" -> lambda, per function
  std::map<std::string, Template, std::less<>> templates_;
};

}  // namespace util
