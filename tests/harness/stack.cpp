#include "harness/stack.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::e2e {

ServiceConfig ConfigFor(const Servers& servers, const std::string& gateway, const std::string& api,
                        const std::string& redis, int api_timeout) {
  ServiceConfig c = MqttConfig(servers, gateway, api);
  // Replaces the whole address list, so the service uses this one server whatever MqttConfig put
  // there.
  c.redis = {redis};
  c.log_level = 3;
  c.api_timeout = api_timeout;
  return c;
}

bool OwnRedis::Start(const std::string& dir) {
  // With appendfsync always, Redis syncs a write to the append-only file before answering it, so
  // acknowledged data outlives the SIGKILL in Restart.
  return server_.Start(
      [dir](int port) {
        return std::vector<std::string>{"/usr/bin/redis-server",
                                        "--bind",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(port),
                                        "--dir",
                                        dir,
                                        "--appendonly",
                                        "yes",
                                        "--appendfsync",
                                        "always",
                                        "--save",
                                        ""};
      },
      dir + "/redis.out", velmora::testing::AnswersRedisPing);
}

bool OwnRedis::Restart(milliseconds down) {
  server_.Stop(SIGKILL);
  std::this_thread::sleep_for(down);  // the outage the service has to ride out
  return server_.Restart();
}

void OwnRedis::Stop() { server_.Stop(SIGTERM); }

bool OwnRedis::StartAgain() { return server_.Restart(); }

namespace {

json::Value Settings(const char* text) { return json::Decode(text).value(); }

}  // namespace

// The template ${n} is filled from the job variable n: for n = 7 both o1 and o2 get status 7.
json::Value NumberedJob(const std::string& project, int n, int retries) {
  json::Value job = Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}, {"id": "o2"}],
      "updateField": [{"id": "status", "updateValue": {"value": "${n}"}}]})"),
                        {{"n", n}}, project);
  job["retries"] = retries;
  return job;
}

const char* const kMissingVariable =
    "变量替换错误,替换模版[${nobody}]数据错误,变量值[nobody]不存在或格式不正确";

json::Value MissingVariableJob(const std::string& project) {
  return Job(Settings(R"({"table": {"id": "t_orders", "name": "orders"},
      "selectType": "记录选择", "selectRecord": [{"id": "o1"}],
      "updateField": [{"id": "note", "updateValue": {"value": "${nobody}"}}]})"),
             json::Value::object(), project);
}

// A key is in `outstanding` from its activation until a timeout or an accepted answer. Activated,
// timeout, activated for job 7 is a normal redelivery; activated twice in a row puts 7 into
// `overlapping`.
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
        // emplace leaves an existing entry alone, so a redelivery does not move the first
        // activation time.
        l.activated_at.emplace(key, time);
      }
      continue;
    }
    int64_t key = r.value("jobKey", int64_t{0});
    if (event == "timeout") {
      outstanding.erase(key);
      continue;
    }
    if (event != "complete" && event != "fail") continue;
    std::string status = r.value("status", "");
    if (status == "NOT_FOUND") l.refused_answers++;
    // A refused answer leaves the job outstanding, since it did not settle the hand-out.
    if (status != "OK") continue;
    outstanding.erase(key);
    if (event == "complete") {
      l.completions[key]++;
      l.finished_at[key] = time;
    } else {
      l.last_fail_message[key] = r.value("errorMessage", "");
      // A failure with retries left only ends this hand-out; the job may be activated again and
      // has no finish time yet. A record without retries counts as final.
      if (r.value("retries", 0) <= 0) {
        l.final_fails[key]++;
        l.finished_at[key] = time;
      }
    }
  }
  return l;
}

std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  // Cuts at the third space: "0.52 1.07 1.25 2/345 6789" becomes "0.52 1.07 1.25".
  auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, cut);
}

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_rss_kb = std::stoll(line.substr(6));
  }
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (f.size() > 12) {
      // Both are in clock ticks: 250 + 50 ticks at 100 per second make 3.0 seconds.
      u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
    }
  }
  std::error_code ec;
  // With `ec`, a process that is already gone yields an empty listing instead of an exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream task_status(ReadFile(task.path().string() + "/status"));
    while (std::getline(task_status, line)) {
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
