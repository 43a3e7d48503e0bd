/*
 * Checks how the properties of a table definition turn into columns keyed by each property's
 * "key", and how a definition's own name is decoded. Build passes literal properties straight to
 * ColumnMapFromDefinition, while the other cases go through getTableSchemaColsNameMap, which first
 * reads the definition by id. Both take their definitions from Reader, an in-memory source that
 * can supply a table, an empty object or a read error. That lets the tests tell apart a failure on
 * the table itself, which is an error, from one on a related table, which is tolerated.
 */
#include "velmora/bll/columns.h"

#include <gtest/gtest.h>

#include <map>

#include "support/json_text.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;

using velmora::testing::J;

// Definitions by table id; "broken" fails to read.
TableDefinitionReader Reader(std::map<std::string, json::Value> tables) {
  // The map is captured by copy because the returned function outlives the argument.
  return [tables](const platform::Context&, const std::string&,
                  const std::string& id) -> platform::Result<TableDefinition> {
    if (id == "broken") return platform::Error("redis: connection refused");
    auto it = tables.find(id);
    // An unknown id yields an empty object and not an error, so "missing" and "broken" exercise
    // different paths.
    return std::make_shared<const json::Value>(it == tables.end() ? json::Value::object()
                                                                  : it->second);
  };
}

// Wraps `properties` in a definition named "orders" and builds its columns. The default reader
// knows only T2, named "part"; relations to other ids need a reader of their own.
ExcelColNameTypeExtMap Build(const char* properties, const TableDefinitionReader& reader = Reader(
                                                         {{"T2", J(R"({"name":"part"})")}})) {
  json::Value def = {{"name", "orders"}, {"schema", {{"properties", J(properties)}}}};
  return ColumnMapFromDefinition(platform::Context::Background(), def, reader, "p1");
}

TEST(ColumnMap, ColumnsByTypeAndRelation) {
  auto m = Build(R"({
    "Due":   {"type":"string","key":"d1","format":"custom","layout":"2006/01/02"},
    "Due2":  {"type":"string","key":"d1b","format":"custom"},
    "Day":   {"type":"string","key":"d2","format":"date","layout":"ignored"},
    "Owner": {"type":"array","key":"owner","relateTo":"User"},
    "Dept":  {"type":"array","key":"dept","relateTo":"Department"},
    "Alarm": {"type":"array","key":"alarm","relateTo":"Warning"},
    "M":     {"type":"object","key":"k","relateTo":"Machine"},
    "Parts": {"type":"array","key":"parts","relate":{"id":"T2","fields":[{"key":"a"},{"key":"b"}]}},
    "Parts2":{"type":"array","key":"parts2","relate":{"id":"T2","relateName":"title",
              "fields":[{"key":"a"},"x",{"nokey":1},{"key":"b"}]}},
    "NoId":  {"type":"object","key":"noid","relate":{"relateName":"t","fields":[{"key":"a"},{"key":"b"}]}},
    "NoId2": {"type":"object","key":"noid2","relate":{"fields":[{"key":"a"},{"key":"b"}]}},
    "Img":   {"type":"array","key":"img","fieldType":"image"},
    "Num":   {"type":"number","key":"n","dbType":"int","need":true,"unique":true},
    "Upper": {"type":"String","key":"u","format":"date"},
    "Texts": {"type":"string","key":"t","need":"true","unique":"true"}
  })");

  // Expected values of one column, found by `key`; an empty string means that the field must stay
  // empty.
  struct Want {
    std::string key, format, layout, relate_to, relate_name, field_type, relate_field, special;
  };
  // For example, "Due" keeps its layout because its format is custom, while "Day" has format date
  // and loses it. "Parts" relates to T2, whose name "part" gives "ext_part"; its first field key
  // "a" becomes the relate name and "b" the relate field. "Parts2" brings its own relate name
  // "title", and its entries without a usable key are passed over. Without a relation id, as in
  // "NoId", only the relate name is filled.
  std::vector<Want> wants = {
      {"d1", "custom", "2006/01/02", "", "", "", "", ""},
      {"d1b", "custom", "", "", "", "", "", ""},
      {"d2", "date", "", "", "", "", "", ""},
      {"owner", "", "", "user", "name", "user", "", ""},
      {"dept", "", "", "dept", "name", "department", "", ""},
      {"alarm", "", "", "warning", "desc", "warning", "", ""},
      {"k", "", "", "", "", "machine", "", ""},
      {"parts", "", "", "ext_part", "a", "part", "b", ""},
      {"parts2", "", "", "ext_part", "title", "part", "b", ""},
      {"noid", "", "", "", "t", "", "", ""},
      {"noid2", "", "", "", "a", "", "", ""},
      {"img", "", "", "", "", "", "", "image"},
      {"n", "", "", "", "", "", "", ""},
      {"u", "", "", "", "", "", "", ""},
      {"t", "", "", "", "", "", "", ""},
  };
  // Comparing sizes first catches an unexpected extra column, which the loop over the wanted keys
  // would not notice.
  ASSERT_EQ(m.size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    // Asserted before the lookup because at() throws on an absent key.
    ASSERT_TRUE(m.count(w.key));
    const auto& c = m.at(w.key);
    EXPECT_EQ(c.Format, w.format);
    EXPECT_EQ(c.Layout, w.layout);
    EXPECT_EQ(c.RelateTo, w.relate_to);
    EXPECT_EQ(c.RelateName, w.relate_name);
    EXPECT_EQ(c.FieldType, w.field_type);
    EXPECT_EQ(c.RelateField, w.relate_field);
    EXPECT_EQ(c.SpecialObj, w.special);
    // Holds for plain columns such as "n" too, not just for those with a relation.
    EXPECT_TRUE(c.IsForeign);
  }
  EXPECT_EQ(m.at("n").DbType, "int");
  EXPECT_TRUE(m.at("n").Required);
  EXPECT_TRUE(m.at("n").Unique);
  // The property's name is kept in the column, while the map is keyed by "n".
  EXPECT_EQ(m.at("n").Name, "Num");
  // The type is kept as written, and it is matched by case: "String" does not count as "string",
  // so the row for "u" above expects no format although the property has one.
  EXPECT_EQ(m.at("u").DataType, "String");
  EXPECT_FALSE(m.at("t").Required);  // "need" given as text
  EXPECT_FALSE(m.at("t").Unique);    // "unique" given as text
}

