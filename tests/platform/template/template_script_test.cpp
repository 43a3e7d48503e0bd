/*
 * Runs script placeholders, written {#...#} or <js>...</js>, through the template resolver against
 * one small variables document. Tables of cases pair each text with the value, or the start of the
 * error message, expected from TemplateParse. A script that is the whole text keeps the type of
 * its result, while one amid other text is spliced in as text. The last check goes through
 * ConvertVariable, which puts the failing template in front of the same script error.
 */
#include "platform/template/template_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/template/template.h"
#include "platform_stub.h"
#include "support/zone_clock.h"

namespace platform::templates {
namespace {

using ::testing::StartsWith;

constexpr char kVariables[] = R"({"#project":"p1","a":1,"b":2,"price":2.5,"day":"2021-06-01",
  "list":[1,2,3],"q\"x":1,"obj":{"k":"v"}})";

class ScriptTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
  Result<json::Value> Parse(const std::string& text) {
    return TemplateParse(Context::Background(), &client_, text,
                         Variables::FromDocument(kVariables));
  }
  json::Value MustParse(const std::string& text) {
    Result<json::Value> r = Parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
    // The fallback value avoids dereferencing a failed result, so the table goes on to its next
    // row.
    return r.ok() ? *r : json::Value("<error>");
  }

  // Must stay above client_, whose initializer reads stub_.port(): members are initialized in
  // declaration order.
  testing::PlatformStub stub_;
  api::Client client_ = testing::StubClient(stub_.port());
};

TEST_F(ScriptTest, ScriptPlaceholders) {
  struct Case {
    const char* text;
    json::Value want;
  };
  // A script without a variable placeholder is not evaluated: {#1 + 1#} yields the text "1 + 1".
  // Two scripts side by side make a text, so with a = 1 the last row gives "11", not 2.
  const Case cases[] = {
      {"{#${a} + ${b}#}", 3},
      {"sum: {#${a} + ${b}#}", "sum: 3"},
      {"<js>{{price}} * 2</js>", 5},
      {"{#{{price}} * 2#}", 5},
      {"{#${price} / 2#}", 1.25},
      {"{#1 + 1#}", "1 + 1"},
      {"x {#1 + 1#}", "x 1 + 1"},
      {"{#moment(${day}).format('YYYY')#}", "2021"},
      {"{#moment(${day}).add(1, 'day').format('YYYY-MM-DD')#}", "2021-06-02"},
      {"{#_.sum(${list})#}", 6},
      {"{#_.map(${list}, function (x) { return x * ${b}; })#}", {2, 4, 6}},
      {"{#({k: ${a}, l: [${b}, null, undefined]})#}", {{"k", 1}, {"l", {2, nullptr, nullptr}}}},
      {"is {#({k: ${a}})#}", "is [object Object]"},
      {"{#${obj}.k#}", "v"},
      {"{#${a} > 0 ? 'yes' : 'no'#}", "yes"},
      {"{#undefined === ${a}#}", false},
      {"{#${a} + 1#} and ${b} and <js>${a} * 10</js>", "2 and 2 and 10"},
      {"{#${a}#}{#${a}#}", "11"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.text), c.want) << c.text;
  }
}

TEST_F(ScriptTest, ScriptFailures) {
  struct Case {
    const char* text;
    const char* prefix;
  };
  // Errors thrown while the script runs and syntax errors carry different prefixes. A variable
  // that does not exist is reported as such, without a script prefix.
  const Case cases[] = {
      {"{#nosuch(${a})#}", "脚本函数执行错误,ReferenceError"},
      {"{#${a}.no.such#}", "脚本函数执行错误,TypeError"},
      {"{#${a} +#}", "脚本执行错误,SyntaxError"},
      {"{#${q\"x} + 1#}", "脚本执行错误,SyntaxError"},
      {"{#${zz} + 1#}", "变量值[zz]不存在或格式不正确"},
  };
  for (const Case& c : cases) {
    Result<json::Value> r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix)) << c.text;
  }
  Result<json::Value> wrapped =
      ConvertVariable(Context::Background(), &client_, {{"v", "{#nosuch(${a})#}"}},
                      Variables::FromDocument(kVariables));
  ASSERT_FALSE(wrapped.ok());
  EXPECT_THAT(wrapped.error().message(),
              StartsWith("替换模版[{#nosuch(${a})#}]数据错误,脚本函数执行错误,ReferenceError"));
}

}  // namespace
}  // namespace platform::templates
