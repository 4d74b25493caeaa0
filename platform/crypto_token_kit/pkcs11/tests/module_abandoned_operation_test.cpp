// Key operations nobody waits for any more: a caller that left, a call that failed by an
// exception, a call that queued behind another operation carrying the login's PIN. What each
// leaves behind, and what still reaches the token.
#include <gtest/gtest.h>

#include <optional>

#include "platform/crypto_token_kit/pkcs11/tests/failing_allocation.h"
#include "platform/crypto_token_kit/pkcs11/tests/module_fixture.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The user is logged in on a token whose key asks for its PIN on every use; each signer session
// gives the login's PIN again as its context PIN, so its signature carries the login's PIN.
class AbandonedOperationTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(ec, true), ec.privateKeyDer);
    backend->requirePin = true;
    backend->announcesPin = true;
    slot = slots()[0];
    login = open(slot);
    ASSERT_EQ(p11->C_Login(login, CKU_USER, pin, 4), CKR_OK);
  }

  CK_SESSION_HANDLE signer() {
    CK_SESSION_HANDLE session = open(slot);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
    EXPECT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, pin, 4), CKR_OK);
    return session;
  }
  CK_RV sign(CK_SESSION_HANDLE session, const Bytes& message = {'m'}) {
    Bytes signature(64);
    CK_ULONG length = signature.size();
    return p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                       signature.data(), &length);
  }
  std::shared_future<CK_RV> signLater(CK_SESSION_HANDLE session) {
    return ModuleTest::signLater([this, session] { return sign(session); });
  }

  CK_UTF8CHAR pin[5] = "1234";
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE login = 0;
};

TEST_F(AbandonedOperationTest, AnOperationWhoseCallerLeftGivesNoPin) {
  // Held before its PIN step, as work waiting for its turn at the token; then its caller goes.
  backend->block = true;
  for (bool finalize : {false, true}) {
    SCOPED_TRACE(finalize ? "C_Finalize" : "C_CloseSession");
    CK_SESSION_HANDLE session = signer();
    auto call = signLater(session);
    ASSERT_TRUE(backend->waitUntilHeld());
    EXPECT_EQ(finalize ? p11->C_Finalize(nullptr) : p11->C_CloseSession(session), CKR_OK);
    ASSERT_TRUE(returns(call));
    EXPECT_EQ(call.get(), finalize ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_SESSION_CLOSED);
    // The work, asking for its PIN now, is told there is none (an empty one is a PIN).
    EXPECT_EQ(backend->lastPinSource(), std::nullopt);
  }
}

TEST_F(AbandonedOperationTest, AWaitForTheLoginPinCountsAgainstTheCallsLimit) {
  backend->block = true;
  auto first = signLater(signer());
  ASSERT_TRUE(backend->waitUntilHeld());
  // Queued behind it with a short limit: each call times out without reaching the token.
  backend->limit = 100ms;
  std::vector<std::shared_future<CK_RV>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(signLater(signer()));
  for (auto& call : queued) {
    ASSERT_TRUE(returns(call));
    EXPECT_EQ(call.get(), CKR_FUNCTION_FAILED);
  }
  EXPECT_EQ(backend->callCount(), 1u);

  // One whose turn comes in time takes to the token only what is left of its own limit.
  backend->limit = 1h;
  CK_SESSION_HANDLE late = signer();
  auto waiting = signLater(late);
  ASSERT_TRUE(waitUntilWaitingForLoginPin(late, 1));
  const auto released = std::chrono::steady_clock::now();
  backend->release();
  EXPECT_EQ(first.get(), CKR_OK);
  EXPECT_EQ(waiting.get(), CKR_OK);
  ASSERT_EQ(backend->callCount(), 2u);
  EXPECT_LT(backend->calls.at(1).deadline, released + 1h);
}

TEST_F(AbandonedOperationTest, AWaitForTheLoginPinEndsWithItsSessionOrTheLogin) {
  backend->block = true;
  auto first = signLater(signer());
  ASSERT_TRUE(backend->waitUntilHeld());
  // Its session closed: the call ends without reaching the token.
  CK_SESSION_HANDLE closed = signer();
  auto closing = signLater(closed);
  ASSERT_TRUE(waitUntilWaitingForLoginPin(closed, 1));
  EXPECT_EQ(p11->C_CloseSession(closed), CKR_OK);
  ASSERT_TRUE(returns(closing));
  EXPECT_EQ(closing.get(), CKR_SESSION_CLOSED);
  EXPECT_EQ(backend->callCount(), 1u);
  // The user logged out: it goes to the token at once, without the login's PIN.
  CK_SESSION_HANDLE other = signer();
  auto loggedOut = signLater(other);
  ASSERT_TRUE(waitUntilWaitingForLoginPin(other, 1));
  EXPECT_EQ(p11->C_Logout(login), CKR_OK);
  ASSERT_TRUE(backend->waitUntilHeld(2));
  backend->release();
  EXPECT_EQ(first.get(), CKR_OK);
  EXPECT_EQ(loggedOut.get(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(backend->pinsGiven, 1);
}

TEST_F(AbandonedOperationTest, AnExceptionEndsTheOperationAndGivesTheLoginPinBack) {
  // A message of a size nothing else allocates: its copies are the allocations made to fail.
  const Bytes message(4099, 'x');
  struct Injection {
    const char* where;
    int nth;  // 0: the service throws
  };
  for (const auto& [where, nth] : {Injection{"C_Sign's copy of the message", 1},
                                   Injection{"the operation prepared for the token", 2},
                                   Injection{"the service's copy of the input", 0}}) {
    SCOPED_TRACE(where);
    CK_SESSION_HANDLE session = signer();
    std::optional<FailingAllocation> failing;
    if (nth == 0) {
      backend->throwOnPerform = true;
    } else {
      failing.emplace(message.size(), nth);
    }
    EXPECT_EQ(sign(session, message), CKR_HOST_MEMORY);
    EXPECT_TRUE(failing ? failing->failed() : !backend->throwOnPerform);
    failing.reset();
    // The failed call ended its operation, and the slot's login PIN is free: another session's
    // signature carrying it goes to the token at once.
    EXPECT_EQ(sign(session, message), CKR_OPERATION_NOT_INITIALIZED);
    auto other = signLater(signer());
    ASSERT_TRUE(returns(other));
    EXPECT_EQ(other.get(), CKR_OK);
  }
  // Nothing is left running for C_Finalize to wait for.
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  for (const auto& text : capture.sink().texts("Module")) {
    EXPECT_EQ(text.find("still running"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace brellis::platform::crypto_token_kit::pkcs11