TEST(ColumnMap, UnreadableRelatedTableFallsBackToItsName) {
  auto m = Build(R"({
    "A": {"type":"array","key":"a","relate":{"id":"broken","name":"spare","fields":[{"key":"f"}]}},
    "B": {"type":"array","key":"b","relate":{"id":"broken","fields":[{"key":"f"}]}}
  })");
  // The reader fails for this table, so the prefix "ext_" is put before the relation's own name
  // "spare".
  EXPECT_EQ(m.at("a").RelateTo, "ext_spare");
  EXPECT_EQ(m.at("a").FieldType, "spare");
  EXPECT_EQ(m.at("a").RelateField, "f");
  // With neither a readable table nor a name in the relation there is no target, yet the field key
  // is still taken.
  EXPECT_EQ(m.at("b").RelateTo, "");
  EXPECT_EQ(m.at("b").RelateField, "f");
}

TEST(ColumnMap, EntriesWithoutTextTypeOrKeyAreLeftOut) {
  // A has a number as its type, B has no key and C is not an object; only D qualifies, and the bad
  // entries do not stop it from being read.
  auto m = Build(
      R"({"A":{"type":1,"key":"a"},"B":{"type":"string"},"C":"x","D":{"type":"string","key":"d"}})");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.count("d"));
}

TEST(ColumnMap, DefinitionsWithoutSchemaGiveAnEmptyMap) {
  // T1 has no schema, T3 has a list where the properties object belongs, and "missing" reads as an
  // empty object. Each must succeed with no columns.
  auto reader =
      Reader({{"T1", J(R"({"name":"x"})")}, {"T3", J(R"({"schema":{"properties":[1]}})")}});
  for (const char* id : {"T1", "T3", "missing"}) {
    auto m = getTableSchemaColsNameMap(platform::Context::Background(), reader, "p1", id);
    ASSERT_TRUE(m.ok()) << id;
    EXPECT_TRUE(m->columns.empty()) << id;
  }
  // The table's name comes from the same reading; a missing definition has none.
  auto named = getTableSchemaColsNameMap(platform::Context::Background(), reader, "p1", "T1");
  EXPECT_EQ(TableName(*named->definition).value(), "x");
  auto missing =
      getTableSchemaColsNameMap(platform::Context::Background(), reader, "p1", "missing");
  EXPECT_EQ(TableName(*missing->definition).value(), "");
  // A read error on the table itself is passed on with its message unchanged, unlike one on a
  // related table.
  auto failed = getTableSchemaColsNameMap(platform::Context::Background(), reader, "p1", "broken");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "redis: connection refused");
}

// A definition is read as a generic object: members the handler does not use may have any shape
// (a title per language, an id that is a number), and only the name is ever decoded.
TEST(ColumnMap, OnlyTheNameOfADefinitionIsDecoded) {
  const json::Value intl = J(R"({"id":7,"name":"orders","title":{"zh":"订单","en":"Orders"},
      "schema":{"properties":{"Day":{"type":"string","key":"d","format":"date"}}}})");
  auto reader = Reader({{"T1", intl},
                        {"T2", J(R"({"name":"part","title":{"zh":"零件"}})")},
                        {"T4", J(R"({"name":{"zh":"零件"}})")}});
  auto schema = getTableSchemaColsNameMap(platform::Context::Background(), reader, "p1", "T1");
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  EXPECT_EQ(schema->columns.at("d").Format, "date");

  // An absent or null name is an empty name, but a name of another type, or a definition that is
  // not an object, is an error.
  struct Case {
    const char* definition;
    const char* name;  // nullptr: an error
  } cases[] = {
      {R"({"name":"orders","title":{"zh":"订单"}})", "orders"},
      {R"({"name":null})", ""},
      {"{}", ""},
      {R"({"name":{"zh":"订单"}})", nullptr},
      {R"({"name":1})", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    auto name = TableName(J(c.definition));
    if (c.name) {
      ASSERT_TRUE(name.ok()) << name.error().message();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.ok());
      // The message has to mention "Table", so that a reader of the log can tell what failed to
      // decode.
      EXPECT_NE(name.error().message().find("Table"), std::string::npos) << name.error().message();
    }
  }

  // A related table with a title per language still gives its name; one whose name is no text
  // falls back to the relation's own.
  auto m = Build(R"({
    "P": {"type":"array","key":"p","relate":{"id":"T2","name":"spare","fields":[{"key":"f"}]}},
    "Q": {"type":"array","key":"q","relate":{"id":"T4","name":"spare","fields":[{"key":"f"}]}}
  })",
                 reader);
  EXPECT_EQ(m.at("p").RelateTo, "ext_part");
  EXPECT_EQ(m.at("q").RelateTo, "ext_spare");
}

}  // namespace
}  // namespace velmora::bll
