#pragma once
// The field list of the service's configuration record, in declaration order and named as in the
// file (platform/config/record.h); the sections list their own fields.

#include "platform/config/fields.h"
#include "velmora/config/config.h"

namespace velmora::config {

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
  f("Script", c.Script);
  f("Metrics", c.Metrics);
}

}  // namespace velmora::config
