// `require` reads modules from the module directory only: inside it modules load as node loads
// them, and every way out (an absolute name, "..", a link to a file or to a directory) is refused
// with one message, whatever lies outside.

#include "platform/script/module_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/script/script.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace platform::script {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "hunter2-module-secret";

// A module directory `modules` and, beside it, a directory `outside` that holds a secret.
class ModuleDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(scratch_.path()).string();
    modules_ = root_ + "/modules";
    outside_ = root_ + "/outside";
    fs::create_directories(modules_ + "/lib/node_modules/nested");
    fs::create_directories(modules_ + "/pkg");
    fs::create_directories(modules_ + "/deep/a");
    fs::create_directories(outside_ + "/dir");
    Write("modules/lib/main.js",
          "var h = require('./helper');\n"
          "var pkg = require('pkg');\n"
          "var data = require('./data.json');\n"
          "var nested = require('nested');\n"
          "module.exports = function (x) { return h.twice(x) + pkg.one + data.n + nested.n; };\n"
          "module.exports.file = __filename;\n"
          "module.exports.dir = __dirname;\n");
    Write("modules/lib/helper.js", "exports.twice = function (x) { return 2 * x; };");
    Write("modules/lib/data.json", R"({"n": 100})");
    Write("modules/lib/node_modules/nested/index.js", "exports.n = 1000;");
    Write("modules/lib/escape.js", "module.exports = require('../../outside/secret');");
    Write("modules/lib/up.js", "module.exports = require('../top');");
    Write("modules/top.js", "module.exports = 'top';");
    Write("modules/pkg/package.json", R"({"main": "lib.js"})");
    Write("modules/pkg/lib.js", "exports.one = 1; // no line break");
    fs::create_directories(modules_ + "/badpkg");
    Write("modules/badpkg/package.json", R"({"main": "../../outside/secret.js"})");
    fs::create_directories(modules_ + "/abspkg");
    Write("modules/abspkg/package.json", R"({"main": ")" + outside_ + R"(/secret.js"})");
    Write("outside/secret.json", std::string(R"({"password": ")") + kSecret + "\"}");
    Write("outside/secret.js", std::string("module.exports = '") + kSecret + "';");
    Write("outside/dir/index.js", std::string("module.exports = '") + kSecret + "';");

    // Links inside that stay inside: relative, absolute, to a directory.
    fs::create_symlink("lib/helper.js", modules_ + "/inner-link.js");
    fs::create_symlink(modules_ + "/lib/helper.js", modules_ + "/abs-inner-link.js");
    fs::create_symlink("lib", modules_ + "/dirlink");
    fs::create_symlink("../../lib/helper.js", modules_ + "/deep/a/back.js");
    // Links that lead out.
    fs::create_symlink("../outside/secret.js", modules_ + "/out-file.js");
    fs::create_symlink(outside_ + "/secret.json", modules_ + "/out-abs.json");
    fs::create_symlink("../outside", modules_ + "/out-dir");
    fs::create_symlink("../../../outside", modules_ + "/deep/a/b");
    fs::create_symlink("../outside/missing.js", modules_ + "/out-missing.js");
    // Links used to compare refusals: their target's state changes, the refusal must not.
    fs::create_symlink("../outside/target.js", modules_ + "/probe.js");
    fs::create_symlink("../outside/probedir", modules_ + "/probedir");

    ASSERT_TRUE(SetModuleDirectory(modules_).ok());
  }
  void TearDown() override { ASSERT_TRUE(SetModuleDirectory("").ok()); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }

  static Result<ScriptValue> Run(const std::string& body, const ScriptOptions& options = {}) {
    return DoScript(Context::Background(), "function handler(c) { " + body + " }",
                    json::Value::array({}), options);
  }

  static std::string Refused(const std::string& id) {
    return "脚本函数执行错误,Error: Cannot load module '" + id + "': outside the module directory";
  }

  velmora::testing::TempDir scratch_{"velmora-modules"};
  std::string root_, modules_, outside_;
};

// Both kinds of interpreter: a copy of a prepared image (built before the module directory was
// set, by earlier tests or the first run here) and a new one.
const ScriptOptions::Start kStarts[] = {ScriptOptions::Start::kImage, ScriptOptions::Start::kFresh};

TEST_F(ModuleDirTest, ModulesInsideTheDirectoryLoad) {
  struct Case {
    std::string body;
    json::Value want;
  };
  const Case cases[] = {
      // Relative requires from inside a module: a file, JSON, a package in the module
      // directory, a package in a node_modules below it.
      {"return require('./lib/main')(5)", 1111},
      {"return require('./lib/main').file", modules_ + "/lib/main.js"},
      {"return require('./lib/main').dir", modules_ + "/lib"},
      {"return require('./lib/main') === require('./lib/main.js')", true},
      {"return require('./lib/up')", "top"},
      {"return require('pkg').one", 1},
      {"return require('lib/helper').twice(4)", 8},
      {"return require('./lib/data.json').n", 100},
      {"return require('./lib/../top')", "top"},
      // Links that stay inside.
      {"return require('./inner-link').twice(2)", 4},
      {"return require('./abs-inner-link').twice(3)", 6},
      {"return require('./dirlink/helper').twice(5)", 10},
      {"return require('./deep/a/back').twice(6)", 12},
      // The built-in modules.
      {"return require('util').format('%s=%d', 'a', 5)", "a=5"},
      {"return require('console') === console", true},
  };
  for (ScriptOptions::Start start : kStarts) {
    for (const Case& c : cases) {
      Result<ScriptValue> r = Run(c.body, {.start = start});
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->typed, c.want) << c.body;
    }
  }
}

