#include "stack.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace velmora::e2e {
namespace {

// The first line of a ready file, once the process has written it.
json::Value ReadyLine(const std::string& file, Process& p) {
  json::Value ready;
  // The wait ends early when the process has exited without writing a full line, so a failed start
  // doesn't cost the whole 20 seconds. Requiring the newline keeps a half-written line from being
  // decoded. After an early exit, a timeout or an undecodable line, the result stays null.
  WaitUntil(
      [&] {
        std::string text = ReadFile(file);
        auto nl = text.find('\n');
        if (nl == std::string::npos) return !p.running();
        auto v = json::Decode(text.substr(0, nl));
        if (v.ok()) ready = *v;
        return true;
      },
      milliseconds(20000));
  return ready;
}

}  // namespace

bool Api::Start(const std::string& dir, const std::string& mongo, const std::string& redis,
                const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {DEVAPI_BIN, "--mongo", mongo, "--ready-file",
                                   dir + "/api.ready"};
  // An empty address leaves the flag out altogether instead of passing an empty argument.
  if (!redis.empty()) {
    argv.push_back("--redis");
    argv.push_back(redis);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!process_.Start(argv, dir + "/api.out", dir + "/api.err")) return false;
  address_ = ReadyLine(dir + "/api.ready", process_).value("api", "");
  return !address_.empty();
}

bool Api::AddFault(const json::Value& fault) const {
  return Http(address_, "POST", "/_devapi/faults", json::Dump(fault)).status == 200;
}

bool Api::ClearFaults() const { return Http(address_, "DELETE", "/_devapi/faults").status == 200; }

bool Gateway::Start(const std::string& dir) {
  dir_ = dir;
  // Port 0 lets the system pick free ports, so parallel runs don't collide; the real addresses are
  // known only from the ready file.
  std::vector<std::string> argv = {
      DEVGATEWAY_BIN,        "--listen", "127.0.0.1:0",          "--control",
      "127.0.0.1:0",         "--record", dir + "/gateway.jsonl", "--ready-file",
      dir + "/gateway.ready"};
  if (!process_.Start(argv, dir + "/gateway.out", dir + "/gateway.err")) return false;
  json::Value ready = ReadyLine(dir + "/gateway.ready", process_);
  gateway_ = ready.value("gateway", "");
  control_ = ready.value("control", "");
  return !gateway_.empty() && !control_.empty();
}

std::vector<int64_t> Gateway::Submit(const json::Value& jobs) const {
  auto a = Http(control_, "POST", "/jobs", json::Dump(jobs));
  std::vector<int64_t> keys;
  // Any other answer leaves the list empty, so callers compare its size with the number of jobs
  // they sent.
  if (a.status == 200 && a.value.is_object() && a.value["keys"].is_array()) {
    for (const auto& k : a.value["keys"]) keys.push_back(k.get<int64_t>());
  }
  return keys;
}

bool Gateway::Unavailable(const std::string& method, int count, int delay_ms) const {
  json::Value body = {{"method", method}, {"unavailable", count}, {"delayMs", delay_ms}};
  return Http(control_, "POST", "/faults", json::Dump(body)).status == 200;
}

std::map<int64_t, std::string> Gateway::States() const {
  std::map<int64_t, std::string> out;
  auto a = Http(control_, "GET", "/jobs");
  if (!a.value.is_array()) return out;
  for (const auto& j : a.value) out[j.value("key", int64_t{0})] = j.value("state", "");
  return out;
}

