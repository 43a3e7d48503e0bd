/*
 * Drives the script evaluator from outside, through DoScript, and compares typed results, text
 * forms, error messages, log lines and metric counts with exact expectations. The plain fixture
 * covers what a script returns, loads, prints and fails with. The parameterized one repeats the
 * isolation, deadline, heap and threading tests for each restore mode, building the image heap
 * before the test body and checking its description afterwards. Restore mode, module directory,
 * log sink and level are shared by the whole process, so a test that changes one puts it back at
 * its end. Metrics are shared too and are compared as differences.
 */
#include "platform/script/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/script/image.h"
#include "platform/script/module_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zone_clock.h"

namespace platform::script {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The `+08:00` dates expected by the tests depend on `zone_`, which holds the time zone for the
// length of each test.
class ScriptTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
  // Runs `body` as the handler's body with no arguments.
  Result<ScriptValue> Run(const std::string& body, const Context& ctx = Context::Background(),
                          const ScriptOptions& options = {}) {
    // The argument list is empty, so `c` is undefined in the body. The closing brace follows on
    // the same line: a body that ended in a `//` comment would swallow it. The log test expects
    // this exact spacing, so changing the wrapper changes that expectation.
    return DoScript(ctx, "function handler(c) { " + body + " }", json::Value::array({}), options);
  }
};

// Evaluations from images restored in each mode (where the kernel refuses kTracked, that one runs
// as kFallback). The image heaps of other modes are dropped before, and the test checks that its
// evaluations did run on an image heap of the mode.
class ScriptModeTest : public ScriptTest,
                       public ::testing::WithParamInterface<script::RestoreMode> {
 protected:
  // The mode has to be set before the warm-up run, because that run builds the heap for whichever
  // mode is current.
  void SetUp() override {
    ScriptTest::SetUp();
    script::SetRestoreMode(GetParam());
    // The image heap of the mode is built here, outside the deadlines the tests set: on a busy
    // machine building it can take longer than they allow the script.
    Result<ScriptValue> warm = Run("return 1");
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown, so the
    // mode is put back either way.
    ASSERT_TRUE(warm.ok()) << warm.error().message();
  }
  void TearDown() override {
    // A request for kTracked may end up as kFallback, so the expected name comes from the probe;
    // the other two modes are expected under their own names.
    const script::RestoreMode ran =
        GetParam() == script::RestoreMode::kTracked ? script::ProbeRestoreMode().mode : GetParam();
    // Read the description before the mode is reset below, since a mode change drops the heaps
    // being described. This stays an EXPECT because an ASSERT would return early and leave the
    // mode set for later tests.
    EXPECT_THAT(script::DescribeImageHeaps(),
                HasSubstr(std::string("restored by ") + script::RestoreModeName(ran)));
    script::SetRestoreMode(script::RestoreMode::kTracked);
  }
};

// Each TEST_P of the fixture runs three times, with the mode's name as suffix. GoogleTest needs
// these suffixes to be unique and made of letters, digits or underscores, which a new mode name
// must respect.
INSTANTIATE_TEST_SUITE_P(Restore, ScriptModeTest,
                         ::testing::Values(script::RestoreMode::kTracked,
                                           script::RestoreMode::kFallback,
                                           script::RestoreMode::kRemap),
                         [](const auto& info) { return script::RestoreModeName(info.param); });

// The start-up line names the mode image heaps get here, and says when it was chosen; a choice
// that names no mode is reported and ignored.
TEST_F(ScriptTest, StartUpLineNamesTheRestoreMode) {
  const script::RestoreProbe probe = script::ProbeRestoreMode();
  // Captured at info level. The three LogScriptRestoreMode calls below yield four lines, because
  // the last one writes a warning and then the ordinary line.
  velmora::testing::LogCapture capture(log::kInfo);
  LogScriptRestoreMode();
  script::SetRestoreMode(script::RestoreMode::kRemap);
  LogScriptRestoreMode();
  // Back to the default before the bad name is tried, so that the line after the warning can be
  // compared with the very first one.
  script::SetRestoreMode(script::RestoreMode::kTracked);
  setenv("VELMORA_SCRIPT_RESTORE", "fast", 1);
  LogScriptRestoreMode();
  // The environment belongs to the process; left set, the variable would be seen by later tests.
  unsetenv("VELMORA_SCRIPT_RESTORE");
  const std::string here = "info: " + script::DescribeRestoreMode(probe);
  // Checks the beginning of the expected line itself, because the rest comes from
  // DescribeRestoreMode and would otherwise be compared just with its own output.
  EXPECT_THAT(here, StartsWith(std::string("info: script images restored in mode ") +
                               script::RestoreModeName(probe.mode) + " ("));
  EXPECT_THAT(capture.logs(),
              ::testing::ElementsAre(
                  here,
                  "info: script images restored in mode remap (the image mapped again after "
                  "every evaluation): chosen by VELMORA_SCRIPT_RESTORE",
                  "warning: VELMORA_SCRIPT_RESTORE \"fast\" is none of tracked, fallback, remap: "
                  "ignored",
                  here));
}

