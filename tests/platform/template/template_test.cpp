/*
 * Checks how placeholders in texts and nested settings are resolved, from a variables document or
 * from records fetched from a stubbed platform. TemplateTest gives each test a stub, a client for
 * it and a fixed clock. Single texts go through TemplateParse; whole settings go through
 * ConvertVariable, which walks them and prefixes an error with the string that failed. An optional
 * guard, asked by position, makes the walk refuse some values, and a recorder on the context keeps
 * what was resolved. The last tests need no fixture and check the placeholder patterns and the
 * lookup of dotted paths.
 */
#include "platform/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/template/patterns.h"
#include "platform/timex/time.h"
#include "platform/trace/trace.h"
#include "platform_stub.h"
#include "support/zone_clock.h"

namespace platform::templates {
namespace {

using ::testing::HasSubstr;

// The variables document as the job lifecycle writes it, except that "rate" keeps the literal
// 2.50 of the engine's text.
constexpr char kVariables[] = R"({
  "#project": "p1",
  "count": 5, "rate": 2.50, "seven": 7, "big": 12345678901, "neg": -3, "tiny": 0.0000001,
  "name": "pump", "nothing": null, "flag": true, "obj": {"a": 1, "b": "x"}, "list": [1, 2, 3],
  "#hash": "h", "q\"x": 1,
  "device": {"#$node": {"id": "n1", "_tableName": "node"}},
  "owner": {"#$user": {"id": "u1", "_tableName": "user"}},
  "kind": {"#$model": {"id": "m1", "_tableName": "model"}},
  "team": {"#$department": {"id": "d1", "_tableName": "department"}},
  "other": {"#$thing": {"id": "x1", "_tableName": "thing"}},
  "noid": {"#$node": {"_tableName": "node"}},
  "notable": {"#$node": {"id": "n2"}},
  "broken": {"#$node": {"id": "n500", "_tableName": "node"}},
  "local": {"#$node": {"id": "n1", "_tableName": "node", "name": "from variables"}},
  "#$systemVariable": {"inVars": "from variables"}
})";

class TemplateTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
  // Registers the records that the references in kVariables point to, with n500 as the one that
  // fails. A test may answer a path again to replace what is set here, as Failures does for u1, m1
  // and d1.
  void SetUp() override {
    stub_.Answer("/core/node/_id/n1", 200, R"({"id":"n1","name":"Pump A","tags":{"t":[4,5]}})");
    stub_.Answer("/core/node/_id/n500", 500, "node service down");
    stub_.Answer("/core/user/u1", 200, R"({"id":"u1","name":"Li Lei"})");
    stub_.Answer("/core/model/m1", 200, R"({"id":"m1","name":"Pump model"})");
    stub_.Answer("/core/department/d1", 200, R"({"id":"d1","name":"Maintenance"})");
    // 2026-03-04 05:06:07 in Asia/Shanghai.
    timex::SetClock([] { return std::chrono::system_clock::from_time_t(1772571967); });
  }
  // The clock is set through a free function and not held by the fixture, so without this reset
  // the fixed time would outlast the test.
  void TearDown() override { timex::SetClock(nullptr); }

  // Builds the variables afresh on each call; a test passes its own document when it needs one
  // that lacks something, such as the project.
  Result<json::Value> Parse(const std::string& text, const std::string& vars = kVariables) {
    return TemplateParse(ctx_, &client_, text, Variables::FromDocument(vars));
  }
  json::Value MustParse(const std::string& text) {
    Result<json::Value> r = Parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
    return r.ok() ? *r : json::Value("<error>");
  }

  // Must stay above client_, which is initialized from stub_.port().
  testing::PlatformStub stub_;
  api::Client client_ = testing::StubClient(stub_.port());
  Context ctx_ = Context::Background();
};