// Reads the whole file again on each call, so the cost grows with the run. A last line still being
// written doesn't decode and is skipped; a later call picks it up once complete.
std::vector<json::Value> Gateway::Records() const {
  std::vector<json::Value> out;
  std::ifstream in(dir_ + "/gateway.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::Decode(line);
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

json::Value Gateway::WaitOutcome(int64_t key, milliseconds timeout) const {
  json::Value found;
  WaitUntil(
      [&] {
        for (auto& r : Records()) {
          std::string event = r.value("event", "");
          // A failure with retries left counts too, so for a job that fails once and then
          // completes this returns the failure. Answers the gateway refused are passed over.
          if ((event == "complete" || event == "fail") && r.value("status", "") == "OK" &&
              r.value("jobKey", int64_t{0}) == key) {
            found = std::move(r);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The name keys the configuration and output files, so workers sharing a directory need different
// names.
bool Worker::Start(const std::string& dir, const std::string& name, ServiceConfig config,
                   int api_timeout) {
  dir_ = dir;
  name_ = name;
  std::string yaml = RenderConfig(config);
  // The newlines and indent tie the match to one whole line: a value of 100 or a deeper key isn't
  // touched. Only the first match is replaced, and without a match the text stays as rendered.
  const std::string from = "\n  timeout: 10\n";
  auto at = yaml.find(from);
  if (at != std::string::npos) {
    yaml.replace(at, from.size(), "\n  timeout: " + std::to_string(api_timeout) + "\n");
  }
  std::string conf = dir + "/" + name + ".yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service reads it.
  std::ofstream(conf) << yaml;
  // Another build of the service (a sanitizer build, say) can be named in the environment.
  const char* other = std::getenv("VELMORA_E2E_BIN");
  std::string bin = other && *other ? other : VELMORA_BIN;
  return process_.Start({bin, "-c", conf}, dir + "/" + name + ".out", dir + "/" + name + ".err");
}

bool Worker::WaitErr(const std::string& text, milliseconds timeout) const {
  // Searches the whole log each time, so text written before the call matches at once.
  return WaitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

ServiceConfig ConfigFor(const Servers& servers, const std::string& gateway, const std::string& api,
                        const std::string& redis) {
  ServiceConfig c;
  c.gateway = gateway;
  c.api = api;
  c.mongo = servers.mongo;
  c.redis = {redis};
  std::tie(c.mq_host, c.mq_port) = SplitAddress(servers.mqtt);
  c.mq_user = servers.mqtt_user;
  c.mq_password = servers.mqtt_password;
  c.log_level = 3;
  return c;
}

// Depends on records being in the order they happened. For example, job 7 activated, failed with 2
// retries left, activated again and completed gives one completion, no final failure and no
// overlap; without the failure record between the activations, 7 would be listed as overlapping.
Ledger ReadLedger(const std::vector<json::Value>& records) {
  Ledger l;
  std::set<int64_t> outstanding;
  for (const auto& r : records) {
    std::string event = r.value("event", "");
    int64_t time = r.value("time", int64_t{0});
    if (event == "activated") {
      for (const auto& k : r["jobs"]) {
        int64_t key = k.get<int64_t>();
        if (!outstanding.insert(key).second) l.overlapping.push_back(key);
        // emplace leaves an existing entry alone, which keeps the time of the first activation
        // across retries.
        l.activated_at.emplace(key, time);
      }
      continue;
    }
    int64_t key = r.value("jobKey", int64_t{0});
    if (event == "timeout") {
      // A timed-out hand-out is over, so handing the job out again afterwards is no overlap.
      outstanding.erase(key);
      continue;
    }
    if (event != "complete" && event != "fail") continue;
    std::string status = r.value("status", "");
    if (status == "NOT_FOUND") l.refused_answers++;
    // A refused answer changes nothing about the job: it stays outstanding if it was.
    if (status != "OK") continue;
    outstanding.erase(key);
    if (event == "complete") {
      l.completions[key]++;
      l.finished_at[key] = time;
    } else {
      l.last_fail_message[key] = r.value("errorMessage", "");
      // A record without a retries field counts as having none left, hence as final.
      if (r.value("retries", 0) <= 0) {
        l.final_fails[key]++;
        l.finished_at[key] = time;
      }
    }
  }
  return l;
}

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_rss_kb = std::stoll(line.substr(6));
  }
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name sits in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one; f[0] is then field 3, the state.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (f.size() > 12) {
      // Both values are clock ticks: at 100 ticks a second, 250 and 50 make 3 seconds.
      u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
    }
  }
  // With the error code, a process that is already gone gives an empty listing instead of an
  // exception.
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream task_status(ReadFile(task.path().string() + "/status"));
    while (std::getline(task_status, line)) {
      // Matching at the start of the line keeps the nonvoluntary line, which contains this text,
      // out of this branch. The offsets 24 and 27 are the label lengths.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        u.context_switches += std::stoll(line.substr(24));
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.context_switches += std::stoll(line.substr(27));
      }
    }
  }
  return u;
}

}  // namespace velmora::e2e
