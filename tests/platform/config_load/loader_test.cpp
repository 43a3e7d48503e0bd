#include "platform/config_load/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/config/fields.h"
#include "platform/json/json.h"
#include "support/temp_dir.h"

namespace platform::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A service's record as the loader sees one: plain fields and the shared sections.
struct Sample {
  std::string RunMode;
  bool PrintConfig = false;
  config::Log Log;
  config::Mongo Mongo;
  config::Influx Influx;
  config::Redis Redis;
  config::HTTP HTTP;
  config::CORS CORS;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::JWTAuth JWTAuth;
  config::API API;
  config::Zeebe Zeebe;
};

template <class F>
void Fields(Sample& c, F& f) {
  f("RunMode", c.RunMode);
  f("PrintConfig", c.PrintConfig);
  f("Log", c.Log);
  f("Mongo", c.Mongo);
  f("Influx", c.Influx);
  f("Redis", c.Redis);
  f("HTTP", c.HTTP);
  f("CORS", c.CORS);
  f("MQTT", c.MQTT);
  f("RabbitMQ", c.RabbitMQ);
  f("JWTAuth", c.JWTAuth);
  f("API", c.API);
  f("Zeebe", c.Zeebe);
}

Result<Sample> Load(const std::vector<std::string>& paths, const Limits& limits = {}) {
  return config::Load<Sample>(paths, limits);
}

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const auto& name : env_) ::unsetenv(name.c_str());
  }
  // Writes `text` into <dir>/<name> and returns the path.
  std::string Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  Sample MustGet(const std::vector<std::string>& paths) {
    auto c = Load(paths);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? *c : Sample{};
  }

  velmora::testing::TempDir tmp_{"velmora-config"};
  const std::string dir_ = tmp_.path();
  fs::path old_cwd_ = fs::current_path();
  std::vector<std::string> env_;
};

// Per-service hosts of the platform API: a map in the file, each entry overridable by its path.
TEST_F(LoaderTest, ApiHostsAreAMapOfServiceNames) {
  SetEnv("API.HOSTS.CORE", "core.internal:9100");
  auto c =
      MustGet({Write("hosts.yaml", "api:\n  hosts:\n    ext: tables:9000\n    core: core:9000\n")});
  EXPECT_EQ(c.API.Hosts.size(), 2u);
  EXPECT_EQ(c.API.Hosts["ext"], "tables:9000");
  EXPECT_EQ(c.API.Hosts["core"], "core.internal:9100");

  auto bad = Load({Write("bad.yaml", "api:\n  hosts: [a, b]\n")});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("API.Hosts"));
}