TEST_F(TemplateTest, VariablePlaceholders) {
  struct Case {
    const char* text;
    json::Value want;
  };
  // A placeholder that is the whole text keeps the JSON type of its value, so ${count} gives the
  // number 5; with anything beside it the result is text, so ${count}${count} gives "55". Null
  // spliced into text adds nothing, and objects and lists are written as JSON. A match ends at the
  // first closing mark, which leaves the extra brace in "5}". An empty name or one with a line
  // break is no placeholder and stays as written.
  const Case cases[] = {
      {"${count}", 5},
      {"${count} items", "5 items"},
      {"{{count}}", 5},
      {"{{count}} items", "5 items"},
      {"${count}${count}", "55"},
      {"${name}/{{name}}", "pump/pump"},
      {"${nothing}", nullptr},
      {"[${nothing}]", "[]"},
      {"${rate}", 2.5},
      {"${rate} and ${seven}", "2.5 and 7"},
      {"${big}/${neg}/${tiny}", "12345678901/-3/0.0000001"},
      {"${flag}", true},
      {"is ${flag}", "is true"},
      {"${obj}", {{"a", 1}, {"b", "x"}}},
      {"o=${obj}", R"(o={"a":1,"b":"x"})"},
      {"${list}", {1, 2, 3}},
      {"${list.1}", 2},
      {"${obj.b}", "x"},
      {"${#hash}", "h"},
      {"no placeholder", "no placeholder"},
      {"${}", "${}"},
      {"${count\n}", "${count\n}"},
      {"${count}}", "5}"},
      {"{{count}}}", "5}"},
      {"${#$time}", "2026-03-04 05:06:07"},
      {"${#$time,date}", "2026-03-04"},
      {"day ${#$time,date}", "day 2026-03-04"},
      {"${#$time,other}", "2026-03-04 05:06:07"},
      {"${local.#$node.name}", "from variables"},
      {"${#$systemVariable.inVars}", "from variables"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.text), c.want) << c.text;
  }
  // Every path above is in the variables or needs no record: nothing reached the platform.
  EXPECT_TRUE(stub_.Seen().empty());
}

// Follows references such as device.#$node, where the variables hold an id and a table name and
// other fields come from the platform. The path after the kind is applied to the fetched record:
// tags.t.1 on {"tags":{"t":[4,5]}} is 5. Asking for uid is answered from the id in the variables,
// hence no request.
TEST_F(TemplateTest, RecordReferences) {
  struct Case {
    const char* text;
    json::Value want;
    const char* path;  // the request expected, "" for none
  };
  const Case cases[] = {
      {"${device.#$node.uid}", "n1", ""},
      {"${device.#$node.name}", "Pump A", "/core/node/_id/n1"},
      {"${device.#$node.tags.t.1}", 5, "/core/node/_id/n1"},
      {"${owner.#$user.name}", "Li Lei", "/core/user/u1"},
      {"${kind.#$model.name}", "Pump model", "/core/model/m1"},
      {"by {{team.#$department.name}}", "by Maintenance", "/core/department/d1"},
  };
  for (const Case& c : cases) {
    // The stub's list grows over the whole test, so each row compares with the count taken just
    // before it.
    std::size_t before = stub_.Seen().size();
    EXPECT_EQ(MustParse(c.text), c.want) << c.text;
    std::vector<testing::SeenRequest> seen = stub_.Seen();
    if (std::string(c.path).empty()) {
      EXPECT_EQ(seen.size(), before) << c.text;
      continue;
    }
    // Must be an ASSERT: seen.back() below needs a non-empty list.
    ASSERT_EQ(seen.size(), before + 1) << c.text;
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(seen.back().project, "p1");
  }
}

// Both placeholders name the same record in the two syntaxes, and two requests are expected: a
// fetched record is not shared between placeholders, even within one text.
TEST_F(TemplateTest, EveryPlaceholderMakesItsOwnRequest) {
  EXPECT_EQ(MustParse("${device.#$node.name}|{{device.#$node.name}}"), "Pump A|Pump A");
  EXPECT_EQ(stub_.Seen().size(), 2u);
}

