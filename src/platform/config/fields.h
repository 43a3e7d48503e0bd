/*
 * Binds configuration key names to struct members. Each Fields overload takes one section and a
 * visitor f, and calls f with the key, the member itself and, for some, a marker or a range. What
 * happens to the member is up to the visitor, so the same list can serve different visitors. A
 * member without a line here is not passed to any visitor, so a new setting needs both the member
 * and its line.
 */
#pragma once
// The field lists of the shared configuration sections (see record.h for the protocol).

#include "platform/config/record.h"
#include "platform/config/sections.h"

namespace platform::config {

// The keys of an encrypted connection, in the section that holds them.
template <class F>
void TLSFields(TLS& s, F& f) {
  // These keys are passed flat, without a prefix, so a section that calls this must not list any
  // of the same names itself, or the visitor would meet that key twice.
  f("Tls", s.Enabled);
  f("CaFile", s.CaFile);
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ServerName", s.ServerName);
}

template <class F>
void Fields(Log& s, F& f) {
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
void Fields(Mongo& s, F& f) {
  // Markers are given per call, not per section: kURLPassword goes with address fields, kSecret
  // with fields that hold the credential itself. A new field of either kind needs its marker
  // written here.
  f("Addr", s.Addr, kURLPassword);
  f("DBName", s.DBName);
  f("PoolSize", s.PoolSize, kNotNegative);
  f("HeartbeatInterval", s.HeartbeatInterval);
  f("MaxConnIdleTime", s.MaxConnIdleTime);
}

template <class F>
void Fields(Influx& s, F& f) {
  f("Protocol", s.Protocol);
  f("Addr", s.Addr, kURLPassword);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("Timeout", s.Timeout);
}

template <class F>
void Fields(Redis& s, F& f) {
  f("Type", s.Type);
  f("Addrs", s.Addrs, kURLPassword);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("PoolSize", s.PoolSize, kNotNegative);
  // The same visitor is handed on, so Tls, CaFile and the rest arrive as keys of the Redis
  // section, next to Addrs, not under a nested name.
  TLSFields(s.Tls, f);
}

template <class F>
void Fields(HTTP& s, F& f) {
  f("Host", s.Host, kURLPassword);
  // The MQTT and RabbitMQ ports use this same constant, so changing it moves the bounds of all
  // three.
  f("Port", s.Port, kPortRange);
  // This section lists its own CertFile and KeyFile and does not call TLSFields, so Tls, CaFile
  // and ServerName are not among its keys.
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ShutdownTimeout", s.ShutdownTimeout);
  f("MaxContentLength", s.MaxContentLength);
  f("MaxLoggerLength", s.MaxLoggerLength);
}

template <class F>
void Fields(Root& s, F& f) {
  f("UserName", s.UserName);
}

template <class F>
void Fields(CORS& s, F& f) {
  f("Enable", s.Enable);
  f("AllowOrigins", s.AllowOrigins);
  f("AllowMethods", s.AllowMethods);
  f("AllowHeaders", s.AllowHeaders);
  f("AllowCredentials", s.AllowCredentials);
  f("MaxAge", s.MaxAge);
}

template <class F>
void Fields(GZIP& s, F& f) {
  f("Enable", s.Enable);
  // The spelling is part of the key: changing the string changes the name the visitor is given,
  // and configurations written with this one would stop matching.
  f("ExcludedExtentions", s.ExcludedExtentions);
  f("ExcludedPaths", s.ExcludedPaths);
}

template <class F>
void Fields(RateLimiter& s, F& f) {
  f("Enable", s.Enable);
  f("Count", s.Count);
  f("RedisDB", s.RedisDB);
}

template <class F>
void Fields(MQ& s, F& f) {
  f("MQType", s.MQType);
  f("TopicPrefix", s.TopicPrefix);
}

template <class F>
void Fields(MQTT& s, F& f) {
  f("Host", s.Host, kURLPassword);
  f("Port", s.Port, kPortRange);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  TLSFields(s.Tls, f);
}

template <class F>
void Fields(RabbitMQ& s, F& f) {
  f("Host", s.Host, kURLPassword);
  f("Port", s.Port, kPortRange);
  f("Username", s.Username);
  f("Password", s.Password, kSecret);
  f("VHost", s.VHost);
  f("Exchange", s.Exchange);
  f("Queue", s.Queue);
  TLSFields(s.Tls, f);
}

template <class F>
void Fields(JWTAuth& s, F& f) {
  f("Enable", s.Enable);
  f("SigningMethod", s.SigningMethod);
  f("SigningKey", s.SigningKey, kSecret);
  f("Expired", s.Expired);
  // Store does not steer the list: FilePath, RedisDB and RedisPrefix are visited whatever it
  // holds.
  f("Store", s.Store);
  f("FilePath", s.FilePath);
  f("RedisDB", s.RedisDB);
  f("RedisPrefix", s.RedisPrefix);
}

template <class F>
void Fields(API& s, F& f) {
  f("Schema", s.Schema);
  f("Host", s.Host, kURLPassword);
  f("Timeout", s.Timeout);
  f("Hosts", s.Hosts, kURLPassword);
  f("MaxResponseBytes", s.MaxResponseBytes, kNotNegative);
}

template <class F>
void Fields(Zeebe& s, F& f) {
  f("GatewayAddress", s.GatewayAddress, kURLPassword);
  // Connection settings have their own names here, such as CaCertificatePath, instead of those
  // from TLSFields.
  f("UsePlaintextConnection", s.UsePlaintextConnection);
  // kPositive leaves out 0, which the kNotNegative fields of this section, such as RetryBackoff
  // and KeepAlive, admit.
  f("AppliedRecordTtl", s.AppliedRecordTtl, kPositive);
  f("AppliedRecordPrefix", s.AppliedRecordPrefix);
  f("RetryBackoff", s.RetryBackoff, kNotNegative);
  f("MaxReceiveBytes", s.MaxReceiveBytes, kNotNegative);
  f("MaxMessageBytes", s.MaxMessageBytes, kPositive);
  f("CaCertificatePath", s.CaCertificatePath);
  f("OverrideAuthority", s.OverrideAuthority);
  f("KeepAlive", s.KeepAlive, kNotNegative);
  f("ClientId", s.ClientId);
  f("ClientSecret", s.ClientSecret, kSecret);
  f("AuthorizationServerUrl", s.AuthorizationServerUrl, kURLPassword);
  f("TokenAudience", s.TokenAudience);
  f("TokenScope", s.TokenScope);
  f("StreamEnabled", s.StreamEnabled);
  f("StreamTimeout", s.StreamTimeout, kNotNegative);
  // The range starts at 1, so 0 lies outside it, here and for MaxJobsActive. Each has its own
  // upper constant, so one can be raised without the other.
  f("Concurrency", s.Concurrency, Range{1, kMaxConcurrency});
  f("MaxJobsActive", s.MaxJobsActive, Range{1, kMaxJobsActive});
  f("TenantIds", s.TenantIds);
}

template <class F>
void Fields(Script& s, F& f) {
  f("ModuleDir", s.ModuleDir);
}

template <class F>
void Fields(Metrics& s, F& f) {
  f("Addr", s.Addr, kURLPassword);
  // An interval of 0 falls outside kPositive, so it cannot be used as a value meaning off.
  f("PingInterval", s.PingInterval, kPositive);
}

}  // namespace platform::config