// One configuration written in every supported format, with keys in varying letter case.
TEST_F(LoaderTest, ReadsEveryFormatWithoutRegardToKeyCase) {
  struct Case {
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"app.yaml", R"(RunMode: debug
printconfig: true
LOG:
  level: 5
  Format: json
  RotationCount: 18446744073709551615
  hooklevels: [error, warn]
mongo:
  addr: mongodb://u:p@h:27017/db
  HeartbeatInterval: 15
redis:
  addrs:
    - 127.0.0.1:6379
    - 127.0.0.1:6380
influx:
  timeout: 30
zeebe:
  gatewayaddress: 127.0.0.1:26500
  useplaintextconnection: true
)"},
      {"app.yml", R"(runmode: debug
PrintConfig: "true"
log: {level: "5", format: json, rotationcount: 18446744073709551615, hooklevels: "error,warn"}
mongo: {addr: "mongodb://u:p@h:27017/db", heartbeatinterval: 15}
redis: {addrs: [127.0.0.1:6379, 127.0.0.1:6380]}
influx: {timeout: 30}
zeebe: {gatewayaddress: "127.0.0.1:26500", useplaintextconnection: 1}
)"},
      {"app.json", R"({"RUNMODE": "debug", "PrintConfig": true,
 "Log": {"Level": 5, "Format": "json", "RotationCount": 18446744073709551615,
         "HookLevels": ["error", "warn"]},
 "Mongo": {"Addr": "mongodb://u:p@h:27017/db", "HeartbeatInterval": 15},
 "Redis": {"Addrs": ["127.0.0.1:6379", "127.0.0.1:6380"]},
 "Influx": {"Timeout": 30},
 "Zeebe": {"GatewayAddress": "127.0.0.1:26500", "UsePlaintextConnection": true}})"},
      {"app.toml", R"(RunMode = "debug"
PrintConfig = true
[Log]
Level = 5
Format = "json"
RotationCount = "18446744073709551615"
HookLevels = ["error", "warn"]
[mongo]
addr = "mongodb://u:p@h:27017/db"
heartbeatInterval = 15
[Redis]
Addrs = ["127.0.0.1:6379", "127.0.0.1:6380"]
[Influx]
Timeout = 30.0
[Zeebe]
GatewayAddress = "127.0.0.1:26500"
UsePlaintextConnection = true
)"},
      {"app.env", R"(# key=value lines
RUNMODE=debug
PRINTCONFIG=true
LOG.LEVEL=5
LOG.FORMAT=json
LOG.ROTATIONCOUNT=18446744073709551615
LOG.HOOKLEVELS=error,warn
MONGO.ADDR="mongodb://u:p@h:27017/db"
MONGO.HEARTBEATINTERVAL=15
REDIS.ADDRS=127.0.0.1:6379,127.0.0.1:6380
INFLUX.TIMEOUT=30
ZEEBE.GATEWAYADDRESS=127.0.0.1:26500
ZEEBE.USEPLAINTEXTCONNECTION=true
)"},
      {"app.ini", R"(runmode = debug
printconfig = true
[log]
level = 5
format = json
rotationcount = 18446744073709551615
hooklevels = error,warn
[mongo]
addr = mongodb://u:p@h:27017/db
heartbeatinterval = 15
[redis]
addrs = 127.0.0.1:6379,127.0.0.1:6380
[influx]
timeout = 30
[zeebe]
gatewayaddress = 127.0.0.1:26500
useplaintextconnection = T
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Sample cfg = MustGet({Write(c.file, c.text)});
    EXPECT_EQ(cfg.RunMode, "debug");
    EXPECT_TRUE(cfg.PrintConfig);
    EXPECT_EQ(cfg.Log.Level, 5);
    EXPECT_EQ(cfg.Log.Format, "json");
    EXPECT_EQ(cfg.Log.RotationCount, 18446744073709551615u);
    EXPECT_EQ(cfg.Log.HookLevels, (std::vector<std::string>{"error", "warn"}));
    EXPECT_EQ(cfg.Mongo.Addr, "mongodb://u:p@h:27017/db");
    EXPECT_EQ(cfg.Mongo.HeartbeatInterval, 15);
    EXPECT_EQ(cfg.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379", "127.0.0.1:6380"}));
    EXPECT_EQ(cfg.Influx.Timeout, 30);
    EXPECT_EQ(cfg.Zeebe.GatewayAddress, "127.0.0.1:26500");
    EXPECT_TRUE(cfg.Zeebe.UsePlaintextConnection);
    // Absent keys stay empty.
    EXPECT_EQ(cfg.API.Timeout, 0);
    EXPECT_EQ(cfg.Log.Output, "");
    EXPECT_FALSE(cfg.HTTP.Port);
  }
}

TEST_F(LoaderTest, EnvironmentOverridesOnlyKeysPresentInTheFile) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string env_value;
    int64_t want_level;
  };
  const std::vector<Case> cases = {
      {"override", "log:\n  level: 4\n", "5", 5},
      {"empty value does not override", "log:\n  level: 4\n", "", 4},
      {"key absent from the file", "log:\n  format: text\n", "5", 0},
      {"section absent from the file", "runmode: x\n", "5", 0},
      {"key in other letter case", "Log:\n  LEVEL: 4\n", "6", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("LOG.LEVEL", c.env_value);
    EXPECT_EQ(MustGet({Write("app.yaml", c.yaml)}).Log.Level, c.want_level);
  }
}

