/*
 * Builds the replaced string in one forward pass.
 */
#include "velmora/bll/text.h"

namespace velmora::bll {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // Searching resumes after the match in `s`: "aaa" with "aa" to "a" gives "aa".
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace velmora::bll
