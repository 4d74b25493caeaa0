/*
 * Builds a token service whose shared core is started over the test's own token sessions: the
 * constructor registers the token class and each listed instance in the driver-configuration store
 * and pairs each instance with one token and one ScriptedTokenSession. Limit, class, instance and
 * observer queries go straight to the core. openSession hands the core, the instance's token and
 * its scripted session to openServiceSession, so every service session opened on one instance runs
 * its operations on that same scripted session.
 */
#include "platform/crypto_token_kit/test_support/scripted_token_service.h"

namespace brellis::platform::crypto_token_kit::test_support {

ScriptedTokenService::ScriptedTokenService(const std::vector<std::string>& instanceIDs,
                                           Options options)
    : core_(std::make_shared<service_internal::Core>(kClassID, "ScriptedDriver",
                                                     std::move(options))) {
  // The class is registered first so that the driver-configuration lookup below finds it.
  TKTokenDriverConfiguration::registerDriverClass(kClassID);
  auto driver = TKTokenDriverConfiguration::driverConfigurations().at(kClassID);
  for (const auto& instanceID : instanceIDs) {
    driver.addTokenConfigurationForTokenInstanceID(instanceID);
    auto token = std::make_shared<TKToken>(nullptr, instanceID);
    // A repeated instance ID replaces the earlier entry, so the instance keeps only the last token
    // and session made for it.
    instances_[instanceID] = Instance{token, std::make_shared<ScriptedTokenSession>(token)};
  }
  core_->start(std::make_unique<service_internal::LoadedPlugin>());
}

// Tests also call unload() earlier, so that every worker has ended before they read what reached a
// session.
ScriptedTokenService::~ScriptedTokenService() { core_->unload(); }

std::shared_ptr<ScriptedTokenSession> ScriptedTokenService::tokenSession(
    const std::string& instanceID) const {
  auto found = instances_.find(instanceID);
  return found == instances_.end() ? nullptr : found->second.session;
}

// The core's limit, asked with an empty argument.
std::chrono::milliseconds ScriptedTokenService::operationLimit() const { return core_->limit({}); }

const std::string& ScriptedTokenService::classID() const { return core_->classID(); }

const std::string& ScriptedTokenService::principalClass() const { return core_->principalClass(); }

std::vector<TokenInstance> ScriptedTokenService::tokenInstances() const {
  return core_->tokenInstances();
}

uint64_t ScriptedTokenService::addConfigurationObserver(std::function<void()> observer) {
  return core_->addObserver(std::move(observer));
}

void ScriptedTokenService::removeConfigurationObserver(uint64_t handle) {
  core_->removeObserver(handle);
}

TKResult<std::shared_ptr<TokenServiceSession>> ScriptedTokenService::openSession(
    const std::string& instanceID) {
  auto found = instances_.find(instanceID);
  // An instance not configured here fails before the core is involved.
  if (found == instances_.end()) return tl::unexpected(tkErrorRecord(TKErrorCode::tokenNotFound));
  return service_internal::openServiceSession(core_, instanceID, found->second.token,
                                              found->second.session);
}

// Smart-card offers are refused for every slot name.
TKResult<void> ScriptedTokenService::offerSmartCard(const std::string&) {
  return tl::unexpected(tkErrorRecord(TKErrorCode::notImplemented));
}

void ScriptedTokenService::unload() { core_->unload(); }

}  // namespace brellis::platform::crypto_token_kit::test_support
