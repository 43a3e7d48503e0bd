/*
 * Runs one job from a file through the service's own handler and reports what that handler did and
 * which command it would have sent. The data goes one way: the file becomes a flow::Job,
 * RunExplain wires a node whose outward parts are replaced by recording ones, and these append to
 * one shared trace recorder whose steps, with the job and the command, make up a JSON document.
 * The text form is built from that document alone, so a fact must be in the document before it can
 * be printed. The replacements have to be in place before HandleJob is called. Anything that stops
 * the run earlier leaves a document holding only "error".
 */
#include "velmora/app/explain.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/api/read_only.h"
#include "platform/api/url.h"
#include "platform/base/text.h"
#include "platform/cache/table.h"
#include "platform/flow/flow.h"
#include "platform/jobfile/job_file.h"
#include "platform/log/log.h"
#include "platform/process/cleanup_stack.h"
#include "platform/process/service.h"
#include "platform/script/script.h"
#include "platform/timex/parse.h"
#include "platform/timex/time.h"
#include "platform/trace/trace.h"
#include "velmora/app/check.h"
#include "velmora/bll/velmora.h"
#include "velmora/config/config.h"

namespace velmora::app {

using platform::Context;
using platform::Error;
using platform::ErrorCode;
using platform::Errorf;
using platform::Result;
using platform::Status;
namespace flow = platform::flow;
namespace json = platform::json;
namespace api = platform::api;

namespace {

// The commands of the job, recorded and not sent.
class RecordingJobClient final : public flow::JobClient {
 public:
  // Returning Ok lets the handler go on as if the command had been accepted. Variables that do not
  // decode as JSON are kept as their raw text, so the report still shows what would have been
  // sent.
  Status CompleteJob(const Context&, int64_t key, const std::string& variables) override {
    std::lock_guard lock(mu_);
    // No variables (an empty result) is sent as an empty text.
    auto decoded = variables.empty() ? Result<json::Value>(json::Value()) : json::Decode(variables);
    // The whole outcome is assigned, so if more than one command were given the last one would
    // stand. Empty variables end up here as null, which FormatExplain prints as a completion
    // without variables.
    outcome_ = {{"outcome", "complete"},
                {"key", key},
                {"variables", decoded.ok() ? std::move(decoded).value() : json::Value(variables)}};
    return Status::Ok();
  }
  Status FailJob(const Context&, int64_t key, int32_t retries, const std::string& message,
                 std::chrono::milliseconds retry_backoff) override {
    std::lock_guard lock(mu_);
    // These retries are the count given with the failure command, not the count the job came with;
    // the report shows the latter separately in its "job" section.
    outcome_ = {{"outcome", "fail"},
                {"key", key},
                {"message", message},
                {"retries", retries},
                {"retryBackoffMs", retry_backoff.count()}};
    return Status::Ok();
  }
  std::string Describe() const override { return "explain (commands recorded, not sent)"; }

