// Module: signing and decryption, single- and multi-part, and the PIN an operation takes.
#include <cstring>
#include <utility>

#include "platform/crypto_token_kit/pkcs11/error_table.h"
#include "platform/crypto_token_kit/pkcs11/key_encoding.h"
#include "platform/crypto_token_kit/pkcs11/module.h"
#include "platform/crypto_token_kit/pkcs11/module_internal.h"
#include "platform/crypto_token_kit/tk_error.h"
#include "platform/crypto_token_kit/token_service.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

namespace {

using foundation::Bytes;

// PKCS#1 v1.5 padding takes at least 11 bytes of a block.
constexpr size_t kPKCS1PaddingBytes = 11;

// The key's byte length, derived from its size in bits. It serves as the RSA modulus size for the
// padding limit, the ciphertext length and the signature padding.
size_t modulusBytes(const KeyDescription& key) { return ecFieldBytes(key.keySizeInBits); }

// %lu takes the session handle, which the call site casts to uint64_t.
constexpr const char* kWaitingForLoginPin =
    "Key operation of session %lu waits for the slot's operation that carries the login PIN";

}  // namespace

// The session and the active operation are checked under the lock first. The mechanism, key and
// backend support are then checked unlocked. Finally the lock is taken again, the active slot
// rechecked, and the operation installed.
CK_RV Module::operationInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                            CK_OBJECT_HANDLE keyHandle, TKTokenOperation operation) {
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  {
    Lock lock(mutex_);
    Session* session = sessionLocked(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    if (activeOf(*session, operation)) return CKR_OPERATION_ACTIVE;
  }
  auto use = mechanismUse(mechanism->mechanism, operation);
  if (!use) return CKR_MECHANISM_INVALID;
  // None of the mechanisms used for signing and decryption takes parameters.
  if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  CK_RV missing = CKR_OK;
  auto object = objectFor(handle, keyHandle, &missing);
  if (!object) return missing == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : missing;
  // An object without a key description cannot sign or decrypt here. A public key gets
  // KEY_FUNCTION_NOT_PERMITTED; any other class gets KEY_TYPE_INCONSISTENT.
  if (!object->key) {
    return object->objectClass == CKO_PUBLIC_KEY ? CKR_KEY_FUNCTION_NOT_PERMITTED
                                                 : CKR_KEY_TYPE_INCONSISTENT;
  }
  if (object->key->keyType != use->keyType) return CKR_KEY_TYPE_INCONSISTENT;
  TokenIdentity token;
  {
    Lock lock(mutex_);
    Session* session = sessionLocked(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    token = slotLocked(session->slot)->identity;
  }
  // If some other mechanism for this operation works with the key, the chosen mechanism is the
  // problem (MECHANISM_INVALID). Otherwise the key cannot perform the operation at all.
  if (!backend_->supports(token, object->key->keyObjectID, use->algorithm)) {
    return capability(token, *object->key, operation) ? CKR_MECHANISM_INVALID
                                                      : CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  Lock lock(mutex_);
  Session* session = sessionLocked(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  auto& active = activeOf(*session, operation);
  // The check is repeated because another thread could have started an operation while the lock
  // was released.
  if (active) return CKR_OPERATION_ACTIVE;
  active =
      Operation{*use, *object->key, token, {}, false, false, std::nullopt, nullptr, std::nullopt};
  // The first operation the session starts after its login is the use that login was for.
  active->loginGrant = std::exchange(session->unusedLogin, std::nullopt);
  session->lastInitialised = operation;
  return CKR_OK;
}

// The PIN text is wiped when the last holder of the context PIN lets it go.
Module::ContextPin::~ContextPin() { wipe(text); }

std::optional<Module::Operation>& Module::activeOf(Session& session, TKTokenOperation operation) {
  // There are only two slots: signData uses `sign`, and every other operation kind uses `decrypt`.
  return operation == TKTokenOperation::signData ? session.sign : session.decrypt;
}

// This is the shared entry check for the single-part, Update and Final calls. A running operation
// is reported busy but kept. A single-part call after Update, or missing arguments, ends the
// operation.
CK_RV Module::continuingOperationLocked(CK_SESSION_HANDLE handle, TKTokenOperation operationKind,
                                        bool singlePart, bool argumentsPresent,
                                        std::optional<Operation>** active) {
  Session* session = sessionLocked(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  auto& operation = activeOf(*session, operationKind);
  if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
  if (operation->running) return CKR_OPERATION_ACTIVE;
  // A single-part call always ends the operation, also when it was fed by C_*Update.
  if (singlePart && operation->updated) {
    operation.reset();
    return CKR_OPERATION_ACTIVE;
  }
  if (!argumentsPresent) {
    operation.reset();
    return CKR_ARGUMENTS_BAD;
  }
  *active = &operation;
  return CKR_OK;
}

// An EC signature is two field-sized halves, so a 32-byte field gives 64 bytes. RSA results use
// the modulus length.
CK_ULONG Module::resultLength(const Operation& operation) const {
  if (operation.use.keyType == KeyType::ecSECPrimeRandom) {
    return 2 * ecFieldBytes(operation.key.keySizeInBits);
  }
  return modulusBytes(operation.key);
}

// A context PIN given for this operation takes precedence. Otherwise the slot's login PIN is used
// if the user is logged in, unless the key always authenticates and loginPinAllowed is false.
// `login` is set only when the PIN is the login's own, so only then may a refusal forget it.
Module::OperationPin Module::pinForOperationLocked(const Session& session,
                                                   const KeyDescription& key,
                                                   std::shared_ptr<ContextPin> contextPin,
                                                   bool loginPinAllowed) {
  const Slot* slot = slotLocked(session.slot);
  const bool loggedIn = slot && slot->loggedIn;
  if (contextPin) {
    OperationPin pin{contextPin->text, std::nullopt};
    // The login's own PIN given again: refused, it is the login's PIN that the phone refused.
    if (loggedIn && contextPin->text == slot->userPin) pin.login = slot->login;
    // A context PIN serves one run: its text is wiped once copied out.
    wipe(contextPin->text);
    return pin;
  }
  if (!loggedIn) return {};
  // A key that asks for its PIN on every use takes only a PIN given for this use.
  if (key.alwaysAuthenticate && !loginPinAllowed) return {};
  return {slot->userPin, slot->login};
}

// The stored PIN is forgotten only if the login that supplied it is still the one in force. A
// refusal of an older login's PIN leaves a newer login untouched.
void Module::pinRefusedLocked(CK_SLOT_ID slotID, const OperationPin& pin) {
  const Slot* slot = slotLocked(slotID);
  if (pin.login && slot && slot->loggedIn && slot->login == *pin.login) forgetPinLocked(slotID);
}

Module::KeyRun Module::runKeyOperation(
    Lock& lock, CK_SESSION_HANDLE handle, OperationPin pin, const TokenIdentity& token,
    const KeyDescription& key, const MechanismUse& use, const Bytes& input,
    const std::optional<TKTokenKeyExchangeParameters>& parameters) {
  // The caller must hold the lock with the session still open, since the session is dereferenced
  // without a check.
  const Session& session = *sessionLocked(handle);
  const CK_SLOT_ID slotID = session.slot;
  // Gives back what this run took, on every way out; the lock is held again when it is done.
  struct Taken {
    Module& module;
    Lock& lock;
    CK_SLOT_ID slot;
    std::optional<std::string>& pin;
    bool loginPin = false;
    ~Taken() {
      wipe(pin);
      if (!lock.owns_lock()) lock.lock();
      if (loginPin) {
        module.slotLocked(slot)->loginPinInUse = false;
        module.loginPinFree_.notify_all();
      }
      --module.running_;
      module.idle_.notify_all();
    }
  };
  // running_ is raised before Taken exists, so its destructor's decrement always has a matching
  // increment.
  ++running_;
  Taken taken{*this, lock, slotID, pin.text};
  // The stop_source is copied so that it stays usable even if the session is destroyed during the
  // unlocked run.
  const std::stop_source ended = session.ended;
  // The call's own limit: the time it waits here counts against it.
  const auto deadline = std::chrono::steady_clock::now() + backend_->operationLimit();
  auto stopped = [&] { return shutDown_ || ended.stop_requested(); };
  if (pin.login) {
    auto loginInForce = [&] {
      const Slot* slot = slotLocked(slotID);
      return slot->loggedIn && slot->login == *pin.login;
    };
    // Waiting ends when the operation is stopped, when the login this PIN belongs to is no longer
    // in force, or when no other operation is using the slot's login PIN.
    auto mayGo = [&] { return stopped() || !loginInForce() || !slotLocked(slotID)->loginPinInUse; };
    if (!mayGo()) {
      moduleLog().debug(kWaitingForLoginPin, static_cast<uint64_t>(handle));
      // On timeout loginPin is still false, so Taken does not release a PIN flag this run never
      // set.
      if (!loginPinFree_.wait_until(lock, deadline, mayGo)) {
        const auto timedOut = tokenServiceError(TokenServiceErrorCode::timedOut);
        return {tl::unexpected(timedOut), returnValueForError(timedOut, use.operation, {})};
      }
    }
    // The flag is claimed only if the same login still holds, so one login PIN is used by at most
    // one run per slot at a time.
    if (!stopped() && loginInForce()) {
      slotLocked(slotID)->loginPinInUse = true;
      taken.loginPin = true;
    } else {
      // The login ended while this operation waited (refused, logged out): its PIN stays here.
      wipe(pin.text);
    }
  }
  if (stopped()) {
    return {tl::unexpected(tkErrorRecord(TKErrorCode::canceledByUser)), CKR_FUNCTION_CANCELED};
  }
  // The token call runs without mutex_, so other sessions can proceed meanwhile.
  lock.unlock();
  PinUse pinUse;
  KeyRun run{performUnlocked(token, key, use, input, parameters, pin.text,
                             OperationBounds{deadline, ended.get_token()}, &pinUse)};
  lock.lock();
  if (!run.outcome) {
    run.failure = returnValueForError(run.outcome.error(), use.operation, pinUse);
    // A refused PIN that was the login's makes the slot forget that login's PIN.
    if (run.failure == CKR_PIN_INCORRECT) pinRefusedLocked(slotID, pin);
  }
  return run;
}

// The PIN is moved into a shared state read by the PIN source. Only the first request receives it,
// and it is wiped as soon as it is handed over or the call returns.
TKResult<Bytes> Module::performUnlocked(
    const TokenIdentity& token, const KeyDescription& key, const MechanismUse& use,
    const Bytes& input, const std::optional<TKTokenKeyExchangeParameters>& parameters,
    std::optional<std::string>& pin, const OperationBounds& bounds, PinUse* pinUse) {
  // Shared with the PIN source, which the service may drop after this call returned.
  struct PinState {
    std::mutex mutex;
    std::optional<std::string> pin;
    PinUse use;
    ~PinState() { wipe(pin); }
  };
  auto state = std::make_shared<PinState>();
  state->pin = std::move(pin);
  // wipe() leaves the moved-from optional absent, so the caller keeps no copy of the PIN.
  wipe(pin);
  PinSource source = [state]() -> std::optional<std::string> {
    std::lock_guard guard(state->mutex);
    // A second request in the same operation gets nothing, even if the first request was also
    // answered with nothing.
    if (state->use.requested) return std::nullopt;  // one PIN per operation
    state->use.requested = true;
    if (!state->pin) return std::nullopt;
    state->use.given = true;
    std::optional<std::string> taken = state->pin;
    wipe(state->pin);
    return taken;
  };
  auto result = backend_->perform(token, key.keyObjectID, use.algorithm, input, parameters,
                                  std::move(source), bounds);
  // From here the shared state records what happened to the PIN; a PIN not yet taken is wiped, so
  // a late request finds none.
  std::lock_guard guard(state->mutex);
  *pinUse = state->use;
  // The caller stops waiting here: a PIN not taken by now is no PIN at all for a later request.
  wipe(state->pin);
  return result;
}

// If a step throws, possibly while the lock is released, the lock is retaken and the session's
// operation of this kind is ended before rethrowing.
template <class Step>
CK_RV Module::endingOnException(Lock& lock, CK_SESSION_HANDLE handle, TKTokenOperation operation,
                                Step&& step) {
  try {
    return step();
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    if (Session* session = sessionLocked(handle)) activeOf(*session, operation).reset();
    throw;
  }
}

CK_RV Module::operationRun(CK_SESSION_HANDLE handle, TKTokenOperation operationKind,
                           CK_BYTE_PTR input, CK_ULONG inputLength, CK_BYTE_PTR output,
                           CK_ULONG_PTR outputLength) {
  Lock lock(mutex_);
  std::optional<Operation>* found = nullptr;
  CK_RV rv = continuingOperationLocked(handle, operationKind, true,
                                       outputLength && (input || inputLength == 0), &found);
  if (rv != CKR_OK) return rv;
  return endingOnException(lock, handle, operationKind, [&]() -> CK_RV {
    auto& active = *found;
    // When a result is already stored from an earlier too-small buffer, the new input is ignored
    // and the stored result is delivered.
    if (!active->result) {
      if (inputLength > kMaxMessageBytes) {
        active.reset();
        return CKR_DATA_LEN_RANGE;
      }
      active->message.assign(input, input + inputLength);
    }
    return finishOperation(handle, operationKind, output, outputLength, lock);
  });
}

CK_RV Module::operationUpdate(CK_SESSION_HANDLE handle, TKTokenOperation operationKind,
                              CK_BYTE_PTR input, CK_ULONG inputLength) {
  Lock lock(mutex_);
  std::optional<Operation>* found = nullptr;
  CK_RV rv =
      continuingOperationLocked(handle, operationKind, false, input || inputLength == 0, &found);
  if (rv != CKR_OK) return rv;
  return endingOnException(lock, handle, operationKind, [&]() -> CK_RV {
    auto& active = *found;
    if (!active->use.multiPart) {
      // The mechanism takes its input in one block.
      active.reset();
      return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Subtracting instead of adding avoids overflow, since the buffered message never exceeds
    // kMaxMessageBytes. For example, with 10 bytes buffered, at most kMaxMessageBytes - 10 more
    // are accepted.
    if (inputLength > kMaxMessageBytes - active->message.size()) {
      active.reset();
      return CKR_DATA_LEN_RANGE;
    }
    active->message.insert(active->message.end(), input, input + inputLength);
    // Marks the operation as fed, so a later single-part call ends it.
    active->updated = true;
    return CKR_OK;
  });
}

CK_RV Module::operationFinal(CK_SESSION_HANDLE handle, TKTokenOperation operationKind,
                             CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
  Lock lock(mutex_);
  std::optional<Operation>* found = nullptr;
  CK_RV rv =
      continuingOperationLocked(handle, operationKind, false, outputLength != nullptr, &found);
  if (rv != CKR_OK) return rv;
  return endingOnException(lock, handle, operationKind, [&]() -> CK_RV {
    auto& active = *found;
    if (!active->use.multiPart) {
      active.reset();
      return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return finishOperation(handle, operationKind, output, outputLength, lock);
  });
}

CK_RV Module::finishOperation(CK_SESSION_HANDLE handle, TKTokenOperation operationKind,
                              CK_BYTE_PTR output, CK_ULONG_PTR outputLength, Lock& lock) {
  auto deliver = [&](std::optional<Operation>& active) -> CK_RV {
    const Bytes& result = *active->result;
    // With a null output buffer the call only reports the length; the operation and its result
    // stay.
    if (!output) {
      *outputLength = result.size();
      return CKR_OK;
    }
    // A too-small buffer keeps the result, so a retry delivers it without running the key again.
    if (*outputLength < result.size()) {
      *outputLength = result.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    if (!result.empty()) std::memcpy(output, result.data(), result.size());
    *outputLength = result.size();
    // Only a successful copy ends the operation.
    active.reset();
    return CKR_OK;
  };

  Session* session = sessionLocked(handle);
  auto& active = activeOf(*session, operationKind);
  if (active->result) return deliver(active);
  const CK_ULONG expected = resultLength(*active);
  // A length query before running reports resultLength. For decryption that is the modulus length,
  // and the plaintext may be shorter.
  if (!output) {
    *outputLength = expected;
    return CKR_OK;
  }
  // Only a signature's length is known in advance. A decryption runs first, and its buffer is
  // checked on delivery.
  if (operationKind == TKTokenOperation::signData && *outputLength < expected) {
    *outputLength = expected;
    return CKR_BUFFER_TOO_SMALL;
  }
  const size_t modulus = modulusBytes(active->key);
  // For raw PKCS#1 v1.5 signing, the message plus 11 padding bytes must fit the modulus. For
  // example, with a 256-byte modulus at most 245 bytes are accepted.
  if (active->use.mechanism == CKM_RSA_PKCS && operationKind == TKTokenOperation::signData &&
      active->message.size() + kPKCS1PaddingBytes > modulus) {
    active.reset();
    return CKR_DATA_LEN_RANGE;
  }
  // RSA ciphertext must be exactly one modulus long.
  if (operationKind == TKTokenOperation::decryptData && active->message.size() != modulus) {
    active.reset();
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // While running is set, every other call on this operation returns OPERATION_ACTIVE without
  // ending it.
  active->running = true;
  // The operation is copied because the session's slot may be reset or destroyed while the lock is
  // released.
  const Operation prepared = *active;
  // The context PIN is this run's: the operation ends with it or keeps its result.
  const Slot* slot = slotLocked(session->slot);
  // The login grant is honoured only if the very login it came from is still in force.
  const bool granted = active->loginGrant && slot->loggedIn && *active->loginGrant == slot->login;
  auto pin = pinForOperationLocked(*session, active->key, std::move(active->contextPin), granted);
  // The grant is used once; a retry after a failure does not carry it.
  active->loginGrant.reset();
  auto run = runKeyOperation(lock, handle, std::move(pin), prepared.token, prepared.key,
                             prepared.use, prepared.message, std::nullopt);
  if (shutDown_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  session = sessionLocked(handle);
  // If the session closed or the operation was ended during the run, the result is dropped.
  if (!session || !activeOf(*session, operationKind)) return CKR_SESSION_CLOSED;
  auto& finished = activeOf(*session, operationKind);
  finished->running = false;
  if (!run.outcome) {
    finished.reset();
    return run.failure;
  }
  Bytes result = std::move(*run.outcome);
  if (prepared.use.keyType == KeyType::ecSECPrimeRandom) {
    // The token's EC answer is reshaped by ecdsaSignatureToRaw to the two field-width halves that
    // resultLength announces.
    auto raw = ecdsaSignatureToRaw(result, ecFieldBytes(prepared.key.keySizeInBits));
    if (!raw) {
      finished.reset();
      return CKR_DEVICE_ERROR;  // the token's answer is not a signature of this key
    }
    result = std::move(*raw);
  } else if (operationKind == TKTokenOperation::signData) {
    if (result.size() > modulus) {
      finished.reset();
      return CKR_DEVICE_ERROR;
    }
    // The result is left-padded with zeros to the modulus length. For example, a 255-byte result
    // with a 256-byte modulus gains one leading zero.
    result.insert(result.begin(), modulus - result.size(), 0);  // a raw result may be shorter
  }
  finished->result = std::move(result);
  return deliver(finished);
}

}  // namespace brellis::platform::crypto_token_kit::pkcs11
