#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto_token_kit/test_support/scripted_token_session.h"
#include "platform/crypto_token_kit/token_service_core.h"

namespace brellis::platform::crypto_token_kit::test_support {

// The token service's own workers, queue, limits and sessions over token sessions of the test's
// own instead of a loaded plug-in's: each configured instance has one ScriptedTokenSession, and
// every service session opened on the instance runs its operations on it. Configures its token
// class and instances in the driver-configuration store, so it needs a temporary state root.
class ScriptedTokenService : public TokenService {
 public:
  static constexpr const char* kClassID = "test.scripted.token";

  explicit ScriptedTokenService(const std::vector<std::string>& instanceIDs,
                                Options options = Options{});
  ~ScriptedTokenService() override;

  // The instance's token session (null for an instance not configured here).
  std::shared_ptr<ScriptedTokenSession> tokenSession(const std::string& instanceID) const;

  std::chrono::milliseconds operationLimit() const override;
  const std::string& classID() const override;
  const std::string& principalClass() const override;
  std::vector<TokenInstance> tokenInstances() const override;
  uint64_t addConfigurationObserver(std::function<void()> observer) override;
  void removeConfigurationObserver(uint64_t handle) override;
  TKResult<std::shared_ptr<TokenServiceSession>> openSession(
      const std::string& instanceID) override;
  TKResult<void> offerSmartCard(const std::string& slotName) override;
  void unload() override;

 private:
  struct Instance {
    std::shared_ptr<TKToken> token;
    std::shared_ptr<ScriptedTokenSession> session;
  };
  std::shared_ptr<service_internal::Core> core_;
  std::map<std::string, Instance> instances_;
};

}  // namespace brellis::platform::crypto_token_kit::test_support
