#include "harness/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::e2e {
namespace {

constexpr milliseconds kStartTimeout = kWaitCap;

// A JSON string is also a valid double-quoted YAML scalar, so an address or password holding ":" ,
// "#" or a quote stays one value: a"b becomes "a\"b".
std::string Quote(const std::string& text) { return json::Dump(json::Value(text)); }

}  // namespace

// A file that does not exist gives an empty string, which ReadyLine relies on while it polls for a
// file that has yet to appear.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process id separates test programs, the name separates suites within one. An existing
// directory is wiped, so two users of the same name in one process would lose each other's files.
std::string MakeScratchDir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "velmora-e2e-" + std::to_string(getpid()) + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The wait after the kill reaps the child, so neither a zombie nor its port is left for the next
// test.
Process::~Process() {
  if (running()) {
    Signal(SIGKILL);
    Wait(kWaitCap);
  }
}

// True means the fork worked, not that the program runs. What goes wrong in the child appears
// later as its exit status: 126 when a file could not be opened, 127 when the program could not be
// executed.
bool Process::Start(const std::vector<std::string>& argv, const std::string& out_file,
                    const std::string& err_file, const std::vector<std::string>& env) {
  // These pointers borrow the strings of argv, which live until execv has copied them; the null at
  // the end marks where the list stops.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The engine clients' settings of whoever runs the tests would reach the service. Gathered
  // before the fork: the child only calls what is safe there.
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Keeps only the name, as unsetenv needs it: "ZEEBE_X=1" gives "ZEEBE_X".
    if (entry.rfind("ZEEBE_", 0) == 0) inherited.emplace_back(entry.substr(0, entry.find('=')));
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Opened for appending, so a second start with the same files adds to the earlier output
    // instead of erasing it.
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    // _exit and not exit: the child must not run the test program's exit handlers or flush its
    // copied output buffers a second time.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Removal comes before the caller's own entries, so a test can still set a ZEEBE_ variable on
    // purpose.
    for (const auto& name : inherited) unsetenv(name.c_str());
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execv. Without clearing it, a SIGTERM blocked in the test program
    // would stay blocked in the child, and Stop would have no effect.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  // Forgets the status of an earlier run, so the same object can be started again, as DevAuth
  // does.
  status_.reset();
  return true;
}

