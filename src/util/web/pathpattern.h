// A route template compiled for matching without recursion. The template is
// literal text and variables; a variable's expression is a sequence of
// single characters, escapes ("\d", "\w", "\s", "\/", ...), character
// classes ("[...]", "[^...]") and ".", each optionally repeated ("+", "*",
// "?", "{n}", "{n,}", "{n,m}"). Groups, alternatives, anchors and lazy
// repetition are refused. A match tries the longest repetition first, as a
// regular-expression engine does, but keeps its own stack: its memory and
// time grow with the path's length, never the thread's stack.
#pragma once

#include <bitset>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util::web {

class PathPattern {
 public:
  void AddLiteral(std::string_view text);
  // A variable whose value must match expr; an error for an expression
  // outside the forms above (the pattern is then unchanged).
  Error AddVariable(std::string name, std::string_view expr);

  // True when the whole path matches; vars then holds each variable's value.
  bool Match(std::string_view path, std::map<std::string, std::string>* vars) const;

 private:
  // One character of the set, repeated min to max times.
  struct Part {
    std::bitset<256> set;
    size_t min = 1, max = 1;
  };
  struct Var {
    std::string name;
    size_t first = 0, last = 0;  // its parts
  };
  std::vector<Part> parts_;
  std::vector<Var> vars_;
};

}  // namespace util::web
