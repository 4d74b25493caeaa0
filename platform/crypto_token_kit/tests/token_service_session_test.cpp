// The token service's sessions over token sessions of the test's own: what reaches a token
// session when callers stop waiting, and what a waiting operation holds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/crypto_token_kit/test_support/scripted_token_service.h"
#include "platform/crypto_token_kit/tk_error.h"
#include "platform/os_log/logger.h"
#include "testing/support/occurrences.h"
#include "testing/support/temporary_state_root.h"
#include "testing/support/wait_until.h"

namespace brellis::platform::crypto_token_kit {
namespace {

using foundation::Bytes;
using test_support::ScriptedTokenService;
using Point = test_support::ScriptedTokenSession::Point;
using namespace std::chrono_literals;

constexpr auto kAlgorithm = TokenKeyAlgorithm::ecdsaSignatureMessageX962SHA256;

std::vector<Bytes> dataReached(test_support::ScriptedTokenSession& session) {
  std::vector<Bytes> data;
  for (const auto& reached : session.operations()) data.push_back(reached.data);
  return data;
}

// Waits until `count` operations of `instanceID` were logged as waiting for their session's turn.
bool waitUntilWaiting(os_log::ScopedLogCapture& capture, const std::string& instanceID,
                      size_t count, std::chrono::milliseconds timeout = 30s) {
  const std::string line =
      "Operation on token " + instanceID + " waits for the session's operation in progress";
  return brellis::testing::waitUntil(
      [&] {
        size_t seen = 0;
        for (const auto& text : capture.sink().texts()) {
          seen += brellis::testing::occurrences(text, line);
        }
        return seen >= count;
      },
      timeout);
}

class TokenServiceSessionTest : public ::testing::Test {
 protected:
  brellis::testing::TemporaryStateRoot root_;
  os_log::ScopedLogCapture capture_;
};

TEST_F(TokenServiceSessionTest, WorkWaitingForItsTurnHoldsNoWorkerAndNeverStartsOnceItsCallerLeft) {
  TokenService::Options options;
  options.workerCount = 2;
  ScriptedTokenService service({"A", "B"}, options);
  auto a = *service.openSession("A");
  auto b = *service.openSession("B");
  auto& tokenA = *service.tokenSession("A");
  tokenA.hold(Point::operation);
  auto first = std::async(std::launch::async, [&] { return a->sign(1, kAlgorithm, {1}); });
  ASSERT_TRUE(tokenA.waitUntilReached(Point::operation, 1));

  // More callers than workers queue behind it and leave; one more stays.
  std::vector<std::stop_source> stops(3);
  std::vector<std::future<TKResult<Bytes>>> leaving;
  for (size_t i = 0; i < stops.size(); ++i) {
    TokenOperationOptions stoppable;
    stoppable.stopToken = stops[i].get_token();
    leaving.push_back(std::async(std::launch::async, [&, i, stoppable] {
      return a->sign(1, kAlgorithm, {static_cast<uint8_t>(2 + i)}, stoppable);
    }));
  }
  auto staying = std::async(std::launch::async, [&] { return a->sign(1, kAlgorithm, {5}); });
  ASSERT_TRUE(waitUntilWaiting(capture_, "A", 4));
  for (auto& stop : stops) stop.request_stop();
  for (auto& left : leaving) {
    auto stopped = left.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(isTKError(stopped.error(), TKErrorCode::canceledByUser));
  }

  // Another session's operation runs while the first is still held.
  auto other = std::async(std::launch::async, [&] { return b->sign(1, kAlgorithm, {9}); });
  const bool otherRan = other.wait_for(30s) == std::future_status::ready;
  tokenA.release(Point::operation);
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(other.get(), Bytes{9});
  EXPECT_EQ(first.get(), Bytes{1});
  EXPECT_EQ(staying.get(), Bytes{5});
  // Every worker has ended: the work of the callers that left never reached the token session.
  service.unload();
  EXPECT_EQ(dataReached(tokenA), (std::vector<Bytes>{{1}, {5}}));
}

TEST_F(TokenServiceSessionTest, ACallerThatLeavesBeforeThePinStepGivesNoPinAndGetsNoRetry) {
  ScriptedTokenService service({"A"});
  auto session = *service.openSession("A");
  auto& token = *service.tokenSession("A");
  token.requirePin();
  std::atomic<int> pinsAsked = 0;
  auto signLeaving = [&](std::stop_source& stop, uint8_t data) {
    TokenOperationOptions options;
    options.stopToken = stop.get_token();
    options.pinProvider = [&](const PINRequest&) -> std::optional<std::string> {
      ++pinsAsked;
      return "1234";
    };
    return std::async(std::launch::async,
                      [&, options, data] { return session->sign(1, kAlgorithm, {data}, options); });
  };

  // The caller leaves while its first attempt is at the token: no PIN step begins.
  token.hold(Point::operation);
  std::stop_source atOperation;
  auto first = signLeaving(atOperation, 1);
  ASSERT_TRUE(token.waitUntilReached(Point::operation, 1));
  atOperation.request_stop();
  EXPECT_FALSE(first.get());
  token.hold(Point::beginAuth);
  token.release(Point::operation);

  // The caller leaves between the check before the PIN step and the PIN's request: the provider
  // is not asked and nothing more reaches the token.
  std::stop_source atPinStep;
  auto second = signLeaving(atPinStep, 2);
  ASSERT_TRUE(token.waitUntilReached(Point::beginAuth, 1));
  atPinStep.request_stop();
  auto stopped = second.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isTKError(stopped.error(), TKErrorCode::canceledByUser));
  token.release(Point::beginAuth);

  service.unload();
  EXPECT_EQ(pinsAsked, 0);
  EXPECT_EQ(token.timesReached(Point::beginAuth), 1u);
  EXPECT_EQ(dataReached(token), (std::vector<Bytes>{{1}, {2}}));
}

TEST_F(TokenServiceSessionTest, ACallersDeadlineEndsItsWaitAndWorkNotBegunByThenNeverBegins) {
  ScriptedTokenService service({"A"});
  auto session = *service.openSession("A");
  auto& token = *service.tokenSession("A");
  token.hold(Point::operation);
  auto first = std::async(std::launch::async, [&] { return session->sign(1, kAlgorithm, {1}); });
  ASSERT_TRUE(token.waitUntilReached(Point::operation, 1));

  // A deadline already passed: the call ends at once, and nothing is queued for it.
  TokenOperationOptions passed;
  passed.deadline = std::chrono::steady_clock::now() - 1ms;
  auto refused = session->sign(1, kAlgorithm, {2}, passed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isTokenServiceError(refused.error(), TokenServiceErrorCode::timedOut));
  EXPECT_FALSE(waitUntilWaiting(capture_, "A", 1, 0ms));

  // Well within the service's limit, the deadline ends the wait while the first is still held.
  TokenOperationOptions soon;
  soon.deadline = std::chrono::steady_clock::now() + 50ms;
  auto queued =
      std::async(std::launch::async, [&] { return session->sign(1, kAlgorithm, {3}, soon); });
  const bool ended = queued.wait_for(30s) == std::future_status::ready;
  token.release(Point::operation);
  ASSERT_TRUE(ended);
  auto late = queued.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTokenServiceError(late.error(), TokenServiceErrorCode::timedOut));
  EXPECT_EQ(first.get(), Bytes{1});

  service.unload();
  EXPECT_EQ(dataReached(token), std::vector<Bytes>{{1}});
}

}  // namespace
}  // namespace brellis::platform::crypto_token_kit
