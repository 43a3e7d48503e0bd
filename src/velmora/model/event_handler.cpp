#include "velmora/model/event_handler.h"

namespace velmora::model {

platform::Status EventHandlerMongo::FromStored(const platform::json::Value& stored,
                                               EventHandlerMongo& out) {
  EventHandlerMongo record;
  platform::json::FieldReader r(stored, "EventHandlerMongo");
  r.Text("_id", record.ID)
      .Text("handlerName", record.HandlerName)
      .Text("event", record.Event)
      .Custom("settings", record.Settings,
              [](const platform::json::Value& v, platform::json::Value& settings) {
                if (!v.is_object()) {
                  return platform::Status(platform::Errorf(
                      "json: cannot unmarshal {} into field EventHandlerMongo.settings of type "
                      "object",
                      platform::json::TypeName(v)));
                }
                settings = v;
                return platform::Status::Ok();
              })
      .Text("type", record.Type);
  if (!r.status().ok()) return r.status();
  out = std::move(record);
  return platform::Status::Ok();
}

platform::json::Value EventHandlerMongo::ToJSON() const {
  return platform::json::Value{{"id", ID},
                               {"handlerName", HandlerName},
                               {"event", Event},
                               {"settings", Settings},
                               {"type", Type}};
}

}  // namespace velmora::model
