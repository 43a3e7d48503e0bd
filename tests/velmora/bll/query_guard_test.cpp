// The node's settings resolved as the service resolves them (ConvertVariable with the query's
// guard, the real script runtime, system variables and records from a local platform stand-in):
// a placeholder that stands for a value inside the query never brings operators (inside an
// expression, nor field references), whichever kind of placeholder it is, and none stands in the
// query's code; everywhere else, and for the query as a whole, what it yields is taken.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/template/platform_stub.h"
#include "platform/template/template.h"
#include "support/json_text.h"
#include "support/zone_clock.h"
#include "velmora/bll/selection.h"

namespace velmora::bll {
namespace {

namespace templates = platform::templates;
using velmora::testing::J;

constexpr char kVariables[] = R"({
  "#project": "p1",
  "ne": {"$ne": null}, "escNe": {"@#$ne": 1}, "deep": [{"a": {"$gt": ""}}],
  "neText": "{\"$ne\": null}", "k": "$ne", "open": "${", "close": "ne}",
  "codes": ["a", "b"], "day": "2021-06-01", "n": 5,
  "q": {"code": {"$ne": null}},
  "conds": [{"code": {"$in": ["a"]}}, {"qty": {"$gt": 1}}],
  "device": {"#$node": {"id": "n1", "_tableName": "node"}},
  "toStr": {"$toString": "$code"}, "ref": "$code", "plain": "SO-1", "field": "code",
  "refs": ["a", "$code"]
})";

class QueryGuardTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
  void SetUp() override {
    stub_.Answer("/core/systemVariable", 200,
                 R"([{"uid":"op","type":"object","value":{"$gt":1}}])");
    stub_.Answer("/core/node/_id/n1", 200, R"({"id":"n1","match":{"$exists":true}})");
  }

  platform::Result<json::Value> Resolve(const std::string& settings) {
    return templates::ConvertVariable(platform::Context::Background(), &client_, J(settings),
                                      templates::Variables::FromDocument(kVariables),
                                      QueryPlacement);
  }

  templates::testing::PlatformStub stub_;
  platform::api::Client client_ = templates::testing::StubClient(stub_.port());
};

