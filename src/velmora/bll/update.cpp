#include "velmora/bll/update.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/numberx/number.h"
#include "platform/timex/layout.h"
#include "platform/timex/parse.h"

namespace velmora::bll {
namespace {

namespace json = platform::json;
namespace timex = platform::timex;
using platform::Context;
using platform::Error;
using platform::Result;

// The text written for a date-time value into a column of `column.Format`; nullopt when the
// format is none of the known ones (nothing is written then).
std::optional<std::string> FormatForColumn(const timex::Time& t,
                                           const ExcelColNameTypeExt& column) {
  timex::Civil c = t.Fields();
  if (column.Format == "date") return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (column.Format == "time") return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  if (column.Format == "datetime") {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  if (column.Format == "custom") return timex::FormatLayout(t, column.Layout);
  return std::nullopt;
}

// The member of a related record that shows it: RelateField for work tables, else RelateName
// for any relation (also when that is empty: a target without a display field shows nothing, so
// no record qualifies); null when the column is no relation.
const std::string* DisplayKey(const ExcelColNameTypeExt& column) {
  if (!column.RelateField.empty()) return &column.RelateField;
  if (!column.RelateTo.empty()) return &column.RelateName;
  return nullptr;
}

json::Value IdOf(const json::Value& record) {
  auto it = record.find("id");
  return it == record.end() ? json::Value(nullptr) : *it;
}

// Whether `text` is a finite decimal number ("5", "+2.5", "-1e3"): an increase given as such a
// text is sent as it is. Anything else ("abc", "NaN", "Inf", "") can never be added to a column.
bool NumericText(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(number);
}

// Whether an increase may add `value`: a finite number, or a text that reads as one (sent as it
// is).
bool IncreaseAmount(const json::Value& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_number()) return true;
  return value.is_string() && NumericText(value.get_ref<const std::string&>());
}

// The amount of a decrease: the configured number with its sign flipped. An integer beyond 2^53
// (which the decoder keeps exact) is negated as an integer, to keep every digit, where the
// negation fits 64 bits; every other amount as a double.
json::Value Negated(const json::Value& value, double number) {
  constexpr int64_t kExact = int64_t{1} << 53;
  constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() == kTwoTo63) return json::Value(INT64_MIN);
  } else if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n == INT64_MIN) return json::Value(kTwoTo63);
    if (n > kExact || n < -kExact) return json::Value(-n);
  }
  return json::Value(-number);
}

}  // namespace

std::string ValueText(const json::Value& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  return json::Dump(value);
}