TEST_F(TemplateTest, SystemVariables) {
  stub_.Answer("/core/systemVariable", 200,
               R"([{"uid":"limit","type":"number","value":42.5},
                   {"uid":"other","type":"text","value":"ignored"}])");
  EXPECT_EQ(MustParse("${#$systemVariable.limit}"), 42.5);
  EXPECT_EQ(MustParse("limit ${#$systemVariable.limit.ignored}"), "limit 42.5");
  std::vector<testing::SeenRequest> seen = stub_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].project, "p1");
  // The query string is itself a JSON document. Its filter carries the uid, and its project member
  // names the three fields wanted in the answer, which is unrelated to the project id checked
  // above.
  Result<json::Value> query = json::Decode(seen[0].query);
  ASSERT_TRUE(query.ok()) << seen[0].query;
  EXPECT_EQ((*query)["filter"], json::Value({{"uid", "limit"}}));
  EXPECT_EQ((*query)["project"], json::Value({{"uid", 1}, {"type", 1}, {"value", 1}}));

  // Answers the same path anew, so the next parse sees this list. The object value comes back as
  // JSON and not as text.
  stub_.Answer("/core/systemVariable", 200, R"([{"uid":"cfg","type":"object","value":{"k":[1]}}])");
  EXPECT_EQ(MustParse("${#$systemVariable.cfg}"), json::Value({{"k", {1}}}));
}

