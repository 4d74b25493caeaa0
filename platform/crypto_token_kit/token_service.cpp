/*
 * Loads a token plug-in from its manifest and wraps it in a TokenService whose calls all forward
 * to a shared Core. load reads and size-caps the manifest, parses it as a property-list
 * dictionary, requires four non-empty string keys, registers the token class, then opens the
 * library beside the manifest, calls its factory symbol, checks the returned table's ABI version
 * and has it make the principal class's driver. Only after every step succeeds is a Core built and
 * started with the plug-in; destroying the service unloads that Core.
 */
#include "platform/crypto_token_kit/token_service.h"

#include <dlfcn.h>

#include <fstream>

#include "platform/crypto_token_kit/tk_smart_card.h"
#include "platform/crypto_token_kit/token_service_core.h"
#include "platform/foundation/plist_codec.h"

namespace brellis::platform::crypto_token_kit {

namespace {

using foundation::Bytes;
using service_internal::Core;
using service_internal::failure;
using service_internal::LoadedPlugin;
using service_internal::openServiceSession;
using service_internal::pluginUnavailable;
using service_internal::serviceLog;

// 1 << 20 is 1,048,576 bytes; the check runs after each chunk, so up to one 4096-byte chunk past
// the cap is read before refusing.
constexpr size_t kMaximumManifestSize = 1 << 20;

class TokenServiceImpl : public TokenService {
 public:
  explicit TokenServiceImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Sessions share the Core, so destruction only unloads it; a session still held afterwards
  // answers pluginUnavailable.
  ~TokenServiceImpl() override { core_->unload(); }

  std::chrono::milliseconds operationLimit() const override { return core_->limit({}); }
  const std::string& classID() const override { return core_->classID(); }
  const std::string& principalClass() const override { return core_->principalClass(); }
  std::vector<TokenInstance> tokenInstances() const override { return core_->tokenInstances(); }
  uint64_t addConfigurationObserver(std::function<void()> observer) override {
    return core_->addObserver(std::move(observer));
  }
  void removeConfigurationObserver(uint64_t handle) override { core_->removeObserver(handle); }

  TKResult<std::shared_ptr<TokenServiceSession>> openSession(
      const std::string& instanceID) override {
    // Core::token consults the store first (-7 for an unconfigured instance) and makes the token
    // only on first use.
    auto token = core_->token(instanceID);
    if (!token) return tl::unexpected(token.error());
    TKResult<std::shared_ptr<TKTokenSession>> session = failure(TKErrorCode::notImplemented);
    try {
      session = (*token)->createSession();
    } catch (...) {
      // A throwing createSession and a null session (below) both become notImplemented, so
      // openServiceSession never receives a null session.
      return failure(TKErrorCode::notImplemented);
    }
    if (!session) return tl::unexpected(session.error());
    if (!*session) return failure(TKErrorCode::notImplemented);
    return openServiceSession(core_, instanceID, *token, *session);
  }

  TKResult<void> offerSmartCard(const std::string& slotName) override {
    // A driver that is not a smart-card driver, or a null driver after unload, both end in
    // notImplemented.
    auto driver = std::dynamic_pointer_cast<TKSmartCardTokenDriver>(core_->driver());
    if (!driver) return failure(TKErrorCode::notImplemented);
    auto token =
        driver->createTokenForSmartCard(std::make_shared<TKSmartCard>(slotName), std::nullopt);
    if (!token) return tl::unexpected(token.error());
    // The made token is not kept; only success is reported.
    return {};
  }

  void unload() override { core_->unload(); }

 private:
  std::shared_ptr<Core> core_;
};

// A missing key, a non-string value and an empty string are all treated as absent.
std::optional<std::string> manifestString(const foundation::PlistDict& manifest, const char* key) {
  const auto* value = manifest.find(key);
  if (!value || !value->string() || value->string()->empty()) return std::nullopt;
  return *value->string();
}

}  // namespace

TKResult<std::unique_ptr<TokenService>> TokenService::load(
    const std::filesystem::path& manifestPath, Options options) {
  std::ifstream file(manifestPath, std::ios::binary);
  if (!file) return pluginUnavailable("manifest cannot be read: " + manifestPath.string());
  Bytes bytes;
  char buffer[4096];
  // Also takes the final short read: read fails at end of file yet gcount still counts the copied
  // bytes, e.g. a 5000-byte file arrives as 4096 then 904.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
    if (bytes.size() > kMaximumManifestSize) return pluginUnavailable("manifest too large");
  }
  foundation::PlistDict manifest;
  try {
    auto value = foundation::readPlist(bytes);
    if (!value.dict()) return pluginUnavailable("manifest is not a dictionary");
    manifest = *value.dict();
  } catch (...) {
    return pluginUnavailable("manifest is not a property list");
  }
  auto executable = manifestString(manifest, kTokenPluginExecutableKey);
  auto principalClass = manifestString(manifest, kTokenPluginPrincipalClassKey);
  auto classID = manifestString(manifest, kTokenPluginClassIDKey);
  auto symbol = manifestString(manifest, kTokenPluginFactorySymbolKey);
  if (!executable || !principalClass || !classID || !symbol) {
    return pluginUnavailable("manifest lacks a required key");
  }
  // Only a bare file name is allowed; it is joined to the manifest's directory below.
  if (executable->find('/') != std::string::npos) {
    return pluginUnavailable("the executable must lie beside the manifest");
  }
  if (!TKTokenDriverConfiguration::registerDriverClass(*classID)) {
    return pluginUnavailable("token class cannot be registered: " + *classID);
  }

  auto plugin = std::make_unique<LoadedPlugin>();
  auto libraryPath = manifestPath.parent_path() / *executable;
  // RTLD_NOW resolves every symbol here, so a missing dependency fails at load rather than later
  // in a call.
  plugin->handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!plugin->handle) {
    const char* reason = dlerror();
    return pluginUnavailable(std::string("library cannot be loaded: ") + (reason ? reason : ""));
  }
  auto factory =
      reinterpret_cast<BrellisTokenPluginFactoryFunction>(dlsym(plugin->handle, symbol->c_str()));
  if (!factory) return pluginUnavailable("factory symbol missing: " + *symbol);
  plugin->table = factory();
  if (!plugin->table || plugin->table->abiVersion != BRELLIS_TOKEN_PLUGIN_ABI_VERSION ||
      !plugin->table->makeDriver) {
    // Clearing the table keeps LoadedPlugin's destructor from calling shutdown through an
    // incompatible table; the handle is still closed.
    plugin->table = nullptr;
    return pluginUnavailable("plug-in of another interface version");
  }
  if (!plugin->table->makeDriver(principalClass->c_str(), &options.pluginSettings,
                                 &plugin->driver) ||
      !plugin->driver) {
    return pluginUnavailable("no driver for the principal class " + *principalClass);
  }
  serviceLog().info("Loaded token plug-in %{public}s for class %{public}s", libraryPath.string(),
                    *classID);
  // start takes the plug-in, reads the first store snapshot and launches the workers and the
  // watcher.
  auto core = std::make_shared<Core>(*classID, *principalClass, std::move(options));
  core->start(std::move(plugin));
  return std::unique_ptr<TokenService>(std::make_unique<TokenServiceImpl>(std::move(core)));
}

}  // namespace brellis::platform::crypto_token_kit
