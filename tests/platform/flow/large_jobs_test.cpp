// Jobs whose variables together exceed the gateway's message limit reach a worker whole.
#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"
#include "platform/flow/worker.h"

namespace flowtest {
namespace {

using LargeJobsTest = GatewayTest;

// Queues 40 jobs with a large payload each, lets one worker complete them, and judges the result
// from both ends. The handler counts the payloads that arrive at full length, while the gateway's
// records tell how many completions succeeded, how many messages the first activation took and
// whether a job timed out.
TEST_F(LargeJobsTest, ABatchLargerThanOneMessageIsHandledWhole) {
  constexpr int kJobs = 40;
  // 300 << 10 is 307,200 bytes, so the 40 payloads alone come to 12,288,000 bytes.
  const std::string big(300 << 10, 'v');
  std::vector<devgateway::JobDraft> drafts(kJobs);
  for (auto& draft : drafts) {
    draft.type = "large-jobs";
    draft.variables = json::Dump(json::Value{{"#project", "p"}, {"payload", big}});
  }
  // The jobs are queued before the worker exists, so its first activation can already find the
  // whole batch.
  gateway_.AddJobs(drafts);

  std::atomic<int> seen{0};
  platform::flow::WorkerOptions options;
  options.type = "large-jobs";
  auto worker = client_->NewJobWorker(
      options, [&](platform::flow::JobClient& jobs, const platform::flow::Job& job) {
        auto vars = json::Decode(job.Variables);
        // A job that fails this check is completed all the same, so damage shows as a low count
        // instead of holding up the wait below.
        if (vars.ok() && (*vars)["payload"].get<std::string>().size() == big.size()) ++seen;
        (void)jobs.CompleteJob(platform::Context::Background().WithTimeout(30s), job.Key, "");
      });
  const bool done = gateway_.WaitRecords(
      [&](const std::vector<json::Value>& records) {
        int completed = 0;
        for (const auto& r : records) {
          completed += r.value("event", "") == "complete" && r.value("status", "") == "OK";
        }
        return completed == kJobs;
      },
      120s);
  worker->Close();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen.load(), kJobs);
  // The stand-in sent the first batch in several messages, each within the gateway's limit.
  auto activated = gateway_.Records("activated");
  ASSERT_FALSE(activated.empty());
  // A record without the field reads as 0 and fails as well.
  EXPECT_GT(activated.front().value("messages", 0), 1);
  EXPECT_TRUE(gateway_.Records("timeout").empty());
}

}  // namespace
}  // namespace flowtest
