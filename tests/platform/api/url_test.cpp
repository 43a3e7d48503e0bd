/*
 * Checks how request URLs are built and read back: values are escaped into path templates, and
 * parameters are written as a query and decoded again. The two escapings differ: a blank becomes
 * %20 in a path and + in a query.
 */
#include "platform/api/url.h"

#include <gtest/gtest.h>

namespace platform::api {
namespace {

// A slash inside a value is escaped so that it cannot start a new segment. Names made only of dots
// are escaped whole, since "." and ".." are steps in a path; "a." stays.
TEST(EscapePathSegment, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"line_a", "line_a"},
      {"line a", "line%20a"},
      {"a-b.c~d", "a-b.c~d"},
      {"x:y@z$1&2+3,4;5=6", "x:y@z$1&2+3,4;5=6"},  // kept as the services have always seen them
      {"../../core/user", "..%2F..%2Fcore%2Fuser"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a.", "a."},
      {"q?x#y%z", "q%3Fx%23y%25z"},
      {"表", "%E8%A1%A8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(FillPath, FillsSegmentsAndKeepsFixedParts) {
  auto p = FillPath("ext/ext/%s/%s", {"t/1", "id 2"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, "ext/ext/t%2F1/id%202");
  // Too few values and too many are both errors.
  EXPECT_FALSE(FillPath("ext/ext/%s", {}).ok());
  EXPECT_FALSE(FillPath("ext/ext", {"x"}).ok());
}

TEST(EncodeForm, SortedNamesBlanksAsPlus) {
  EXPECT_EQ(EncodeForm({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
  EXPECT_EQ(EncodeForm({{"query", R"({"name":"a b","$in":[1]})"}}),
            "query=%7B%22name%22%3A%22a+b%22%2C%22%24in%22%3A%5B1%5D%7D");
  EXPECT_EQ(EncodeForm({{"a b", "x&y=z"}}), "a+b=x%26y%3Dz");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(DecodeQuery, ReadsBackWhatEncodeFormWrote) {
  // The literal + in "50%+&=" must be written escaped, or it would read back as a blank.
  const QueryParams written = {
      {"query", R"({"name":"a b","$in":[1],"x":"50%+&="})"}, {"archive", "true"}, {"表", "值"}};
  EXPECT_EQ(DecodeQuery("http://h:1/ext/ext/many/t?" + EncodeForm(written)), written);
  // Empty pairs and the fragment are dropped, and the last of two equal names wins.
  struct Case {
    std::string url;
    QueryParams want;
  } cases[] = {
      {"http://h/p", {}},
      {"http://h/p?", {}},
      {"/p?a=1&&b=&c#frag", {{"a", "1"}, {"b", ""}, {"c", ""}}},
      {"/p?a=1&a=2", {{"a", "2"}}},
      {"/p?bad=%zz%4", {{"bad", "%zz%4"}}},  // a broken escape stays as written
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuery(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace platform::api
