#pragma once
// The one list of the configuration's fields, in declaration order and named as in the file.
// Decoding and printing both walk it: Fields(record, visit) calls visit(name, field) per field.

#include "platform/config/sections.h"
#include "velmora/config/config.h"

namespace velmora::config::internal {

namespace pc = platform::config;

template <class F>
void Fields(pc::Log& s, F& f) {
  f("Level", s.Level);
  f("Format", s.Format);
  f("Output", s.Output);
  f("OutputFile", s.OutputFile);
  f("MaxAge", s.MaxAge);
  f("RotationTime", s.RotationTime);
  f("RotationSize", s.RotationSize);
  f("RotationCount", s.RotationCount);
  f("EnableHook", s.EnableHook);
  f("HookLevels", s.HookLevels);
  f("Hook", s.Hook);
  f("HookMaxThread", s.HookMaxThread);
  f("HookMaxBuffer", s.HookMaxBuffer);
}

template <class F>
void Fields(pc::Mongo& s, F& f) {
  f("Addr", s.Addr);
  f("DBName", s.DBName);
  f("PoolSize", s.PoolSize);
  f("HeartbeatInterval", s.HeartbeatInterval);
  f("MaxConnIdleTime", s.MaxConnIdleTime);
}

template <class F>
void Fields(pc::Influx& s, F& f) {
  f("Protocol", s.Protocol);
  f("Addr", s.Addr);
  f("Username", s.Username);
  f("Password", s.Password);
  f("Timeout", s.Timeout);
}

template <class F>
void Fields(pc::Redis& s, F& f) {
  f("Type", s.Type);
  f("Addrs", s.Addrs);
  f("Password", s.Password);
  f("PoolSize", s.PoolSize);
}

template <class F>
void Fields(pc::HTTP& s, F& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ShutdownTimeout", s.ShutdownTimeout);
  f("MaxContentLength", s.MaxContentLength);
  f("MaxLoggerLength", s.MaxLoggerLength);
}

template <class F>
void Fields(pc::Root& s, F& f) {
  f("UserName", s.UserName);
}

template <class F>
void Fields(pc::CORS& s, F& f) {
  f("Enable", s.Enable);
  f("AllowOrigins", s.AllowOrigins);
  f("AllowMethods", s.AllowMethods);
  f("AllowHeaders", s.AllowHeaders);
  f("AllowCredentials", s.AllowCredentials);
  f("MaxAge", s.MaxAge);
}

template <class F>
void Fields(pc::GZIP& s, F& f) {
  f("Enable", s.Enable);
  f("ExcludedExtentions", s.ExcludedExtentions);
  f("ExcludedPaths", s.ExcludedPaths);
}

template <class F>
void Fields(pc::RateLimiter& s, F& f) {
  f("Enable", s.Enable);
  f("Count", s.Count);
  f("RedisDB", s.RedisDB);
}

template <class F>
void Fields(pc::MQ& s, F& f) {
  f("MQType", s.MQType);
  f("TopicPrefix", s.TopicPrefix);
}

template <class F>
void Fields(pc::MQTT& s, F& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password);
}

template <class F>
void Fields(pc::RabbitMQ& s, F& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password);
  f("VHost", s.VHost);
  f("Exchange", s.Exchange);
  f("Queue", s.Queue);
}

template <class F>
void Fields(pc::JWTAuth& s, F& f) {
  f("Enable", s.Enable);
  f("SigningMethod", s.SigningMethod);
  f("SigningKey", s.SigningKey);
  f("Expired", s.Expired);
  f("Store", s.Store);
  f("FilePath", s.FilePath);
  f("RedisDB", s.RedisDB);
  f("RedisPrefix", s.RedisPrefix);
}

template <class F>
void Fields(pc::API& s, F& f) {
  f("Schema", s.Schema);
  f("Host", s.Host);
  f("Timeout", s.Timeout);
  f("Hosts", s.Hosts);
  f("MaxResponseBytes", s.MaxResponseBytes);
}

template <class F>
void Fields(pc::Zeebe& s, F& f) {
  f("GatewayAddress", s.GatewayAddress);
  f("UsePlaintextConnection", s.UsePlaintextConnection);
  f("AppliedRecordTtl", s.AppliedRecordTtl);
  f("RetryBackoff", s.RetryBackoff);
  f("MaxReceiveBytes", s.MaxReceiveBytes);
}

template <class F>
void Fields(Config& c, F& f) {
  f("RunMode", c.RunMode);
  f("PrintConfig", c.PrintConfig);
  f("Swagger", c.Swagger);
  f("FileServer", c.FileServer);
  f("SVG", c.SVG);
  f("Log", c.Log);
  f("Mongo", c.Mongo);
  f("Influx", c.Influx);
  f("Redis", c.Redis);
  f("HTTP", c.HTTP);
  f("Root", c.Root);
  f("CORS", c.CORS);
  f("GZIP", c.GZIP);
  f("RateLimiter", c.RateLimiter);
  f("MQ", c.MQ);
  f("MQTT", c.MQTT);
  f("RabbitMQ", c.RabbitMQ);
  f("JWTAuth", c.JWTAuth);
  f("API", c.API);
  f("Zeebe", c.Zeebe);
}

// True for the record types above (they are walked field by field).
template <class T, class F>
concept Record = requires(T& t, F& f) {
  Fields(t, f);
};

}  // namespace velmora::config::internal