  // Gives a copy made under the lock, so the caller can change it, as RunExplain does when it
  // fills in "none".
  json::Value outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  // Mutable because the const reader outcome() has to lock it as well.
  mutable std::mutex mu_;
  json::Value outcome_;  // null until a command was given
};

// A query value as a person reads it: JSON decoded when it is a JSON object or list.
json::Value QueryValue(const std::string& text) {
  // Only text starting with a brace or bracket is tried as JSON: a value such as 123 or true stays
  // the text it was in the request instead of turning into a number or a boolean.
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    // Text that merely looks like JSON and does not decode falls through and is shown unchanged.
    if (auto decoded = json::Decode(text); decoded.ok()) return std::move(decoded).value();
  }
  return text;
}

// The access token of an "Authorization" value hidden, its scheme kept.
std::string MaskAuthorization(const std::string& value) {
  // "Bearer abc" becomes "Bearer ******". A value without a blank has no scheme that could be told
  // from the token, so all of it is replaced.
  const std::size_t blank = value.find(' ');
  return (blank == std::string::npos ? std::string() : value.substr(0, blank + 1)) + "******";
}

// Builds one element of the "requests" section. `answer` may be null, and then the entry has
// neither "status" nor "error"; otherwise it gets exactly one of the two.
json::Value RequestEntry(const api::Request& request, bool sent,
                         const Result<api::Response>* answer,
                         const std::vector<std::string>& secrets) {
  json::Value headers = json::Value::object();
  for (const auto& [name, value] : request.headers) {
    // Header names are case-insensitive in HTTP, hence the lower-casing before the comparison. The
    // access token is not among the configuration's secrets, so MaskSecrets would not find it and
    // this header needs its own masking.
    headers[name] = platform::AsciiLower(name) == "authorization" ? MaskAuthorization(value)
                                                                  : MaskSecrets(value, secrets);
  }
  // Masking comes before the URL is taken apart, so "path" and "query" below are cut from the
  // masked text and need no masking of their own.
  const std::string url = MaskSecrets(request.url, secrets);
  // Without a question mark this is npos, and substr(0, npos) then takes the whole URL as the
  // path.
  const std::size_t question = url.find('?');
  json::Value query = json::Value::object();
  for (const auto& [name, value] : api::DecodeQuery(url)) query[name] = QueryValue(value);
  json::Value entry = {{"method", api::MethodName(request.method)},
                       {"url", url},
                       {"path", url.substr(0, question)},
                       {"query", std::move(query)},
                       {"headers", std::move(headers)},
                       {"sent", sent}};
  if (request.body) entry["body"] = QueryValue(*request.body);
  if (answer) {
    if (answer->ok()) {
      entry["status"] = (*answer)->status;
    } else {
      entry["error"] = answer->error().message();
    }
  }
  return entry;
}

}  // namespace

Result<flow::Job> ParseJob(const json::Value& value) {
  // These values hold only for members the file leaves out; Parse puts the file's own over them.
  platform::jobfile::JobFile defaults;
  defaults.type = bll::kJobType;
  defaults.retries = 3;
  auto parsed = platform::jobfile::Parse(value, defaults);
  if (!parsed.ok()) return parsed.error();
  // Settings written as an object must be there; raw headers are the service's to judge, as
  // the stand-in hands them out unread.
  if (!json::FindField(value, "customHeadersRaw")) {
    // The decoded headers serve this check alone. The job gets the text itself further down, as
    // the handler takes headers in that form.
    auto headers = json::Decode(parsed->customHeaders);
    if (!headers.ok() || !json::FindField(*headers, "config")) {
      return Errorf(ErrorCode::kInvalidArgument,
                    "job member \"customHeaders\": no \"config\" (the node's settings)");
    }
  }
  flow::Job job;
  job.Key = parsed->key;
  job.Type = parsed->type;
  job.BpmnProcessId = parsed->bpmnProcessId;
  job.ElementId = parsed->elementId;
  job.ProcessInstanceKey = parsed->processInstanceKey;
  job.ProcessDefinitionKey = parsed->processDefinitionKey;
  job.ProcessDefinitionVersion = parsed->processDefinitionVersion;
  job.ElementInstanceKey = parsed->elementInstanceKey;
  job.Retries = parsed->retries;
  job.TenantId = parsed->tenantId;
  // The two texts are moved out of `parsed`, so nothing may read them from there after this point;
  // the "config" check above has to stay ahead of it.
  job.CustomHeaders = std::move(parsed->customHeaders);
  job.Variables = std::move(parsed->variables);
  return job;
}

// A fault in the job's content gets the path put in front here, because ParseJob sees only the
// decoded value and cannot name the file. An error of ReadDocument is passed on as it came.
Result<flow::Job> LoadJob(const std::string& path) {
  auto value = platform::jobfile::ReadDocument(path);
  if (!value.ok()) return value.error();
  auto job = ParseJob(*value);
  if (!job.ok()) return Errorf(ErrorCode::kInvalidArgument, "{}: {}", path, job.error().message());
  return job;
}

