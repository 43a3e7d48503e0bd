#include <gtest/gtest.h>

#include "platform/cache/table.h"
#include "support/fake_redis.h"
#include "velmora/bll/columns.h"

namespace velmora::bll {
namespace {

using platform::Context;
using velmora::testing::FakeRedis;

class TableReadsTest : public ::testing::Test {
 protected:
  // Every test has a project of its own: what a table's jobs read is remembered per process.
  TableReadsTest()
      : project_("reads-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

  void Define(const std::string& id, const std::string& definition) {
    redis_->SetField(project_ + "/table", id, definition);
  }
  // One job's reading of "T1" with a reader of its own, as the handler does.
  platform::Result<TableSchema> Job() {
    return getTableSchemaColsNameMap(
        Context::Background(), platform::cache::table::JobReader(redis_, nullptr), project_, "T1");
  }
  static std::string RelateTo(const platform::Result<TableSchema>& schema) {
    if (!schema.ok()) return "<" + schema.error().message() + ">";
    auto it = schema->columns.find("parts");
    return it == schema->columns.end() ? "<no column>" : it->second.RelateTo;
  }
  // Commands since the last call: {HGET, HMGET}.
  std::pair<int, int> Commands() {
    std::pair<int, int> now{redis_->hget_calls(), redis_->hmget_calls()};
    std::pair<int, int> since{now.first - seen_.first, now.second - seen_.second};
    seen_ = now;
    return since;
  }

  std::shared_ptr<FakeRedis> redis_ = std::make_shared<FakeRedis>();
  std::string project_;
  std::pair<int, int> seen_{0, 0};
};

const char* Relating(const char* target) {
  static std::string text;
  text = std::string(R"({"name":"orders","schema":{"properties":{"Parts":{"type":"array",)") +
         R"("key":"parts","relate":{"id":")" + target + R"("}}}}})";
  return text.c_str();
}

// Every job reads its table and the tables it relates to from the cache; from the second job on
// they come in one command.
TEST_F(TableReadsTest, RelatedTablesComeWithTheTableFromTheSecondJobOn) {
  Define("T1", Relating("T2"));
  Define("T2", R"({"name":"part"})");
  Define("T3", R"({"name":"gear"})");

  EXPECT_EQ(RelateTo(Job()), "ext_part");
  EXPECT_EQ(Commands(), std::make_pair(2, 0));
  EXPECT_EQ(RelateTo(Job()), "ext_part");
  EXPECT_EQ(Commands(), std::make_pair(0, 1));

  // A related table's definition changed: the job sees the change.
  Define("T2", R"({"name":"piece"})");
  EXPECT_EQ(RelateTo(Job()), "ext_piece");
  EXPECT_EQ(Commands(), std::make_pair(0, 1));

  // The table now relates to another one: read on its own once, then with the table again.
  Define("T1", Relating("T3"));
  EXPECT_EQ(RelateTo(Job()), "ext_gear");
  EXPECT_EQ(Commands(), std::make_pair(1, 1));
  EXPECT_EQ(RelateTo(Job()), "ext_gear");
  EXPECT_EQ(Commands(), std::make_pair(0, 1));

  // No relation left: the table alone.
  Define("T1", R"({"name":"orders","schema":{"properties":{}}})");
  EXPECT_EQ(RelateTo(Job()), "<no column>");
  EXPECT_EQ(Commands(), std::make_pair(0, 1));
  EXPECT_EQ(RelateTo(Job()), "<no column>");
  EXPECT_EQ(Commands(), std::make_pair(1, 0));
}

// A table relating to more tables than a job's first command asks for: the first 16 come with the
// table, the others are read on their own, and every column still gets its table.
TEST_F(TableReadsTest, AtMostSixteenRelatedTablesComeWithTheTable) {
  std::string properties;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "R" + std::to_string(i);
    Define(id, R"({"name":"n)" + std::to_string(i) + R"("})");
    if (i > 0) properties += ",";
    properties += R"("C)" + std::to_string(i) + R"(":{"type":"array","key":"c)" +
                  std::to_string(i) + R"(","relate":{"id":")" + id + R"("}})";
  }
  Define("T1", R"({"name":"orders","schema":{"properties":{)" + properties + "}}}");
  auto related = [](const platform::Result<TableSchema>& schema) {
    int found = 0;
    if (!schema.ok()) return -1;
    for (const auto& [key, column] : schema->columns) {
      if (column.RelateTo == "ext_n" + key.substr(1)) ++found;
    }
    return found;
  };
  EXPECT_EQ(related(Job()), 20);
  EXPECT_EQ(Commands(), std::make_pair(21, 0));
  EXPECT_EQ(related(Job()), 20);
  EXPECT_EQ(Commands(), std::make_pair(4, 1));
}

TEST_F(TableReadsTest, AFailingCacheFailsTheJobAlike) {
  Define("T1", Relating("T2"));
  Define("T2", R"({"name":"part"})");
  ASSERT_EQ(RelateTo(Job()), "ext_part");
  redis_->FailReads("redis: connection refused");
  EXPECT_EQ(RelateTo(Job()), "<redis: connection refused>");
  redis_->FailReads("");
  EXPECT_EQ(RelateTo(Job()), "ext_part");
}

}  // namespace
}  // namespace velmora::bll
