#pragma once
// Percent-encoding for the URLs of the platform services. libcurl's curl_easy_escape encodes
// everything but the unreserved characters, which is right for query values but would change ids
// that the services expect verbatim (":", "@", "$", …), so path segments are encoded here.

#include <string>
#include <string_view>

#include "platform/api/client.h"

namespace platform::api {

// One path segment: unreserved characters and "$&+,;=:@" stay (as in the paths the services have
// always been sent), everything else (also "/",
// "?", "#", "%" and blanks) becomes %XX; a segment of dots only ("." or "..") is written with each
// dot as %2E so that it cannot address a parent path.
std::string EscapePathSegment(std::string_view segment);

// Fills "%s" in `pattern` with the escaped arguments in order; other text stays as it is. A
// pattern with more or fewer "%s" than arguments is an error.
Result<std::string> FillPath(std::string_view pattern, const std::vector<std::string>& args);

// application/x-www-form-urlencoded: "name=value" pairs in name order joined by "&", blanks as
// "+", everything but letters, digits and "-_.~" as %XX.
std::string EncodeForm(const QueryParams& params);
std::string EscapeQueryComponent(std::string_view text);

// An application/x-www-form-urlencoded text read back: each "name=value" pair with "+" as a blank
// and %XX decoded; a malformed escape stays as it is. A name given twice keeps its last value.
QueryParams DecodeForm(std::string_view form);
// DecodeForm of a URL's query (what follows "?", up to a "#").
QueryParams DecodeQuery(std::string_view url);

}  // namespace platform::api
