/*
 * Renders Mustache templates with the kainjow engine, hidden behind TemplateData values and a
 * named set of texts. Add parses and vets a single text, Check follows partials once the set is
 * complete, and Execute renders with an engine and a Context made for that call. Context answers
 * the engine's lookups, and template functions reach it through the thread-local tl_state, which
 * Execute installs. Run Check after the last Add and before the first Execute, since a missing or
 * circular partial is found only there.
 */
#include "util/template_set.h"

#include <exception>

#include <kainjow/mustache.hpp>

#include "util/json/value.h"
#include "util/strings.h"

namespace util {

namespace mst = kainjow::mustache;
using Node = mst::data;

// The engine's value behind a TemplateData, and values that look into one.
struct TemplateDataAccess {
  static const Node* node(const TemplateData& d) { return d.node_; }
  static Node* node(TemplateData& d) { return d.node_; }
  // A view borrows the node: it is good only while the tree it points into lives unchanged.
  static TemplateData view(const Node* n) { return TemplateData(TemplateData::View{}, n); }
  // The value to store: moved out of an owner, copied from a view.
  static Node take(TemplateData&& d) {
    if (!d.node_) return Node(Node::type::invalid);
    return d.owned_ ? Node(std::move(*d.node_)) : Node(*d.node_);
  }
};

namespace {

const std::string kNoText;

const Node& nodeOf(const TemplateData& d) { return *TemplateDataAccess::node(d); }

constexpr std::string_view kFuncPrefix = "fn.";

// Per-thread render state: the context of the render under way (for the
// values handed to functions) and whether escaping is suspended while a
// function's argument is rendered.
struct RenderState {
  const mst::basic_context<std::string>* ctx = nullptr;
  int raw_depth = 0;
};
// Null while this thread is not rendering; per thread, so that simultaneous renders do not see
// each other's context.
thread_local RenderState* tl_state = nullptr;

std::string escape_value(const std::string& s) {
  // A function's argument may be a name to look up, so "a&b" must not turn into "a&amp;b" here;
  // the function's result is escaped instead.
  if (tl_state && tl_state->raw_depth > 0) return s;
  return HTMLEscape(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes the JSON value apart recursively, moving its strings. A number keeps the parser's text and
// null becomes false, so a section over it is skipped.
TemplateData from_value(json::Value&& v) {
  switch (v.type) {
    case json::Value::Type::Object: {
      TemplateData obj;
      for (auto& [key, member] : v.members) obj.set(key, from_value(std::move(member)));
      return obj;
    }
    case json::Value::Type::Array: {
      TemplateData list(TemplateData::type::list);
      for (auto& item : v.items) list.push_back(from_value(std::move(item)));
      return list;
    }
    case json::Value::Type::String:
    case json::Value::Type::Number:
      return TemplateData(std::move(v.text));
    case json::Value::Type::Bool:
      return TemplateData(v.boolean);
    case json::Value::Type::Null:
      break;
  }
  return TemplateData(false);
}

// Appends rendered text to a string; stands in for an output stream.
struct StringSink {
  std::string* out;
  StringSink& operator<<(const std::string& s) {
    out->append(s);
    return *this;
  }
};

}  // namespace

// Not to be applied twice: "<" gives "&lt;", and a second pass gives "&amp;lt;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

TemplateData::TemplateData() : node_(new Node()) {}
TemplateData::TemplateData(type t) : node_(new Node(t == type::list ? Node::type::list : Node::type::object)) {}
TemplateData::TemplateData(const std::string& s) : node_(new Node(s)) {}
TemplateData::TemplateData(std::string&& s) : node_(new Node(Node::type::string)) {
  // The engine takes strings by const reference, so an empty string node is made and the text
  // moved into it, which saves a copy.
  const_cast<std::string&>(node_->string_value()) = std::move(s);
}
TemplateData::TemplateData(const char* s) : node_(new Node(s)) {}
TemplateData::TemplateData(bool b) : node_(new Node(b)) {}
TemplateData::TemplateData(const std::string& key, TemplateData value) : TemplateData() {
  set(key, std::move(value));
}

TemplateData::~TemplateData() {
  if (owned_) delete node_;
}

// Copying a view yields a value with a node of its own, no longer tied to the viewed tree.
TemplateData::TemplateData(const TemplateData& other)
    : node_(other.node_ ? new Node(*other.node_) : nullptr) {}

TemplateData::TemplateData(TemplateData&& other) noexcept : node_(other.node_), owned_(other.owned_) {
  // The source is left an owner of nothing: its destructor deletes a null pointer and the type
  // tests below answer false.
  other.node_ = nullptr;
  other.owned_ = true;
}

TemplateData& TemplateData::operator=(const TemplateData& other) {
  // The copy is finished before the old node is deleted, so a value may be assigned from a view
  // into itself.
  if (this != &other) *this = TemplateData(other);
  return *this;
}

TemplateData& TemplateData::operator=(TemplateData&& other) noexcept {
  if (this != &other) {
    if (owned_) delete node_;
    node_ = other.node_;
    owned_ = other.owned_;
    other.node_ = nullptr;
    other.owned_ = true;
  }
  return *this;
}

// The engine gives only const access to an object's values and a list's
// elements; both belong to this non-const value.
void TemplateData::set(const std::string& key, TemplateData value) {
  if (!is_object()) return;
  // A cheap placeholder makes the slot, which the value is then moved into; the engine's set alone
  // would copy the whole tree. A key set before gets the new value.
  node_->set(key, Node(false));
  *const_cast<Node*>(node_->get(key)) = TemplateDataAccess::take(std::move(value));
}

void TemplateData::push_back(TemplateData value) {
  if (!is_list()) return;
  auto& elems = const_cast<mst::basic_list<std::string>&>(node_->list_value());
  // The element type's move may throw, so a growing vector would copy:
  // grow it ahead by doubling.
  if (elems.size() == elems.capacity()) elems.reserve(elems.empty() ? 8 : elems.size() * 2);
  elems.push_back(TemplateDataAccess::take(std::move(value)));
}

bool TemplateData::is_object() const { return node_ && node_->is_object(); }
bool TemplateData::is_list() const { return node_ && node_->is_list(); }
bool TemplateData::is_string() const { return node_ && node_->is_string(); }
bool TemplateData::is_true() const { return node_ && node_->is_true(); }
bool TemplateData::is_false() const { return node_ && node_->is_false(); }

size_t TemplateData::list_size() const { return is_list() ? node_->list_value().size() : 0; }

const std::string& TemplateData::string_value() const { return is_string() ? node_->string_value() : kNoText; }

std::optional<const TemplateData> TemplateData::get(const std::string& key) const {
  const Node* n = node_ ? node_->get(key) : nullptr;
  if (!n) return std::nullopt;
  return TemplateDataAccess::view(n);
}

void SetMoved(TemplateData& obj, const std::string& key, TemplateData&& value) { obj.set(key, std::move(value)); }

void PushMoved(TemplateData& list, TemplateData&& value) { list.push_back(std::move(value)); }

void ReserveList(TemplateData& list, size_t n) {
  if (list.is_list())
    const_cast<mst::basic_list<std::string>&>(TemplateDataAccess::node(list)->list_value()).reserve(n);
}

Result<TemplateData> TemplateDataFromJSON(std::string_view json) {
  auto v = json::Parse(json);
  if (!v.ok()) return v.error().wrap("template data");
  return from_value(std::move(*v));
}

// Lookups of one render: names starting with "fn." find functions, partials
// find templates of the set, an empty string reads as false.
class TemplateSet::Context : public mst::context<std::string> {
 public:
  Context(const TemplateSet& set, const Node* data) : mst::context<std::string>(data), set_(set) {}

  const Node* get(const std::string& name) const override {
    // Tested before the data, so a data key cannot hide a function: "fn.date" looks up "date" in
    // func_data_ alone.
    if (name.starts_with(kFuncPrefix)) return nodeOf(set_.func_data_).get(name.substr(kFuncPrefix.size()));
    const Node* v = mst::context<std::string>::get(name);
    // A section over an empty string is thus skipped and its inverted section shown.
    if (v && v->is_string() && v->string_value().empty()) return &false_;
    return v;
  }

  const Node* get_partial(const std::string& name) const override {
    auto it = set_.templates_.find(name);
    return it == set_.templates_.end() ? nullptr : &nodeOf(it->second.source);
  }

 private:
  const TemplateSet& set_;
  // get() returns a pointer, so the false it hands out must live as long as the context.
  const Node false_{false};
};

TemplateSet::TemplateSet(TemplateFuncs funcs, TemplateOptions opts) : opts_(opts), funcs_(std::move(funcs)) {
  for (const auto& [name, fn] : funcs_) {
    // The lambda points at the function stored in funcs_, so that entry must stay in place while
    // func_data_ is in use.
    mst::lambda2 call = [f = &fn](const std::string& body, const mst::renderer& render) -> std::string {
      RenderState* st = tl_state;
      std::string rendered;
      {
        struct Raw {
          RenderState* st;
          explicit Raw(RenderState* s) : st(s) { st->raw_depth++; }
          ~Raw() { st->raw_depth--; }
        } raw(st);
        rendered = render(body);
      }
      std::string_view arg = trimSpace(rendered);
      // The rendered body is both the argument and a name to look up: " title " gives "title" and
      // the value of that key, or null when there is none. A key holding an empty string arrives
      // as false.
      const Node* found = arg.empty() ? nullptr : st->ctx->get(std::string(arg));
      // By now the depth is back to its former value, so the result is escaped, unless this call
      // sits inside another function's argument; then the outer function's result is escaped
      // instead.
      if (!found) return escape_value((*f)(arg, nullptr));
      const TemplateData value = TemplateDataAccess::view(found);
      return escape_value((*f)(arg, &value));
    };
    TemplateDataAccess::node(func_data_)->set(name, Node(call));
  }
}

Error TemplateSet::Add(const std::string& name, std::string text) {
  mst::component<std::string> root;
  mst::context<std::string> ctx;
  mst::context_internal<std::string> ictx{ctx};
  std::string parse_error;
  mst::parser<std::string> parser{text, ictx, root, parse_error};
  if (!parse_error.empty()) return errorf("template: {}: {}", name, parse_error);

  Template t;
  Error err;
  // Stops at the first fault; nothing is stored until the whole text has passed, so a failed Add
  // keeps an earlier template of that name.
  root.walk_children([&](mst::component<std::string>& c) {
    using walk = mst::component<std::string>::walk_control;
    const auto& tag = c.tag;
    if (tag.type == mst::tag_type::partial) t.partials.insert(tag.name);
    if (tag.name.starts_with(kFuncPrefix)) {
      std::string fname = tag.name.substr(kFuncPrefix.size());
      if (!funcs_.contains(fname)) {
        err = errorf("template: {}: function \"{}\" not defined", name, fname);
        return walk::stop;
      }
      // A function works on the text of its section, so a plain variable, inverted section or
      // partial with its name is refused.
      if (tag.type != mst::tag_type::section_begin) {
        err = errorf("template: {}: function \"{}\" must be called as {{{{#{}}}}}...{{{{/{}}}}}", name, fname,
                     tag.name, tag.name);
        return walk::stop;
      }
    } else if (tag.type == mst::tag_type::unescaped_variable && opts_.raw_only_json && !ends_with(tag.name, "JSON")) {
      // The ending is matched with case: "rowsJSON" passes, "rows" and "rowsJson" do not.
      err = errorf("template: {}: \"{}\" written unescaped; only names ending in JSON may be", name, tag.name);
      return walk::stop;
    }
    return walk::walk;
  });
  if (!err.ok()) return err;
  t.source = TemplateData(std::move(text));
  templates_.insert_or_assign(name, std::move(t));
  return {};
}

Error TemplateSet::Check(std::string* bad_name) const {
  // This pass comes first because visit() uses the result of find() unchecked.
  for (const auto& [name, t] : templates_) {
    for (const auto& p : t.partials) {
      if (!templates_.contains(p)) {
        if (bad_name) *bad_name = name;
        return errorf("template: {}: no template named \"{}\"", name, p);
      }
    }
  }
  // Partials are expanded while rendering, so a cycle would never end.
  enum Mark { kNew, kOpen, kDone };
  std::map<std::string_view, Mark> mark;
  std::vector<std::string_view> path;
  std::function<Error(std::string_view)> visit = [&](std::string_view n) -> Error {
    Mark& m = mark[n];
    // Already walked without finding a cycle, so a partial shared by many templates is followed
    // once.
    if (m == kDone) return {};
    if (m == kOpen) {
      std::string chain;
      bool on = false;
      for (auto p : path) {
        // Leaves out the way into the cycle: with path x, a, b and n = a the message ends in "a ->
        // b -> a".
        on = on || p == n;
        if (on) chain += std::string(p) + " -> ";
      }
      return errorf("template: {}: partials include themselves: {}{}", n, chain, n);
    }
    m = kOpen;
    path.push_back(n);
    for (const auto& p : templates_.find(n)->second.partials) {
      if (Error e = visit(p); !e.ok()) return e;
    }
    path.pop_back();
    mark[n] = kDone;
    return {};
  };
  for (const auto& [name, t] : templates_) {
    if (Error e = visit(name); !e.ok()) {
      // The template the walk began at, which may only lead to the cycle.
      if (bad_name) *bad_name = name;
      return e;
    }
  }
  return {};
}

bool TemplateSet::Has(std::string_view name) const { return templates_.contains(name); }

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : templates_) out.push_back(name);
  return out;
}

Error TemplateSet::Execute(std::string_view name, const TemplateData& data, std::string& out) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return errorf("template: no template named \"{}\"", name);
  try {
    // A fresh engine per render: the engine keeps error state in itself,
    // so one shared between threads would not be safe.
    mst::mustache engine(it->second.source.string_value());
    if (!engine.is_valid()) return errorf("template: {}: {}", name, engine.error_message());
    engine.set_custom_escape(escape_value);
    Context ctx(*this, &nodeOf(data));
    RenderState state{&ctx, 0};
    struct Install {
      // Saved so that a function that itself calls Execute gets its own render's state back
      // afterwards.
      RenderState* outer = tl_state;
      explicit Install(RenderState* s) { tl_state = s; }
      ~Install() { tl_state = outer; }
    } install(&state);
    StringSink sink{&out};
    // Text goes to out piece by piece, so a failure on the way can leave part of it there.
    engine.render(ctx, sink);
    if (!engine.is_valid()) return errorf("template: {}: {}", name, engine.error_message());
  } catch (const std::exception& e) {
    return errorf("template: {}: {}", name, e.what());
  }
  return {};
}

}  // namespace util