TEST_F(ScriptTest, DoScriptStagesAndDiagnosticLines) {
  velmora::testing::LogCapture capture;
  // Each element of the array is one handler argument: here a single object, `{"x": "<1>"}`,
  // arrives as `c`.
  Result<ScriptValue> r = DoScript(Context::Background(), "function handler(c) { return c.x }",
                                   json::Value::array({{{"x", "<1>"}}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->typed, "<1>");
  // The arguments are logged before the script. Angle brackets are escaped in the log line, yet
  // the handler received them unescaped, as the `<1>` result shows.
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("脚本处理的值 [{\"x\":\"\\u003c1\\u003e\"}]",
                                                      "脚本 function handler(c) { return c.x }"));

  struct Case {
    const char* script;
    const char* message;
  };
  // The prefix of the message tells the stage: no callable `handler` after the text has run, an
  // exception from the text itself, or a failure inside the handler. Turning the result into JSON
  // counts as the last stage, so a circular object fails there. A thrown string has no error name
  // and is shown bare, as `plain`.
  const Case cases[] = {
      {"var handler = 1;", "脚本函数获取错误"},
      {"", "脚本函数获取错误"},
      {"throw new Error('boom')", "脚本执行错误,Error: boom"},
      {"function handler(c) { throw new TypeError('bad') }", "脚本函数执行错误,TypeError: bad"},
      {"function handler(c) { throw 'plain' }", "脚本函数执行错误,plain"},
      {"function handler(c) { return require('./no/such/module') }",
       "脚本函数执行错误,Error: Cannot find module './no/such/module'"},
      {"function handler(c) { var o = {}; o.self = o; return o }",
       "脚本函数执行错误,TypeError: result holds a circular reference"},
  };
  for (const Case& c : cases) {
    Result<ScriptValue> f = DoScript(Context::Background(), c.script, json::Value::array());
    ASSERT_FALSE(f.ok()) << c.script;
    EXPECT_EQ(f.error().message(), c.message) << c.script;
    // A script's failure is its own content: trying again cannot help.
    EXPECT_EQ(f.error().code(), ErrorCode::kInvalidArgument) << c.script;
  }
}

TEST_F(ScriptTest, ResultForms) {
  // `typed` is the JSON form of the result and `text` its JavaScript string form. They can differ:
  // `undefined` gives null as JSON but "undefined" as text.
  struct Case {
    const char* body;
    json::Value typed;
    // Null where the text form is not compared, as for the two dates.
    const char* text;
  };
  // Edge cases kept here: negative zero becomes plain 0, a function member becomes null, and a
  // date's fraction drops trailing zeros, so 1500 ms ends in `01.5`. The same object twice in an
  // array is accepted, since only a cycle is an error.
  const Case cases[] = {
      {"return 3", 3, "3"},
      {"return 2.5", 2.5, "2.5"},
      {"return -0", 0, "0"},
      {"return 1e300", 1e300, "1e+300"},
      {"return 'x'", "x", "x"},
      {"return true", true, "true"},
      {"return null", nullptr, "null"},
      {"return undefined", nullptr, "undefined"},
      {"return", nullptr, "undefined"},
      {"return [1, 'a', [true]]", {1, "a", {true}}, "1,a,true"},
      {"return {a: {b: [1]}}", {{"a", {{"b", {1}}}}}, "[object Object]"},
      {"return {f: function () {}}", {{"f", nullptr}}, "[object Object]"},
      {"return new Date(0)", "1970-01-01T08:00:00+08:00", nullptr},
      {"return new Date(1500)", "1970-01-01T08:00:01.5+08:00", nullptr},
      {"var o = {}; return [o, o]",
       {json::Value::object(), json::Value::object()},
       "[object Object],[object Object]"},
  };
  for (const Case& c : cases) {
    Result<ScriptValue> r = Run(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->typed, c.typed) << c.body;
    if (c.text) {
      EXPECT_EQ(r->text, c.text) << c.body;
    }
  }
  // Comparing JSON numbers by value can let 3 equal 3.0, so the integer kind is checked
  // separately.
  Result<ScriptValue> i = Run("return 3");
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(i->typed.is_number_integer());
}

// What a script sees must not depend on where its interpreter came from: a copy of the prepared
// image, a new interpreter with the libraries' compiled form, or one that evaluates their sources
// before the script.
TEST_F(ScriptTest, InterpretersLookAlikeWhereverTheyComeFrom) {
  // Every body gives a repeatable answer, with no clock reading or random number in the result; a
  // new one must do the same, because results of separate runs are compared. They cover how the
  // libraries are exposed as globals: property flags, key lists, assignment, redeclaration and
  // deletion.
  const char* bodies[] = {
      "return typeof moment + typeof _",
      "return [moment.version, _.VERSION]",
      "return Object.keys(this).filter(function (k) { return k === 'moment' || k === '_' })",
      "var d = Object.getOwnPropertyDescriptor(this, 'moment'); return [d.enumerable, "
      "d.configurable]",
      "moment = 5; return moment",
      "_ = null; return [_, typeof moment]",
      "var moment; return typeof moment",
      "return _.noConflict() === _",
      "return moment.utc(0).format('YYYY-MM-DD HH:mm')",
      "return _.chunk([1, 2, 3], 2)",
      "return delete this._",
      "return moment.isMoment(moment())",
      "return _.uniqueId()",
      "return [typeof require, typeof console.log, require('util').format('%d', 1)]",
      "return Object.keys(this).sort()",
      "try { null.x } catch (e) { return [e.name, e.message] }",
  };
  for (const char* body : bodies) {
    // The default options are the reference; the two explicit starts below are compared with it in
    // both typed and text form.
    Result<ScriptValue> image = Run(body);
    ASSERT_TRUE(image.ok()) << body << ": " << image.error().message();
    for (ScriptOptions::Start start :
         {ScriptOptions::Start::kFresh, ScriptOptions::Start::kParse}) {
      Result<ScriptValue> other = Run(body, Context::Background(), {.start = start});
      ASSERT_TRUE(other.ok()) << body << ": " << other.error().message();
      EXPECT_EQ(image->typed, other->typed) << body;
      EXPECT_EQ(image->text, other->text) << body;
    }
  }
  // The loop shows that the starts agree with one another, not what they agree on, so the library
  // versions are pinned here.
  Result<ScriptValue> versions = Run("return [moment.version, _.VERSION]");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->typed, json::Value({"2.29.1", "4.17.15"}));
}

