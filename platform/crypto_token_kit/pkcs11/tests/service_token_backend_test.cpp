// The module's backend over the token service: what it hands the service of its caller's bounds.
#include "platform/crypto_token_kit/pkcs11/service_token_backend.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/crypto_token_kit/test_support/scripted_token_service.h"
#include "platform/crypto_token_kit/tk_error.h"
#include "platform/os_log/logger.h"
#include "testing/support/temporary_state_root.h"
#include "testing/support/wait_until.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {
namespace {

using test_support::ScriptedTokenService;
using namespace std::chrono_literals;

TEST(ServiceTokenBackendTest, TheCallersDeadlineAndStopAndTheShutdownEndItsOperation) {
  brellis::testing::TemporaryStateRoot root;
  os_log::ScopedLogCapture capture;
  auto service = std::make_shared<ScriptedTokenService>(std::vector<std::string>{"A"});
  auto& token = *service->tokenSession("A");
  ServiceTokenBackend backend(service);
  const TokenIdentity identity{ScriptedTokenService::kClassID, "A"};
  auto perform = [&](uint8_t data, const OperationBounds& bounds) {
    return backend.perform(identity, 1, TokenKeyAlgorithm::ecdsaSignatureMessageX962SHA256, {data},
                           std::nullopt, nullptr, bounds);
  };

  // A deadline already passed: nothing reaches the token, though it is free.
  auto late = perform(0, OperationBounds{std::chrono::steady_clock::now() - 1ms, {}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTokenServiceError(late.error(), TokenServiceErrorCode::timedOut));

  const auto atToken = test_support::ScriptedTokenSession::Point::operation;
  token.hold(atToken);
  auto first = std::async(std::launch::async, [&] { return perform(1, OperationBounds{}); });
  ASSERT_TRUE(token.waitUntilReached(atToken, 1));

  // The caller's stop ends its wait for its turn; its work never starts.
  std::stop_source stop;
  auto second = std::async(std::launch::async, [&] {
    return perform(2,
                   OperationBounds{std::chrono::steady_clock::time_point::max(), stop.get_token()});
  });
  ASSERT_TRUE(brellis::testing::waitUntil(
      [&] {
        return capture.sink().contains(
            "Operation on token A waits for the session's operation in progress");
      },
      30s));
  stop.request_stop();
  const bool stopped = second.wait_for(30s) == std::future_status::ready;
  // The shutdown answers the operation held at the token.
  backend.shutdown();
  const bool shutDown = first.wait_for(30s) == std::future_status::ready;
  token.release(atToken);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(shutDown);
  for (auto* call : {&second, &first}) {
    auto ended = call->get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(isTKError(ended.error(), TKErrorCode::canceledByUser));
  }

  service->unload();
  ASSERT_EQ(token.operations().size(), 1u);
  EXPECT_EQ(token.operations()[0].data, foundation::Bytes{1});
}

}  // namespace
}  // namespace brellis::platform::crypto_token_kit::pkcs11
