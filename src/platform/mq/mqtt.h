#pragma once
// The MQTT 3.1.1 side of MQ.

#include "platform/config/sections.h"
#include "platform/mq/mq.h"

namespace platform::mq {

// Connects to "tcp://Host:Port" and waits for the outcome (bounded by the 20 s connect timeout).
// Losing the connection later hands "MQTT Lost错误: ..." to `on_lost` (see LostHandler), once.
Result<Opened> NewMQTT(const config::MQTT& cfg, LostHandler on_lost = nullptr);

}  // namespace platform::mq
