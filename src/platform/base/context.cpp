/*
 * A context is a pointer to the newest node of a chain that runs back through its parents, with a
 * null pointer as the empty context. Each With... call adds a node and leaves the older ones
 * unchanged, so contexts can share ancestors. The one thing that changes later is the cancel flag,
 * which nodes share and state() reads. The write reserve is an ordinary entry in this chain,
 * compared with the time left by CheckWriteTime.
 */
#include "platform/base/context.h"

namespace platform {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;     // earliest of the chain
  std::shared_ptr<std::atomic<bool>> cancelled;  // nearest cancel flag of the chain
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  auto current = this->deadline();
  // A child can shorten the time but not extend it: under a parent with 2 seconds left, asking for
  // 5 still gives 2.
  node->deadline = current && *current < deadline ? *current : deadline;
  // The flag is shared, not copied: Cancel on this child also cancels the WithCancel ancestor that
  // owns the flag, and everything derived from it.
  node->cancelled = node_ ? node_->cancelled : nullptr;
  return Context(node);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline();
  node->cancelled = node_ ? node_->cancelled : nullptr;
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return Context(node);
}

Context Context::WithCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline();
  // The new flag hides the parent's from Cancel, so cancelling here leaves the parent running;
  // state() still finds the parent's flag by walking up.
  node->cancelled = std::make_shared<std::atomic<bool>>(false);
  return Context(node);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  // The cast drops fractions, so with 0.9 milliseconds left this gives 0 although Done() may still
  // be false.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Context::State Context::state() const {
  if (!node_) return State::kLive;
  // Cancellation flags: a child made by WithCancel has its own flag; its parent's flags count too.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled && n->cancelled->load(std::memory_order_acquire)) return State::kCancelled;
  }
  // The node's own deadline is already the earliest of the chain, so no walk is needed.
  // Cancellation is tested first and wins when both apply.
  if (node_->deadline && Clock::now() >= *node_->deadline) return State::kExpired;
  return State::kLive;
}

bool Context::Done() const { return state() != State::kLive; }

std::string Context::Err() const {
  switch (state()) {
    case State::kCancelled:
      return "context canceled";
    case State::kExpired:
      return "context deadline exceeded";
    case State::kLive:
      break;
  }
  return {};
}

Error Context::DoneError() const {
  switch (state()) {
    case State::kCancelled:
      return CancelledError("context canceled");
    case State::kExpired:
      return DeadlineExceededError("context deadline exceeded");
    case State::kLive:
      break;
  }
  return InternalError("context is not done");
}

void Context::Cancel() const {
  // The release store pairs with the acquire load in state(). Without a flag in the chain this
  // does nothing.
  if (node_ && node_->cancelled) node_->cancelled->store(true, std::memory_order_release);
}

const std::any* Context::Value(const std::string& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // The pointer leads into the node, so it is valid only while some context keeps that node
    // alive.
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

namespace {
const std::string kWriteReserveKey = "platform.write_reserve";
}  // namespace

Context WithWriteReserve(const Context& ctx, std::chrono::milliseconds reserve) {
  return ctx.WithValue(kWriteReserveKey, reserve);
}

std::optional<std::chrono::milliseconds> WriteReserve(const Context& ctx) {
  const std::any* v = ctx.Value(kWriteReserveKey);
  if (v == nullptr) return std::nullopt;
  // any_cast needs exactly the stored type and throws on another, so entries under this key must
  // be milliseconds.
  return std::any_cast<std::chrono::milliseconds>(*v);
}

Status CheckWriteTime(const Context& ctx) {
  std::optional<std::chrono::milliseconds> reserve = WriteReserve(ctx);
  if (!reserve) return Status::Ok();
  std::optional<std::chrono::milliseconds> left = ctx.Remaining();
  // With a reserve of 3000, 3000 milliseconds left pass and 2999 do not. Only time is compared
  // here; cancellation is not looked at.
  if (!left || *left >= *reserve) return Status::Ok();
  return Errorf(ErrorCode::kFailedPrecondition, "剩余时间{}毫秒,不足写入所需的{}毫秒,未发送",
                left->count(), reserve->count());
}

}  // namespace platform
