// The command line of the service binary: help, version, usage errors, and how start-up ends
// for each kind of configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ExitCode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using testing::TempDir;

// Runs the service binary with `args`.
Child RunService(const TempDir& dir, const std::string& cwd, std::vector<std::string> args,
                 const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), VELMORA_BINARY);
  return testing::Spawn(dir, cwd, std::move(args), env);
}

const std::string kMainFields = "tag=__main__ version=v3.0.34";

TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "velmora version v3.0.34\n", ""},
      {{"-v", "-c", "ignored.yaml"}, 0, "velmora version v3.0.34\n", ""},
      {{"--help"}, 0, "更新工作表记录服务", ""},
      {{"-h"}, 0, "-c,--conf TEXT              配置文件(.json,.yaml,.toml)", ""},
      {{}, 1, "", "level=error msg=\"Required flag \\\"conf\\\" not set\" " + kMainFields + "\n"},
      {{"positional"}, 1, "", "msg=\"Required flag \\\"conf\\\" not set\""},
      {{"--bogus", "-c", "x.yaml"},
       1,
       "",
       "level=error msg=\"flag provided but not defined: --bogus\" " + kMainFields},
      {{"-c"}, 1, "", "Incorrect Usage. "},
      // The check subcommand: its own help, and status 2 for its usage errors and for a
      // configuration it cannot load.
      {{"check", "--help"}, 0, "--project TEXT", ""},
      {{"check"}, 2, "", "Required flag \"conf\" not set"},
      {{"check", "-c", "x.yaml", "--bogus"}, 2, "", "Incorrect Usage. "},
      {{"check", "-c", "x.yaml", "extra"}, 2, "", "Incorrect Usage. "},
      {{"check", "-c", "./missing.yaml"}, 2, "FAIL  config", ""},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Child child = RunService(dir, dir.path(), c.args);
    EXPECT_EQ(ExitCode(child.Wait()), c.exit_code) << name;
    EXPECT_THAT(child.Out(), HasSubstr(c.out)) << name;
    EXPECT_THAT(child.Err(), HasSubstr(c.err)) << name;
    if (c.exit_code == 0) {
      EXPECT_EQ(child.Err(), "") << name;
    }
  }
  Child help = RunService(dir, dir.path(), {"--help"});
  help.Wait();
  for (const char* text : {"show help", "print the version", "velmora"}) {
    EXPECT_THAT(help.Out(), HasSubstr(text));
  }
}

TEST(CommandLineTest, ExampleConfigurationStartsAndStopsAtTheUnreachableDatabase) {
  TempDir dir;
  for (const char* example :
       {"examples/config.yaml", "examples/config.json", "examples/config.toml"}) {
    // The examples' metrics port may be taken on this machine (by scripts/run, say): any port.
    Child child =
        RunService(dir, VELMORA_SOURCE_DIR, {"-c", example}, {"METRICS.ADDR=127.0.0.1:0"});
    EXPECT_EQ(ExitCode(child.Wait()), 1) << example;
    const std::string err = child.Err();
    EXPECT_THAT(err,
                HasSubstr("level=info msg=服务启动，运行模式：debug，版本号：v3.0.34，进程号：" +
                          std::to_string(child.pid) + " " + kMainFields + "\n"))
        << example;
    // Nothing listens at the examples' MongoDB address here, so start-up ends at the first
    // connection of the object graph.
    EXPECT_THAT(err, HasSubstr("level=error msg=\"Mongo客户端Ping错误: "));
    EXPECT_THAT(err, HasSubstr("\" " + kMainFields + "\n"));
    EXPECT_EQ(child.Out(), "");
  }
}

TEST(CommandLineTest, BareFileNameIsFoundInTheWorkingDirectory) {
  TempDir dir;
  dir.Write("app.yaml", "runMode: bare\nlog:\n  level: 4\n");
  Child child = RunService(dir, dir.path(), {"-c", "app.yaml"});
  EXPECT_EQ(ExitCode(child.Wait()), 1);
  EXPECT_THAT(child.Err(), HasSubstr("运行模式：bare，"));
  EXPECT_THAT(child.Err(), Not(HasSubstr("Not Found")));
}

// An alias bomb: each level is a list of nine references to the level below, so the file is a
// few hundred bytes and expands to 9^9 values.
std::string AliasBomb() {
  std::string y = "runMode: bomb\nl0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) y += (j ? ", *l" : "*l") + std::to_string(i - 1);
    y += "]\n";
  }
  return y;
}