// Whatever one evaluation changes, the next one starts from the pristine interpreter.
TEST_P(ScriptModeTest, NothingSurvivesAnEvaluation) {
  velmora::testing::TempDir modules("velmora-cached");
  modules.Write("cached.js", "exports.n = 1;");
  ASSERT_TRUE(script::SetModuleDirectory(modules.path()).ok());
  // The module's `exports` object is changed to 5 in one evaluation and must read 1 in the next,
  // so loaded modules must not carry over either.
  const std::string required = "require('./cached')";
  // `change` runs in one evaluation and `probe` in the following one; `pristine` is what the probe
  // returns if nothing carried over.
  struct Case {
    std::string change;
    std::string probe;
    json::Value pristine;
  };
  // A probe has to give a different answer if the change survived. For example, two `_.uniqueId()`
  // calls in the change would make the probe return "3", while a fresh counter returns "1".
  const Case cases[] = {
      {"leaked = 1", "return typeof leaked", "undefined"},
      {"moment.fn.extra = 1", "return typeof moment.fn.extra", "undefined"},
      {"moment.defineLocale('xx-test', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')});"
       "moment.locale('xx-test')",
       "return [moment.locale(), moment.utc(0).format('MMMM')]",
       {"en", "January"}},
      {"_.mixin({shout: function (s) { return s + '!' }})", "return typeof _.shout", "undefined"},
      {"_.uniqueId(); _.uniqueId()", "return _.uniqueId()", "1"},
      {"Array.prototype.sum = function () { return 0 }", "return typeof [].sum", "undefined"},
      {"Object.prototype.polluted = 1", "return 'polluted' in {}", false},
      {"Date.prototype.getTime = function () { return 0 }", "return new Date(1500)",
       "1970-01-01T08:00:01.5+08:00"},
      {"delete this._; moment = null",
       "return [typeof _, typeof moment]",
       {"function", "function"}},
      {"JSON.stringify = null", "return typeof JSON.stringify", "function"},
      {required + ".n = 5", "return " + required + ".n", 1},
      // A collection marks every object of the heap.
      {"var a = []; for (var i = 0; i < 300000; i++) a.push({i: i}); Duktape.gc(); leaked = 1",
       "return typeof leaked", "undefined"},
  };
  for (const Case& c : cases) {
    // The appended `return 0` gives the run a plain result, whatever the change evaluates to.
    Result<ScriptValue> changed = Run(c.change + "; return 0");
    ASSERT_TRUE(changed.ok()) << c.change << ": " << changed.error().message();
    Result<ScriptValue> r = Run(c.probe);
    ASSERT_TRUE(r.ok()) << c.probe << ": " << r.error().message();
    EXPECT_EQ(r->typed, c.pristine) << c.change;
  }
  // Clears the process-wide setting, which otherwise would still name this test's temporary
  // directory.
  ASSERT_TRUE(script::SetModuleDirectory("").ok());
}

