#include "velmora/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/temp_dir.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfigTest : public ::testing::Test {
 protected:
  // Writes `text` into <dir>/<name> and returns the path.
  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  velmora::testing::TempDir tmp_{"velmora-config"};
  const std::string dir_ = tmp_.path();
};

// The examples shipped in three formats describe one and the same configuration.
TEST_F(ConfigTest, ExampleConfigurationsReadAlike) {
  std::vector<std::string> printed;
  for (const char* name : {"config.yaml", "config.json", "config.toml"}) {
    auto cfg = Load({std::string(VELMORA_SOURCE_DIR) + "/examples/" + name});
    ASSERT_TRUE(cfg.ok()) << name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->RunMode, "debug") << name;
    EXPECT_EQ(cfg->Log.Level, 4) << name;
    EXPECT_EQ(cfg->MQTT.Port, 1883) << name;
    EXPECT_EQ(cfg->Zeebe.GatewayAddress, "127.0.0.1:26500") << name;
    printed.push_back(MaskedJSON(*cfg).value());
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0], printed[2]);
}

TEST_F(ConfigTest, MaskedJSONHidesEverySecret) {
  Config cfg;
  cfg.RunMode = "debug";
  cfg.Redis.Password = "redis-secret";
  cfg.Influx.Password = "influx-secret";
  cfg.MQTT.Password = "mqtt-secret";
  cfg.RabbitMQ.Password = "rabbit-secret";
  cfg.JWTAuth.SigningKey = "jwt-secret";
  cfg.Mongo.Addr = "mongodb://admin:mongo-secret@h1:27017,h2:27017/db?authSource=admin";
  cfg.Redis.Addrs = {"r:6379"};
  cfg.Influx.Timeout = 5;
  auto text = MaskedJSON(cfg);
  ASSERT_TRUE(text.ok());
  // The gateway's OAuth client secret, and a password in its token endpoint's address.
  Config secured = cfg;
  secured.Zeebe.ClientSecret = "zeebe-secret";
  secured.Zeebe.AuthorizationServerUrl = "https://velmora:url-secret@auth.example/token";
  auto secured_text = MaskedJSON(secured);
  ASSERT_TRUE(secured_text.ok());
  EXPECT_THAT(*secured_text, HasSubstr("\"ClientSecret\": \"******\""));
  EXPECT_THAT(
      *secured_text,
      HasSubstr("\"AuthorizationServerUrl\": \"https://velmora:******@auth.example/token\""));
  for (const char* secret : {"zeebe-secret", "url-secret"}) {
    EXPECT_THAT(*secured_text, Not(HasSubstr(secret)));
  }
  for (const char* secret : {"redis-secret", "influx-secret", "mqtt-secret", "rabbit-secret",
                             "jwt-secret", "mongo-secret"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(*text, HasSubstr("\"Addr\": \"mongodb://admin:******@h1:27017,h2:27017/db?"));
  EXPECT_THAT(*text, HasSubstr("\"SigningKey\": \"******\""));
  // One blank per level, fields in declaration order, sections nested.
  EXPECT_EQ(text->substr(0, 70),
            "{\n \"RunMode\": \"debug\",\n \"PrintConfig\": false,\n \"Swagger\": false,\n \"Fil");
  EXPECT_THAT(
      *text,
      HasSubstr("\n \"Redis\": {\n  \"Type\": \"\",\n  \"Addrs\": [\n   \"r:6379\"\n  ],\n"));
  EXPECT_THAT(*text, HasSubstr("\n  \"Timeout\": 5\n },\n \"Redis\""));
  EXPECT_THAT(*text, HasSubstr("\"HookLevels\": [],"));
  EXPECT_THAT(*text,
              HasSubstr("\n \"Zeebe\": {\n  \"GatewayAddress\": \"\",\n  "
                        "\"UsePlaintextConnection\": false,\n  \"AppliedRecordTtl\": 86400,"
                        "\n  \"AppliedRecordPrefix\": \"\",\n  \"RetryBackoff\": 5,\n  "
                        "\"MaxReceiveBytes\": 0,\n  \"MaxMessageBytes\": 4194304,\n  "
                        "\"CaCertificatePath\": \"\",\n  \"OverrideAuthority\": \"\",\n  "
                        "\"KeepAlive\": 0,\n  \"ClientId\": \"\",\n  \"ClientSecret\": \"\",\n  "
                        "\"AuthorizationServerUrl\": \"\",\n  \"TokenAudience\": \"\",\n  "
                        "\"TokenScope\": \"\",\n  \"StreamEnabled\": false,\n  "
                        "\"StreamTimeout\": 0,\n  \"Concurrency\": 4,\n  \"MaxJobsActive\": 32,\n  "
                        "\"TenantIds\": []\n },\n"));
  EXPECT_THAT(*text, HasSubstr("\n  \"TenantIds\": []\n },\n \"Script\": {\n  \"ModuleDir\": "
                               "\"\"\n },\n \"Metrics\""));
  EXPECT_THAT(*text,
              HasSubstr("\n \"Metrics\": {\n  \"Addr\": \"\",\n  \"PingInterval\": 5\n }\n}"));
  // The text is valid JSON of the whole record.
  auto v = platform::json::Decode(*text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 22u);
  EXPECT_EQ((*v)["Influx"]["Timeout"], 5);
}

// Ports and pool sizes are checked in the sections the service reads: the configured broker's, and
// never the HTTP section, which is accepted but not used. An empty value is an absent one.
TEST_F(ConfigTest, BoundsOnlyWhereTheyApply) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {"HTTP is not read", "runMode: x\nhttp:\n  port: 0\n", ""},
      {"an empty MQTT port beside RabbitMQ",
       "mq:\n  mqType: rabbit\nmqtt:\n  port: \"\"\nrabbitMQ:\n  port: 5672\n", ""},
      {"MQTT's port out of range beside RabbitMQ", "mq:\n  mqType: Rabbit\nmqtt:\n  port: 70000\n",
       ""},
      {"RabbitMQ's port out of range beside MQTT", "rabbitMQ:\n  port: 70000\n", ""},
      {"an empty MQTT port with MQTT in use", "mqtt:\n  port: \"\"\n", ""},
      {"MQTT's port out of range with MQTT in use", "mqtt:\n  port: 70000\n",
       "'MQTT.Port' must be between 1 and 65535, got 70000"},
      {"RabbitMQ's port out of range with RabbitMQ in use",
       "mq:\n  mqType: RABBIT\nrabbitMQ:\n  port: 0\n",
       "'RabbitMQ.Port' must be between 1 and 65535, got 0"},
      {"pool sizes always", "mq:\n  mqType: rabbit\nredis:\n  poolSize: -1\n",
       "'Redis.PoolSize' must not be negative, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load({Write("bounds.yaml", c.yaml)});
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
    }
  }
  // An empty number keeps the setting's default.
  auto cfg =
      Load({Write("empty.yaml", "zeebe:\n  appliedRecordTtl: \"\"\n  retryBackoff: \" \"\n")});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Zeebe.AppliedRecordTtl, 86400);
  EXPECT_EQ(cfg->Zeebe.RetryBackoff, 5);
}

