#include "platform/mq/topic.h"

namespace platform::mq {

std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int limit) {
  std::vector<std::string> parts;
  if (limit == 0) return parts;
  size_t start = 0;
  while (limit < 0 || static_cast<int>(parts.size()) < limit - 1) {
    size_t pos = sep.empty() ? std::string_view::npos : topic.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, pos - start));
    start = pos + sep.size();
  }
  parts.emplace_back(topic.substr(start));
  return parts;
}

bool MatchTopic(std::string_view filter, std::string_view topic) {
  // A shared subscription, "$share/<group>/<filter>", receives what its filter matches; the group
  // only says which subscribers share the messages.
  constexpr std::string_view kShare = "$share/";
  if (filter.starts_with(kShare)) {
    const std::size_t slash = filter.find('/', kShare.size());
    if (slash == std::string_view::npos || slash == kShare.size()) return false;
    filter.remove_prefix(slash + 1);
  }
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::vector<std::string> f = SplitTopic(filter, kMqttSeparator, -1);
  std::vector<std::string> t = SplitTopic(topic, kMqttSeparator, -1);
  for (size_t i = 0; i < f.size(); ++i) {
    // "#" must be the last level; it also matches the parent level ("a/#" matches "a").
    if (f[i] == "#") return i + 1 == f.size();
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

}  // namespace platform::mq