// Every evaluation seeds its own random numbers: the image's state is not repeated.
TEST_F(ScriptTest, EveryEvaluationDrawsItsOwnRandomNumbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    Result<ScriptValue> r = Run("return [Math.random(), _.random(0, 1e9), _.shuffle(_.range(20))]");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The text joins all three draws, so two runs collapse into one set entry only if every draw
    // repeats.
    seen.insert(r->text);
  }
  EXPECT_EQ(seen.size(), 5u);
}

// A script stopped at the deadline or at the heap cap leaves nothing behind either.
TEST_P(ScriptModeTest, EvaluationsAfterAStopStartPristine) {
  // These changes run before the endless loop, so the interpreter is already altered in its
  // globals, moment, lodash and a built-in prototype when the stop comes.
  const std::string change =
      "leaked = 1; moment.locale('xx-stop', {}); _.mixin({shout: function () {}}); "
      "Array.prototype.extra = 1; ";
  struct Case {
    std::string body;
    std::chrono::milliseconds timeout;
    std::size_t limit_mb;
    std::string message;
  };
  // Each case leaves the other limit generous: 200 ms with 64 MB stops on time, 60 s with 8 MB
  // stops on memory. The exact message then shows which limit ended the script.
  const Case cases[] = {
      {change + "while (true) {}", std::chrono::milliseconds(200), 64,
       "脚本函数执行错误,执行超时,context deadline exceeded"},
      {change + "var a = []; while (true) { a.push({n: a.length}); }", std::chrono::seconds(60), 8,
       "脚本函数执行错误,内存超过上限8MB"},
  };
  for (const Case& c : cases) {
    Context ctx = Context::Background().WithTimeout(c.timeout);
    // Megabytes to bytes: 8 << 20 is 8388608.
    Result<ScriptValue> stopped = Run(c.body, ctx, {.heap_limit = c.limit_mb << 20});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), c.message);
    Result<ScriptValue> r = Run(
        "return [typeof leaked, moment.locale(), typeof _.shout, typeof [].extra, _.sum([1, 2])]");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->typed, json::Value({"undefined", "en", "undefined", "undefined", 3})) << c.body;
  }
}

