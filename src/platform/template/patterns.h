#pragma once
// The four placeholder forms of settings strings, each compiled once per process:
//   "${" path "}"  and  "{{" path "}}"        variable placeholders
//   "{#" expr "#}" and  "<js>" expr "</js>"   script placeholders
// The inner text is at least one character, holds no line break and ends at the first closing
// delimiter that follows.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::templates {

// A compiled placeholder form with the text every match starts with. Most settings strings hold no
// placeholder at all; a search for the opener rules them out before the expression runs.
struct Pattern {
  Pattern(const char* expression, std::string_view opener_text)
      : re(expression), opener(opener_text) {}
  re2::RE2 re;
  std::string_view opener;
};

const Pattern& Reg();          // ${path}
const Pattern& RegTemplate();  // {{path}}
const Pattern& RegScripts();   // {#expression#}
const Pattern& RegJS();        // <js>expression</js>

struct Placeholder {
  std::string text;  // the whole match, delimiters included
  std::string name;  // the inner text
};

// Every match of `pattern` in `text`, left to right, repeats included.
std::vector<Placeholder> FindAll(const Pattern& pattern, std::string_view text);

// The distinct placeholder texts of the patterns in `text`: all matches of the first pattern,
// then of the second, and so on, each text once, in order of first appearance.
std::vector<Placeholder> FindDistinct(std::string_view text,
                                      std::initializer_list<const Pattern*> patterns);

}  // namespace platform::templates