// Every way start-up can end: each ends the process with status 1 and says why on standard error.
TEST(CommandLineTest, StartUpFailures) {
  TempDir dir;
  const std::string d = dir.path();
  dir.Write("level0.yaml", "runMode: quiet\nlog:\n  level: 0\n");
  dir.Write("conflict.yaml",
            "log:\n  level: 4\n  output: file\n  outputFile: logs/a.log\n  maxAge: 5\n"
            "  rotationCount: 2\n");
  dir.Write("tofile.yaml",
            "runMode: filed\nlog:\n  level: 4\n  format: json\n  output: file\n"
            "  outputFile: logs/v.log\n");
  dir.Write("tostdout.yaml", "runMode: piped\nlog:\n  level: 4\n  output: stdout\n");
  dir.Write("undecodable.yaml", "log:\n  level: high\n");
  dir.Write("printed.json",
            R"({"printConfig": true, "redis": {"password": "s3cret"}, "log": {"level": 4}})");
  dir.Write("empty.yaml", "");
  dir.Write("tilde.yaml", "~\n");
  dir.Write("bomb.yaml", AliasBomb());
  dir.Write("port.yaml", "log:\n  level: 4\nmqtt:\n  port: 70000\n");
  dir.Write("pool.toml", "[log]\nlevel = 4\n[redis]\npoolSize = -4\n");
  dir.Write("blocker", "a file where the log directory should be");
  dir.Write("logdir.yaml", "log:\n  level: 4\n  output: file\n  outputFile: blocker/logs/v.log\n");
  dir.Write("logdir0.yaml", "log:\n  level: 0\n  output: file\n  outputFile: blocker/logs/v.log\n");
  const std::string not_a_dir =
      "failed to create directory blocker/logs: mkdir blocker: not a directory";
  struct Case {
    std::string file;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
    std::string out_has = "";
    std::vector<std::string> env = {};
  };
  const std::vector<Case> cases = {
      // Level 0 drops the error line, so the failure is written as a plain line instead; the
      // start-up line comes before the level applies.
      {"level0.yaml", {"运行模式：quiet", " 创建Mongo客户端错误: "}, {"level=error"}, ""},
      {"conflict.yaml",
       {"level=error msg=\"options MaxAge and RotationCount cannot be both set\" " + kMainFields},
       {},
       ""},
      // The start-up line stays text on standard error; what follows goes to the file, and the
      // failure also reaches standard error as a plain line.
      {"tofile.yaml",
       {"level=info msg=服务启动，运行模式：filed", " 创建Mongo客户端错误: "},
       {"level=error", "{"},
       ""},
      // The same with the log on standard output.
      {"tostdout.yaml",
       {"运行模式：piped", " 创建Mongo客户端错误: "},
       {"level=error"},
       "level=error msg=\"创建Mongo客户端错误: "},
      {"undecodable.yaml",
       {" unable to decode into struct:  cannot parse 'Log.Level' as int: \"high\"\n"},
       {"服务启动"},
       ""},
      {"missing.yaml",
       {" Fatal error config file:  Config File \"missing\" Not Found in \"["},
       {"服务启动"},
       ""},
      {"printed.json", {"服务启动"}, {"s3cret"}, "\"Password\": \"******\""},
      {"empty.yaml",
       {" Fatal error config file:  " + d + "/empty.yaml is empty\n"},
       {"服务启动"},
       ""},
      {"tilde.yaml",
       {" Fatal error config file:  " + d + "/tilde.yaml holds no settings\n"},
       {"服务启动"},
       ""},
      {"bomb.yaml",
       {" Fatal error config file:  While parsing config: the document holds more than 10000 "
        "values (aliases expanded)\n"},
       {"服务启动"},
       ""},
      {"port.yaml",
       {" unable to decode into struct:  'MQTT.Port' must be between 1 and 65535, got 70000\n"},
       {"服务启动"},
       ""},
      // The environment's value is checked like the file's.
      {"port.yaml",
       {" unable to decode into struct:  'MQTT.Port' must be between 1 and 65535, got 0\n"},
       {"服务启动"},
       "",
       {"MQTT.PORT=0"}},
      {"pool.toml",
       {" unable to decode into struct:  'Redis.PoolSize' must not be negative, got -4\n"},
       {"服务启动"},
       ""},
      {"logdir.yaml", {"level=error msg=\"" + not_a_dir + "\" " + kMainFields}, {}, ""},
      {"logdir0.yaml", {" " + not_a_dir + "\n"}, {"level=error"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Child child = RunService(dir, d, {"--conf", c.file}, c.env);
    EXPECT_EQ(ExitCode(child.Wait()), 1);
    const std::string err = child.Err();
    for (const auto& s : c.err_has) EXPECT_THAT(err, HasSubstr(s));
    for (const auto& s : c.err_lacks) EXPECT_THAT(err, Not(HasSubstr(s)));
    EXPECT_THAT(child.Out(), HasSubstr(c.out_has));
    EXPECT_THAT(child.Out(), Not(HasSubstr("s3cret")));
    if (c.file == "bomb.yaml") {
      ::testing::Test::RecordProperty("alias_bomb_peak_rss_kb", std::to_string(child.peak_rss_kb));
    }
  }
  const std::string logged = ReadText(d + "/logs/v.log");
  // No MongoDB address is configured: the object graph's first constructor refuses it.
  EXPECT_THAT(logged, HasSubstr("\"level\":\"error\",\"msg\":\"创建Mongo客户端错误: "));
  EXPECT_THAT(logged, HasSubstr("\"tag\":\"__main__\""));
  EXPECT_TRUE(fs::is_symlink(d + "/logs/v.log"));
}

}  // namespace
}  // namespace velmora::app