TEST_F(LoaderTest, EnvironmentValuesAreConvertedLikeFileValues) {
  std::string path = Write("app.yaml", R"(runmode: release
printconfig: false
redis:
  addrs: [a:1]
  password: filepw
mongo:
  poolsize: 10
)");
  SetEnv("RUNMODE", "debug");
  SetEnv("PRINTCONFIG", "true");
  SetEnv("REDIS.ADDRS", "h1:6379,h2:6379");
  SetEnv("MONGO.POOLSIZE", "0x20");
  SetEnv("ZEEBE.GATEWAYADDRESS", "not:used");  // the file has no zeebe section
  Sample cfg = MustGet({path});
  EXPECT_EQ(cfg.RunMode, "debug");
  EXPECT_TRUE(cfg.PrintConfig);
  EXPECT_EQ(cfg.Redis.Addrs, (std::vector<std::string>{"h1:6379", "h2:6379"}));
  EXPECT_EQ(cfg.Redis.Password, "filepw");
  EXPECT_EQ(cfg.Mongo.PoolSize, 32u);
  EXPECT_EQ(cfg.Zeebe.GatewayAddress, "");

  SetEnv("MONGO.POOLSIZE", "many");
  auto bad = Load({path});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "unable to decode into struct:  cannot parse 'Mongo.PoolSize' as uint: \"many\"");
}