// Splits the text after its 19th character: the first part is the wall-clock reading, the rest
// picks the zone it is read in. "2026-03-04 10:00:00+08:00" gives the zone "+08:00", an offset of
// 8 * 3600 = 28800 seconds, and so the instant 02:00:00 UTC.
Result<std::chrono::system_clock::time_point> ParseNow(const std::string& text) {
  // "2006-01-02 15:04:05", then nothing, "Z" or an offset.
  constexpr std::size_t kWall = 19;
  // An empty `why` leaves the message at the expected form; any other is added after a colon.
  auto refused = [&text](const std::string& why) {
    return Errorf(ErrorCode::kInvalidArgument,
                  "--now {}: not a time of the form \"2006-01-02 15:04:05\" (optionally ending in "
                  "Z or an offset such as +08:00){}",
                  text, why.empty() ? "" : ": " + why);
  };
  // The length is tested first, which keeps index 10, the separator between date and time, within
  // the text.
  if (text.size() < kWall || (text[10] != ' ' && text[10] != 'T')) return refused("");
  const std::string zone = text.substr(kWall);
  // Stands when nothing follows the reading; "Z" or an offset replaces it.
  platform::timex::Location where = platform::timex::Location::Local();
  if (zone == "Z") {
    where = platform::timex::Location::UTC();
  } else if (!zone.empty()) {
    int hours = 0, minutes = 0, read = 0;
    // %n stores how many characters were read and is not counted in sscanf's result, so 2 means
    // both numbers were found. For "+08:00" it stores 5, and with the sign that makes 6, the size
    // of the zone; "+08:00x" has size 7 and is refused for the trailing character.
    if ((zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &read) != 2 ||
        static_cast<std::size_t>(read) + 1 != zone.size() || hours > 23 || minutes > 59) {
      return refused("\"" + zone + "\" is no zone offset");
    }
    where = platform::timex::Location::Fixed(
        zone, (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60));
  }
  // Only the first 19 characters are parsed, as the zone is already settled in `where`. The T is
  // quoted in the pattern to stand for itself.
  auto wall = platform::timex::ConvertStringToTime(
      text[10] == 'T' ? "YYYY-MM-DD'T'hh:mm:ss" : "YYYY-MM-DD hh:mm:ss",
      std::string_view(text).substr(0, kWall), where);
  if (!wall.ok()) return refused(wall.error().message());
  // The clock counts nanoseconds in 64 bits: a reading outside these years would wrap around.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  // duration_cast cuts toward zero, so both bounds lie inside the clock's range and turning either
  // back into a time_point cannot overflow. With 64-bit nanoseconds they are -9223372036 and
  // 9223372036 seconds.
  const int64_t first = duration_cast<seconds>(Clock::time_point::min().time_since_epoch()).count();
  const int64_t last = duration_cast<seconds>(Clock::time_point::max().time_since_epoch()).count();
  if (wall->Unix() < first || wall->Unix() > last) {
    auto utc = [](int64_t s) {
      return platform::timex::Time(s, 0, platform::timex::Location::UTC()).String() + " UTC";
    };
    return Errorf(ErrorCode::kInvalidArgument,
                  "--now {}: outside the times the clock can hold, {} to {}", text, utc(first),
                  utc(last));
  }
  return Clock::time_point(seconds(wall->Unix()));
}

