/*
 * Exercises the template engine from parsing to output: escaping, sections, partials, functions,
 * limits on raw output, JSON data and the value type that feeds it. The usual path is Add, which
 * parses and reports syntax and function errors, then Check, which follows partials across the
 * finished set, then Execute, which renders into a string. A template may be added before the
 * partials it names, so missing ones are reported by Check and not by Add. The helpers one and
 * exec wrap this path for single-template tests.
 */
#include "util/template_set.h"

#include <thread>

#include <gtest/gtest.h>

using util::TemplateData;
using util::TemplateSet;

namespace {

// A failure is recorded with EXPECT, so the helper still returns what was written and the caller's
// own comparison also runs.
std::string exec(const TemplateSet& set, const std::string& name, const TemplateData& data = {}) {
  std::string out;
  util::Error err = set.Execute(name, data, out);
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Builds a set holding a single template named "t". Check must pass, so text with a partial
// doesn't fit here: the partial would be missing or include itself.
TemplateSet one(const std::string& text, util::TemplateFuncs funcs = {}, util::TemplateOptions opts = {}) {
  TemplateSet set(std::move(funcs), opts);
  util::Error err = set.Add("t", text);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(set.Check().ok());
  return set;
}

}  // namespace

// The explicit length in the NUL row keeps all five bytes; a plain literal would end at "nul". The
// NUL comes out as the bytes EF BF BD, while the two bytes of the accented letter pass unchanged.
TEST(TemplateSet, EscapesValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<script>", "&lt;script&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"it's", "it&#39;s"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  auto set = one("[{{v}}]");
  for (const auto& c : cases) {
    EXPECT_EQ(exec(set, "t", TemplateData("v", c.in)), "[" + c.want + "]") << c.in;
    EXPECT_EQ(util::HTMLEscape(c.in), c.want);
  }
  // Unescaped output writes the text as it is (mail templates insert HTML fragments).
  EXPECT_EQ(exec(one("{{{v}}}|{{&v}}"), "t", TemplateData("v", "<b>x</b>")), "<b>x</b>|<b>x</b>");
}

TEST(TemplateSet, SectionsListsAndFalsiness) {
  auto set = one("{{#Items}}<{{Text}}>{{/Items}}{{^Items}}none{{/Items}}|{{#S}}s={{S}}{{/S}}{{^S}}no-s{{/S}}|{{Missing}}");
  TemplateData items(TemplateData::type::list);
  items.push_back(TemplateData("Text", "a"));
  items.push_back(TemplateData("Text", "b"));
  TemplateData d;
  d.set("Items", items);
  d.set("S", "x");
  // The list section runs once per item with that item's Text in reach, S prints itself inside its
  // own section, and the absent Missing leaves nothing after the last bar.
  EXPECT_EQ(exec(set, "t", d), "<a><b>|s=x|");

  TemplateData e;
  e.set("Items", TemplateData(TemplateData::type::list));
  e.set("S", "");  // an empty string counts as false
  EXPECT_EQ(exec(set, "t", e), "none|no-s|");
}

TEST(TemplateSet, PartialsByName) {
  TemplateSet set;
  ASSERT_TRUE(set.Add("page.html", "<h1>{{>head.html}}</h1>{{#Rows}}{{>row.html}}{{/Rows}}").ok());
  ASSERT_TRUE(set.Add("head.html", "{{Title}}").ok());
  ASSERT_TRUE(set.Add("row.html", "[{{.}}]").ok());
  ASSERT_TRUE(set.Check().ok());
  // In row.html {{.}} stands for the current list item, so a partial renders in the context of the
  // section that includes it.
  TemplateData rows(TemplateData::type::list);
  rows.push_back(TemplateData("1"));
  rows.push_back(TemplateData("<2>"));
  TemplateData d("Title", "T&T");
  d.set("Rows", rows);
  EXPECT_EQ(exec(set, "page.html", d), "<h1>T&amp;T</h1>[1][&lt;2&gt;]");
  // A data key of the same name does not replace a template.
  d.set("head.html", "evil");
  EXPECT_EQ(exec(set, "page.html", d), "<h1>T&amp;T</h1>[1][&lt;2&gt;]");
}

// Partials inside a section are followed without any data, so x needn't be true for the error to
// show. In the last case a leads into the loop without being part of it: the message gives b -> c
// -> b, while bad names a, where the walk began.
TEST(TemplateSet, CheckRefusesMissingAndRecursivePartials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string bad, want;
  } cases[] = {
      {{{"a", "{{>b}}"}}, "a", "no template named \"b\""},
      {{{"a", "{{#x}}{{>gone}}{{/x}}"}}, "a", "no template named \"gone\""},
      {{{"a", "{{#x}}{{>a}}{{/x}}"}}, "a", "partials include themselves: a -> a"},
      {{{"a", "{{>b}}"}, {"b", "{{>c}}"}, {"c", "{{>b}}"}}, "a", "partials include themselves: b -> c -> b"},
  };
  for (const auto& c : cases) {
    TemplateSet set;
    for (const auto& [n, t] : c.files) ASSERT_TRUE(set.Add(n, t).ok());
    std::string bad;
    util::Error err = set.Check(&bad);
    ASSERT_FALSE(err.ok()) << c.want;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(TemplateSet, ParseErrorsNameTheTemplate) {
  for (std::string text : {"{{#a}}open", "{{/a}}", "{{unclosed", "{{=<% =}}"}) {
    TemplateSet set;
    util::Error err = set.Add("x.html", text);
    ASSERT_FALSE(err.ok()) << text;
    // Finding the text at position 0 makes this a prefix test.
    EXPECT_EQ(err.message().rfind("template: x.html: ", 0), 0u) << err.message();
    EXPECT_FALSE(set.Has("x.html"));
  }
}

TEST(TemplateSet, FunctionsTakeRawArgumentAndEscapeResult) {
  util::TemplateFuncs funcs{
      {"echo", [](std::string_view arg, const TemplateData*) { return "(" + std::string(arg) + ")"; }},
      {"kind",
       [](std::string_view arg, const TemplateData* v) -> std::string {
         if (!v) return "none";
         if (v->is_object()) return v->get("insert") && v->get("insert")->is_true() ? "obj+ins" : "obj";
         return v->is_string() ? "str:" + v->string_value() : "other";
       }},
  };
  // Traced with Name = a&b: the first call gets the value with its blanks cut and returns (a&b),
  // which is then escaped. In the nested call the inner result reaches the outer function
  // unescaped, giving ((a&b)) and a single escape at the end. Inside Pubs the dot hands over the
  // current object, and nokey names no value, so the pointer is null.
  auto set = one(
      "{{#fn.echo}} {{Name}} {{/fn.echo}}|{{#fn.echo}}{{#fn.echo}}{{Name}}{{/fn.echo}}{{/fn.echo}}|"
      "{{#Pubs}}{{#fn.kind}}.{{/fn.kind}},{{/Pubs}}|{{#fn.kind}}Name{{/fn.kind}}|{{#fn.kind}}nokey{{/fn.kind}}",
      funcs);
  TemplateData pubs(TemplateData::type::list);
  TemplateData p1("insert", true);
  pubs.push_back(p1);
  pubs.push_back(TemplateData("insert", false));
  TemplateData d("Name", "a&b");
  d.set("Pubs", pubs);
  // The argument is the unescaped value, trimmed; the result is escaped once.
  EXPECT_EQ(exec(set, "t", d), "(a&amp;b)|((a&amp;b))|obj+ins,obj,|str:a&amp;b|none");
}

TEST(TemplateSet, FunctionResultIsNotATemplate) {
  util::TemplateFuncs funcs{{"f", [](std::string_view, const TemplateData*) { return std::string("{{Secret}}<i>"); }}};
  auto set = one("{{#fn.f}}x{{/fn.f}}", funcs);
  // The braces in the result come out literally, so Secret isn't looked up.
  EXPECT_EQ(exec(set, "t", TemplateData("Secret", "s")), "{{Secret}}&lt;i&gt;");
}

TEST(TemplateSet, FunctionUseIsChecked) {
  util::TemplateFuncs funcs{{"f", [](std::string_view a, const TemplateData*) { return std::string(a); }}};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{#fn.g}}x{{/fn.g}}", "function \"g\" not defined"},
      {"{{fn.f}}", "function \"f\" must be called as"},
      {"{{^fn.f}}x{{/fn.f}}", "function \"f\" must be called as"},
      {"{{{fn.f}}}", "function \"f\" must be called as"},
  };
  // Add refuses all four before any data exists: an unknown name, then a known function used as a
  // plain variable, an inverted section and raw output.
  for (const auto& c : cases) {
    TemplateSet set(funcs);
    util::Error err = set.Add("t", c.text);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // A set without functions knows none.
  TemplateSet bare;
  EXPECT_FALSE(bare.Add("t", "{{#fn.f}}x{{/fn.f}}").ok());
}

TEST(TemplateSet, RawOutputOnlyForJSONNames) {
  util::TemplateOptions opts{.raw_only_json = true};
  // The third text shows that letter case matters, as Json is refused where ModelJSON passes
  // below, and that the rule reaches inside sections.
  for (std::string bad : {"{{{Name}}}", "{{&Name}}", "{{#A}}{{{Json}}}{{/A}}"}) {
    TemplateSet set({}, opts);
    EXPECT_FALSE(set.Add("t", bad).ok()) << bad;
  }
  auto set = one("<script>var m = {{{ModelJSON}}};</script>", {}, opts);
  EXPECT_EQ(exec(set, "t", TemplateData("ModelJSON", R"({"a":1})")), R"(<script>var m = {"a":1};</script>)");
}

TEST(TemplateSet, ExecuteUnknownName) {
  TemplateSet set;
  std::string out;
  util::Error err = set.Execute("nope.html", {}, out);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("nope.html"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(TemplateSet, DataFromJSON) {
  // The value of big is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double,
  // so its digits survive only if neither is used on the way.
  auto d = util::TemplateDataFromJSON(
      R"({"name":"pg<1>","n":42,"big":18446744073709551615,"neg":-3,"f":0.5,"e":1e21,"ok":true,"no":false,"nil":null,)"
      R"("list":[{"x":"1"},{"x":"2"}],"empty":[]})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto set = one(
      "{{name}} {{n}} {{big}} {{neg}} {{f}} {{e}} {{#ok}}T{{/ok}}{{^no}}F{{/no}}{{^nil}}N{{/nil}} "
      "{{#list}}{{x}}{{/list}}{{^empty}}E{{/empty}}");
  EXPECT_EQ(exec(set, "t", *d), "pg&lt;1&gt; 42 18446744073709551615 -3 0.5 1e+21 TFN 12E");
  EXPECT_FALSE(util::TemplateDataFromJSON("{bad").ok());
}

// One set rendered from several threads at once gives the same text on each.
TEST(TemplateSet, ConcurrentExecute) {
  util::TemplateFuncs funcs{{"up", [](std::string_view a, const TemplateData*) { return std::string(a) + "!"; }}};
  TemplateSet set(funcs);
  ASSERT_TRUE(set.Add("p", "{{#Rows}}{{>r}}{{/Rows}}").ok());
  ASSERT_TRUE(set.Add("r", "{{#fn.up}}{{.}}{{/fn.up}};").ok());
  ASSERT_TRUE(set.Check().ok());
  TemplateData rows(TemplateData::type::list);
  std::string want;
  for (int i = 0; i < 200; i++) {
    rows.push_back(TemplateData(std::to_string(i)));
    want += std::to_string(i) + "!;";
  }
  TemplateData d("Rows", rows);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    // Set and data are shared by reference and only read, while each render has its own out.
    // Mismatches go to the atomic counter, which is checked once the threads are joined.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        std::string out;
        if (!set.Execute("p", d, out).ok() || out != want) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A value owns what it holds: copies are deep, set replaces a key, a
// moved-from value reads as nothing, and only objects and lists take
// members.
TEST(TemplateData, ValueSemantics) {
  auto set = one("{{A}}|{{#L}}{{.}},{{/L}}|{{B}}");
  TemplateData list(TemplateData::type::list);
  list.push_back("x");
  TemplateData d("A", "1");
  d.set("L", list);
  TemplateData copy = d;
  copy.set("A", "2");  // replaces, and only in the copy
  list.push_back("y");  // d holds its own list
  EXPECT_EQ(exec(set, "t", d), "1|x,|");
  EXPECT_EQ(exec(set, "t", copy), "2|x,|");
  EXPECT_EQ(list.list_size(), 2u);
  EXPECT_EQ(d.get("L")->list_size(), 1u);

  TemplateData moved = std::move(copy);
  EXPECT_FALSE(copy.is_object());  // NOLINT: reading a moved-from value is allowed
  EXPECT_EQ(copy.string_value(), "");
  copy.set("A", "3");
  moved.set("B", std::move(copy));  // an empty value renders as nothing
  // What copy held, A = 2 and L = [x], now belongs to moved; the later set on copy doesn't reach
  // it.
  EXPECT_EQ(exec(set, "t", moved), "2|x,|");

  TemplateData text("t");
  // Both calls on a text value are ignored without an error.
  text.set("A", "1");
  text.push_back("2");
  EXPECT_TRUE(text.is_string());
  EXPECT_EQ(text.string_value(), "t");
  EXPECT_FALSE(text.get("A"));
  EXPECT_FALSE(d.get("missing"));
  EXPECT_EQ(d.get("A")->string_value(), "1");
}

// A function sees the value inside the data being rendered, whatever its kind.
TEST(TemplateData, FunctionsSeeTheRenderedValue) {
  util::TemplateFuncs funcs{{"kind", [](std::string_view, const TemplateData* v) -> std::string {
                               if (!v) return "none";
                               if (v->is_list()) return "list" + std::to_string(v->list_size());
                               if (v->is_true() || v->is_false()) return v->is_true() ? "yes" : "no";
                               if (v->is_string()) return "text:" + v->string_value();
                               // Reached once list, boolean and string are ruled out, so the value
                               // is taken as an object here.
                               auto n = v->get("n");
                               return n ? "obj:" + n->string_value() : "obj";
                             }}};
  auto set = one(
      "{{#fn.kind}}L{{/fn.kind}} {{#fn.kind}}T{{/fn.kind}} {{#fn.kind}}F{{/fn.kind}} {{#fn.kind}}S{{/fn.kind}} "
      "{{#fn.kind}}O{{/fn.kind}} {{#fn.kind}}X{{/fn.kind}}",
      funcs);
  TemplateData l(TemplateData::type::list);
  l.push_back(true);
  l.push_back("a");
  TemplateData d;
  d.set("L", std::move(l));
  d.set("T", true);
  d.set("F", false);
  d.set("S", "s");
  d.set("O", TemplateData("n", "7"));
  // The section body serves as a key: S gives the value "s", O gives the object whose n is 7, and
  // X isn't set, so the function gets null.
  EXPECT_EQ(exec(set, "t", d), "list2 yes no text:s obj:7 none");
}
