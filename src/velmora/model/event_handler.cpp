#include "velmora/model/event_handler.h"

namespace velmora::model {

platform::Result<EventHandlerMongo> EventHandlerMongo::FromStored(
    const platform::json::Value& stored) {
  EventHandlerMongo record;
  platform::json::FieldReader r(stored, "EventHandlerMongo");
  // The fields are read in one chain with no check between them; the status tested after it
  // decides for the whole record, and a failure discards the partly filled struct.
  r.Text("_id", record.ID)
      .Text("handlerName", record.HandlerName)
      .Text("event", record.Event)
      .Custom("settings", record.Settings,
              [](const platform::json::Value& v) -> platform::Result<platform::json::Value> {
                // A list or plain text as settings is refused with its JSON type named in the
                // message. An accepted object is copied whole, without looking at its members.
                if (!v.is_object()) {
                  return platform::Errorf(
                      platform::ErrorCode::kInvalidArgument,
                      "json: cannot unmarshal {} into field EventHandlerMongo.settings of type "
                      "object",
                      platform::json::TypeName(v));
                }
                return v;
              })
      .Text("type", record.Type);
  if (!r.status().ok()) return r.status().error();
  return record;
}

platform::json::Value EventHandlerMongo::ToJSON() const {
  return platform::json::Value{{"id", ID},
                               {"handlerName", HandlerName},
                               {"event", Event},
                               {"settings", Settings},
                               {"type", Type}};
}

}  // namespace velmora::model