// A script's compiled form is kept by its text; running it from there gives what compiling it
// gives, down to error positions and function texts.
TEST_F(ScriptTest, KeptCompiledScriptsBehaveAsNewlyCompiledOnes) {
  // The first body reports its own line number and stack, the next two expose function text and
  // properties, and the last one throws, so the failure path is compared as well.
  const char* bodies[] = {
      "try { null.x } catch (e) { return [e.lineNumber, e.fileName, String(e.stack)] }",
      "return [String(handler), handler.name, handler.length, typeof c]",
      "return (function f(a, b) {}).toString()",
      "throw new RangeError('kept')",
  };
  for (const char* body : bodies) {
    // A text no other test runs, so that the first run compiles it.
    std::string script = std::string("function handler(c) {\n  // kept\n  ") + body + "\n}";
    Result<ScriptValue> first = DoScript(Context::Background(), script, json::Value::array());
    Result<ScriptValue> second = DoScript(Context::Background(), script, json::Value::array());
    // Both runs must agree on success before either value is read; a failed pair has messages to
    // compare but no values.
    ASSERT_EQ(first.ok(), second.ok()) << body;
    if (!first.ok()) {
      EXPECT_EQ(first.error().message(), second.error().message()) << body;
      continue;
    }
    EXPECT_EQ(first->typed, second->typed) << body;
    EXPECT_EQ(first->text, second->text) << body;
  }
}

TEST_F(ScriptTest, RequireBuiltinsAndLocalModules) {
  namespace fs = std::filesystem;
  velmora::testing::TempDir scratch("velmora-require");
  // One case compares `__dirname` as text, so symbolic links in the temporary path are resolved
  // first.
  const fs::path dir = fs::canonical(scratch.path());
  fs::create_directories(dir / "lib" / "node_modules" / "pkg");
  ASSERT_TRUE(script::SetModuleDirectory(dir.string()).ok());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any script reads it.
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(dir / "lib" / "main.js",
        "var h = require('./helper');\n"
        "var pkg = require('pkg');\n"
        "var data = require('./data.json');\n"
        "module.exports = function (x) { return h.twice(x) + pkg.one + data.n; };\n"
        "module.exports.dir = __dirname;\n");
  write(dir / "lib" / "helper.js", "exports.twice = function (x) { return 2 * x; };");
  write(dir / "lib" / "data.json", R"({"n": 100})");
  write(dir / "lib" / "node_modules" / "pkg" / "package.json", R"({"main": "lib.js"})");
  // The file ends inside a `//` comment without a line break. If the loader put closing code
  // directly after the text, the comment would swallow it.
  write(dir / "lib" / "node_modules" / "pkg" / "lib.js", "exports.one = 1; // no line break");
  write(dir / "lib" / "bad.js", "exports.x = ;");
  const std::string main = "./lib/main";

  struct Case {
    std::string body;
    json::Value want;
  };
  // The first case goes through every kind of lookup: `twice(5)` is 10, the package found through
  // its `main` entry adds 1 and the JSON file adds 100, giving 111. The `===` case needs the name
  // with and without `.js` to yield the same module object.
  const Case cases[] = {
      {"return require('" + main + "')(5)", 111},
      {"return require('" + main + "').dir", (dir / "lib").string()},
      {"return require('" + main + "') === require('" + main + ".js')", true},
      {"return require('util').format('%s=%d %j', 'a', 5, {b: 1})", "a=5 {\"b\":1}"},
      {"return require('util').inspect({a: [1, 'x'], b: null})", "{ a: [ 1, 'x' ], b: null }"},
      {"return require('util').isArray([])", true},
      {"return require('console') === console", true},
  };
  for (const Case& c : cases) {
    Result<ScriptValue> r = Run(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->typed, c.want) << c.body;
  }
  // The broken module is compiled when the handler requires it, so its syntax error carries the
  // handler-stage prefix.
  Result<ScriptValue> bad = Run("return require('./lib/bad')");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("脚本函数执行错误,SyntaxError"));
  ASSERT_TRUE(script::SetModuleDirectory("").ok());
}

TEST_F(ScriptTest, ConsoleAndScriptLinesAreDiagnosticsAtDebugOnly) {
  const std::string body =
      "console.log('x', 1, {a: [1]}); console.error('e %s %d%%', 'f', 42); "
      "console.warn(null, undefined, 'w'); return 0";
  {
    // The inner block ends this capture before the info-level one below is created.
    velmora::testing::LogCapture capture;
    ASSERT_TRUE(Run(body).ok());
    EXPECT_THAT(capture.lines(), ::testing::ElementsAre(
                                     "脚本处理的值 []", "脚本 function handler(c) { " + body + " }",
                                     "x 1 { a: [ 1 ] }", "e f 42%", "null undefined w"));
    EXPECT_THAT(capture.logs(), ::testing::IsEmpty());
  }
  // Below debug nothing of the script reaches the log, whatever it prints.
  velmora::testing::LogCapture quiet(log::kInfo);
  ASSERT_TRUE(Run(body).ok());
  EXPECT_THAT(quiet.lines(), ::testing::IsEmpty());
  EXPECT_THAT(quiet.logs(), ::testing::IsEmpty());
}

