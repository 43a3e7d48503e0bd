#pragma once
// The data-access record: the shared storage and workflow clients, created once by the wiring and
// read by every job. It owns nothing; the wiring's clean-up functions close the clients.

#include <memory>

#include "platform/mongo/client.h"
#include "platform/redis/client.h"

namespace platform::flow {
class Client;
}  // namespace platform::flow

namespace velmora::model {

struct Velmora {
  std::shared_ptr<platform::mongo::Client> DB;
  std::shared_ptr<platform::redis::Client> RedisDB;
  std::shared_ptr<platform::flow::Client> ZBClient;
};

}  // namespace velmora::model
