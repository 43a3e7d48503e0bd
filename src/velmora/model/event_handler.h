#pragma once
// Event-handler records as stored in MongoDB.

#include <string>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace velmora::model {

struct EventHandlerMongo {
  std::string ID;                                                    // stored "_id", JSON "id"
  std::string HandlerName;                                           // "handlerName"
  std::string Event;                                                 // "event"
  platform::json::Value Settings = platform::json::Value::object();  // "settings"
  std::string Type;                                                  // "type"

  // Reads a stored document (keys "_id", "handlerName", "event", "settings", "type"; nested keys
  // kept as stored). A member of the wrong type is an error.
  static platform::Result<EventHandlerMongo> FromStored(const platform::json::Value& stored);
  // The JSON form, with "id".
  platform::json::Value ToJSON() const;
};

}  // namespace velmora::model