TEST_P(ScriptModeTest, EvaluationStopsAtTheDeadline) {
  using std::chrono::milliseconds;
  struct Case {
    const char* script;
    const char* message;
  };
  // The second case shows that a script cannot catch the stop and go on looping. The third loops
  // outside any handler and so gets the prefix of the earlier stage.
  const Case cases[] = {
      {"function handler(c) { while (true) {} }",
       "脚本函数执行错误,执行超时,context deadline exceeded"},
      {"function handler(c) { while (true) { try { while (true) {} } catch (e) {} } }",
       "脚本函数执行错误,执行超时,context deadline exceeded"},
      {"while (true) {}", "脚本执行错误,执行超时,context deadline exceeded"},
      {"function handler(c) { for (;;) { moment(); _.range(10); } }",
       "脚本函数执行错误,执行超时,context deadline exceeded"},
      // Each new long string costs more than the last: few instructions run per second, and
      // the stop comes through the allocations.
      {"function handler(c) { var a = [], x = new Array(1025).join('x'); "
       "while (true) { a.push(x + a.length); } }",
       "脚本函数执行错误,执行超时,context deadline exceeded"},
  };
  // Other tests in the process move these counters too, so their values are noted first and only
  // the differences are checked.
  const metrics::Instruments& m = metrics::Global();
  const double stopped = m.stopped(metrics::ScriptStop::kDeadline).Value();
  const double capped = m.stopped(metrics::ScriptStop::kHeapLimit).Value();
  const uint64_t timed = m.script_duration.Count();
  for (const Case& c : cases) {
    // Made anew for each case, because the timeout runs from its creation; a shared context would
    // already have expired for the second script.
    Context ctx = Context::Background().WithTimeout(milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    Result<ScriptValue> r = DoScript(ctx, c.script, json::Value::array());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error().message(), c.message) << c.script;
    // The bound is the general wait cap rather than something near 200 ms, so a slow machine does
    // not fail the test.
    EXPECT_LT(took, velmora::testing::kWaitCap) << c.script;
  }
  // A job cancelled while its script runs stops the same way: the script's console line, a debug
  // line of the process logger, cancels it, then the script loops. (The text it looks for is not
  // in the script's source, which is logged before the script runs.)
  class CancelOnLine : public log::Sink {
   public:
    // Holds a copy of the context, so the test relies on Cancel through a copy reaching the one
    // given to the evaluation.
    explicit CancelOnLine(Context ctx) : ctx_(std::move(ctx)) {}
    Status Write(std::string_view line) override {
      if (line.find("script is running") != std::string_view::npos) ctx_.Cancel();
      return Status::Ok();
    }

   private:
    Context ctx_;
  };
  Context cancelled = Context::Background().WithCancel();
  const int level = log::GetLevel();
  // Console lines are written at debug level only; at a higher level the sink would not see the
  // line, and the loop, which has no deadline here, would not be cancelled.
  log::SetLevel(log::kDebug);
  log::SetSink(std::make_shared<CancelOnLine>(cancelled));
  Result<ScriptValue> r = Run("console.log('script is', 'running'); while (true) {}", cancelled);
  // Sink and level are restored before the assertions, since a failing ASSERT leaves the test at
  // once.
  log::SetSink(log::StderrSink());
  log::SetLevel(level);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "脚本函数执行错误,执行超时,context canceled");
  // Every stop is counted, each evaluation timed.
  EXPECT_EQ(m.stopped(metrics::ScriptStop::kDeadline).Value(), stopped + std::size(cases) + 1);
  // The case that piles up long strings must end by the deadline, so the heap-limit count stays
  // where it was.
  EXPECT_EQ(m.stopped(metrics::ScriptStop::kHeapLimit).Value(), capped);
  // Five cases plus the cancelled run make six timed evaluations; the run below comes after this
  // check and is not included.
  EXPECT_EQ(m.script_duration.Count(), timed + std::size(cases) + 1);
  // Later evaluations are unaffected.
  Result<ScriptValue> after = Run("return _.sum([1, 2])");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->typed, 3);
}

