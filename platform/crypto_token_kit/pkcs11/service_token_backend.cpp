/*
 * Adapts the process's token service to the module's TokenBackend interface. makeTokenBackend uses
 * the factory installed by setTokenBackendFactory when there is one, and otherwise wraps
 * processTokenService, which loads the service from tokenManifestPath once per process ID. Each
 * backend keeps one service session per token instance in sessions_, opened lazily by sessionFor
 * together with the PIN setting read at that moment. tokens() and supports() report through those
 * sessions, and perform sends each operation to decrypt, keyExchange or sign. After shutdown,
 * tokens() is empty and every call for a session fails.
 */
#include "platform/crypto_token_kit/pkcs11/service_token_backend.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/foundation/defaults.h"
#include "platform/foundation/state_root.h"
#include "platform/os_log/logger.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

namespace {

using foundation::Bytes;

// False when the defaults suite cannot be opened; otherwise the suite's boolean for the key.
bool readPinSetting() {
  auto defaults = foundation::Defaults::open(kPinSettingSuite);
  return defaults && defaults->boolean(kPinSettingKey);
}

const os_log::Logger& log() {
  static const os_log::Logger logger("BrellisPKCS11", "ServiceTokenBackend");
  return logger;
}

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

TokenBackendFactory& factory() {
  static TokenBackendFactory installed;
  return installed;
}

}  // namespace

std::filesystem::path tokenManifestPath() {
  // A variable that is set but empty is ignored, just like an unset one.
  if (const char* path = std::getenv(kManifestEnvironmentVariable); path && *path) return path;
  return foundation::statePath("token/BrellisToken.plist", "/usr/lib/brellis/BrellisToken.plist");
}

void setTokenBackendFactory(TokenBackendFactory made) {
  std::lock_guard guard(factoryMutex());
  factory() = std::move(made);
}

std::shared_ptr<TokenBackend> makeTokenBackend() {
  {
    std::lock_guard guard(factoryMutex());
    // The lock is held while the installed factory runs, so a concurrent setTokenBackendFactory
    // waits for it to finish.
    if (factory()) return factory()();
  }
  return std::make_shared<ServiceTokenBackend>(processTokenService());
}

std::shared_ptr<TokenService> processTokenService() {
  static std::mutex mutex;
  // Never destroyed: the service outlives every module of the process. A child forked after it
  // was loaded loads its own (the parent's threads do not exist in the child).
  static std::shared_ptr<TokenService>* service = nullptr;
  static pid_t owner = 0;
  std::lock_guard guard(mutex);
  // After a fork getpid differs from owner, so the child loads a new service and replaces the
  // pointer.
  if (service && owner == ::getpid()) return *service;
  auto loaded = TokenService::load(tokenManifestPath());
  if (!loaded) {
    log().error("Token service unavailable: %{public}s", loaded.error().description());
    return nullptr;
  }
  service = new std::shared_ptr<TokenService>(std::move(*loaded));
  owner = ::getpid();
  return *service;
}

ServiceTokenBackend::ServiceTokenBackend(std::shared_ptr<TokenService> service)
    : service_(std::move(service)) {}

ServiceTokenBackend::~ServiceTokenBackend() {
  std::lock_guard guard(mutex_);
  sessions_.clear();
}

std::vector<TokenSnapshot> ServiceTokenBackend::tokens() {
  std::vector<TokenSnapshot> snapshots;
  if (!service_ || stop_.stop_requested()) return snapshots;
  for (auto& instance : service_->tokenInstances()) {
    // pinRequired takes mutex_ itself, so it runs here without a lock; keychainItems are moved out
    // of the list that tokenInstances returned.
    const bool pin = pinRequired(instance.instanceID);
    snapshots.push_back(TokenSnapshot{
        {instance.classID, instance.instanceID}, std::move(instance.keychainItems), pin});
  }
  return snapshots;
}