TEST_F(LoaderTest, LooseConversion) {
  struct Case {
    std::string json;  // the document
    std::string
        want;  // the field as text, or the decode error after "unable to decode into struct:  "
  };
  auto field = [](const Sample& c, const std::string& json) -> std::string {
    if (json.find("\"runmode\"") != std::string::npos) return c.RunMode;
    if (json.find("\"level\"") != std::string::npos) return std::to_string(c.Log.Level);
    if (json.find("\"heartbeatinterval\"") != std::string::npos) {
      return std::to_string(c.Mongo.HeartbeatInterval);
    }
    if (json.find("\"rotationcount\"") != std::string::npos) {
      return std::to_string(c.Log.RotationCount);
    }
    if (json.find("\"enable\"") != std::string::npos) return c.CORS.Enable ? "true" : "false";
    if (json.find("\"addrs\"") != std::string::npos) {
      std::string out;
      for (const auto& a : c.Redis.Addrs) out += "[" + a + "]";
      return out;
    }
    return "?";
  };
  const std::vector<Case> cases = {
      {R"({"runmode": 5})", "5"},
      {R"({"runmode": 1.5})", "1.5"},
      {R"({"runmode": true})", "true"},
      {R"({"runmode": [1]})", "'RunMode' expected type 'string', got unconvertible type 'array'"},
      {R"({"log": {"level": "6"}})", "6"},
      {R"({"log": {"level": " -2 "}})", "-2"},
      {R"({"log": {"level": ""}})", "0"},
      {R"({"log": {"level": 3.9}})", "3"},
      {R"({"log": {"level": true}})", "1"},
      {R"({"log": {"level": "abc"}})", "cannot parse 'Log.Level' as int: \"abc\""},
      {R"({"log": {"level": "4.5"}})", "cannot parse 'Log.Level' as int: \"4.5\""},
      {R"({"log": 3})", "'Log' expected a map, got 'number'"},
      {R"({"mongo": {"heartbeatinterval": 65535}})", "65535"},
      {R"({"mongo": {"heartbeatinterval": 65536}})",
       "cannot parse 'Mongo.HeartbeatInterval' as uint: 65536 overflows uint16"},
      {R"({"log": {"rotationcount": -1}})",
       "cannot parse 'Log.RotationCount' as uint: -1 overflows uint64"},
      {R"({"cors": {"enable": "1"}})", "true"},
      {R"({"cors": {"enable": 0}})", "false"},
      {R"({"cors": {"enable": "yes"}})", "cannot parse 'CORS.Enable' as bool: \"yes\""},
      {R"({"redis": {"addrs": "a,b"}})", "[a][b]"},
      {R"({"redis": {"addrs": ""}})", ""},
      {R"({"redis": {"addrs": [1, "b"]}})", "[1][b]"},
      {R"({"redis": {"addrs": 7}})", "[7]"},
      {R"({"redis": {"addrs": [{}]}})",
       "'Redis.Addrs[0]' expected type 'string', got unconvertible type 'object'"},
      {R"({"unknown": {"x": 1}, "runmode": "kept"})", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Load({Write("app.json", c.json)});
    if (cfg.ok()) {
      EXPECT_EQ(field(*cfg, c.json), c.want);
    } else {
      EXPECT_EQ(cfg.error().message(), "unable to decode into struct:  " + c.want);
    }
  }
}

TEST_F(LoaderTest, LocatingTheFile) {
  Write("config/app.yaml", "runmode: in-config-dir\n");
  Write("app.yaml", "runmode: in-cwd\n");
  Write("lines/app.env", "RUNMODE=from-env-file\n");
  Write("json/app.json", "{\"runmode\": \"json-read-as-yaml\"}\n");
  fs::current_path(dir_);
  EXPECT_EQ(MustGet({"config/app.yaml"}).RunMode, "in-config-dir");
  EXPECT_EQ(MustGet({"./config/app.yaml"}).RunMode, "in-config-dir");
  EXPECT_EQ(MustGet({dir_ + "/config/app.yaml"}).RunMode, "in-config-dir");
  // A bare file name is found in the current directory.
  EXPECT_EQ(MustGet({"app.yaml"}).RunMode, "in-cwd");
  // A name ending in "." is read as key=value lines; the base name finds app.env.
  EXPECT_EQ(MustGet({"lines/app."}).RunMode, "from-env-file");
  // Another file with the same base name is read in the format of the extension given.
  EXPECT_EQ(MustGet({"json/app.yaml"}).RunMode, "json-read-as-yaml");
  // The last path names the file; every directory is searched.
  EXPECT_EQ(MustGet({"nowhere/x.toml", "config/app.yaml"}).RunMode, "in-config-dir");
}

TEST_F(LoaderTest, ReadFailures) {
  Write("bad.yaml", "a: [unclosed\n");
  Write("bad.json", "{\"a\": }");
  Write("bad.toml", "a = = 1\n");
  Write("list.yaml", "- a\n- b\n");
  fs::current_path(dir_);
  struct Case {
    std::vector<std::string> paths;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {{"missing/app.yaml"},
       "Fatal error config file:  Config File \"app\" Not Found in \"[" + dir_ + "/missing]\""},
      {{"./x/../missing/app.yaml"},
       "Fatal error config file:  Config File \"app\" Not Found in \"[" + dir_ + "/missing]\""},
      {{"a/app.yaml", "b/app.yaml"},
       "Fatal error config file:  Config File \"app\" Not Found in \"[" + dir_ + "/a " + dir_ +
           "/b]\""},
      {{"app.xml"}, "Fatal error config file:  Unsupported Config Type \"xml\""},
      {{"app.hcl"}, "Fatal error config file:  Unsupported Config Type \"hcl\""},
      {{"bad.yaml"}, "Fatal error config file:  While parsing config: "},
      {{"bad.json"}, "Fatal error config file:  While parsing config: "},
      {{"bad.toml"}, "Fatal error config file:  While parsing config: "},
      {{"list.yaml"}, "Fatal error config file:  While parsing config: "},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.paths);
    ASSERT_FALSE(cfg.ok()) << c.paths.back();
    EXPECT_EQ(cfg.error().message().substr(0, c.want_prefix.size()), c.want_prefix)
        << cfg.error().message();
  }
}

