/*
 * Checks the topic helpers against tables of cases: joining parts with a separator, splitting a
 * topic with a limit, and matching a topic against an MQTT filter. Joining and splitting are tried
 * with the separators of both protocols, matching with MQTT's form only. The tests share no state
 * and need no broker. Rows are checked with EXPECT, so one wrong row does not hide those after it.
 */
#include "platform/mq/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(JoinTopicTest, JoinsWithTheSeparator) {
  struct Case {
    Parts parts;
    std::string_view sep;
    std::string want;
  };
  // A separator goes between neighbours and nowhere else: two empty parts give "/", a single part
  // gives none, and no parts give an empty text. Wildcards are copied like any other part and not
  // translated between the protocols.
  const Case cases[] = {
      {{"a", "b", "#"}, kMqttSeparator, "a/b/#"},
      {{"a", "b", "#"}, kAmqpSeparator, "a.b.#"},
      {{"a", "+", "c"}, kMqttSeparator, "a/+/c"},
      {{"a", "*", "c"}, kAmqpSeparator, "a.*.c"},
      {{"single"}, kMqttSeparator, "single"},
      {{}, kMqttSeparator, ""},
      {{"", ""}, kMqttSeparator, "/"},
      {{"", "a"}, kAmqpSeparator, ".a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinTopic(c.parts, c.sep), c.want) << c.want;
  }
}

TEST(SplitTopicTest, HonoursTheLimit) {
  struct Case {
    std::string topic;
    std::string_view sep;
    int limit;
    Parts want;
  };
  // A negative limit splits everywhere, 0 gives no parts, and n gives at most n, the last keeping
  // the rest unsplit: "x/y/z/w" with 2 becomes "x" and "y/z/w". Empty levels are kept, so "/a/"
  // has three parts, and an empty topic is one empty part unless the limit is 0.
  const Case cases[] = {
      {"x/y/z/w", kMqttSeparator, 2, {"x", "y/z/w"}},
      {"x/y/z/w", kMqttSeparator, 0, {}},
      {"x/y/z/w", kMqttSeparator, -1, {"x", "y", "z", "w"}},
      {"x/y/z/w", kMqttSeparator, -7, {"x", "y", "z", "w"}},
      {"x/y/z/w", kMqttSeparator, 1, {"x/y/z/w"}},
      {"x/y/z/w", kMqttSeparator, 4, {"x", "y", "z", "w"}},
      {"x/y/z/w", kMqttSeparator, 10, {"x", "y", "z", "w"}},
      {"x.y.z.w", kAmqpSeparator, 3, {"x", "y", "z.w"}},
      {"x.y/z", kAmqpSeparator, -1, {"x", "y/z"}},
      {"", kMqttSeparator, -1, {""}},
      {"", kMqttSeparator, 2, {""}},
      {"", kMqttSeparator, 0, {}},
      {"a//b", kMqttSeparator, -1, {"a", "", "b"}},
      {"/a/", kMqttSeparator, -1, {"", "a", ""}},
      {"/a/", kMqttSeparator, 2, {"", "a/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, c.sep, c.limit), c.want)
        << "topic \"" << c.topic << "\" limit " << c.limit;
  }
}

TEST(MatchTopicTest, FollowsMqttWildcards) {
  struct Case {
    std::string filter;
    std::string topic;
    bool want;
  };
  // A filter that begins with a wildcard does not match a topic that begins with "$". For shared
  // subscriptions the first two levels are set aside: "$share/g/a/#" is matched as "a/#", and
  // "$share/g/#" as "#", which still misses "$SYS/x". With no filter after the group, or with an
  // empty group, nothing matches.
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},
      {"a/+", "a", false},
      {"a/+", "a/", true},  // an empty level is a level
      {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/d", false},
      {"+/+", "a/b", true},
      {"+", "a", true},
      {"+", "a/b", false},
      {"a/#", "a", true},  // "#" includes the parent level
      {"a/#", "a/b", true},
      {"a/#", "a/b/c/d", true},
      {"a/#", "b/a", false},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/b/#", "a/b", true},
      {"a/b/#", "a/bc", false},
      {"a/#/c", "a/b/c", false},  // "#" is valid only last
      {"+/b", "$SYS/b", false},
      {"#", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"a", "A", false},
      {"", "", true},
      {"/+", "/x", true},
      // Shared subscriptions match by their filter; the group is no level of the topic.
      {"$share/g/a/#", "a/x", true},
      {"$share/g/a/+", "b/x", false},
      {"$share/g/a/b", "g/a/b", false},
      {"$share/g/#", "$SYS/x", false},
      {"$share/g", "g", false},
      {"$share//a", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchTopic(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace platform::mq