// Everything that can be refused without a connection is looked at first: the job file, the
// configuration, the service names. Only then are MongoDB and Redis opened, so a mistyped file
// costs no connection.
ExplainReport RunExplain(const ExplainOptions& options, const Constructors& make) {
  ExplainReport report;
  // Sets the exit status and replaces the whole document, then returns a copy of the report, so
  // that each early exit is a single return statement.
  auto refuse = [&report](std::string message) {
    report.exit_code = kExplainUnusable;
    report.document = {{"error", std::move(message)}};
    return report;
  };

  auto job = LoadJob(options.job_path);
  if (!job.ok()) return refuse(job.error().message());
  auto loaded = config::Load({options.config_path});
  if (!loaded.ok()) return refuse(loaded.error().message());
  const config::Config& config = *loaded;
  auto hosts = api::DefaultHostsFromNames(config.API.Hosts);
  if (!hosts.ok()) return refuse("API.Hosts: " + hosts.error().message());
  // Collected before the first connection is tried, because the connection errors below go into
  // the report and have to be masked with them.
  const std::vector<std::string> secrets = SecretValues(config);

  auto mongo = make.mongo(config.Mongo);
  // Declared before the status is tested, so a client that was made but failed its first ping is
  // released on the early return too. Locals are destroyed in reverse order: the node and the API
  // client, which use these connections, go first, then Redis, then MongoDB.
  platform::process::ScopedCleanup close_mongo{mongo.cleanup};
  if (!mongo.status.ok()) return refuse(MaskSecrets(mongo.status.message(), secrets));
  auto redis = make.redis(config.Redis);
  platform::process::ScopedCleanup close_redis{redis.cleanup};
  if (!redis.status.ok()) return refuse(MaskSecrets(redis.status.message(), secrets));

  // Shared by the transport's callback, the table reader, the resolver and the job's context; each
  // holds its own reference, so it lives as long as any of them.
  auto recorder = std::make_shared<platform::trace::Recorder>();
  // The service's client with the read-only transport in the place of its own.
  auto read_only = std::make_shared<api::Client>(
      api::Config::FromSection(config.API),
      std::make_shared<api::ReadOnlyTransport>(
          api::NewTransport(),
          [recorder, secrets](const api::Request& request, bool sent,
                              const Result<api::Response>* answer) {
            recorder->Append("requests", RequestEntry(request, sent, answer, secrets));
          }),
      std::make_shared<api::TokenStore>(redis.client), api::DefaultFixedHeaders(), hosts.value());

  // ZBClient is left unset, and the node below gets no message queue, whereas BuildInjector
  // supplies both; this run opens neither the gateway nor the broker.
  auto model = std::make_shared<model::Velmora>();
  model->DB = mongo.client;
  model->RedisDB = redis.client;
  auto node = std::make_shared<bll::Velmora>(model, nullptr, read_only);
  node->UseFaultSettings(config.Zeebe);
  platform::script::UseModuleDirectory(config.Script.ModuleDir);
  // The applied-once record is neither asked nor written: the job's road is run as for a job
  // seen the first time.
  node->flow_options.applied = nullptr;
  // Dropped in addition to the pointer in flow_options, so that neither way to the record is left
  // on the node.
  node->applied.reset();
  // A factory: each call makes a new reader over the same two clients. They are captured by value,
  // so the function does not depend on the locals of RunExplain.
  node->table_reader = [redis = redis.client, mongo = mongo.client, recorder] {
    return platform::cache::table::ReadOnlyReader(
        redis, mongo,
        [recorder](const std::string& project, const std::string& id, const char* source) {
          recorder->Append("tables", {{"project", project}, {"id", id}, {"source", source}});
        });
  };
  // The capture copies the node's present resolver before the assignment replaces it; looking up
  // node->resolver inside the body would make the function call itself.
  node->resolver = [resolve = node->resolver, recorder](
                       const Context& ctx, api::Client* client, const json::Value& settings,
                       const json::Value& variables) -> Result<json::Value> {
    // Written before resolving, so that a template that fails still leaves the configured settings
    // in the document. On success the section is written again with both forms, and FormatExplain
    // prints it only when "resolved" is there.
    recorder->Set("settings", {{"configured", settings}});
    Result<json::Value> resolved = resolve(ctx, client, settings, variables);
    if (resolved.ok())
      recorder->Set("settings", {{"configured", settings}, {"resolved", *resolved}});
    return resolved;
  };

  // The fixed reading is set only now, after the connections are open, and taken away right after
  // the job, so it covers nothing but the handling of the job.
  if (options.now) {
    platform::timex::SetClock([now = *options.now] { return now; });
  }
  RecordingJobClient commands;
  // The recorder travels in the context: steps that are not replaced above find it there and add
  // their own sections to the same document.
  const Context ctx = platform::trace::Attach(flow::JobContext(*job, node->flow_options), recorder);
  // What became of the job is not taken from this call but from the command it gave to `commands`.
  node->HandleJob(ctx, commands, *job);
  if (options.now) platform::timex::SetClock(nullptr);

  // The recorded steps become the top level of the document; "job" and "outcome" are added beside
  // them and would overwrite steps of the same name.
  report.document = recorder->Steps();
  report.document["job"] = {{"bpmnProcessId", job->BpmnProcessId},
                            {"elementId", job->ElementId},
                            {"retries", job->Retries},
                            {"key", job->Key}};
  json::Value outcome = commands.outcome();
  // A road that ended without a command is made explicit, so "outcome" is an object in every
  // document that has no "error". It counts as kExplainFails, since only "complete" gives 0.
  if (outcome.is_null()) outcome = {{"outcome", "none"}};
  // Has to be read before the next line moves `outcome` away.
  report.exit_code = outcome["outcome"] == "complete" ? kExplainCompletes : kExplainFails;
  report.document["outcome"] = std::move(outcome);
  return report;
}

