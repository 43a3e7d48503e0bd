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

const re2::RE2& Reg();          // ${path}
const re2::RE2& RegTemplate();  // {{path}}
const re2::RE2& RegScripts();   // {#expression#}
const re2::RE2& RegJS();        // <js>expression</js>

struct Placeholder {
  std::string text;  // the whole match, delimiters included
  std::string name;  // the inner text
};

// Every match of `pattern` in `text`, left to right, repeats included.
std::vector<Placeholder> FindAll(const re2::RE2& pattern, std::string_view text);

// The distinct placeholder texts of the patterns in `text`: all matches of the first pattern,
// then of the second, and so on, each text once, in order of first appearance.
std::vector<Placeholder> FindDistinct(std::string_view text,
                                      std::initializer_list<const re2::RE2*> patterns);

}  // namespace platform::templates