// The worker's settings: their defaults when absent, the bounds of each (named with the key), and
// what they must satisfy together; tenant ids as a list or as a text separated by commas.
TEST_F(ConfigTest, WorkerSettingsAreBounded) {
  struct Case {
    const char* name;
    std::string zeebe;  // lines of the zeebe section
    std::string error;  // empty: loads
  } cases[] = {
      {"absent", "", ""},
      {"at the bounds", "  concurrency: 256\n  maxJobsActive: 1024\n", ""},
      {"as many held as handled", "  concurrency: 1\n  maxJobsActive: 1\n", ""},
      {"no handler", "  concurrency: 0\n", "'Zeebe.Concurrency' must be between 1 and 256, got 0"},
      {"too many handlers", "  concurrency: 257\n  maxJobsActive: 1024\n",
       "'Zeebe.Concurrency' must be between 1 and 256, got 257"},
      {"nothing held", "  maxJobsActive: 0\n",
       "'Zeebe.MaxJobsActive' must be between 1 and 1024, got 0"},
      {"too many held", "  maxJobsActive: 1025\n",
       "'Zeebe.MaxJobsActive' must be between 1 and 1024, got 1025"},
      {"negative", "  concurrency: -4\n", "'Zeebe.Concurrency' must be between 1 and 256, got -4"},
      {"more handled than held (the default 32)", "  concurrency: 64\n",
       "'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' (64), got 32"},
      {"more handled than held", "  concurrency: 8\n  maxJobsActive: 7\n",
       "'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' (8), got 7"},
      {"an empty tenant id", "  tenantIds: [t1, \"\"]\n",
       "'Zeebe.TenantIds' holds an empty tenant id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load({Write("worker.yaml", "zeebe:\n  gatewayAddress: g:1\n" + c.zeebe)});
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
    }
  }
  auto defaults = Load({Write("defaults.yaml", "zeebe:\n  gatewayAddress: g:1\n")});
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  EXPECT_EQ(defaults->Zeebe.Concurrency, 4);
  EXPECT_EQ(defaults->Zeebe.MaxJobsActive, 32);
  EXPECT_TRUE(defaults->Zeebe.TenantIds.empty());
  for (const char* tenants : {"[t1, t2]", "\"t1,t2\""}) {
    auto listed = Load({Write("tenants.yaml", std::string("zeebe:\n  tenantIds: ") + tenants)});
    ASSERT_TRUE(listed.ok()) << tenants << ": " << listed.error().message();
    EXPECT_EQ(listed->Zeebe.TenantIds, (std::vector<std::string>{"t1", "t2"})) << tenants;
  }
}