namespace {

// Indented by two blanks. The replace handler puts U+FFFD in the place of bytes that are not valid
// UTF-8, where dump would otherwise throw and the whole report would be lost.
std::string Shown(const json::Value& value) {
  return value.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

// A value as one line of JSON, with the C1 controls that JSON leaves as they are escaped too.
std::string Dumped(const json::Value& value) { return EscapeControls(json::Dump(value)); }

// `text` with every line after the first indented by `indent` blanks, and the control characters
// within each line escaped.
std::string Indented(const std::string& text, int indent) {
  // The text is split at its line breaks before escaping, because EscapeControls would turn the
  // breaks themselves into a visible \n. With an indent of 2, the lines "{" and "}" come out as
  // "{" and "  }": the caller has already placed the first one.
  std::string out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    out += EscapeControls(std::string_view(text).substr(start, end - start));
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  }
  return out + EscapeControls(std::string_view(text).substr(start));
}

// A member of the report; null when it has none.
const json::Value& Get(const json::Value& document, const char* name) {
  // Static, so the reference returned for a missing member stays valid. Null also answers false to
  // is_array, is_object and contains, which is how FormatExplain skips a section that was not
  // recorded.
  static const json::Value kNull;
  const json::Value* member = json::FindField(document, name);
  return member ? *member : kNull;
}

}  // namespace

