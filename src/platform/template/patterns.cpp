/*
 * Finds placeholders in settings strings with four RE2 expressions, each built on first use and
 * shared from then on. FindAll scans a text for one form; FindDistinct runs it for each given
 * pattern in turn and merges the results.
 */
#include "platform/template/patterns.h"

#include <algorithm>

namespace platform::templates {
// The patterns are never destroyed: they are read by every job until the process ends.
const Pattern& Reg() {
  static const Pattern& p = *new Pattern(R"(\$\{(.+?)\})", "${");
  return p;
}
const Pattern& RegTemplate() {
  static const Pattern& p = *new Pattern(R"(\{\{(.+?)\}\})", "{{");
  return p;
}
const Pattern& RegScripts() {
  static const Pattern& p = *new Pattern(R"(\{#(.+?)#\})", "{#");
  return p;
}
const Pattern& RegJS() {
  static const Pattern& p = *new Pattern(R"(<js>(.+?)</js>)", "<js>");
  return p;
}

std::vector<Placeholder> FindAll(const Pattern& pattern, std::string_view text) {
  std::vector<Placeholder> out;
  // No match can begin before the first opener, so the scan starts there.
  const std::size_t first = text.find(pattern.opener);
  if (first == std::string_view::npos) return out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = first;
  while (pos < input.size() &&
         pattern.re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 2)) {
    out.push_back({std::string(groups[0].data(), groups[0].size()),
                   std::string(groups[1].data(), groups[1].size())});
    // Resumes behind the whole match, so matches never overlap and pos always grows. In
    // "x${a}${b}" the first match starts at 1 and is 4 long, giving 5.
    pos = static_cast<std::size_t>(groups[0].data() - input.data()) + groups[0].size();
  }
  return out;
}

std::vector<Placeholder> FindDistinct(std::string_view text,
                                      std::initializer_list<const Pattern*> patterns) {
  std::vector<Placeholder> out;
  for (const Pattern* pattern : patterns) {
    for (Placeholder& p : FindAll(*pattern, text)) {
      // Compares the text with its delimiters: ${a} and {{a}} share a name but both stay.
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Placeholder& q) { return q.text == p.text; });
      if (!seen) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace platform::templates
