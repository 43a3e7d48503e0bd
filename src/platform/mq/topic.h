#pragma once
// Topics are passed around as lists of parts. MQTT joins them with "/" into a topic (filter),
// AMQP with "." into a routing key (binding pattern); wildcards travel as parts of their own.

#include <string>
#include <string_view>
#include <vector>

namespace platform::mq {

inline constexpr std::string_view kMqttSeparator = "/";
inline constexpr std::string_view kAmqpSeparator = ".";

// The parts joined with `sep` ({} gives "").
std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep);

// Cuts `topic` at `sep`: a positive `limit` n gives at most n parts, the last one holding the
// unsplit rest; 0 gives an empty list; a negative limit cuts at every separator. An empty topic
// gives one empty part (for any limit but 0).
std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int limit);

// True when an MQTT topic filter ("+" one level, "#" this level and all below) matches the topic
// name. Wildcards in the first level never match topics that start with "$". A shared
// subscription's filter ("$share/<group>/<filter>") matches what <filter> matches.
bool MatchTopic(std::string_view filter, std::string_view topic);

}  // namespace platform::mq
