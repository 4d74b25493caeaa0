// The token service's session over a token session of its own: what reaches the token session
// when callers stop waiting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/crypto_token_kit/tk_error.h"
#include "platform/crypto_token_kit/token_service_core.h"
#include "platform/os_log/logger.h"
#include "testing/support/temporary_state_root.h"
#include "testing/support/wait_until.h"

namespace brellis::platform::crypto_token_kit {
namespace {

using foundation::Bytes;
using namespace std::chrono_literals;

constexpr const char* kClassID = "test.token.class";
constexpr auto kAlgorithm = TokenKeyAlgorithm::ecdsaSignatureMessageX962SHA256;

// Signs by handing the data back, holding each signature until released; records what reached
// it.
class HeldTokenSession : public TKTokenSession {
 public:
  using TKTokenSession::TKTokenSession;

  bool supportsOperation(TKTokenOperation, const ObjectID&, const TKTokenKeyAlgorithm&) override {
    return true;
  }
  TKResult<Bytes> signData(const Bytes& data, const ObjectID&,
                           const TKTokenKeyAlgorithm&) override {
    std::unique_lock lock(mutex_);
    reached_.push_back(data);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return data;
  }

  bool waitUntilReached(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return reached_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Bytes> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Bytes> reached_;
};

TEST(TokenServiceSessionTest, WorkWhoseCallerLeftBeforeItsTurnNeverReachesTheTokenSession) {
  brellis::testing::TemporaryStateRoot root;
  ASSERT_TRUE(TKTokenDriverConfiguration::registerDriverClass(kClassID));
  TKTokenDriverConfiguration::driverConfigurations()
      .at(kClassID)
      .addTokenConfigurationForTokenInstanceID("Instance");
  auto core = std::make_shared<service_internal::Core>(kClassID, "Driver", TokenService::Options{});
  core->start(std::make_unique<service_internal::LoadedPlugin>());
  auto token = std::make_shared<TKToken>(nullptr, "Instance");
  auto held = std::make_shared<HeldTokenSession>(token);
  auto session = service_internal::openServiceSession(core, "Instance", token, held);
  os_log::ScopedLogCapture capture;

  auto first = std::async(std::launch::async, [&] { return session->sign(1, kAlgorithm, {1}); });
  ASSERT_TRUE(held->waitUntilReached(1));
  // The second waits for its turn on a worker; its caller stops waiting meanwhile.
  std::stop_source stop;
  TokenOperationOptions stoppable;
  stoppable.stopToken = stop.get_token();
  auto second =
      std::async(std::launch::async, [&] { return session->sign(1, kAlgorithm, {2}, stoppable); });
  ASSERT_TRUE(brellis::testing::waitUntil(
      [&] {
        return capture.sink().contains(
            "Operation on token Instance waits for the session's operation in progress");
      },
      30s));
  stop.request_stop();
  auto stopped = second.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isTKError(stopped.error(), TKErrorCode::canceledByUser));

  held->release();
  EXPECT_EQ(first.get(), Bytes{1});
  // Every worker has ended: the second's work is over, and it never reached the token session.
  core->unload();
  EXPECT_EQ(held->reached(), std::vector<Bytes>{{1}});
}

}  // namespace
}  // namespace brellis::platform::crypto_token_kit