Result<UpdateDocuments> BuildUpdateDocuments(const Context& ctx,
                                             const std::vector<UpdateField>& fields,
                                             const ExcelColNameTypeExtMap& columns) {
  UpdateDocuments docs;
  for (const UpdateField& field : fields) {
    const std::string& key = field.ID;
    const json::Value& value = field.UpdateValue.Value;

    // A key of an update document that begins with "$" is an operator of the update, not a
    // column: {"$unset": {...}} would remove fields of every selected record.
    if (key.starts_with('$')) {
      Error refused = platform::Errorf(platform::ErrorCode::kInvalidArgument,
                                       "更新字段[{}]以$开头,不是工作表的字段,不能更新",
                                       platform::QuoteBounded(key, 256));
      platform::log::WithContext(ctx).Errorf("流程中构建更新数据失败:{}", refused.message());
      return refused;
    }

    if (field.Change == "增加") {
      // Anything but a number, or a text that reads as one, would fail at the platform once the
      // set document was written, on every retry.
      if (!IncreaseAmount(value)) {
        Error refused = platform::Errorf(
            platform::ErrorCode::kInvalidArgument, "更新字段[{}]的增加值[{}]不是数字",
            platform::QuoteBounded(key, 256), platform::QuoteBounded(ValueText(value), 256));
        platform::log::WithContext(ctx).Errorf("流程中转化数字({})失败:{}",
                                               platform::QuoteBounded(ValueText(value), 256),
                                               refused.message());
        return refused;
      }
      docs.increments[key] = value;
      continue;
    }
    if (field.Change == "减少") {
      Result<double> number = platform::numberx::GetFloatNumber(value);
      if (!number.ok()) {
        platform::log::WithContext(ctx).Errorf("流程中转化数字({})失败:{}", ValueText(value),
                                               number.error().message());
        return number.error();
      }
      // Negated as it is, 0 included: a decrease of 0 is sent as -0, which $inc takes as no
      // change, and the amount stays exactly the configured number with its sign flipped.
      docs.increments[key] = Negated(value, number.value());
      continue;
    }

    auto column_it = columns.find(key);
    if (column_it == columns.end()) {
      docs.set[key] = value;
      continue;
    }
    const ExcelColNameTypeExt& column = column_it->second;

    if (!column.Format.empty()) {
      if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        Result<timex::Time> parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text,
                                                                timex::Location::Local());
        if (!parsed.ok()) {
          platform::log::WithContext(ctx).Errorf("时间范围字段格式错误:{}",
                                                 parsed.error().message());
          return parsed.error();
        }
        if (auto written = FormatForColumn(parsed.value(), column)) docs.set[key] = *written;
      } else {
        docs.set[key] = value;  // null, numbers, booleans, lists and objects as they are
      }
      continue;
    }

    if (value.is_null()) continue;
    const std::string* display = DisplayKey(column);
    if (value.is_object()) {
      if (!display) {
        docs.set[key] = value;
      } else if (auto shown = value.find(*display); shown != value.end()) {
        docs.set[key] = value;
        docs.extras[key] = *shown;
        docs.extras[key + "Id"] = IdOf(value);
      }
      continue;
    }
    if (value.is_array()) {
      json::Value records = json::Value::array();
      json::Value shown = json::Value::array();
      json::Value ids = json::Value::array();
      if (display) {
        for (const json::Value& element : value) {
          if (!element.is_object()) continue;
          auto it = element.find(*display);
          if (it == element.end()) continue;
          records.push_back(element);
          shown.push_back(*it);
          ids.push_back(IdOf(element));
        }
      }
      if (!shown.empty()) {
        docs.set[key] = std::move(records);
        docs.extras[key] = std::move(shown);
      }
      if (!ids.empty()) docs.extras[key + "Id"] = std::move(ids);
      continue;
    }
    docs.set[key] = value;
  }
  return docs;
}

Result<json::Value> WriteUpdate(const Context& ctx, platform::api::Client& api, Table table,
                                const json::Value& definition, platform::api::Headers& headers,
                                const json::Value& filter, UpdateDocuments documents) {
  bool name_read = false;
  auto write = [&](const json::Value& document) -> platform::Status {
    if (table.Name.empty() && !name_read) {
      name_read = true;
      Result<std::string> name = TableName(definition);
      if (!name.ok()) {
        platform::log::WithContext(ctx).Errorf("流程中获取工作表定义失败:{}",
                                               name.error().message());
        return name.error();
      }
      table.Name = std::move(name).value();
    }
    // An empty name would address the collection of all work tables ("ext/ext/many/").
    if (table.Name.empty()) {
      Error refused = platform::Errorf(platform::ErrorCode::kInvalidArgument,
                                       "工作表[{}]不存在或没有名称", table.ID);
      platform::log::WithContext(ctx).Errorf("流程中获取工作表定义失败:{}", refused.message());
      return refused;
    }
    Result<json::Value> answer = api.UpdateManyExt(ctx, headers, table.Name, filter, document);
    if (!answer.ok()) {
      platform::log::WithContext(ctx).Errorf("更新工作表记录失败:{}", answer.error().message());
      return answer.error();
    }
    return platform::Status::Ok();
  };

  if (!documents.set.empty()) {
    if (platform::Status s = write(documents.set); !s.ok()) return s.error();
  }
  if (!documents.increments.empty()) {
    json::Value inc = {{"$inc", documents.increments}};
    if (platform::Status s = write(inc); !s.ok()) return s.error();
  }
  return ResultOf(std::move(documents));
}

json::Value ResultOf(UpdateDocuments documents) {
  json::Value result = std::move(documents.set);
  for (auto it = documents.extras.begin(); it != documents.extras.end(); ++it) {
    result[it.key()] = it.value();
  }
  return result;
}

}  // namespace velmora::bll
