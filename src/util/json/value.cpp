/*
 * Turns JSON text into a tree of Value nodes that own their data. Parse has simdjson build a DOM,
 * and convert copies it recursively, so the result outlives the parser.
 */
#include "util/json/value.h"

#include <string>

#include <simdjson.h>

#include "util/json/writer.h"

namespace util::json {

namespace {

namespace dom = simdjson::dom;

Value convert(dom::element e) {
  Value v;
  switch (e.type()) {
    case dom::element_type::ARRAY:
      v.type = Value::Type::Array;
      for (dom::element x : dom::array(e)) v.items.push_back(convert(x));
      break;
    case dom::element_type::OBJECT:
      v.type = Value::Type::Object;
      // Repeated keys are all kept: {"a":1,"a":2} gives two members.
      for (dom::key_value_pair kv : dom::object(e)) v.members.emplace_back(std::string(kv.key), convert(kv.value));
      break;
    case dom::element_type::INT64:
      v.type = Value::Type::Number;
      v.number = static_cast<double>(int64_t(e));
      // Keeps digits a double loses: 9007199254740993 becomes 9007199254740992 in number but stays
      // exact in text.
      v.text = std::to_string(int64_t(e));
      break;
    case dom::element_type::UINT64:
      v.type = Value::Type::Number;
      v.number = static_cast<double>(uint64_t(e));
      v.text = std::to_string(uint64_t(e));
      break;
    case dom::element_type::DOUBLE:
      v.type = Value::Type::Number;
      v.number = double(e);
      write_double(v.text, v.number);
      break;
    case dom::element_type::STRING:
      v.type = Value::Type::String;
      v.text = std::string(std::string_view(e));
      break;
    case dom::element_type::BOOL:
      v.type = Value::Type::Bool;
      v.boolean = bool(e);
      break;
    case dom::element_type::NULL_VALUE:
      break;
  }
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view json) {
  dom::parser parser;
  dom::element root;
  // simdjson needs spare bytes after the input, which a string_view does not promise; true lets it
  // copy the text to a padded buffer.
  if (auto ec = parser.parse(json.data(), json.size(), true).get(root); ec != simdjson::SUCCESS)
    return Error(std::string("json: ") + simdjson::error_message(ec));
  return convert(root);
}

}  // namespace util::json