// The module directory of scripts is a key like the others: any case in the file, overridden by
// SCRIPT.MODULEDIR when the file has it, empty when absent (the default directory).
TEST_F(ConfigTest, ScriptModuleDirIsReadLikeEveryKey) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* env;  // SCRIPT.MODULEDIR; null: unset
    std::string want;
  } cases[] = {
      {"absent", "runMode: x\n", "/from/env", ""},
      {"lower camel case", "script:\n  moduleDir: /srv/modules\n", nullptr, "/srv/modules"},
      {"upper case", "SCRIPT:\n  MODULEDIR: /srv/modules\n", nullptr, "/srv/modules"},
      {"overridden", "script:\n  moduledir: /srv/modules\n", "/from/env", "/from/env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv("SCRIPT.MODULEDIR", c.env, 1);
    auto cfg = Load({Write("script.yaml", c.yaml)});
    ::unsetenv("SCRIPT.MODULEDIR");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Script.ModuleDir, c.want);
  }
}

// The values of settings the service never reads are not checked: whatever they hold, start-up
// goes on, and what converts is still read (and printed). The settings it reads are checked.
TEST_F(ConfigTest, ValuesOfSettingsNotReadAreNotChecked) {
  struct Case {
    const char* yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {"http:\n  port: abc\n", ""},
      {"http: just text\n", ""},
      {"influx:\n  timeout: soon\n", ""},
      {"jwtAuth:\n  expired: never\n  enable: maybe\n", ""},
      {"cors:\n  maxAge: [1]\n", ""},
      {"rateLimiter:\n  count: many\ngzip:\n  enable: perhaps\n", ""},
      {"swagger: maybe\nroot: 5\n", ""},
      {"log:\n  hookMaxThread: x\n  enableHook: maybe\n  level: 4\n", ""},
      {"mq:\n  topicPrefix: [a]\nrabbitMQ:\n  exchange: {a: 1}\n", ""},
      {"mq:\n  mqType: rabbit\nmqtt:\n  port: abc\n", ""},
      {"rabbitMQ:\n  port: abc\n", ""},
      // Read by the service: checked.
      {"mqtt:\n  port: abc\n", "cannot parse 'MQTT.Port' as int: \"abc\""},
      {"mq:\n  mqType: rabbit\nrabbitMQ:\n  port: abc\n",
       "cannot parse 'RabbitMQ.Port' as int: \"abc\""},
      {"log:\n  level: x\n", "cannot parse 'Log.Level' as int: \"x\""},
      {"zeebe: 5\n", "'Zeebe' expected a map, got 'string'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load({Write("unread.yaml", c.yaml)});
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), "unable to decode into struct:  " + c.error);
    }
  }
  auto cfg = Load({Write("kept.yaml", "http:\n  port: abc\n  host: h\nlog:\n  level: 4\n")});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->HTTP.Port, 0);
  EXPECT_EQ(cfg->HTTP.Host, "h");
  EXPECT_EQ(cfg->Log.Level, 4);
  EXPECT_THAT(MaskedJSON(*cfg).value(), HasSubstr("\"Port\": 0,"));
}