// Needs a document as RunExplain makes it: either "error", or at least the objects "job" and
// "outcome". The other sections may be missing, but one that is there must hold the members read
// with [], since on a const json value that operator does not create a missing key. Text from the
// job or from a server passes through EscapeControls or Dumped, so it cannot break the layout of
// the lines.
std::string FormatExplain(const json::Value& document) {
  std::string out;
  if (const json::Value& error = Get(document, "error"); !error.is_null()) {
    return "cannot explain: " + EscapeControls(error.get<std::string>()) + "\n";
  }
  const json::Value& job = Get(document, "job");
  out += fmt::format("job: process {}, element {}, {} retries left\n",
                     EscapeControls(job.value("bpmnProcessId", "")),
                     EscapeControls(job.value("elementId", "")), job.value("retries", 0));

  if (const json::Value& templates = Get(document, "templates"); templates.is_array()) {
    out += "\ntemplates:\n";
    for (const json::Value& t : templates) {
      out += fmt::format("  {}  {}\n", EscapeControls(t.value("path", "")), Dumped(t["text"]));
      for (const json::Value& p : t["placeholders"]) {
        out += fmt::format("    {} {} = {}\n", p.value("kind", ""),
                           EscapeControls(p.value("placeholder", "")), Dumped(p["value"]));
      }
      // A template shows either its error or its value; "value" is read only when there is no
      // error.
      if (t.contains("error")) {
        out += fmt::format("    error: {}\n", EscapeControls(t["error"].get<std::string>()));
      } else {
        out += fmt::format("    became {}\n", Dumped(t["value"]));
      }
    }
  }
  if (const json::Value& settings = Get(document, "settings"); settings.contains("resolved")) {
    out += "\nsettings after templates:\n  " + Indented(Shown(settings["resolved"]), 2) + "\n";
  }
  if (const json::Value& tables = Get(document, "tables"); tables.is_array()) {
    out += "\ntable definitions read:\n";
    for (const json::Value& t : tables) {
      // Any source other than "cache" is printed as a read from MongoDB.
      const bool cached = t["source"] == "cache";
      out += fmt::format("  {}/{}  {}\n", EscapeControls(t.value("project", "")),
                         EscapeControls(t.value("id", "")),
                         cached ? "from the cache" : "from MongoDB (not in the cache; not stored)");
    }
  }
  if (const json::Value& table = Get(document, "table"); table.is_object()) {
    // When the table has no name in the settings, the one from its definition is printed and
    // marked as such, so the reader can tell that it was not configured.
    const std::string name = table.value("name", "");
    out += fmt::format("\ntable: {} (id {}{})\n",
                       EscapeControls(name.empty() ? table.value("definitionName", "") : name),
                       EscapeControls(table.value("id", "")),
                       name.empty() ? ", name from its definition" : "");
  }
  if (const json::Value& columns = Get(document, "columns"); columns.is_object()) {
    out += "columns used:\n";
    for (auto it = columns.begin(); it != columns.end(); ++it) {
      // The key is what the job asked for; null records that the table has no column for it.
      out += fmt::format("  {}: {}\n", EscapeControls(it.key()),
                         it.value().is_null() ? "no such column in the table" : Dumped(*it));
    }
  }
  if (const json::Value& selection = Get(document, "selection"); selection.is_object()) {
    const json::Value& now = selection["now"];
    // The type of the default decides the type that value() reads: int64_t keeps seconds beyond
    // 2038 whole, which a plain 0 would cut to an int.
    out += fmt::format("\nselection ({}), clock reading {} (unix {}):\n",
                       EscapeControls(selection.value("type", "")), now.value("local", ""),
                       now.value("unix", int64_t{0}));
    for (const json::Value& p : selection["periods"]) {
      out +=
          fmt::format("  {} {} -> {}{}\n", EscapeControls(p.value("field", "")), Dumped(p["value"]),
                      Dumped(p["became"]), p.value("kept", false) ? " (kept as it is)" : "");
    }
    // Tested before the filter, so when no record was chosen no filter is printed even if one was
    // recorded.
    if (selection.value("nothingChosen", false)) {
      out += "  no record chosen: nothing is sent\n";
    } else if (selection.contains("filter")) {
      out += "  filter " + Dumped(selection["filter"]) + "\n";
    }
  }
  if (const json::Value& documents = Get(document, "documents"); documents.is_object()) {
    out += "\nupdate:\n";
    out += "  set  " + Dumped(documents["set"]) + "\n";
    out += "  $inc " + Dumped(documents["$inc"]) + "\n";
    if (!documents["extras"].empty()) {
      out += "  display values and ids in the result " + Dumped(documents["extras"]) + "\n";
    }
  }
  if (const json::Value& requests = Get(document, "requests"); requests.is_array()) {
    out += "\nrequests:\n";
    for (const json::Value& r : requests) {
      // Grows with what is known of the request, for example "sent, answered 200". The pieces are
      // added raw, as the whole text is escaped once when the line is printed.
      std::string status = r.value("sent", false) ? "sent" : "not sent (would be)";
      if (r.contains("status")) status += fmt::format(", answered {}", r["status"].get<int>());
      if (r.contains("error")) status += ", failed: " + r["error"].get<std::string>();
      out += fmt::format("  {} {}  [{}]\n", r.value("method", ""),
                         EscapeControls(r.value("path", "")), EscapeControls(status));
      for (auto q = r["query"].begin(); q != r["query"].end(); ++q) {
        out += fmt::format("    query {} = {}\n", EscapeControls(q.key()), Dumped(*q));
      }
      for (auto h = r["headers"].begin(); h != r["headers"].end(); ++h) {
        out += fmt::format("    {}: {}\n", EscapeControls(h.key()),
                           EscapeControls(h->get<std::string>()));
      }
      if (r.contains("body")) out += "    body " + Dumped(r["body"]) + "\n";
    }
  }
  const json::Value& outcome = Get(document, "outcome");
  out += "\noutcome: ";
  if (outcome["outcome"] == "complete") {
    const json::Value& variables = outcome["variables"];
    // Null comes from an empty variables text and {} from an empty object; both mean that the job
    // would gain no variables, so they read the same here.
    const bool none = variables.is_null() || (variables.is_object() && variables.empty());
    out += none ? "would complete the job without variables (the result is empty)\n"
                : "would complete the job with " + Dumped(variables) + "\n";
  } else if (outcome["outcome"] == "fail") {
    out += fmt::format("would fail the job, {} retries left: {}\n", outcome.value("retries", 0),
                       EscapeControls(outcome.value("message", "")));
  } else {
    out += "no command would be sent\n";
  }
  return out;
}