// Refused: a placeholder standing for a value inside the query whose value holds an operator.
TEST_F(QueryGuardTest, OperatorsAreRefusedInsideTheQueryByEveryRoad) {
  struct Case {
    const char* name;
    const char* settings;
    const char* source;  // what the refusal names
    const char* key;
  } cases[] = {
      {"variable as a condition's value", R"({"query":{"code":"${ne}"}})", "ne", "$ne"},
      {"{{}} form", R"({"query":{"code":"{{ne}}"}})", "ne", "$ne"},
      {"under a written operator", R"({"query":{"code":{"@#$eq":"${ne}"}}})", "ne", "$ne"},
      {"in a list of a written operator", R"({"query":{"code":{"$in":["${ne}"]}}})", "ne", "$ne"},
      {"in a branch of $or", R"({"query":{"@#$or":[{"code":"${ne}"}]}})", "ne", "$ne"},
      {"in $and inside $or", R"({"query":{"$or":[{"$and":[{"code":{"$eq":"${ne}"}}]}]}})", "ne",
       "$ne"},
      {"under the filter object", R"({"query":{"filter":{"code":"${ne}"}}})", "ne", "$ne"},
      {"deep inside the value", R"({"query":{"code":"${deep}"}})", "deep", "$gt"},
      {"a stored escape in the value", R"({"query":{"code":"${escNe}"}})", "escNe", "@#$ne"},
      {"the query key in another case", R"({"Query":{"code":"${ne}"}})", "ne", "$ne"},
      {"script", R"({"query":{"code":"{#${ne}#}"}})", "${ne}", "$ne"},
      {"<js> script", R"({"query":{"code":"<js>${ne}</js>"}})", "${ne}", "$ne"},
      {"script in parentheses", R"({"query":{"code":"{#(${ne})#}"}})", "(${ne})", "$ne"},
      {"script through a library", R"({"query":{"code":"{#_.identity(${ne})#}"}})",
       "_.identity(${ne})", "$ne"},
      {"script parsing a text", R"({"query":{"code":"{#JSON.parse(${neText})#}"}})",
       "JSON.parse(${neText})", "$ne"},
      {"script building the key", R"({"query":{"code":"{#_.fromPairs([[${k}, null]])#}"}})",
       "_.fromPairs([[${k}, null]])", "$ne"},
      {"scripts that spell a placeholder", R"({"query":{"code":"{#${open}#}{#${close}#}"}})", "ne",
       "$ne"},
      {"system variable", R"({"query":{"code":"${#$systemVariable.op}"}})", "#$systemVariable.op",
       "$gt"},
      {"referenced record", R"({"query":{"code":"${device.#$node.match}"}})", "device.#$node.match",
       "$exists"},
      // Where the rule reads an operator's operand as a value although it is a condition.
      {"$elemMatch operand", R"({"query":{"items":{"$elemMatch":"${q}"}}})", "q", "$ne"},
      // A "filter" list is a field's condition, not the query.
      {"filter that is a list", R"({"query":{"filter":["${ne}"]}})", "ne", "$ne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.settings);
    ASSERT_FALSE(r.ok()) << json::Dump(*r);
    EXPECT_EQ(r.error().code(), platform::ErrorCode::kInvalidArgument);
    const std::string message = r.error().message();
    const std::string want =
        std::string("变量[") + c.source + "]的值含有操作符[" + c.key + "],不能替换";
    EXPECT_TRUE(message.starts_with("替换模版[") && message.ends_with("数据错误," + want))
        << message;
  }
}

// Inside "$expr" every place is a value that the database evaluates: a placeholder brings no
// operator and no text beginning with "$" (a field path or a variable); inside "$where" and the
// body of "$function" (code that the database runs) no placeholder stands at all.
TEST_F(QueryGuardTest, ExpressionsAndCodeAreGuarded) {
  struct Case {
    const char* name;
    const char* settings;
    const char* refusal;  // what follows "替换模版[<text>]数据错误,"
  } cases[] = {
      {"operator object in $expr", R"({"query":{"$expr":{"$eq":["$code","${toStr}"]}}})",
       "变量[toStr]的值含有操作符[$toString],不能替换"},
      {"field path in $expr", R"({"query":{"@#$expr":{"@#$eq":["@#$code","${ref}"]}}})",
       "变量[ref]的值含有字段引用[$code],不能替换"},
      {"field path in a list in $expr", R"({"query":{"$expr":{"$in":["$code","${refs}"]}}})",
       "变量[refs]的值含有字段引用[$code],不能替换"},
      {"the whole $expr", R"({"query":{"$expr":"${toStr}"}})",
       "变量[toStr]的值含有操作符[$toString],不能替换"},
      {"$expr in a branch of $or", R"({"query":{"$or":[{"$expr":{"$eq":["$code","${ref}"]}}]}})",
       "变量[ref]的值含有字段引用[$code],不能替换"},
      {"$expr under the filter", R"({"query":{"filter":{"$expr":{"$eq":["$code","${toStr}"]}}}})",
       "变量[toStr]的值含有操作符[$toString],不能替换"},
      {"script in $expr", R"({"query":{"$expr":{"$eq":["$code","{#'$' + ${field}#}"]}}})",
       "变量['$' + ${field}]的值含有字段引用[$code],不能替换"},
      {"argument of $function",
       R"({"query":{"$expr":{"$function":{"body":"function(a){return a}","args":["${ref}"],"lang":"js"}}}})",
       "变量[ref]的值含有字段引用[$code],不能替换"},
      {"$where", R"({"query":{"$where":"this.code == '${plain}'"}})",
       "模版[${plain}]位于数据库执行的代码中,不能替换"},
      {"the whole $where", R"({"query":{"@#$where":"{{plain}}"}})",
       "模版[{{plain}}]位于数据库执行的代码中,不能替换"},
      {"script in $where", R"({"query":{"$where":"{#${plain}#}"}})",
       "模版[{#${plain}#}]位于数据库执行的代码中,不能替换"},
      {"$where under the filter", R"({"query":{"filter":{"$where":"${plain}"}}})",
       "模版[${plain}]位于数据库执行的代码中,不能替换"},
      {"body of $function",
       R"({"query":{"$expr":{"$function":{"body":"function(){return '${plain}'}","args":[],"lang":"js"}}}})",
       "模版[${plain}]位于数据库执行的代码中,不能替换"},
      {"the whole $function", R"({"query":{"$expr":{"$function":"${toStr}"}}})",
       "模版[${toStr}]位于数据库执行的代码中,不能替换"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.settings);
    ASSERT_FALSE(r.ok()) << json::Dump(*r);
    EXPECT_EQ(r.error().code(), platform::ErrorCode::kInvalidArgument);
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with("替换模版[") &&
                message.ends_with(std::string("数据错误,") + c.refusal))
        << message;
  }
}

// Accepted: the query as a whole, its structure, values without operators, and every place
// outside the query.
TEST_F(QueryGuardTest, EverythingElseIsTakenAsItIs) {
  struct Case {
    const char* name;
    const char* settings;
    const char* want;
  } cases[] = {
      {"the whole query", R"({"query":"${q}"})", R"({"query":{"code":{"$ne":null}}})"},
      {"the whole query from a script", R"({"query":"{#${q}#}"})",
       R"({"query":{"code":{"$ne":null}}})"},
      {"the filter member", R"({"query":{"filter":"${q}","x":1}})",
       R"({"query":{"filter":{"code":{"$ne":null}},"x":1}})"},
      {"the conditions of $or", R"({"query":{"@#$or":"${conds}"}})",
       R"({"query":{"$or":[{"code":{"$in":["a"]}},{"qty":{"$gt":1}}]}})"},
      {"one condition of $or", R"({"query":{"@#$or":["${q}",{"x":1}]}})",
       R"({"query":{"$or":[{"code":{"$ne":null}},{"x":1}]}})"},
      {"$and in the filter", R"({"query":{"filter":{"@#$and":"${conds}"}}})",
       R"({"query":{"filter":{"$and":[{"code":{"$in":["a"]}},{"qty":{"$gt":1}}]}}})"},
      {"a list for a written operator", R"({"query":{"code":{"@#$in":"${codes}"}}})",
       R"({"query":{"code":{"$in":["a","b"]}}})"},
      {"a date from a script",
       R"({"query":{"due":{"@#$gte":"{#moment(${day}).format('YYYY-MM-DD')#}"}}})",
       R"({"query":{"due":{"$gte":"2021-06-01"}}})"},
      {"a number from a script", R"({"query":{"qty":{"@#$gt":"{#${n} * 2#}"}}})",
       R"({"query":{"qty":{"$gt":10}}})"},
      {"a list from a script", R"({"query":{"code":{"$in":"{#_.map(${codes}, _.toUpper)#}"}}})",
       R"({"query":{"code":{"$in":["A","B"]}}})"},
      {"an operator inside a text", R"({"query":{"code":"is ${ne}"}})",
       R"({"query":{"code":"is {\"$ne\":null}"}})"},
      {"a text that reads like an operator", R"({"query":{"code":"${k}"}})",
       R"({"query":{"code":"$ne"}})"},
      {"update value from a variable", R"({"updateField":[{"updateValue":{"value":"${ne}"}}]})",
       R"({"updateField":[{"updateValue":{"value":{"$ne":null}}}]})"},
      {"update value from a script", R"({"updateField":[{"updateValue":{"value":"{#${q}#}"}}]})",
       R"({"updateField":[{"updateValue":{"value":{"code":{"$ne":null}}}}]})"},
      {"update value from a record",
       R"({"updateField":[{"updateValue":{"value":"${device.#$node.match}"}}]})",
       R"({"updateField":[{"updateValue":{"value":{"$exists":true}}}]})"},
      {"system variable outside the query", R"({"other":"${#$systemVariable.op}"})",
       R"({"other":{"$gt":1}})"},
      {"a key merely containing query", R"({"queryx":{"code":"${ne}"}})",
       R"({"queryx":{"code":{"$ne":null}}})"},
      // Where the rule reads a value as structure: an operator of the query's top level that
      // takes a value.
      {"$text search", R"({"query":{"$text":{"$search":"${ne}"}}})",
       R"({"query":{"$text":{"$search":{"$ne":null}}}})"},
      // Expressions take values that are neither operators nor field references, and what the
      // settings wrote.
      {"a text in $expr", R"({"query":{"$expr":{"$eq":["$code","${plain}"]}}})",
       R"({"query":{"$expr":{"$eq":["$code","SO-1"]}}})"},
      {"a number in $expr", R"({"query":{"$expr":{"$gt":["$qty","{#${n} * 2#}"]}}})",
       R"({"query":{"$expr":{"$gt":["$qty",10]}}})"},
      {"a field the settings name with their own $",
       R"({"query":{"$expr":{"$eq":["$${field}","${plain}"]}}})",
       R"({"query":{"$expr":{"$eq":["$code","SO-1"]}}})"},
      {"a field reference held by $literal",
       R"({"query":{"$expr":{"$eq":["$code",{"$literal":"${ref}"}]}}})",
       R"({"query":{"$expr":{"$eq":["$code",{"$literal":"$code"}]}}})"},
      {"a field reference as a condition's value", R"({"query":{"code":"${ref}"}})",
       R"({"query":{"code":"$code"}})"},
      {"code without placeholders", R"({"query":{"@#$where":"this.qty > 1","n":"${n}"}})",
       R"({"query":{"$where":"this.qty > 1","n":5}})"},
      {"a field reference in an update value",
       R"({"updateField":[{"id":"${field}","updateValue":{"value":"${ref}"}}]})",
       R"({"updateField":[{"id":"code","updateValue":{"value":"$code"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, J(c.want));
  }
}

}  // namespace
}  // namespace velmora::bll