// A file named without an extension is read as key=value lines; when its content fails, the error
// names the file that was read and the format it was read as, whichever step failed. A name with
// an extension chooses its format and needs no such note.
TEST_F(LoaderTest, AFileWithoutExtensionNamesItselfAndItsFormatWhenItFails) {
  const std::string yaml = "log:\n  level: 4\nmongo:\n  addr: mongodb://db\n";
  Write("byname/app.yaml", yaml);  // found by its base name, "byname/app" given
  struct Case {
    std::string file;  // written, and named
    std::string text;
    std::string given;  // the name given when not the file's
    std::string want;   // {file}: the path of the file read
  };
  const std::string note = " ({file} was read as key=value lines: its name has no extension)";
  const std::vector<Case> cases = {
      {"yaml/config", yaml, "",
       "Fatal error config file:  While parsing config: line 2: \"level: 4\" is indented under "
       "\"log:\", which has no value: key=value lines do not nest" +
           note},
      {"flow/config", "log: {level: 4}\n", "",
       "unable to decode into struct:  'Log' expected a map, got 'string'" + note},
      {"section/config", "[log\nlevel=4\n", "",
       "Fatal error config file:  While parsing config: line 1: unterminated section" + note},
      // Empty whatever its format.
      {"empty/config", "\n", "", "Fatal error config file:  {file} is empty"},
      {"comments/config", "# nothing yet\n", "",
       "Fatal error config file:  {file} holds no settings" + note},
      {"byname/app.yaml", yaml, "byname/app",
       "Fatal error config file:  While parsing config: line 2: \"level: 4\" is indented under "
       "\"log:\", which has no value: key=value lines do not nest" +
           note},
      {"named/config.yaml", "log: [unclosed\n", "",
       "Fatal error config file:  While parsing config: yaml-cpp: error at line 2, column 1: end "
       "of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Write(c.file, c.text);
    auto cfg = Load({c.given.empty() ? path : dir_ + "/" + c.given});
    ASSERT_FALSE(cfg.ok());
    std::string want = c.want;
    for (auto at = want.find("{file}"); at != std::string::npos; at = want.find("{file}")) {
      want.replace(at, 6, path);
    }
    EXPECT_EQ(cfg.error().message(), want);
  }
}

// Lines read as key=value lines that are not such lines are refused at load, naming the file, the
// line and the format it was read as: a JSON or YAML file saved without its extension fails at its
// first line instead of starting with every setting at its default. Comments, blank lines,
// sections, "export" and indentation (outside YAML's nesting) are such lines.
TEST_F(LoaderTest, LinesThatAreNotKeyValueLinesAreRefusedNamingTheLine) {
  struct Case {
    std::string file;
    std::string text;
    std::string want;  // the text after "Fatal error config file:  While parsing config: "; {file}
  };
  const std::string unnamed = " ({file} was read as key=value lines: its name has no extension)";
  const std::vector<Case> cases = {
      {"json/config", "{\n  \"runMode\": \"debug\"\n}\n",
       "line 1: \"{\" is not a key=value line" + unnamed},
      {"oneline/config", "{\"runMode\": \"debug\", \"log\": {\"level\": 4}}\n",
       "line 1: \"{\\\"runMode\\\": \\\"debug\\\", \\\"log\\\": {\\\"level\\\": 4}}\" is not a "
       "key=value line" +
           unnamed},
      {"yaml/config", "runMode: debug\nlog:\n  level: 4\n",
       "line 3: \"level: 4\" is indented under \"log:\", which has no value: key=value lines do "
       "not "
       "nest" +
           unnamed},
      {"list/config", "redis.addrs:\n- a:1\n",
       "line 2: \"- a:1\" is not a key=value line" + unnamed},
      {"doc/config", "---\nrunMode: x\n", "line 1: \"---\" is not a key=value line" + unnamed},
      {"tomlarray/config", "[[jobs]]\nname = x\n",
       "line 1: \"[[jobs]]\" is not a section of key=value lines" + unnamed},
      {"named.env", "RUNMODE=x\nnot a setting\n",
       "line 2: \"not a setting\" is not a key=value line ({file} was read as key=value lines, "
       "the format of its extension \"env\")"},
      {"control.properties", "runmode=x\n\x1b[2J\n",
       "line 2: \"\\x1b[2J\" is not a key=value line ({file} was read as key=value lines, the "
       "format of its extension \"properties\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Write(c.file, c.text);
    auto cfg = Load({path});
    ASSERT_FALSE(cfg.ok());
    std::string want = "Fatal error config file:  While parsing config: " + c.want;
    for (auto at = want.find("{file}"); at != std::string::npos; at = want.find("{file}")) {
      want.replace(at, 6, path);
    }
    EXPECT_EQ(cfg.error().message(), want);
  }

  // What key=value lines may hold.
  Sample read = MustGet({Write("fine/config", R"(# a comment
; another
! and another

export RUNMODE=debug
log.level = 5
[mongo]
  addr: mongodb://h:27017
  dbName=
[redis]
addrs=a:1,b:2
)")});
  EXPECT_EQ(read.RunMode, "debug");
  EXPECT_EQ(read.Log.Level, 5);
  EXPECT_EQ(read.Mongo.Addr, "mongodb://h:27017");
  EXPECT_EQ(read.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
}

// An alias bomb: each level is a list of nine references to the level below, so the document is
// a few hundred bytes and expands to 9^9 scalars.
std::string AliasBomb() {
  std::string y = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    y += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 9; ++j) y += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    y += "]\n";
  }
  return y;
}

std::string Nested(const std::string& open, const std::string& leaf, const std::string& close,
                   int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += leaf;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

TEST_F(LoaderTest, HostileDocumentsAreRefusedWithinTheirBounds) {
  std::string dotted = "a";
  for (int i = 0; i < 40; ++i) dotted += ".a";
  struct Case {
    std::string file;
    std::string text;
    Limits limits;
    std::string want;  // the text after "Fatal error config file:  "; {file} is the file's path
  };
  const std::vector<Case> cases = {
      {"bomb.yaml",
       AliasBomb(),
       {},
       "While parsing config: the document holds more than 10000 values (aliases expanded)"},
      // An anchor whose own value refers back to it.
      {"cycle.yaml",
       "runmode: x\nlog: &a {inner: *a}\n",
       {},
       "While parsing config: the document is nested deeper than 32 levels"},
      {"deep.json",
       "{\"a\": " + Nested("[", "1", "]", 40) + "}",
       {},
       "While parsing config: the document is nested deeper than 32 levels"},
      {"deep.toml",
       "a = " + Nested("[", "1", "]", 40) + "\n",
       {},
       "While parsing config: the document is nested deeper than 32 levels"},
      {"deep.env",
       dotted + "=1\n",
       {},
       "While parsing config: the document is nested deeper than 32 levels ({file} was read as "
       "key=value lines, the format of its extension \"env\")"},
      {"many.json", R"({"cors": {"allowOrigins": [1,2,3,4,5,6,7,8,9,10,11,12]}})",
       Limits{.max_values = 10},
       "While parsing config: the document holds more than 10 values (aliases expanded)"},
      {"big.yaml", "runmode: " + std::string(200, 'x') + "\n", Limits{.max_bytes = 100},
       "{file} is larger than 100 bytes"},
      {"empty.yaml", "", {}, "{file} is empty"},
      {"blank.json", " \n\t\n", {}, "{file} is empty"},
      {"tilde.yaml", "~\n", {}, "{file} holds no settings"},
      {"null.json", "null", {}, "{file} holds no settings"},
      {"nothing.json", "{}", {}, "{file} holds no settings"},
      {"comments.env", "# only a comment\n", {}, "{file} holds no settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = Write(c.file, c.text);
    auto cfg = Load({path}, c.limits);
    ASSERT_FALSE(cfg.ok());
    std::string want = c.want;
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(cfg.error().message(), "Fatal error config file:  " + want);
  }
  // Within the bounds the same shapes are read.
  EXPECT_EQ(MustGet({Write("ok.json", "{\"a\": " + Nested("[", "1", "]", 30) + "}")}).RunMode, "");
  EXPECT_EQ(MustGet({Write("ok.yaml", "runmode: &m kept\nlog: {format: *m}\n")}).Log.Format,
            "kept");
}

// A file that never ends (a device, a pipe) is read no further than the bound.
TEST_F(LoaderTest, EndlessFileIsReadOnlyUpToTheBound) {
  fs::create_directories(dir_ + "/dev");
  fs::create_symlink("/dev/zero", dir_ + "/dev/zero.yaml");
  auto cfg = Load({dir_ + "/dev/zero.yaml"});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "Fatal error config file:  " + dir_ + "/dev/zero.yaml is larger than 65536 bytes");
}

TEST_F(LoaderTest, PortsAndPoolSizesOutsideTheirRangeAreRefusedNamingTheKey) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"mqtt: {port: 1}", ""},
      {"mqtt: {port: 65535}", ""},
      {"mqtt: {host: h}", ""},  // absent: no port is configured
      {"mqtt: {port: 0}", "'MQTT.Port' must be between 1 and 65535, got 0"},
      {"mqtt: {port: 65536}", "'MQTT.Port' must be between 1 and 65535, got 65536"},
      {"rabbitmq: {port: \"-5672\"}", "'RabbitMQ.Port' must be between 1 and 65535, got -5672"},
      {"http: {port: 99999999999}", "'HTTP.Port' must be between 1 and 65535, got 99999999999"},
      {"redis: {poolsize: 0}", ""},
      {"redis: {poolsize: -1}", "'Redis.PoolSize' must not be negative, got -1"},
      {"mongo: {poolsize: -8}", "'Mongo.PoolSize' must not be negative, got -8"},
      {"mongo: {poolsize: 16}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load({Write("app.yaml", c.yaml + "\n")});
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), "unable to decode into struct:  " + c.want);
    }
  }
  // The environment's value is checked like the file's.
  SetEnv("MQTT.PORT", "70000");
  auto cfg = Load({Write("env.yaml", "mqtt: {port: 1883}\n")});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "unable to decode into struct:  'MQTT.Port' must be between 1 and 65535, got 70000");
}

