// Two processes of the service against one gateway stand-in and the real servers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "support/service_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/devgateway/gateway.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the children
// inherit this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace fs = std::filesystem;

// Starts the program at path args[0], with standard output and standard error both going to the
// file `out`. Returns the child's pid, or -1 if it could not be started; the caller must reap it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: descriptor 1 must already be the log file when
  // 2 is made a copy of it, or errors would go to the parent's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the posix_spawn call; the list must end with a
  // null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child; its exit status, or -1 if it had to be killed.
int Reap(pid_t pid) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so the poll ends only once the
  // child has been reaped and `status` filled.
  if (velmora::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  // A killed child still has to be collected, or it would stay behind as a zombie.
  waitpid(pid, &status, 0);
  return -1;
}

TEST(TwoProcesses, ShareTheJobsWithoutHandlingOneTwice) {
  std::string mongo, redis, mqtt;
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MONGO", mongo);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_REDIS", redis);
  VELMORA_REQUIRE_SERVICE("VELMORA_TEST_MQTT", mqtt);
  const char* user = std::getenv("VELMORA_TEST_MQTT_USER");
  const char* password = std::getenv("VELMORA_TEST_MQTT_PASSWORD");

  devgateway::DevGateway gateway;
  ASSERT_TRUE(gateway.Serve("127.0.0.1:0").ok());

  velmora::testing::TempDir scratch("velmora-two");
  const std::string& dir = scratch.path();
  auto colon = mqtt.rfind(':');
  json::Value cfg{
      {"runMode", "test"},
      {"log", {{"level", 4}, {"output", "stderr"}}},
      {"mongo", {{"addr", mongo}}},
      {"redis", {{"addrs", json::Value::array({redis})}}},
      {"mqtt",
       {{"host", mqtt.substr(0, colon)},
        {"port", std::stoi(mqtt.substr(colon + 1))},
        {"username", user ? user : ""},
        {"password", password ? password : ""}}},
      {"zeebe", {{"gatewayAddress", gateway.address()}, {"usePlaintextConnection", true}}}};
  const std::string conf = dir + "/config.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // either process opens it.
  std::ofstream(conf) << json::Dump(cfg);

  // Jobs whose settings choose no record: each completes without a write.
  const std::string project = "velmora_two_" + std::to_string(::getpid());
  std::vector<devgateway::JobDraft> jobs(60);
  for (auto& job : jobs) {
    job.bpmnProcessId = "two";
    job.elementId = "node";
    job.customHeaders = R"({"config":"{\"table\":{\"id\":\"t1\"}}"})";
    job.variables = json::Dump(json::Value{{"#project", project}});
  }

  pid_t a = Spawn({VELMORA_BINARY, "-c", conf}, dir + "/a.log");
  pid_t b = Spawn({VELMORA_BINARY, "-c", conf}, dir + "/b.log");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both wait on a long poll before the jobs arrive, and the jobs come at once, more than one
  // process holds: the first long poll answered takes 32, the other the rest.
  ASSERT_TRUE(gateway.WaitRecords(
      [](const auto& records) {
        // A process may poll more than once, so distinct peers are counted rather than activate
        // records.
        std::set<std::string> peers;
        for (const auto& r : records) {
          if (r["event"] == "activate") peers.insert(r["peer"].template get<std::string>());
        }
        return peers.size() == 2;
      },
      velmora::testing::kWaitCap));
  gateway.AddJobs(jobs);
  bool all_done = gateway.WaitRecords(
      [](const auto& records) {
        int done = 0;
        for (const auto& r : records) done += r["event"] == "complete" && r["status"] == "OK";
        return done == 60;
      },
      velmora::testing::kWaitCap);
  // Both processes are stopped before `all_done` is asserted, because a failed ASSERT leaves the
  // test at once and would leave them running.
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(Reap(b), 0);
  ASSERT_TRUE(all_done) << json::Dump(json::Value(gateway.Records()));

  std::map<int64_t, int> completed;
  std::set<std::string> handling_peers;
  for (const auto& r : gateway.Records("complete")) {
    completed[r["jobKey"].get<int64_t>()]++;
    handling_peers.insert(r["peer"].get<std::string>());
  }
  // Sixty distinct keys, each completed once, rule out both a lost job and a doubled one.
  EXPECT_EQ(completed.size(), 60u);
  for (const auto& [key, n] : completed) EXPECT_EQ(n, 1) << key;
  EXPECT_TRUE(gateway.Records("fail").empty());
  EXPECT_TRUE(gateway.Records("timeout").empty());
  // A job handed out again would show here even if it had been completed only once.
  for (const auto& job : gateway.Jobs()) EXPECT_EQ(job.activations, 1);
  // With 32 of the 60 jobs taken by the first poll answered, 28 remain for the other process.
  EXPECT_EQ(handling_peers.size(), 2u) << "both processes handled jobs";
}

}  // namespace