bool ServiceTokenBackend::pinRequired(const std::string& instanceID) {
  {
    std::lock_guard guard(mutex_);
    if (auto found = sessions_.find(instanceID); found != sessions_.end()) {
      // Once a session is open, its token answers with the setting read when the session was made,
      // so later changes to the defaults do not reach it.
      return found->second.pinRequired;
    }
  }
  return readPinSetting();
}

std::shared_ptr<TokenServiceSession> ServiceTokenBackend::sessionFor(const TokenIdentity& token) {
  // Tokens of any class other than the service's are never served.
  if (!service_ || stop_.stop_requested() || token.classID != service_->classID()) return nullptr;
  {
    std::lock_guard guard(mutex_);
    if (auto found = sessions_.find(token.instanceID); found != sessions_.end()) {
      return found->second.session;
    }
  }
  // Read as the session being made reads it.
  const bool pin = readPinSetting();
  // Opened without mutex_, so a slow open does not block calls for other tokens; two threads may
  // therefore open one for the same instance.
  auto opened = service_->openSession(token.instanceID);
  if (!opened) return nullptr;
  std::lock_guard guard(mutex_);
  // Another thread may have opened one meanwhile: the first one stays.
  return sessions_.emplace(token.instanceID, OpenSession{*opened, pin}).first->second.session;
}

bool ServiceTokenBackend::supports(const TokenIdentity& token, const ObjectID& keyObjectID,
                                   TokenKeyAlgorithm algorithm) {
  auto session = sessionFor(token);
  return session && session->supports(algorithm, keyObjectID);
}

TKResult<Bytes> ServiceTokenBackend::perform(
    const TokenIdentity& token, const ObjectID& keyObjectID, TokenKeyAlgorithm algorithm,
    const Bytes& input, const std::optional<TKTokenKeyExchangeParameters>& parameters,
    PinSource pinSource, const OperationBounds& bounds) {
  // A shutdown is reported as canceled before any session is opened.
  if (stop_.stop_requested()) return tl::unexpected(tkErrorRecord(TKErrorCode::canceledByUser));
  auto session = sessionFor(token);
  if (!session) return tl::unexpected(tkErrorRecord(TKErrorCode::tokenNotFound));
  // The operation stops for the module's shutdown and for its caller's own stop request.
  std::stop_source stop;
  // Each callback fires at once if its source is already stopped. Both are unregistered on return,
  // before the local source is destroyed.
  std::stop_callback onShutdown(stop_.get_token(), [&stop] { stop.request_stop(); });
  std::stop_callback onCallerStop(bounds.stop, [&stop] { stop.request_stop(); });
  TokenOperationOptions options;
  options.stopToken = stop.get_token();
  options.deadline = bounds.deadline;
  if (pinSource) {
    // The request's contents are ignored; every PIN request asks the caller's source again.
    options.pinProvider = [pinSource = std::move(pinSource)](const PINRequest&) {
      return pinSource();
    };
  }
  switch (operationForAlgorithm(algorithm)) {
    case TKTokenOperation::decryptData:
      return session->decrypt(keyObjectID, algorithm, input, options);
    case TKTokenOperation::performKeyExchange:
      return session->keyExchange(keyObjectID, input,
                                  parameters.value_or(TKTokenKeyExchangeParameters{}), options);
    // Every operation kind other than these two is carried out as a signature.
    default:
      return session->sign(keyObjectID, algorithm, input, options);
  }
}

std::chrono::milliseconds ServiceTokenBackend::operationLimit() {
  // Without a service, the backend gives the service's minimum limit.
  return service_ ? service_->operationLimit() : TokenService::kMinimumOperationLimit;
}

// Requests the stop and does nothing else; open sessions stay, and running operations see the stop
// through their callbacks.
void ServiceTokenBackend::shutdown() { stop_.request_stop(); }

}  // namespace brellis::platform::crypto_token_kit::pkcs11
