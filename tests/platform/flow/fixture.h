#pragma once
// A gateway stand-in served in-process and a workflow client connected to it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/flow/zeebe.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "support/ports.h"
#include "support/wait.h"
#include "tools/devgateway/gateway.h"

namespace flowtest {

namespace json = platform::json;
using namespace std::chrono_literals;
using velmora::testing::kWaitCap;
using velmora::testing::WaitUntil;

// Collects lines written to a logger sink.
class LineSink : public platform::log::Sink {
 public:
  platform::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return platform::Status::Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A workflow client on a gateway stand-in, with the loggers' lines captured.
class ClientTest : public ::testing::Test {
 protected:
  // Connects a plaintext client to `address` and sends the service logger's and the plain
  // logger's lines to fresh sinks.
  void Connect(const std::string& address) {
    auto zb = platform::flow::NewZeebe({address, true});
    ASSERT_TRUE(zb.ok()) << zb.error().message();
    client_ = zb->client;
    cleanup_ = zb->cleanup;
    log_ = std::make_shared<LineSink>();
    plain_ = std::make_shared<LineSink>();
    platform::log::SetSink(log_);
    platform::log::SetPlainSink(plain_);
  }
  // Closes the client (unless a test did) and puts the loggers back.
  void Disconnect() {
    if (cleanup_) cleanup_();
    platform::log::SetSink(platform::log::StderrSink());
    platform::log::SetPlainSink(nullptr);
    platform::log::SetLevel(platform::log::kInfo);
  }

  std::shared_ptr<platform::flow::Client> client_;
  platform::CleanupFunc cleanup_;
  std::shared_ptr<LineSink> log_;
  std::shared_ptr<LineSink> plain_;
};

class GatewayTest : public ClientTest {
 protected:
  void SetUp() override {
    // A port below the ephemeral range: a test may stop the gateway and serve again on the same
    // address without a bind to port 0 elsewhere taking the port meanwhile.
    ASSERT_NE(velmora::testing::StartOnFreePort([this](int port) {
                return gateway_.Serve("127.0.0.1:" + std::to_string(port)).ok();
              }),
              0);
    Connect(gateway_.address());
  }
  void TearDown() override {
    Disconnect();
    gateway_.Stop();
  }

  // Waits until `pred` holds over the gateway's records; false only when a fault keeps it from
  // ever holding.
  bool AwaitRecords(const std::function<bool(const std::vector<json::Value>&)>& pred) {
    return gateway_.WaitRecords(pred, kWaitCap);
  }

  // Adds one job and activates it directly (no worker), as a worker would receive it.
  platform::flow::Job AddAndActivate(devgateway::JobDraft draft) {
    const std::string type = draft.type;
    gateway_.AddJobs({std::move(draft)});
    return ActivateOne(type);
  }

  // Activates the next job of `type` that can be handed out (a job failed or timed out comes
  // back this way).
  platform::flow::Job ActivateOne(const std::string& type = "updateExTableRecord") {
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker("test");
    req.set_timeout(60000);
    req.set_maxjobstoactivate(1);
    req.set_requesttimeout(-1);
    std::vector<platform::flow::Job> jobs;
    auto s = client_->ActivateJobs(std::chrono::system_clock::now() + kWaitCap, req,
                                   [&](platform::flow::Job j) { jobs.push_back(j); });
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? platform::flow::Job{} : jobs.front();
  }

  // The single record of `event` for job `key`; fails the test when there is not exactly one.
  json::Value OneRecord(const std::string& event, int64_t key) {
    std::vector<json::Value> found;
    for (auto& r : gateway_.Records(event)) {
      if (r.value("jobKey", int64_t{0}) == key) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << event << " records for " << key;
    return found.empty() ? json::Value() : found.front();
  }

  devgateway::DevGateway gateway_;
};

}  // namespace flowtest
