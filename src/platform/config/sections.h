#pragma once
// Configuration sections shared by the platform's services. Every field is filled from the
// configuration file by key (without regard to case); absent keys leave it empty, zero or false.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::config {

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

// An encrypted connection to a data service, read from the keys of its section (redis.tls,
// redis.caFile, ...). Nothing here can turn off the checks of the server's certificate.
struct TLS {
  bool Enabled = false;    // "tls": connect with TLS
  std::string CaFile;      // "caFile": PEM roots to trust instead of the system's
  std::string CertFile;    // "certFile": a client certificate (PEM), for servers that ask for one
  std::string KeyFile;     // "keyFile": its private key (PEM)
  std::string ServerName;  // "serverName": the name the server's certificate must carry, when it
                           // is not the host connected to
};

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Username;  // an ACL user beside Password; empty: the default user
  std::string Password;
  int64_t PoolSize = 0;
  TLS Tls = {};
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

// Whether an MQ type selects RabbitMQ: "RABBIT" in any case; anything else selects MQTT.
bool IsRabbit(std::string_view mq_type);

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  TLS Tls = {};
  // "tcp://%s:%d"
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TLS Tls = {};
  // "amqp://%s:%s@%s:%d/%s"
  std::string DNS() const;
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

// The platform API client's settings.
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;  // seconds
  // Host and port of each platform service by its name ("core", "ext", ...), used when Host is
  // empty; a service not listed is reached at its own name on port 9000.
  std::map<std::string, std::string> Hosts = {};
  // Largest answer body taken from the platform, in bytes; 0: 64 MB.
  int64_t MaxResponseBytes = 0;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // How long a job's applied-once record is kept in Redis, in seconds.
  int64_t AppliedRecordTtl = 86400;
  // The Redis key prefix of the applied-once records; empty: "<job type>/applied/". Engines that
  // share one Redis each get their own, or the records of one could answer for jobs of another.
  std::string AppliedRecordPrefix = "";
  // The retry back-off asked for when a job fails because a dependency could not be reached or
  // timed out, in seconds.
  int64_t RetryBackoff = 5;
  // Largest message taken from the gateway (one message of an activation's answer), in bytes;
  // 0: 64 MB. gRPC's own default of 4 MB refuses a batch of jobs with large variables.
  int64_t MaxReceiveBytes = 0;
  // Largest message the gateway takes, in bytes (its gRPC limit): a job whose completion would be
  // larger fails before it writes anything.
  int64_t MaxMessageBytes = 4 << 20;
  // The settings below are those of the engine's own clients, which read them from the
  // environment as well (ZEEBE_CA_CERTIFICATE_PATH, ...; see platform/flow/zeebe.h), the
  // environment winning. Empty or 0: the clients' defaults.
  // PEM file of the root certificates to trust instead of the system's.
  std::string CaCertificatePath = "";
  // The name the gateway's certificate must carry (and the call's authority), when it is not the
  // host of GatewayAddress.
  std::string OverrideAuthority = "";
  // Keep-alive ping interval of the connection, in milliseconds; 0: 45000.
  int64_t KeepAlive = 0;
  // OAuth 2.0 client credentials: with an id and a secret every call carries an access token from
  // the authorization server's client-credentials grant.
  std::string ClientId = "";
  std::string ClientSecret = "";
  std::string AuthorizationServerUrl = "";
  // The audience asked for; empty: the host of GatewayAddress.
  std::string TokenAudience = "";
  std::string TokenScope = "";
  // Jobs pushed by the gateway: with StreamEnabled the worker also keeps one job stream open
  // beside its polling, for lower pick-up latency and fewer activation calls. Off by default:
  // a gateway without streams answers the call UNIMPLEMENTED, and nothing changes unless asked.
  bool StreamEnabled = false;
  // How long one stream lives before it is opened anew, in milliseconds; 0: no limit.
  int64_t StreamTimeout = 0;
  // Jobs handled at once (the worker's handler tasks), and jobs held at once by both roads
  // together (queued plus being handled). Everything a job uses at once scales with Concurrency.
  // Bounded by kMaxConcurrency and kMaxJobsActive; MaxJobsActive is at least Concurrency
  // (CheckWorkerSettings).
  int64_t Concurrency = 4;
  int64_t MaxJobsActive = 32;
  // The tenants whose jobs the worker asks for; empty: none named (the engine's default tenant).
  // The engine clients' ZEEBE_DEFAULT_JOB_WORKER_TENANT_IDS replaces it (platform/flow/zeebe.h).
  std::vector<std::string> TenantIds = {};
};

// The largest Concurrency: one thread per job handled, each with its own platform API connection,
// database connections and script heap, and as many requests at once to the platform API.
inline constexpr int64_t kMaxConcurrency = 256;
// The largest MaxJobsActive: the jobs held wait in memory with all their variables, and an
// activation asks for up to this many at once; a job may be as large as the gateway's message
// (4 MB by default), so 1024 of them may hold gigabytes.
inline constexpr int64_t kMaxJobsActive = 1024;

// What the worker's settings must satisfy together, beyond each field's range: MaxJobsActive at
// least Concurrency (a job handled is a job held), and no empty tenant id. Errors name the keys:
// "'Zeebe.MaxJobsActive' must not be below 'Zeebe.Concurrency' (16), got 8",
// "'Zeebe.TenantIds' holds an empty tenant id".
Status CheckWorkerSettings(const Zeebe& s);

// The script placeholders' environment.
struct Script {
  // The one directory whose modules `require` reads (a relative path from the working
  // directory); empty: the directory the bundled script libraries come from.
  std::string ModuleDir;
};

// The metrics and health listener.
struct Metrics {
  // "host:port" of the listener serving /metrics, /healthz and /readyz; empty: no listener.
  std::string Addr;
  // Seconds between the pings of Redis and MongoDB behind /readyz.
  int64_t PingInterval = 5;
};

}  // namespace platform::config