TEST_P(ScriptModeTest, HeapIsCapped) {
  struct Case {
    const char* body;
    std::size_t limit_mb;
  };
  // The shapes reach the cap differently: one growing array, many small objects and strings, and a
  // string that doubles until a single request is too large. The fourth catches the error and
  // continues, and must still be stopped. The last repeats the first with 8 MB to show that the
  // limit in the message follows the option.
  const Case cases[] = {
      {"var a = []; while (true) { a.push(a.length); }", 64},
      {"var a = []; while (true) { a.push({n: a.length, s: 'v' + a.length}); }", 64},
      {"var s = 'x'; while (true) { s = s + s; }", 64},
      {"var a = []; while (true) { try { while (true) a.push({n: a.length}); } catch (e) {} }", 64},
      {"var a = []; while (true) { a.push(a.length); }", 8},
  };
  const metrics::Instruments& m = metrics::Global();
  const double capped = m.stopped(metrics::ScriptStop::kHeapLimit).Value();
  for (const Case& c : cases) {
    // A deadline that would end the script with another message if the heap limit did not.
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto start = std::chrono::steady_clock::now();
    Result<ScriptValue> r = Run(c.body, ctx, {.heap_limit = c.limit_mb << 20});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), fmt::format("脚本函数执行错误,内存超过上限{}MB", c.limit_mb))
        << c.body;
    EXPECT_LT(took, velmora::testing::kWaitCap) << c.body;
  }
  // Each case must count exactly once, including the one that keeps catching the failure.
  EXPECT_EQ(m.stopped(metrics::ScriptStop::kHeapLimit).Value(), capped + std::size(cases));
  // Garbage beyond the limit is collected instead of failing the script.
  Result<ScriptValue> garbage = Run(
      "var s = new Array(100001).join('y'); for (var i = 0; i < 300; i++) { var o = {}; o.self = "
      "o; o.big = s + i; } return i",
      Context::Background(), {.heap_limit = std::size_t{8} << 20});
  // Each round makes a string of about 100,000 characters held by an object that refers to itself,
  // which reference counting alone cannot free. 300 rounds add up to roughly 30 MB under an 8 MB
  // limit, so finishing requires the cycles to be collected on the way.
  ASSERT_TRUE(garbage.ok()) << garbage.error().message();
  EXPECT_EQ(garbage->typed, 300);

  Result<ScriptValue> after = Run("return moment.utc(0).year()");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->typed, 1970);
}

// Evaluations running at once each start from a pristine interpreter, whatever the others do.
TEST_P(ScriptModeTest, ConcurrentEvaluationsAreIndependent) {
  constexpr int kThreads = 6;
  constexpr int kEvaluations = 40;
  // The handler looks for leftovers first and changes the same places afterwards, so a leak from
  // any earlier or parallel run shows up in `seen`.
  const std::string script =
      "function handler(c) { var seen = [typeof marker, typeof _.mine, _.uniqueId()].join(); "
      "marker = c.i; _.mixin({mine: function () {}}); Array.prototype.mine = c.i; "
      "return seen + '|' + _.sum([c.i, moment.utc(0).year()]) }";
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after. Each thread appends to its own inner
  // vector only, so no lock is needed.
  std::vector<std::vector<json::Value>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEvaluations; ++k) {
        Result<ScriptValue> r =
            DoScript(Context::Background(), script, json::Value::array({{{"i", t * 1000 + k}}}));
        // A failure is stored as its message, so it appears in the comparison on the main thread
        // together with its thread and round.
        got[t].push_back(r.ok() ? r->typed : json::Value(r.error().message()));
      }
    });
  }
  // All threads must have finished before `got` is read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kEvaluations; ++k) {
      // With t = 2 and k = 5 the argument is 2005 and the sum 2005 + 1970 = 3975, so the text is
      // `undefined,undefined,1|3975`. As k stays below 1000, each run has its own number, and a
      // result that reached the wrong thread would be noticed.
      EXPECT_EQ(got[t][k], "undefined,undefined,1|" + std::to_string(1970 + t * 1000 + k))
          << t << "/" << k;
    }
  }
}

}  // namespace
}  // namespace platform::script
