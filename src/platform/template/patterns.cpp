#include "platform/template/patterns.h"

#include <algorithm>

namespace platform::templates {
namespace {

const re2::RE2& Compiled(const char* pattern) {
  // Never destroyed: the patterns are read by every job until the process ends.
  auto* re = new re2::RE2(pattern);
  return *re;
}

}  // namespace

const re2::RE2& Reg() {
  static const re2::RE2& re = Compiled(R"(\$\{(.+?)\})");
  return re;
}
const re2::RE2& RegTemplate() {
  static const re2::RE2& re = Compiled(R"(\{\{(.+?)\}\})");
  return re;
}
const re2::RE2& RegScripts() {
  static const re2::RE2& re = Compiled(R"(\{#(.+?)#\})");
  return re;
}
const re2::RE2& RegJS() {
  static const re2::RE2& re = Compiled(R"(<js>(.+?)</js>)");
  return re;
}

std::vector<Placeholder> FindAll(const re2::RE2& pattern, std::string_view text) {
  std::vector<Placeholder> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < input.size() &&
         pattern.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 2)) {
    out.push_back({std::string(groups[0].data(), groups[0].size()),
                   std::string(groups[1].data(), groups[1].size())});
    pos = static_cast<std::size_t>(groups[0].data() - input.data()) + groups[0].size();
  }
  return out;
}

std::vector<Placeholder> FindDistinct(std::string_view text,
                                      std::initializer_list<const re2::RE2*> patterns) {
  std::vector<Placeholder> out;
  for (const re2::RE2* pattern : patterns) {
    for (Placeholder& p : FindAll(*pattern, text)) {
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Placeholder& q) { return q.text == p.text; });
      if (!seen) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace platform::templates