TEST_F(ModuleDirTest, EveryWayOutIsRefusedAlike) {
  const std::vector<std::string> ids = {
      outside_ + "/secret.json",
      outside_ + "/missing.json",
      outside_ + "/dir",
      modules_ + "/top.js",  // absolute, though inside: an absolute name is never taken
      "../outside/secret.json",
      "../outside/missing.json",
      "../outside/dir",
      "..",
      "./lib/../../outside/secret",
      "pkg/../../outside/secret",
      "../modules/top",  // out and back in: refused as node's path.resolve would leave
      "./out-file",
      "./out-abs.json",
      "./out-dir/secret",
      "./out-dir/dir",
      "./out-dir/missing",
      "./out-missing",
      "./deep/a/b/secret",
      "badpkg",
      "abspkg",
  };
  for (ScriptOptions::Start start : kStarts) {
    for (const std::string& id : ids) {
      Result<ScriptValue> r = Run("return require('" + id + "')", {.start = start});
      ASSERT_FALSE(r.ok()) << id << " was read: " << r->text;
      EXPECT_EQ(r.error().message(), Refused(id));
      EXPECT_THAT(r.error().message(), Not(HasSubstr(kSecret)));
    }
  }
  // From inside a module as from the script.
  Result<ScriptValue> r = Run("return require('./lib/escape')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Refused("../../outside/secret"));
}

// The refusal is the same text whether what lies outside is a file, a directory, unreadable or
// absent: a script cannot probe the file system with it.
TEST_F(ModuleDirTest, TheRefusalTellsNothingOfWhatLiesOutside) {
  const std::string target = outside_ + "/target.js";
  const std::string dir = outside_ + "/probedir";
  struct State {
    const char* name;
    std::function<void()> make;
  };
  const State states[] = {
      {"a file",
       [&] {
         Write("outside/target.js", "module.exports = 1;");
         fs::create_directories(dir);
         Write("outside/probedir/target.js", "module.exports = 1;");
       }},
      {"a directory",
       [&] {
         fs::create_directories(target);
         fs::create_directories(dir + "/target.js");
       }},
      {"unreadable",
       [&] {
         Write("outside/target.js", "module.exports = 1;");
         ::chmod(target.c_str(), 0);
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0);
       }},
      {"absent", [] {}},
  };
  const std::vector<std::string> ids = {"./probe", "./probedir/target", "../outside/target",
                                        target};
  std::map<std::string, std::string> first;
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    s.make();
    for (const std::string& id : ids) {
      Result<ScriptValue> r = Run("return require('" + id + "')");
      ASSERT_FALSE(r.ok()) << id;
      EXPECT_EQ(r.error().message(), Refused(id)) << id;
    }
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(target);
    fs::remove_all(dir);
  }
}

// A name that leads nowhere inside is not found, as before; the built-in modules need no
// directory.
TEST_F(ModuleDirTest, NamesNotInsideAreNotFound) {
  for (const char* id : {"./missing", "nopkg", "./lib/helper.js/x", "./dirlink/missing", "."}) {
    Result<ScriptValue> r = Run(std::string("return require('") + id + "')");
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(),
              std::string("脚本函数执行错误,Error: Cannot find module '") + id + "'");
  }
}

// The setting: a directory in use is named at start-up; one that cannot be used is a warning
// and leaves the built-in modules only, still refusing every way out.
TEST_F(ModuleDirTest, TheSettingAndItsStartUpLine) {
  velmora::testing::LogCapture capture(log::kInfo);
  UseModuleDirectory(modules_ + "/lib/../pkg");
  EXPECT_EQ(ModuleDirectory(), modules_ + "/pkg");
  Result<ScriptValue> r = Run("return require('./lib').one");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->typed, 1);

  UseModuleDirectory(root_ + "/none");
  EXPECT_EQ(ModuleDirectory(), "");
  UseModuleDirectory(modules_ + "/top.js");
  EXPECT_EQ(ModuleDirectory(), "");
  EXPECT_THAT(
      capture.logs(),
      ::testing::ElementsAre(
          "info: script modules read from " + modules_ + "/pkg",
          "warning: Script.ModuleDir \"" + root_ + "/none\" cannot be used (" + root_ +
              "/none: No such file or directory): require finds the built-in modules "
              "only",
          "warning: Script.ModuleDir \"" + modules_ + "/top.js\" cannot be used (" + modules_ +
              "/top.js: Not a directory): require finds the built-in modules "
              "only"));
  r = Run("return require('./top')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "脚本函数执行错误,Error: Cannot find module './top'");
  r = Run("return require('../outside/secret')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Refused("../outside/secret"));
  r = Run("return require('util').isArray([])");
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Without a setting, a binary of the build tree reads the libraries' own node_modules of the
// source tree.
TEST_F(ModuleDirTest, TheDefaultIsWhereTheBundledLibrariesComeFrom) {
  ASSERT_TRUE(SetModuleDirectory("").ok());
  EXPECT_EQ(ModuleDirectory(), fs::canonical(VELMORA_SOURCE_DIR "/node_modules").string());
  Result<ScriptValue> r = Run("return [require('lodash').VERSION, require('moment').version]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->typed, json::Value({"4.17.15", "2.29.1"}));
  r = Run("return require('../package.json')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Refused("../package.json"));
}

}  // namespace
}  // namespace platform::script