TEST_F(TemplateTest, Failures) {
  // An empty list is a successful answer that holds no match, which must give "not found" and not
  // a query error.
  stub_.Answer("/core/systemVariable", 200, "[]");
  stub_.Answer("/core/user/u1", 403, "forbidden");
  stub_.Answer("/core/model/m1", 500, "model down");
  stub_.Answer("/core/department/d1", 404, "no such department");
  struct Case {
    const char* text;
    const char* message;
  };
  // The rows cover failures at different stages: a plain variable that is missing, a malformed
  // path, a reference without id or table name, a request the platform refuses, and a field absent
  // from the fetched record. For a refused request the platform's response body ends the message.
  // A kind with no record source, such as #$thing, ends as a variable that does not exist.
  const Case cases[] = {
      {"${missing}", "变量值[missing]不存在或格式不正确"},
      {"a ${missing} b", "变量值[missing]不存在或格式不正确"},
      {"${count} ${missing}", "变量值[missing]不存在或格式不正确"},
      {"${#$timestamp}", "系统时间变量格式不正确"},
      {"${device.#$asset}", "变量[device.#$asset]配置格式不正确"},
      {"${x.#$systemVariable}", "变量[x.#$systemVariable]配置格式不正确"},
      {"${#$systemVariable.none}", "项目[p1]系统变量[none]未找到"},
      {"${noid.#$node.name}", "项目[p1]变量[noid.#$node.name]ID变量为空"},
      {"${notable.#$node.name}", "项目[p1]变量[notable.#$node.name]表名变量为空"},
      {"${broken.#$node.name}", "项目[p1]变量[broken.#$node.name]查询资产错误,node service down"},
      {"${owner.#$user.name}", "项目[p1]变量[owner.#$user.name]查询用户错误,forbidden"},
      {"${kind.#$model.name}", "项目[p1]变量[kind.#$model.name]查询模型错误,model down"},
      {"${team.#$department.name}",
       "项目[p1]变量[team.#$department.name]查询部门错误,no such department"},
      {"${device.#$node.nosuch}", "项目[p1]变量[device.#$node.nosuch]变量不存在"},
      {"${other.#$thing.name}", "项目[p1]变量[other.#$thing.name]变量不存在"},
  };
  for (const Case& c : cases) {
    Result<json::Value> r = Parse(c.text);
    // The streamed text is evaluated when the assertion fails, which is when r does hold a value,
    // so the dereference is valid there.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << json::Dump(*r);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // A path that needs the project when the variables have none.
  Result<json::Value> r = Parse("${device.#$node.name}", R"({"device":{"#$node":{"id":"n1"}}})");
  ASSERT_FALSE(r.ok());
  // The reference in this document also lacks its table name, yet the message is about the
  // project, so the missing project is reported first.
  EXPECT_EQ(r.error().message(), "项目ID变量为空");
}

// A failed query names the full path, #$systemVariable.limit, while a query that succeeds without
// a match names just the uid, as in Failures.
TEST_F(TemplateTest, SystemVariableQueryFailure) {
  stub_.Answer("/core/systemVariable", 500, "core down");
  Result<json::Value> r = Parse("${#$systemVariable.limit}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "项目[p1]查询系统变量[#$systemVariable.limit]错误,core down");
}

TEST_F(TemplateTest, ConvertVariableWalksSettings) {
  // Covers what the walk changes and what it leaves. In keys "@#$" becomes "$", but placeholders
  // are not resolved, so "key ${name}" stays. In strings both happen, and each escape counts:
  // "@#$@#$" becomes "$$". Numbers, booleans and null pass through unchanged, at any depth shown
  // here.
  json::Value settings = {
      {"@#$gte", "${count}"},
      {"key ${name}", "@#$x ${name}"},
      {"list", {"${name}", 1, true, nullptr, {{"@#$in", {"{{seven}}", "@#$@#$"}}}}},
      {"plain", 2.5},
      {"obj", "${obj}"},
  };
  Result<json::Value> r =
      ConvertVariable(ctx_, &client_, settings, Variables::FromDocument(kVariables));
  ASSERT_TRUE(r.ok()) << r.error().message();
  json::Value want = {
      {"$gte", 5},
      {"key ${name}", "$x pump"},
      {"list", {"pump", 1, true, nullptr, {{"$in", {7, "$$"}}}}},
      {"plain", 2.5},
      {"obj", {{"a", 1}, {"b", "x"}}},
  };
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(stub_.Seen().empty());
}

// The guard is asked about the position of every string that holds a placeholder, with keys as
// they come out ("@#$" turned into "$") and array elements marked; a string without one brings
// nothing and is not asked about.
TEST_F(TemplateTest, TheGuardSeesEachStringsPosition) {
  std::vector<std::string> asked;
  // Builds its text inside the call and keeps that copy, because the span is just a view of the
  // walk's path. Returning kAsGiven leaves the walk's result unaffected.
  OperatorGuard guard = [&](std::span<const PathStep> path) {
    std::string text;
    for (const PathStep& step : path) text += step.element ? "/[]" : "/" + step.key;
    asked.push_back(text);
    return Placement::kAsGiven;
  };
  json::Value settings = {{"@#$or", json::Value::array({"${obj}", {{"k", "${list}"}}, 1})},
                          {"plain", "${obj}"},
                          {"text", "t ${obj}"},
                          {"name", "${name}"},
                          {"none", "no placeholder"}};
  Result<json::Value> r =
      ConvertVariable(ctx_, &client_, settings, Variables::FromDocument(kVariables), guard);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Sorting makes the check independent of the order in which the walk visits the keys.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/$or/[]", "/$or/[]/k", "/name", "/plain", "/text"}));
}

// Where the guard says so, a value that a placeholder yields brings no operator key; texts, and
// every place the guard leaves alone, take what the placeholder yields.
TEST_F(TemplateTest, GuardedPlacesRefuseOperators) {
  // The key "#$node" in ref has a "$" that is not at its start; the case "a reference object"
  // shows that such a key does not count as an operator.
  const std::string vars = R"({"#project":"p1","ne":{"$ne":null},"deep":{"a":[{"b":{"$gt":1}}]},
      "list":["a","b"],"esc":{"@#$ne":1},"ref":{"#$node":{"id":"n1"}}})";
  // Strings under the top-level key "g" are guarded.
  OperatorGuard guard = [](std::span<const PathStep> path) {
    // The emptiness test has to come first, since path[0] on an empty span is undefined.
    return !path.empty() && path[0].key == "g" ? Placement::kValue : Placement::kAsGiven;
  };
  // The search goes through nested objects and arrays: for deep it descends a, the list and b
  // before it meets $gt, and the message names the variable together with that inner key. A stored
  // "@#$ne" key is refused in its escaped form too. Spliced into text, the same object is just
  // characters, so it is accepted.
  struct Case {
    const char* name;
    json::Value settings;
    std::string error;  // empty: resolves
  } cases[] = {
      {"operator object",
       {{"g", "${ne}"}},
       "替换模版[${ne}]数据错误,变量[ne]的值含有操作符[$ne],不能替换"},
      {"operator deep inside",
       {{"g", {{"x", {"{{deep}}"}}}}},
       "替换模版[{{deep}}]数据错误,变量[deep]的值含有操作符[$gt],不能替换"},
      {"stored escape as a key",
       {{"g", "${esc}"}},
       "替换模版[${esc}]数据错误,变量[esc]的值含有操作符[@#$ne],不能替换"},
      {"a list", {{"g", "${list}"}}, ""},
      {"a reference object", {{"g", "${ref}"}}, ""},
      {"spliced into text", {{"g", "code ${ne}"}}, ""},
      {"unguarded place", {{"u", "${ne}"}, {"v", "${esc}"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> r =
        ConvertVariable(ctx_, &client_, c.settings, Variables::FromDocument(vars), guard);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The refusal counts as an invalid argument, so callers can tell it by its code without
      // reading the message.
      EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    }
  }
  // Without a guard nothing is refused.
  Result<json::Value> r =
      ConvertVariable(ctx_, &client_, {{"g", "${ne}"}}, Variables::FromDocument(vars));
  // The same value that is refused under a guard arrives here with its operator key intact.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["g"], json::Value({{"$ne", nullptr}}));
}

// An expression's place refuses, beside operator keys, a text beginning with "$" that a
// placeholder brings (a field path or a variable of the expression), unless the settings wrote
// the "$" themselves; a code's place takes no placeholder at all, whether or not it would resolve.
TEST_F(TemplateTest, ExpressionAndCodePlaces) {
  const std::string vars = R"({"#project":"p1","ref":"$code","root":"$$ROOT","esc":"@#$code",
      "inList":["a",{"b":"$code"}],"ne":{"$ne":null},"plain":"SO-1","n":5,"field":"code"})";
  // Maps the first key of the path to a placement: "e" for an expression, "c" for code, anything
  // else unrestricted. Deeper steps do not matter, so list elements below "e" or "c" are treated
  // like the key itself.
  OperatorGuard guard = [](std::span<const PathStep> path) {
    if (path.empty()) return Placement::kAsGiven;
    if (path[0].key == "e") return Placement::kExpression;
    if (path[0].key == "c") return Placement::kCode;
    return Placement::kAsGiven;
  };
  // What counts is the final text and who supplied its first character. "${ref}.x" becomes
  // "$code.x" and is refused because the placeholder brought the "$"; "$${field}" becomes "$code"
  // as well but passes, since the settings wrote it. In "x${ref}" the "$" is not first, so it
  // passes. A stored "@#$code" is judged after unescaping, as the message shows "$code". For code,
  // the missing variable gives the same refusal as an existing one, so the place is checked before
  // any lookup.
  struct Case {
    const char* name;
    json::Value settings;
    std::string want;  // the resolved settings' JSON, or the refusal
  } cases[] = {
      {"field path",
       {{"e", "${ref}"}},
       "替换模版[${ref}]数据错误,变量[ref]的值含有字段引用[$code],不能替换"},
      {"variable of the expression",
       {{"e", "{{root}}"}},
       "替换模版[{{root}}]数据错误,变量[root]的值含有字段引用[$$ROOT],不能替换"},
      {"stored escape",
       {{"e", "${esc}"}},
       "替换模版[${esc}]数据错误,变量[esc]的值含有字段引用[$code],不能替换"},
      {"inside a list",
       {{"e", "${inList}"}},
       "替换模版[${inList}]数据错误,变量[inList]的值含有字段引用[$code],不能替换"},
      {"operator key",
       {{"e", "${ne}"}},
       "替换模版[${ne}]数据错误,变量[ne]的值含有操作符[$ne],不能替换"},
      {"script",
       {{"e", "{#'$' + ${field}#}"}},
       "替换模版[{#'$' + ${field}#}]数据错误,变量['$' + ${field}]的值含有字段引用[$code],不能替换"},
      {"text a placeholder begins",
       {{"e", "${ref}.x"}},
       "替换模版[${ref}.x]数据错误,变量[${ref}.x]的值含有字段引用[$code.x],不能替换"},
      {"the settings' own $", {{"e", "$${field}"}}, R"({"e":"$code"})"},
      {"the settings' own escaped $", {{"e", "@#$${field}"}}, R"({"e":"$code"})"},
      {"a $ inside the text", {{"e", "x${ref}"}}, R"({"e":"x$code"})"},
      {"plain values", {{"e", json::Value::array({"${plain}", "${n}"})}}, R"({"e":["SO-1",5]})"},
      {"code with a variable",
       {{"c", "this.a == '${plain}'"}},
       "替换模版[this.a == '${plain}']数据错误,模版[${plain}]位于数据库执行的代码中,不能替换"},
      {"code with a script",
       {{"c", json::Value::array({"{#${n}#}"})}},
       "替换模版[{#${n}#}]数据错误,模版[{#${n}#}]位于数据库执行的代码中,不能替换"},
      {"code with a missing variable",
       {{"c", "${missing}"}},
       "替换模版[${missing}]数据错误,模版[${missing}]位于数据库执行的代码中,不能替换"},
      {"code without placeholders", {{"c", "this.a == 1"}}, R"({"c":"this.a == 1"})"},
      {"elsewhere", {{"x", "${ref}"}, {"y", "${ne}"}}, R"({"x":"$code","y":{"$ne":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> r =
        ConvertVariable(ctx_, &client_, c.settings, Variables::FromDocument(vars), guard);
    // One field serves both outcomes: resolved settings dump as a JSON object and so start with
    // "{", while the refusals start with 替换模版.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(json::Dump(*r), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << json::Dump(*r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    }
  }
}

// With a recorder on the context every string that held a placeholder is recorded with its
// place (array elements by index, "/" and "~" in keys escaped), each placeholder's value and what
// the string became; the walk's result is the same as without one. A failure is recorded too.
TEST_F(TemplateTest, ARecorderSeesEachTemplatedString) {
  // Gives the walk one string with two placeholders, inside a list under a key that contains "/".
  // The expected path is /q/a~1b/1: "a/b" is escaped to "a~1b", and the string is element 1 of the
  // list. The string under "plain" has no placeholder and leaves no record.
  json::Value settings = {{"q", {{"a/b", {1, "${count} of {{name}}"}}}}, {"plain", "text"}};
  // Shared ownership lets the test read the steps after the walk while the context also refers to
  // the recorder.
  auto recorder = std::make_shared<trace::Recorder>();
  Context traced = trace::Attach(ctx_, recorder);
  Result<json::Value> r =
      ConvertVariable(traced, &client_, settings, Variables::FromDocument(kVariables));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Runs the same settings without a recorder and compares, so that tracing cannot change the
  // outcome.
  EXPECT_EQ(*r,
            ConvertVariable(ctx_, &client_, settings, Variables::FromDocument(kVariables)).value());
  // Placeholder values keep their type, 5 being a number, while the string's own value is the
  // finished text "5 of pump".
  json::Value want = json::Value::array(
      {{{"path", "/q/a~1b/1"},
        {"text", "${count} of {{name}}"},
        {"placeholders",
         {{{"placeholder", "${count}"}, {"kind", "variable"}, {"value", 5}},
          {{"placeholder", "{{name}}"}, {"kind", "variable"}, {"value", "pump"}}}},
        {"value", "5 of pump"}}});
  EXPECT_EQ(recorder->Steps()["templates"], want);

  // A fresh recorder, so that element 0 of its templates is the failing string and not the one
  // recorded above.
  auto failed = std::make_shared<trace::Recorder>();
  ASSERT_FALSE(ConvertVariable(trace::Attach(ctx_, failed), &client_, {{"a", "${missing}"}},
                               Variables::FromDocument(kVariables))
                   .ok());
  EXPECT_EQ(failed->Steps()["templates"][0]["error"],
            "替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确");
}

// The prefix quotes the whole string that held the placeholder, "x ${missing}", and not the
// placeholder alone or the position in the settings.
TEST_F(TemplateTest, ConvertVariableWrapsTheFirstFailure) {
  json::Value settings = {{"a", {{"b", "x ${missing}"}}}};
  Result<json::Value> r =
      ConvertVariable(ctx_, &client_, settings, Variables::FromDocument(kVariables));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "替换模版[x ${missing}]数据错误,变量值[missing]不存在或格式不正确");
}

TEST_F(TemplateTest, ResolvedValuesAreNotRescannedForEscapesUnlessText) {
  // A value taken whole keeps its kind; "@#$" inside a spliced text is rewritten.
  std::string vars = R"({"#project":"p1","esc":"@#$ne","o":{"@#$k":1}})";
  // Three uses of stored escapes: a text taken whole is unescaped to "$ne", a key inside an object
  // taken whole stays "@#$k", and a text spliced between brackets gives "[$ne]".
  Result<json::Value> r =
      ConvertVariable(ctx_, &client_, {{"a", "${esc}"}, {"b", "${o}"}, {"c", "[${esc}]"}},
                      Variables::FromDocument(vars));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, json::Value({{"a", "$ne"}, {"b", {{"@#$k", 1}}}, {"c", "[$ne]"}}));
}

// FindAll yields the matches from left to right, and names keep their inner spaces, as " x "
// shows. A match needs at least one character between its marks, so ${} and {##} find nothing, and
// a stray closing </js> is skipped.
TEST(PatternsTest, ShortestMatchWithoutLineBreaks) {
  struct Case {
    const Pattern* pattern;
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {&Reg(), "${a}${b}", {"a", "b"}},
      {&Reg(), "${a}}x${a}", {"a", "a"}},
      {&Reg(), "${}${\n}${x", {}},
      {&Reg(), "${ä.#$ü}", {"ä.#$ü"}},
      {&Reg(), "no {placeholder} $ here", {}},
      {&Reg(), "a $ {b} then ${c}", {"c"}},
      {&RegTemplate(), "{{a}}}{{b}}", {"a", "b"}},
      {&RegScripts(), "{#1#}{# x #}", {"1", " x "}},
      {&RegScripts(), "{##}", {}},
      {&RegJS(), "<js>a</js></js><js>b\n</js>", {"a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Placeholder& p : FindAll(*c.pattern, c.text)) names.push_back(p.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// Checks both the found flag and the text, because the text alone is ambiguous: a null that exists
// and a path that does not exist both give "".
TEST(LookupTest, TextForms) {
  struct Case {
    const char* doc;
    const char* path;
    bool found;
    const char* text;
  };
  // Numbers are written in plain decimal form without trailing zeros: 2.50 gives "2.5", 7.0 gives
  // "7" and 1e21 is written out in full. The largest unsigned 64-bit integer keeps all its digits,
  // which a double could not hold. A path step is an index on a list and a key on an object, so
  // a.1 finds "one" in {"1":"one"}. Negative, non-numeric or too large indexes are not found, and
  // a document that is not JSON finds nothing.
  const Case cases[] = {
      {R"({"a":2.50})", "a", true, "2.5"},
      {R"({"a":7})", "a", true, "7"},
      {R"({"a":7.0})", "a", true, "7"},
      {R"({"a":-0.5})", "a", true, "-0.5"},
      {R"({"a":1e21})", "a", true, "1000000000000000000000"},
      {R"({"a":18446744073709551615})", "a", true, "18446744073709551615"},
      {R"({"a":"x"})", "a", true, "x"},
      {R"({"a":null})", "a", true, ""},
      {R"({"a":false})", "a", true, "false"},
      {R"({"a":[1,{"b":"<"}]})", "a", true, R"([1,{"b":"\u003c"}])"},
      {R"({"a":[1,{"b":2}]})", "a.1.b", true, "2"},
      {R"({"a":[1]})", "a.1", false, ""},
      {R"({"a":[1]})", "a.-1", false, ""},
      {R"({"a":[1]})", "a.x", false, ""},
      {R"({"a":{"1":"one"}})", "a.1", true, "one"},
      {R"({"#$x":{"#y":1}})", "#$x.#y", true, "1"},
      {R"({"a":"s"})", "a.b", false, ""},
      {R"({"A":1})", "a", false, ""},
      {"not json", "a", false, ""},
  };
  for (const Case& c : cases) {
    std::string doc = c.doc;
    // The Variables object is a temporary that is gone after this statement, so the result must
    // stay usable without it; doc lives until the end of the iteration.
    LookupResult r = Variables::FromDocument(doc).Lookup(c.path);
    EXPECT_EQ(r.found, c.found) << c.doc << " " << c.path;
    EXPECT_EQ(r.Text(), c.text) << c.doc << " " << c.path;
  }
}

}  // namespace
}  // namespace platform::templates
