#include "velmora/bll/selection.h"

#include <string>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/timex/time.h"
#include "velmora/bll/diagnostic.h"
#include "velmora/bll/period.h"

namespace velmora::bll {
namespace {

namespace log = platform::log;
using platform::timex::Time;

class Walker {
 public:
  Walker(const ExcelColNameTypeExtMap& columns, const Time& now, std::string_view process_id,
         std::vector<TimeCondition>& periods)
      : columns_(columns), now_(now), process_id_(process_id), periods_(periods) {}

  void Walk(json::Value& query) {
    if (!query.is_object()) return;
    for (auto it = query.begin(); it != query.end(); ++it) {
      FieldCondition(it.key(), it.value(), true);
      if (it.key() == "$or" && it.value().is_array()) {
        for (json::Value& branch : it.value()) Branch(branch);
      }
    }
  }

 private:
  void Branch(json::Value& branch) {
    if (!branch.is_object()) return;
    for (auto it = branch.begin(); it != branch.end(); ++it) {
      if (it.key() == "$and" && it.value().is_array()) {
        for (json::Value& element : it.value()) {
          if (!element.is_object()) continue;
          for (auto el = element.begin(); el != element.end(); ++el) {
            FieldCondition(el.key(), el.value(), false);
          }
        }
      } else {
        FieldCondition(it.key(), it.value(), false);
      }
    }
  }

  // A condition on a formatted column or a system time field becomes a time condition.
  void FieldCondition(const std::string& key, json::Value& value, bool top_level) {
    auto col = columns_.find(key);
    if (col != columns_.end()) {
      if (top_level) Diagnostic({"excelColNameTypeExtMap[key] in:", key});
      if (!col->second.Format.empty()) ConvertTimes(key, value);
      return;
    }
    if (key != "createTime" && key != "modifyTime") return;
    if (top_level && log::DiagnosticsEnabled()) {
      const std::string shown = value.is_string() ? value.get<std::string>() : json::Dump(value);
      Diagnostic({"createTime[key] in:", key, "val:", shown});
      if (value.is_string()) Diagnostic({"val.(string):", value.get_ref<const std::string&>()});
    }
    ConvertTimes(key, value);
  }

  // Strings, directly or as operands of an operator object, are converted in place; a skipped
  // conversion keeps the value.
  void ConvertTimes(const std::string& key, json::Value& value) {
    if (value.is_object()) {
      for (auto& operand : value) {
        if (!operand.is_string()) continue;
        if (auto r = Convert(key, operand.get_ref<const std::string&>())) operand = std::move(*r);
      }
    } else if (value.is_string()) {
      if (auto r = Convert(key, value.get_ref<const std::string&>())) value = std::move(*r);
    }
  }

  std::optional<json::Value> Convert(const std::string& key, const std::string& text) {
    std::optional<json::Value> converted = ConvertPeriodValue(text, now_, process_id_);
    periods_.push_back({key, text, converted ? *converted : json::Value(text), !converted});
    return converted;
  }

  const ExcelColNameTypeExtMap& columns_;
  const Time& now_;
  std::string_view process_id_;
  std::vector<TimeCondition>& periods_;
};

}  // namespace

platform::templates::Placement QueryPlacement(std::span<const platform::templates::PathStep> path) {
  using platform::templates::Placement;
  if (path.empty() || path[0].element || path[0].key.size() != 5 ||
      platform::AsciiLower(path[0].key) != "query") {
    return Placement::kAsGiven;
  }
  std::span<const platform::templates::PathStep> rest = path.subspan(1);
  // A "filter" object is the query; "filter" holding a list is a field like any other.
  if (rest.size() >= 2 && !rest[0].element && rest[0].key == "filter" && !rest[1].element) {
    rest = rest.subspan(1);
  } else if (rest.size() == 1 && !rest[0].element && rest[0].key == "filter") {
    return Placement::kAsGiven;
  }
  Placement placement = Placement::kAsGiven;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i].element) continue;
    const std::string& key = rest[i].key;
    if (key == "$where") return Placement::kCode;
    if (key == "$function") {
      // Its arguments are expressions; its body (and the rest of its definition) is code.
      if (i + 1 < rest.size() && !rest[i + 1].element && rest[i + 1].key == "args") {
        placement = Placement::kExpression;
        ++i;
        continue;
      }
      return Placement::kCode;
    }
    // What "$literal" holds is not evaluated: a value like any other.
    if (key == "$literal" && placement == Placement::kExpression) return Placement::kValue;
    if (key == "$expr") {
      placement = Placement::kExpression;
    } else if (!key.starts_with('$') && placement == Placement::kAsGiven) {
      placement = Placement::kValue;
    }
  }
  return placement;
}

platform::Result<Selection> BuildSelectionFilter(
    ExtFlowSettings& settings, const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
    const Time& timeNowRaw, std::string_view processId) {
  // The stored escape "@#$" was turned into "$" once, when the settings' templates were resolved,
  // and the decoder made every number a double (but for integers a double would round). What is
  // left to check is that the query can be sent at all (a script may have put a NaN into it).
  if (auto text = json::Encode(settings.Query); !text.ok()) {
    log::Errorf("流程中序列化过滤参数失败:{}", text.error().message());
    return text.error();
  }

  Selection selection;
  if (settings.SelectTyp == "记录选择") {
    if (settings.SelectRecord.empty()) {
      log::Debugf("记录选择长度为0");
      return selection;
    }
    json::Value ids = json::Value::array();
    for (const GeneralIDName& record : settings.SelectRecord) ids.push_back(record.ID);
    selection.filter = json::Value{{"_id", {{"$in", std::move(ids)}}}};
    return selection;
  }
  if (settings.SelectTyp == "范围定义") {
    json::Value* query = &settings.Query;
    if (query->is_object()) {
      auto filter = query->find("filter");
      if (filter != query->end() && filter->is_object()) query = &*filter;
    }
    Walker(excelColNameTypeExtMap, timeNowRaw, processId, selection.periods).Walk(*query);
    // The filter is the query itself, taken out of the settings rather than copied: nothing reads
    // the settings' query after this.
    selection.filter = std::move(*query);
    return selection;
  }
  selection.filter = json::Value(nullptr);
  return selection;
}

}  // namespace velmora::bll
