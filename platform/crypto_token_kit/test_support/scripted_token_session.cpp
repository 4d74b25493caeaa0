/*
 * A scripted token session for tests. One mutex guards the PIN flag, the collected PIN, the held
 * flags and reach counts per point, and the record of operations. One condition variable wakes
 * both held callers and test threads waiting for a count. signData records its data with the PIN
 * collected since the previous operation, then stops at the operation point if held.
 * beginAuthForOperation stops at the PIN-step point and returns a PIN operation whose completion
 * stores the PIN for the next signData.
 */
#include "platform/crypto_token_kit/test_support/scripted_token_session.h"

#include <chrono>

#include "platform/crypto_token_kit/tk_error.h"

namespace brellis::platform::crypto_token_kit::test_support {

namespace {

// Hands the entered PIN to its session when the service finishes it.
class CollectingPINOperation : public TKTokenSmartCardPINAuthOperation {
 public:
  explicit CollectingPINOperation(std::function<void(std::string)> completion)
      : completion_(std::move(completion)) {}

  // A failure of the base finish is returned unchanged, and a finish without a PIN fails
  // authentication; only an entered PIN reaches the session.
  TKResult<void> finishWithError() override {
    auto finished = TKTokenSmartCardPINAuthOperation::finishWithError();
    if (!finished) return finished;
    auto pin = PIN();
    if (!pin) return tl::unexpected(tkErrorRecord(TKErrorCode::authenticationFailed));
    completion_(*pin);
    return {};
  }

 private:
  std::function<void(std::string)> completion_;
};

}  // namespace

void ScriptedTokenSession::requirePin() {
  std::lock_guard lock(mutex_);
  pinRequired_ = true;
}

void ScriptedTokenSession::hold(Point point) {
  std::lock_guard lock(mutex_);
  held_[point] = true;
}

void ScriptedTokenSession::release(Point point) {
  std::lock_guard lock(mutex_);
  held_[point] = false;
  changed_.notify_all();
}

// Counts are totals since construction, so a count of 2 is met by the second arrival; gives false
// after 30 s.
bool ScriptedTokenSession::waitUntilReached(Point point, size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return reached_[point] >= count; });
}

size_t ScriptedTokenSession::timesReached(Point point) {
  std::lock_guard lock(mutex_);
  return reached_[point];
}

std::vector<ScriptedTokenSession::Reached> ScriptedTokenSession::operations() {
  std::lock_guard lock(mutex_);
  return operations_;
}

// The caller holds the lock. The count is raised and announced before waiting, and the wait
// releases the mutex so that release() can run.
void ScriptedTokenSession::reach(std::unique_lock<std::mutex>& lock, Point point) {
  ++reached_[point];
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_[point]; });
}

void ScriptedTokenSession::collect(std::string pin) {
  std::lock_guard lock(mutex_);
  pin_ = std::move(pin);
}

bool ScriptedTokenSession::supportsOperation(TKTokenOperation, const ObjectID&,
                                             const TKTokenKeyAlgorithm&) {
  return true;
}

TKResult<foundation::Bytes> ScriptedTokenSession::signData(const foundation::Bytes& data,
                                                           const ObjectID&,
                                                           const TKTokenKeyAlgorithm&) {
  std::unique_lock lock(mutex_);
  // Taking the PIN out means each collected PIN serves exactly one operation. The record is made
  // before the hold, so a held call already shows in operations().
  operations_.push_back(Reached{data, std::exchange(pin_, std::nullopt)});
  const bool withPin = operations_.back().pin.has_value();
  reach(lock, Point::operation);
  // Checked only after the hold. With requirePin() and no PIN collected, the call answers -9; once
  // a PIN step collected "1234", the next call records it and returns its data.
  if (pinRequired_ && !withPin) {
    return tl::unexpected(tkErrorRecord(TKErrorCode::authenticationNeeded));
  }
  return data;
}

TKResult<std::shared_ptr<TKTokenAuthOperation>> ScriptedTokenSession::beginAuthForOperation(
    TKTokenOperation, const foundation::PlistValue&) {
  std::unique_lock lock(mutex_);
  reach(lock, Point::beginAuth);
  // A weak reference keeps the PIN operation from holding the session alive; a PIN finished after
  // the session is gone is dropped.
  std::weak_ptr<ScriptedTokenSession> self =
      std::static_pointer_cast<ScriptedTokenSession>(shared_from_this());
  return std::make_shared<CollectingPINOperation>([self](std::string pin) {
    if (auto session = self.lock()) session->collect(std::move(pin));
  });
}

}  // namespace brellis::platform::crypto_token_kit::test_support