// Outside the scope a value that does not convert (or does not fit its range) leaves its field at
// its default, without an error; inside it the same value is refused. Values that convert are
// read either way.
TEST_F(LoaderTest, ValuesOutsideTheScopeAreNotChecked) {
  const CheckScope http_unread = [](const json::Value&, std::string_view path) {
    return path != "HTTP" && !path.starts_with("HTTP.");
  };
  struct Case {
    std::string yaml;
    std::string error;  // empty: loads
    int64_t http_port;
  };
  const std::vector<Case> cases = {
      {"http: {port: abc}", "", 0},
      {"http: {port: 99999999999}", "", 99999999999},
      {"http: {port: 8080, host: [a, b]}", "", 8080},
      {"http: 7", "", 0},
      {"http: {port: 8080}\nmqtt: {port: abc}", "cannot parse 'MQTT.Port' as int: \"abc\"", 0},
      {"http: {port: abc}\nlog: {level: x}", "cannot parse 'Log.Level' as int: \"x\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = config::Load<Sample>({Write("scoped.yaml", c.yaml + "\n")}, {}, http_unread);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), "unable to decode into struct:  " + c.error);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->HTTP.Port, c.http_port);
  }
  // Without a scope every value is checked.
  auto all = Load({Write("all.yaml", "http: {port: abc}\n")});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(),
            "unable to decode into struct:  cannot parse 'HTTP.Port' as int: \"abc\"");
}