platform::process::Subcommand ExplainSubcommand() {
  using Argument = platform::process::Subcommand::Argument;
  platform::process::Subcommand command;
  command.name = "explain";
  command.usage =
      "说明服务会如何处理一个任务(只读:不写入工作表、缓存或任务执行记录,不完成也不失败任务);"
      "任务会完成时退出码为0,会失败时为1";
  command.arguments = {
      {Argument::Kind::kPositional, "job", "任务文件(JSON: customHeaders, variables, ...)", true},
      {Argument::Kind::kFlag, "--json", "以一个JSON文档输出", false},
      {Argument::Kind::kOption, "--now", "时间区间所用的当前时间,如\"2026-03-04 10:00:00\"", false},
  };
  command.run = [](const Context&, const platform::process::Options& o,
                   const std::map<std::string, std::string>& values) {
    // The clients' own lines (a warning, an error) go to standard error; the report alone goes
    // to standard output.
    platform::log::SetLevel(platform::log::kWarning);
    ExplainOptions options;
    options.config_path = o.ConfigFile;
    if (auto it = values.find("job"); it != values.end()) options.job_path = it->second;
    // Starts with kExplainUnusable and an empty object, so a refused --now only has to fill in
    // "error" to end with the right status.
    ExplainReport report;
    if (auto it = values.find("--now"); it != values.end()) {
      auto now = ParseNow(it->second);
      if (!now.ok()) {
        report.document = {{"error", now.error().message()}};
      } else {
        options.now = *now;
      }
    }
    // Skipped after a refused --now: no file is read and no connection opened for a call that
    // cannot be carried out.
    if (!report.document.contains("error")) report = RunExplain(options);
    // A flag counts by being present; its value is not looked at. An "error" document takes the
    // same two ways out, so with --json a refusal is JSON too.
    if (values.contains("--json")) {
      std::cout << Shown(report.document) << std::endl;
    } else {
      std::cout << FormatExplain(report.document) << std::flush;
    }
    return report.exit_code;
  };
  return command;
}

}  // namespace velmora::app
