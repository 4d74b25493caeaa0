// Module: C_DeriveKey (ECDH on the token, the secret as a session object of the application).
#include <algorithm>
#include <cstring>

#include "platform/crypto_token_kit/pkcs11/error_table.h"
#include "platform/crypto_token_kit/pkcs11/key_encoding.h"
#include "platform/crypto_token_kit/pkcs11/module.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

namespace {

using foundation::Bytes;

// The template attributes a derived secret accepts, besides CKA_CLASS, CKA_KEY_TYPE and
// CKA_VALUE_LEN (all booleans but the label and ID).
constexpr CK_ATTRIBUTE_TYPE kDerivedBooleans[] = {
    CKA_TOKEN,   CKA_PRIVATE,    CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ENCRYPT,
    CKA_DECRYPT, CKA_SIGN,       CKA_VERIFY,    CKA_WRAP,        CKA_UNWRAP,
    CKA_DERIVE,  CKA_MODIFIABLE, CKA_COPYABLE,  CKA_DESTROYABLE};

}  // namespace

CK_RV Module::deriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                        CK_OBJECT_HANDLE_PTR key) {
  if (!mechanism || !key || (!attributes && count > 0)) return CKR_ARGUMENTS_BAD;
  {
    Lock lock(mutex_);
    if (!sessionLocked(handle)) return CKR_SESSION_HANDLE_INVALID;
  }
  if (mechanism->mechanism != CKM_ECDH1_DERIVE) return CKR_MECHANISM_INVALID;
  if (!mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The cast is valid only because the length was just checked to be exactly one
  // CK_ECDH1_DERIVE_PARAMS.
  const auto& parameters = *static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
  // Only raw ECDH is accepted: no key derivation function and no shared data. The peer's public
  // data must be non-empty and no longer than kMaxMessageBytes.
  if (parameters.kdf != CKD_NULL || parameters.ulSharedDataLen != 0 || parameters.pSharedData ||
      !parameters.pPublicData || parameters.ulPublicDataLen == 0 ||
      parameters.ulPublicDataLen > kMaxMessageBytes) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The peer data is copied here, so the later unlocked run no longer reads the caller's parameter
  // buffer.
  const Bytes publicData(parameters.pPublicData,
                         parameters.pPublicData + parameters.ulPublicDataLen);

  // The template: a generic secret in the session; its flags are kept as given.
  TokenObject secret;
  secret.objectClass = CKO_SECRET_KEY;
  std::optional<CK_ULONG> valueLength;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> given;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& attribute = attributes[i];
    // A null pValue is allowed only with length 0 and yields an empty value. That empty value then
    // fails the size checks below unless the type is CKA_LABEL or CKA_ID.
    if (!attribute.pValue && attribute.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    if (attribute.ulValueLen > kMaxMessageBytes) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* bytes = static_cast<const uint8_t*>(attribute.pValue);
    Bytes value = bytes ? Bytes(bytes, bytes + attribute.ulValueLen) : Bytes{};
    // Each boolean must be exactly one CK_BBOOL byte. That is why flag() and the CKA_TOKEN check
    // below may read element [0] without a bounds check.
    const bool isBoolean = std::find(std::begin(kDerivedBooleans), std::end(kDerivedBooleans),
                                     attribute.type) != std::end(kDerivedBooleans);
    if (isBoolean) {
      if (value.size() != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
    } else if (attribute.type == CKA_CLASS || attribute.type == CKA_KEY_TYPE ||
               attribute.type == CKA_VALUE_LEN) {
      // CKA_CLASS, CKA_KEY_TYPE and CKA_VALUE_LEN must carry a native CK_ULONG; memcpy avoids
      // reading the caller's bytes through a misaligned pointer.
      if (value.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      CK_ULONG number;
      std::memcpy(&number, value.data(), sizeof number);
      if (attribute.type == CKA_CLASS && number != CKO_SECRET_KEY) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      if (attribute.type == CKA_KEY_TYPE && number != CKK_GENERIC_SECRET) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      if (attribute.type == CKA_VALUE_LEN) valueLength = number;
    } else if (attribute.type != CKA_LABEL && attribute.type != CKA_ID) {
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A type given twice keeps its last value, because the map entry is overwritten.
    given[attribute.type] = std::move(value);
  }
  if (auto token = given.find(CKA_TOKEN); token != given.end() && token->second[0] != CK_FALSE) {
    return CKR_TEMPLATE_INCONSISTENT;  // the token holds no objects of its own making
  }

  CK_RV missing = CKR_OK;
  auto object = objectFor(handle, baseKey, &missing);
  // Errors for the object handle are reported as key-handle errors; session errors pass through as
  // they are.
  if (!object) return missing == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : missing;
  if (!object->key || object->key->keyType != KeyType::ecSECPrimeRandom) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const size_t field = ecFieldBytes(object->key->keySizeInBits);
  auto point = ecPointFromPublicData(publicData, field);
  if (!point) return CKR_MECHANISM_PARAM_INVALID;
  // CKA_VALUE_LEN must lie in 1..field. For example, with field 32 a requested length of 0 or 33
  // is refused, and 16 is accepted.
  if (valueLength && (*valueLength == 0 || *valueLength > field)) return CKR_TEMPLATE_INCONSISTENT;
  // The table entry for ECDH key exchange supplies the algorithm that the backend is asked about
  // and run with.
  const auto use = *mechanismUse(CKM_ECDH1_DERIVE, TKTokenOperation::performKeyExchange);

  // An attribute absent from the template takes the fallback. A present one is true when its
  // single byte is non-zero.
  auto flag = [&](CK_ATTRIBUTE_TYPE type, bool fallback) {
    auto found = given.find(type);
    return found == given.end() ? fallback : found->second[0] != CK_FALSE;
  };
  const bool isPrivate = flag(CKA_PRIVATE, false);
  // The session is looked up again under the lock, because it could have closed since the first
  // check.
  Lock lock(mutex_);
  Session* session = sessionLocked(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  // A private object is made only for a logged-in user.
  if (isPrivate && !slotLocked(session->slot)->loggedIn) return CKR_USER_NOT_LOGGED_IN;
  const TokenIdentity token = slotLocked(session->slot)->identity;
  // The backend is queried without holding mutex_, so after relocking the session pointer must be
  // fetched again.
  lock.unlock();
  if (!backend_->supports(token, object->key->keyObjectID, use.algorithm)) {
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  lock.lock();
  session = sessionLocked(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  // A derivation has no initialisation to give a context PIN to: it takes the login's PIN.
  auto pin = pinForOperationLocked(*session, *object->key, nullptr, true);
  TKTokenKeyExchangeParameters exchange;
  // Without CKA_VALUE_LEN, the token is asked for a field-sized secret.
  exchange.requestedSize = static_cast<int64_t>(valueLength.value_or(field));
  // runKeyOperation releases the lock during the token call and holds it again when it returns.
  auto run =
      runKeyOperation(lock, handle, std::move(pin), token, *object->key, use, *point, exchange);
  // The module may have been finalised, or the session closed, while the exchange ran unlocked.
  if (shutDown_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  session = sessionLocked(handle);
  if (!session) return CKR_SESSION_CLOSED;
  if (!run.outcome) return run.failure;
  // The user logged out meanwhile: no private object outlives the login.
  if (isPrivate && !slotLocked(session->slot)->loggedIn) return CKR_USER_NOT_LOGGED_IN;
  Bytes value = std::move(*run.outcome);
  if (valueLength) {
    // A shorter answer than requested is a device error; a longer one is cut. For example, 32
    // bytes with CKA_VALUE_LEN 16 keep their first 16 bytes.
    if (value.size() < *valueLength) return CKR_DEVICE_ERROR;
    value.resize(*valueLength);
  }
  const bool sensitive = flag(CKA_SENSITIVE, false);
  const bool extractable = flag(CKA_EXTRACTABLE, true);
  // Every listed boolean first defaults to false. The lines that follow override some of them:
  // CKA_EXTRACTABLE and CKA_MODIFIABLE default to true, CKA_COPYABLE is forced false and
  // CKA_DESTROYABLE forced true, whatever the template said.
  for (auto type : kDerivedBooleans) secret.attributes[type] = boolValue(flag(type, false));
  secret.attributes[CKA_EXTRACTABLE] = boolValue(extractable);
  secret.attributes[CKA_MODIFIABLE] = boolValue(flag(CKA_MODIFIABLE, true));
  secret.attributes[CKA_COPYABLE] = boolValue(false);
  secret.attributes[CKA_DESTROYABLE] = boolValue(true);
  secret.attributes[CKA_CLASS] = ulongValue(CKO_SECRET_KEY);
  secret.attributes[CKA_KEY_TYPE] = ulongValue(CKK_GENERIC_SECRET);
  secret.attributes[CKA_VALUE_LEN] = ulongValue(value.size());
  secret.attributes[CKA_LOCAL] = boolValue(false);
  // CKA_ALWAYS_SENSITIVE mirrors CKA_SENSITIVE and CKA_NEVER_EXTRACTABLE mirrors the negation of
  // CKA_EXTRACTABLE.
  secret.attributes[CKA_ALWAYS_SENSITIVE] = boolValue(sensitive);
  secret.attributes[CKA_NEVER_EXTRACTABLE] = boolValue(!extractable);
  secret.attributes[CKA_KEY_GEN_MECHANISM] = ulongValue(CK_UNAVAILABLE_INFORMATION);
  secret.attributes[CKA_LABEL] = given.count(CKA_LABEL) ? given[CKA_LABEL] : Bytes{};
  secret.attributes[CKA_ID] = given.count(CKA_ID) ? given[CKA_ID] : Bytes{};
  secret.attributes[CKA_START_DATE] = {};
  secret.attributes[CKA_END_DATE] = {};
  // A sensitive or non-extractable secret stores no CKA_VALUE. Listing the type in `sensitive`
  // makes getAttributeValue answer CKR_ATTRIBUTE_SENSITIVE, and makes a search on it never match.
  if (sensitive || !extractable) {
    secret.sensitive.push_back(CKA_VALUE);
  } else {
    secret.attributes[CKA_VALUE] = std::move(value);
  }
  // The handle comes from the same counter that numbers token objects, so session and token
  // handles never coincide.
  const CK_OBJECT_HANDLE created = nextObject_++;
  secret.identity = "session:" + std::to_string(created);
  // The entry records the creating session, its slot and privacy. objectFor and destroyObject
  // match session objects by slot.
  sessionObjects_.emplace(created,
                          SessionObject{handle, session->slot, isPrivate, std::move(secret)});
  *key = created;
  return CKR_OK;
}

}  // namespace brellis::platform::crypto_token_kit::pkcs11