void Process::Signal(int sig) const {
  // Once the child is reaped the system may give its pid to another process; the check on status_
  // keeps the signal from reaching that one.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// Gives the exit code, or 128 plus the signal number when a signal ended the child, so SIGKILL (9)
// gives 137. It gives -1 when waitpid fails, and nothing when the process was never started or is
// still running at the timeout.
std::optional<int> Process::Wait(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  WaitUntil(
      [&] {
        int st = 0;
        // WNOHANG returns 0 while the child runs; neither branch below then applies and the
        // polling goes on.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else if (r < 0) {
          status_ = -1;
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

HttpAnswer Http(const std::string& address, const std::string& method, const std::string& path,
                const std::string& body) {
  auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  // Any method other than GET and DELETE is sent as a POST, and only a POST carries the body.
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, body, "application/json");
  HttpAnswer a;
  // Without an answer the fields keep their initial values, so callers see neither status 200 nor
  // a usable value.
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  auto v = json::Decode(r->body);
  // A body that is not JSON is no error: value stays unset and the text is still in body.
  if (v.ok()) a.value = *v;
  return a;
}

// Reads the one JSON line a stand-in writes once it listens.
static json::Value ReadyLine(const std::string& file, Process& process) {
  json::Value line;
  WaitUntil(
      [&] {
        // A line that is only half written does not parse and is read again at the next poll.
        auto v = json::Decode(ReadFile(file));
        if (v.ok() && v->is_object()) line = *v;
        return !line.is_null() || process.Wait(milliseconds(0)).has_value();
      },
      kStartTimeout);
  return line;
}

bool DevApi::Start(const std::string& dir, const std::string& mongo, const std::string& redis,
                   const std::vector<std::string>& extra, bool record) {
  dir_ = dir;
  std::vector<std::string> argv = {DEVAPI_BIN, "--mongo", mongo, "--ready-file",
                                   dir + "/api.ready"};
  if (record) {
    argv.push_back("--record");
    argv.push_back(dir + "/api.jsonl");
  }
  // An empty address leaves the option out altogether.
  if (!redis.empty()) {
    argv.push_back("--redis");
    argv.push_back(redis);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!process_.Start(argv, dir + "/api.out", dir + "/api.err")) return false;
  json::Value ready = ReadyLine(dir + "/api.ready", process_);
  if (!ready.is_object()) return false;
  address_ = ready.value("api", "");
  return !address_.empty();
}

std::vector<json::Value> DevApi::Requests() const {
  auto a = Http(address_, "GET", "/_devapi/requests");
  std::vector<json::Value> out;
  if (a.value.is_array()) out.assign(a.value.begin(), a.value.end());
  return out;
}

void DevApi::ClearRequests() const { Http(address_, "DELETE", "/_devapi/requests"); }

bool DevApi::AddFault(const json::Value& fault) const {
  return Http(address_, "POST", "/_devapi/faults", json::Dump(fault)).status == 200;
}

bool DevApi::ClearFaults() const {
  return Http(address_, "DELETE", "/_devapi/faults").status == 200;
}

std::string DevApi::log() const { return ReadFile(dir_ + "/api.err"); }

// Port 0 lets the system choose free ports, so several runs can share a machine. The real
// addresses are in the ready file, one for the service to connect to and one for the test's
// control calls.
bool DevGateway::Start(const std::string& dir, const std::vector<std::string>& flags) {
  dir_ = dir;
  std::vector<std::string> argv = {
      DEVGATEWAY_BIN,        "--listen", "127.0.0.1:0",          "--control",
      "127.0.0.1:0",         "--record", dir + "/gateway.jsonl", "--ready-file",
      dir + "/gateway.ready"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!process_.Start(argv, dir + "/gateway.out", dir + "/gateway.err")) return false;
  json::Value ready = ReadyLine(dir + "/gateway.ready", process_);
  if (!ready.is_object()) return false;
  gateway_ = ready.value("gateway", "");
  control_ = ready.value("control", "");
  return !gateway_.empty() && !control_.empty();
}

// The body is passed on as it is, an array of jobs or a single one, as Submit does. Any refusal
// gives an empty list, so callers check the number of keys.
std::vector<int64_t> DevGateway::SubmitAll(const json::Value& jobs) const {
  auto a = Http(control_, "POST", "/jobs", json::Dump(jobs));
  std::vector<int64_t> keys;
  if (a.status == 200 && a.value.is_object() && a.value["keys"].is_array()) {
    for (const auto& k : a.value["keys"]) keys.push_back(k.get<int64_t>());
  }
  return keys;
}

// Reports a failed submission itself and returns 0 in place of a key, so the test goes on.
int64_t DevGateway::Submit(const json::Value& job) const {
  std::vector<int64_t> keys = SubmitAll(job);
  if (keys.size() != 1) {
    ADD_FAILURE() << "submitting a job gave " << keys.size() << " keys: " << json::Dump(job);
    return 0;
  }
  return keys[0];
}

bool DevGateway::Unavailable(const std::string& method, int count, int delay_ms) const {
  json::Value body = {{"method", method}, {"unavailable", count}, {"delayMs", delay_ms}};
  return Http(control_, "POST", "/faults", json::Dump(body)).status == 200;
}

bool DevGateway::Refuse(const std::string& method, int count, const std::string& code) const {
  json::Value body = {{"method", method}, {"unavailable", count}, {"code", code}};
  return Http(control_, "POST", "/faults", json::Dump(body)).status == 200;
}

bool DevGateway::LateAnswers(const std::string& method, int count, int delay_ms) const {
  json::Value body = {
      {"method", method}, {"lateAnswers", count}, {"delayMs", delay_ms}, {"unavailable", 0}};
  return Http(control_, "POST", "/faults", json::Dump(body)).status == 200;
}

bool DevGateway::LoseAnswers(const std::string& method, int count) const {
  json::Value body = {{"method", method}, {"loseAnswers", count}};
  return Http(control_, "POST", "/faults", json::Dump(body)).status == 200;
}

std::map<int64_t, std::string> DevGateway::States() const {
  std::map<int64_t, std::string> out;
  auto a = Http(control_, "GET", "/jobs");
  if (!a.value.is_array()) return out;
  for (const auto& j : a.value) out[j.value("key", int64_t{0})] = j.value("state", "");
  return out;
}

// Reads the file and not the control address, so it also works after the gateway has ended. A last
// line still being written does not parse, is left out, and turns up at a later call.
std::vector<json::Value> DevGateway::Records() const {
  std::vector<json::Value> out;
  std::ifstream in(dir_ + "/gateway.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::Decode(line);
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

json::Value DevGateway::TokenCalls() const { return Http(control_, "GET", "/tokens").value; }

bool DevAuth::Start(const std::string& dir, const std::vector<std::string>& flags) {
  dir_ = dir;
  // Kept for StartAgain, which has to launch with the same options.
  flags_ = flags;
  if (!Launch("127.0.0.1:0")) return false;
  return true;
}

bool DevAuth::Launch(const std::string& listen) {
  // The ready file of the previous run has to go first; otherwise ReadyLine would accept its old
  // line before the new process listens.
  std::filesystem::remove(dir_ + "/auth.ready");
  std::vector<std::string> argv = {DEVAUTH_BIN, "--listen", listen, "--ready-file",
                                   dir_ + "/auth.ready"};
  argv.insert(argv.end(), flags_.begin(), flags_.end());
  if (!process_.Start(argv, dir_ + "/auth.out", dir_ + "/auth.err")) return false;
  json::Value ready = ReadyLine(dir_ + "/auth.ready", process_);
  if (!ready.is_object()) return false;
  address_ = ready.value("auth", "");
  url_ = ready.value("url", "");
  return !address_.empty();
}

// Ends it abruptly, with no chance to shut down in order, and waits so that the port is free again
// for StartAgain.
void DevAuth::Stop() {
  process_.Signal(SIGKILL);
  process_.Wait(kWaitCap);
}

// Listens on the address found at the first start, so clients that were configured with it reach
// the new process.
bool DevAuth::StartAgain() { return Launch(address_); }

std::vector<json::Value> DevAuth::Requests() const {
  auto a = Http(address_, "GET", "/requests");
  std::vector<json::Value> out;
  if (a.value.is_array()) out.assign(a.value.begin(), a.value.end());
  return out;
}

// Polls the whole record file and returns the first match, or null at the timeout. For a job that
// fails and is tried again, that is the record of its first failure.
json::Value DevGateway::WaitOutcome(int64_t key, milliseconds timeout) const {
  json::Value found;
  WaitUntil(
      [&] {
        for (auto& r : Records()) {
          std::string event = r.value("event", "");
          // A complete or fail call that the gateway answered with another status did not settle
          // the job, so it is passed over.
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

// Builds the text section by section, and the order matters: the *_extra texts are copied in
// unquoted right after the section they belong to, so each needs its own two-space indentation and
// a newline at the end.
std::string RenderConfig(const ServiceConfig& c) {
  std::ostringstream y;
  y << "runMode: test\nprintConfig: " << (c.print_config ? "true" : "false") << "\n";
  y << "log:\n  level: " << c.log_level << "\n  format: text\n  output: " << c.log_output
    << "\n  outputFile: " << Quote(c.log_file)
    << "\n  maxAge: 0\n  rotationTime: 60\n  rotationSize: 104857600\n  rotationCount: 4\n";
  y << "mongo:\n  addr: " << Quote(c.mongo) << "\n  poolSize: 8\n";
  y << "redis:\n  type: " << c.redis_type << "\n  addrs:\n";
  for (const auto& a : c.redis) y << "    - " << Quote(a) << "\n";
  y << "  poolSize: 8\n";
  // Optional keys are left out when empty and not written as empty values; the same holds for the
  // TLS files below.
  if (!c.redis_username.empty()) y << "  username: " << Quote(c.redis_username) << "\n";
  if (!c.redis_password.empty()) y << "  password: " << Quote(c.redis_password) << "\n";
  if (c.redis_tls.Enabled) {
    y << "  tls: true\n";
    const std::pair<const char*, const std::string*> files[] = {
        {"caFile", &c.redis_tls.CaFile},
        {"certFile", &c.redis_tls.CertFile},
        {"keyFile", &c.redis_tls.KeyFile},
        {"serverName", &c.redis_tls.ServerName}};
    for (const auto& [key, value] : files) {
      if (!value->empty()) y << "  " << key << ": " << Quote(*value) << "\n";
    }
  }
  y << "mq:\n  mqType: " << c.mq_type << "\n";
  // Only the section of the chosen broker is written; any type other than "rabbit" gets the mqtt
  // one.
  std::string section = c.mq_type == "rabbit" ? "rabbitMQ" : "mqtt";
  y << section << ":\n  host: " << Quote(c.mq_host) << "\n  port: " << c.mq_port
    << "\n  username: " << Quote(c.mq_user) << "\n  password: " << Quote(c.mq_password) << "\n";
  if (c.mq_type == "rabbit") y << "  vHost: " << Quote(c.mq_vhost) << "\n";
  y << c.mq_extra;
  y << "api:\n  schema: http\n  host: " << Quote(c.api) << "\n  timeout: " << c.api_timeout << "\n"
    << c.api_extra;
  y << "zeebe:\n  gatewayAddress: " << Quote(c.gateway)
    << "\n  usePlaintextConnection: " << (c.plaintext ? "true" : "false") << "\n";
  if (!c.applied_prefix.empty()) y << "  appliedRecordPrefix: " << Quote(c.applied_prefix) << "\n";
  y << c.zeebe_extra;
  if (!c.metrics_addr.empty()) y << "metrics:\n  addr: " << Quote(c.metrics_addr) << "\n";
  return y.str();
}

bool Service::Start(const std::string& dir, const ServiceConfig& config, const std::string& name) {
  return Start(dir, config, name, {});
}

bool Service::Start(const std::string& dir, const ServiceConfig& config, const std::string& name,
                    const std::vector<std::string>& env) {
  dir_ = dir;
  name_ = name;
  std::string conf = dir + "/" + name + ".yaml";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // service is launched.
  std::ofstream(conf) << RenderConfig(config);
  // Another build of the service (a sanitizer build, say) can be named in the environment.
  const char* other = std::getenv("VELMORA_E2E_BIN");
  // A variable that is set but empty counts as unset.
  std::string bin = other && *other ? other : VELMORA_BIN;
  return process_.Start({bin, "-c", conf}, dir + "/" + name + ".out", dir + "/" + name + ".err",
                        env);
}

// Asks for an orderly end. Nothing is returned when the service is still running at the timeout;
// it is then killed when the Process object is destroyed.
std::optional<int> Service::Stop(milliseconds timeout) {
  process_.Signal(SIGTERM);
  return process_.Wait(timeout);
}

// Logs are appended to, so after a restart with the same directory and name this still holds the
// earlier run's text.
std::string Service::err() const { return ReadFile(dir_ + "/" + name_ + ".err"); }
std::string Service::out() const { return ReadFile(dir_ + "/" + name_ + ".out"); }

// Searches the log from its beginning, so a text that was written before the call also counts.
bool Service::WaitErr(const std::string& text, milliseconds timeout) const {
  return WaitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

}  // namespace velmora::e2e