// The broker in use without a port (absent, or empty text) is reached at its standard port (over
// TLS when TLS is on); a port given is kept, and the other broker's is left as the file has it.
TEST_F(ConfigTest, TheBrokerInUseGetsItsStandardPort) {
  struct Case {
    const char* yaml;
    int64_t mqtt, rabbit;
  } cases[] = {
      {"runMode: x\n", 1883, 0},
      {"mqtt:\n  port: \"\"\n", 1883, 0},
      {"mqtt:\n  port: 2883\n", 2883, 0},
      {"mq:\n  mqType: Rabbit\n", 0, 5672},
      {"mq:\n  mqType: rabbit\nrabbitMQ:\n  port: 5673\n", 0, 5673},
      {"mq:\n  mqType: rabbit\nmqtt:\n  port: 2883\n", 2883, 5672},
      // With TLS on, the standard ports of MQTT over TLS and of AMQPS.
      {"mqtt:\n  tls: true\n", 8883, 0},
      {"mqtt:\n  tls: true\n  port: 1884\n", 1884, 0},
      {"mq:\n  mqType: rabbit\nrabbitMQ:\n  tls: true\n", 0, 5671},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load({Write("broker.yaml", c.yaml)});
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->MQTT.Port, c.mqtt);
    EXPECT_EQ(cfg->RabbitMQ.Port, c.rabbit);
  }
}

TEST_F(ConfigTest, PrintWithJSONOnlyWhenAsked) {
  Config cfg;
  cfg.Redis.Password = "pw";
  ::testing::internal::CaptureStdout();
  PrintWithJSON(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  cfg.PrintConfig = true;
  ::testing::internal::CaptureStdout();
  PrintWithJSON(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, *MaskedJSON(cfg) + "\n");
  EXPECT_THAT(out, HasSubstr("\"PrintConfig\": true"));
}

TEST_F(ConfigTest, MustLoadFailuresEndTheProcessWithAPlainLine) {
  std::string bad = Write("bad.json", R"({"log": {"level": "x"}})");
  EXPECT_EXIT(MustLoad({dir_ + "/none.yaml"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  "
              "Config File \"none\" Not Found in");
  EXPECT_EXIT(MustLoad({bad}), ::testing::ExitedWithCode(1),
              "[0-9] unable to decode into struct:  cannot parse 'Log.Level' as int: \"x\"\n$");
}

TEST_F(ConfigTest, MustLoadActsOnlyOnce) {
  std::string first = Write("first.yaml", "runmode: first\n");
  // In a child process, as the record is process-wide.
  EXPECT_EXIT(
      {
        MustLoad({first});
        MustLoad({dir_ + "/missing.yaml"});  // would end the process if it acted
        std::_Exit(C().RunMode == "first" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::config