// A completion finishes the decoded record, and its refusal reads as a decoding error.
TEST_F(LoaderTest, ACompletionFinishesOrRefusesTheRecord) {
  const Completion<Sample> complete = [](Sample& s) -> Status {
    if (s.RunMode == "refused") return Error("'RunMode' may not be refused");
    if (s.MQTT.Port == 0) s.MQTT.Port = 1883;
    return Status::Ok();
  };
  auto filled = config::Load<Sample>({Write("a.yaml", "runMode: x\n")}, {}, nullptr, complete);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(filled->MQTT.Port, 1883);
  auto refused =
      config::Load<Sample>({Write("b.yaml", "runMode: refused\n")}, {}, nullptr, complete);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "unable to decode into struct:  'RunMode' may not be refused");
}

TEST_F(LoaderTest, MaskedJSONMasksTheFieldsMarkedSecretAndKeepsFieldOrder) {
  Sample cfg;
  cfg.RunMode = "debug";
  cfg.Redis.Password = "redis-secret";
  cfg.Redis.Addrs = {"r:6379"};
  cfg.Influx.Password = "influx-secret";
  cfg.Influx.Timeout = 5;
  cfg.MQTT.Password = "mqtt-secret";
  cfg.RabbitMQ.Password = "rabbit-secret";
  cfg.JWTAuth.SigningKey = "jwt-secret";
  cfg.Mongo.Addr = "mongodb://admin:mongo@secret@h1:27017,h2:27017/db?authSource=admin";
  auto text = MaskedJSON(cfg);
  ASSERT_TRUE(text.ok());
  for (const char* secret :
       {"redis-secret", "influx-secret", "mqtt-secret", "rabbit-secret", "jwt-secret", "secret@"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret)));
  }
  // A password written into any address, lists and maps of addresses included, is masked too;
  // addresses without one are printed as they are.
  Sample hosts;
  hosts.Redis.Addrs = {"redis://:list-pw@r1:6379", "r2:6379"};
  hosts.MQTT.Host = "user:mqtt-host-pw@broker";
  hosts.RabbitMQ.Host = "amqp://u:rabbit-host-pw@rabbit";
  hosts.API.Host = "u:api-pw@api:9000";
  hosts.API.Hosts = {{"ext", "u:map-pw@ext.svc"}, {"core", "core.svc"}};
  hosts.Zeebe.GatewayAddress = "u:gw-pw@gateway:26500";
  hosts.Influx.Addr = "http://u:influx-pw@influx:8086";
  hosts.HTTP.Host = "u:http-pw@0.0.0.0";
  auto masked = MaskedJSON(hosts);
  ASSERT_TRUE(masked.ok());
  for (const char* secret : {"list-pw", "mqtt-host-pw", "rabbit-host-pw", "api-pw", "map-pw",
                             "gw-pw", "influx-pw", "http-pw"}) {
    EXPECT_THAT(*masked, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(*masked, HasSubstr("\"redis://:******@r1:6379\",\n   \"r2:6379\""));
  EXPECT_THAT(*masked, HasSubstr("\"core\": \"core.svc\",\n   \"ext\": \"u:******@ext.svc\""));
  EXPECT_THAT(*masked, HasSubstr("\"Host\": \"user:******@broker\""));
  EXPECT_THAT(*text, HasSubstr("\"Addr\": \"mongodb://admin:******@h1:27017,h2:27017/db?"));
  EXPECT_THAT(*text, HasSubstr("\"SigningKey\": \"******\""));
  // Empty secrets stay empty, so that a missing one can be seen.
  EXPECT_THAT(*text, HasSubstr("\"Username\": \"\",\n  \"Password\": \"******\""));
  // One blank per level, fields in declaration order, sections nested.
  EXPECT_EQ(
      text->rfind("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": false,\n \"Log\": {\n  \"L", 0),
      0u);
  EXPECT_THAT(
      *text,
      HasSubstr("\n \"Redis\": {\n  \"Type\": \"\",\n  \"Addrs\": [\n   \"r:6379\"\n  ],\n"));
  EXPECT_THAT(*text, HasSubstr("\n  \"Timeout\": 5\n },\n \"Redis\""));
  EXPECT_THAT(*text, HasSubstr("\"HookLevels\": [],"));
  auto v = json::Decode(*text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 13u);
  EXPECT_EQ((*v)["Influx"]["Timeout"], 5);
}

TEST(WriteJSONTest, WritesTheTextOrTheEncodingError) {
  ::testing::internal::CaptureStdout();
  WriteJSON(std::string("{}"));
  WriteJSON(Error("json: unsupported value: NaN"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{}\n[CONFIG] JSON marshal error: json: unsupported value: NaN");
}

}  // namespace
}  // namespace platform::config
