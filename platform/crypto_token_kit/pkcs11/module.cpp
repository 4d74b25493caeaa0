/*
 * Answers the PKCS#11 slot, token and mechanism queries and handles shutdown, keeping the slot
 * table in step with the tokens the backend reports. Most entry points go through refreshedLock:
 * it reads the backend's tokens under refreshMutex_, applies them with refreshLocked under mutex_,
 * and returns that lock still held, so each query sees the state it just applied. A token that
 * leaves, or a session that closes, goes through closeSessionLocked and forgetPinLocked. These
 * stop the session's key operations, wake PIN waiters and drop session objects and login state.
 * shutdown sets shutDown_ before anything else, so waits and session lookups stop before the
 * sessions are torn down.
 */
#include "platform/crypto_token_kit/pkcs11/module.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/crypto_token_kit/pkcs11/module_internal.h"
#include "platform/foundation/utf_text.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

namespace {

using foundation::Bytes;

constexpr const char* kManufacturer = "Velkor";
constexpr const char* kStillRunningAtShutdown =
    "Module finalised with %d key operations still running after the wait for them";
constexpr const char* kModel = "BrellisToken";

// Copies `text` into a fixed-size, blank-padded PKCS#11 text field, cut at a UTF-8 boundary.
void copyPadded(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  // The field is blank-filled first, so it never holds a terminator, and every byte past the
  // copied text stays a space.
  std::memset(field, ' ', size);
  // The length is capped at the field size and pulled back to a character start. For example, a
  // 32-byte field whose text has a two-byte character at bytes 31–32 copies only 31 bytes.
  const size_t length = foundation::utf8BoundaryAtOrBefore(text, std::min(size, text.size()));
  std::memcpy(field, text.data(), length);
}

// A short serial number that stays the same for a token instance.
std::string serialFor(const TokenIdentity& identity) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  // The newline between the two IDs keeps ("ab", "c") and ("a", "bc") from hashing alike.
  for (char c : identity.classID + '\n' + identity.instanceID) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  char text[17];
  // A 64-bit value printed as %016llx is always exactly 16 hex digits plus the terminator, which
  // fills the 17-byte buffer. getTokenInfo relies on this length.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A list handed out the PKCS#11 way: its size alone for a null list, CKR_BUFFER_TOO_SMALL (with
// the size) for a short one.
template <class T>
CK_RV copyList(const std::vector<T>& values, T* list, CK_ULONG_PTR count) {
  // `count` must be non-null, and both callers check it. A null `list` only asks for the size and
  // falls through to report it.
  if (list && *count < values.size()) {
    *count = values.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list) std::copy(values.begin(), values.end(), list);
  *count = values.size();
  return CKR_OK;
}

}  // namespace

// Built once, on first use; a function-local static is initialised thread-safely.
const os_log::Logger& moduleLog() {
  static const os_log::Logger logger("BrellisPKCS11", "Module");
  return logger;
}

// Wipes a PIN held in a string.
void wipe(std::string& secret) {
  // The bytes are overwritten with OPENSSL_cleanse because clear() alone would leave the PIN in
  // the string's buffer.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void wipe(std::optional<std::string>& secret) {
  if (secret) wipe(*secret);
  secret.reset();
}

// The first snapshot with a matching identity wins. nullopt means the token is not configured now,
// which refreshLocked treats as absent.
std::optional<TKTokenKeychainItems> itemsIn(const std::vector<TokenSnapshot>& tokens,
                                            const TokenIdentity& identity) {
  for (const auto& token : tokens) {
    if (token.identity == identity) return token.items;
  }
  return std::nullopt;
}

Module::Module(std::shared_ptr<TokenBackend> backend, std::chrono::milliseconds slotPollInterval)
    : backend_(std::move(backend)), slotPollInterval_(slotPollInterval) {}

Module::~Module() {
  // Wipes any PINs still held, for instance when shutdown was never called.
  for (auto& [id, slot] : slots_) wipe(slot.userPin);
}

void Module::shutdown(std::chrono::milliseconds limit) {
  {
    Lock lock(mutex_);
    // Set before the notifications below, so every woken waiter sees it and returns.
    shutDown_ = true;
  }
  loginPinFree_.notify_all();
  slotEvent_.notify_all();
  backend_->shutdown();
  Lock lock(mutex_);
  // Waits at most `limit` for running_ to reach zero. If it runs out, the module logs the count
  // and tears the sessions down anyway.
  if (!idle_.wait_for(lock, limit, [this] { return running_ == 0; })) {
    moduleLog().error(kStillRunningAtShutdown, static_cast<int64_t>(running_));
  }
  while (!sessions_.empty()) closeSessionLocked(sessions_.begin());
  for (auto& [id, slot] : slots_) {
    wipe(slot.userPin);
    slot.loggedIn = false;
  }
}

// ---- Slots and tokens --------------------------------------------------------------------

void Module::refreshLocked(const std::vector<TokenSnapshot>& tokens) {
  std::set<CK_SLOT_ID> created;
  for (const auto& token : tokens) {
    // A known identity keeps its slot: slots are never removed and slot IDs are never reused.
    if (slotIDs_.count(token.identity)) continue;
    Slot slot;
    slot.id = nextSlot_++;
    slot.identity = token.identity;
    slotIDs_[token.identity] = slot.id;
    created.insert(slot.id);
    slots_[slot.id] = std::move(slot);
  }
  const size_t eventsBefore = slotEvents_.size();
  for (auto& [id, slot] : slots_) {
    const bool present = itemsIn(tokens, slot.identity).has_value();
    // The tokens of the first look are where the application starts from, not events.
    if (present != slot.present && (slotsSeen_ || !created.count(id))) slotEvents_.insert(id);
    if (slot.present && !present) {
      // The configuration was removed: the token left the slot, and its sessions with it.
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        // The next iterator is taken first because closing erases `it`.
        auto next = std::next(it);
        if (it->second.slot == id) closeSessionLocked(it);
        it = next;
      }
      wipe(slot.userPin);
      slot.loggedIn = false;
    }
    slot.present = present;
    for (const auto& token : tokens) {
      // pinRequired is updated only from a configured token, so an absent token keeps its last
      // value.
      if (token.identity == slot.identity) slot.pinRequired = token.pinRequired;
    }
  }
  slotsSeen_ = true;
  // A set ignores duplicate inserts, so waiters are woken only when a new slot was added to the
  // pending events.
  if (slotEvents_.size() != eventsBefore) slotEvent_.notify_all();
}

Module::Lock Module::refreshedLock(std::vector<TokenSnapshot>* tokens) {
  std::lock_guard reading(refreshMutex_);
  // The backend is read without mutex_, so other callers' table access is not held up.
  // refreshMutex_ alone orders the reads and their application.
  auto read = backend_->tokens();
  Lock lock(mutex_);
  // After shutdown, the read is not applied but is still returned to the caller.
  if (!shutDown_) refreshLocked(read);
  if (tokens) *tokens = std::move(read);
  return lock;
}

CK_RV Module::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot) {
  Lock lock = refreshedLock();
  for (;;) {
    if (shutDown_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!slotEvents_.empty()) {
      *slot = *slotEvents_.begin();
      slotEvents_.erase(slotEvents_.begin());
      return CKR_OK;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    // Another caller's look at the tokens may see the change first: the wait ends with it too.
    if (slotEvent_.wait_for(lock, slotPollInterval_,
                            [this] { return shutDown_ || !slotEvents_.empty(); })) {
      // Woken by an event or shutdown; the loop re-checks and reports it.
      continue;
    }
    // mutex_ is released first because refreshMutex_ must never be taken while it is held.
    lock.unlock();
    lock = refreshedLock();
  }
}

void Module::refresh() { refreshedLock(); }

Module::Slot* Module::slotLocked(CK_SLOT_ID id) {
  auto found = slots_.find(id);
  return found == slots_.end() ? nullptr : &found->second;
}

Module::Session* Module::sessionLocked(CK_SESSION_HANDLE handle) {
  // Once the module has shut down, every handle is treated as invalid.
  if (shutDown_) return nullptr;
  auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : &found->second;
}

void Module::closeSessionLocked(std::map<CK_SESSION_HANDLE, Session>::iterator session) {
  // Both values are copied out because erasing the entry invalidates `session`.
  const CK_SLOT_ID slotID = session->second.slot;
  const CK_SESSION_HANDLE handle = session->first;
  // Its operations (and the context PIN given for one) end with it, and so do its objects; a key
  // operation in flight or waiting for the login PIN stops.
  session->second.ended.request_stop();
  loginPinFree_.notify_all();
  sessions_.erase(session);
  std::erase_if(sessionObjects_, [&](const auto& entry) { return entry.second.owner == handle; });
  // The login state belongs to the token while the application has a session with it.
  const bool last = std::none_of(sessions_.begin(), sessions_.end(),
                                 [&](const auto& entry) { return entry.second.slot == slotID; });
  // With no session left on the slot, the user is logged out.
  if (last) forgetPinLocked(slotID);
}

void Module::forgetPinLocked(CK_SLOT_ID slotID) {
  // The slot may be unknown; the session-side cleanup below still runs.
  if (Slot* slot = slotLocked(slotID)) {
    wipe(slot->userPin);
    slot->loggedIn = false;
  }
  // Operations waiting to carry the login's PIN go on without it.
  loginPinFree_.notify_all();
  for (auto& [handle, session] : sessions_) {
    if (session.slot != slotID) continue;
    // Clears every login grant on this slot, so no pending or future operation takes the forgotten
    // PIN.
    session.unusedLogin.reset();
    for (auto* operation : {&session.sign, &session.decrypt}) {
      if (*operation) {
        (*operation)->contextPin.reset();
        (*operation)->loginGrant.reset();
      }
    }
  }
  // Only this slot's private session objects go; public ones remain until their owning session
  // closes.
  std::erase_if(sessionObjects_, [&](const auto& entry) {
    return entry.second.slot == slotID && entry.second.isPrivate;
  });
}

std::optional<TKTokenKeychainItems> Module::itemsOf(const TokenIdentity& identity) {
  // Reads the backend directly without applying the result to the slot table.
  return itemsIn(backend_->tokens(), identity);
}

CK_RV Module::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  Lock lock = refreshedLock();
  std::vector<CK_SLOT_ID> ids;
  for (const auto& [id, slot] : slots_) {
    // Without tokenPresent, slots whose token has left are listed too, since slots are kept for
    // the module's life.
    if (!tokenPresent || slot.present) ids.push_back(id);
  }
  return copyList(ids, list, count);
}

CK_RV Module::getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  refresh();
  Lock lock(mutex_);
  const Slot* slot = slotLocked(id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  copyPadded(info->slotDescription, sizeof info->slotDescription, slot->identity.instanceID);
  copyPadded(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
  info->flags = CKF_REMOVABLE_DEVICE | (slot->present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV Module::getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  std::vector<TokenSnapshot> tokens;
  Lock lock = refreshedLock(&tokens);
  const Slot* slot = slotLocked(id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  auto items = itemsIn(tokens, slot->identity);
  // Items come from the same read as the refresh. After shutdown that read is not applied and
  // `present` may be stale, so both checks are needed.
  if (!slot->present || !items) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  copyPadded(info->label, sizeof info->label, slot->identity.instanceID);
  copyPadded(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
  copyPadded(info->model, sizeof info->model, kModel);
  const std::string serial = serialFor(slot->identity);
  // Copies exactly the 16 characters serialFor always yields; the terminator is left out.
  std::memcpy(info->serialNumber, serial.data(), sizeof info->serialNumber);
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  if (slot->pinRequired) info->flags |= CKF_LOGIN_REQUIRED;
  CK_ULONG all = 0;
  CK_ULONG readWrite = 0;
  // Counts this slot's sessions, and separately those opened read-write.
  for (const auto& [handle, session] : sessions_) {
    if (session.slot != id) continue;
    ++all;
    if (session.flags & CKF_RW_SESSION) ++readWrite;
  }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = all;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = readWrite;
  info->ulMaxPinLen = kMaxPinLength;
  info->ulMinPinLen = kMinPinLength;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

// ---- Mechanisms --------------------------------------------------------------------------

CK_RV Module::getMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  std::vector<CK_MECHANISM_TYPE> offered;
  for (const auto& use : mechanismUses()) {
    // mechanismUses may list a mechanism once per key type, so repeats are skipped.
    if (std::find(offered.begin(), offered.end(), use.mechanism) != offered.end()) continue;
    CK_MECHANISM_INFO info;
    // Each query does its own refresh, so tokens may change while the list is being built.
    const CK_RV rv = getMechanismInfo(id, use.mechanism, &info);
    if (rv == CKR_OK) {
      offered.push_back(use.mechanism);
    } else if (rv != CKR_MECHANISM_INVALID) {
      // Errors other than an unsupported mechanism, such as a bad slot or a missing token, end the
      // listing.
      return rv;
    }
  }
  return copyList(offered, list, count);
}

CK_RV Module::getMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  std::vector<TokenSnapshot> tokens;
  TokenIdentity identity;
  {
    // Scoped so the lock is released before the backend is asked about each key.
    Lock lock = refreshedLock(&tokens);
    const Slot* slot = slotLocked(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    identity = slot->identity;
  }
  auto items = itemsIn(tokens, identity);
  if (!items) return CKR_TOKEN_NOT_PRESENT;
  // A mechanism is offered when the token supports it for at least one of its keys.
  CK_MECHANISM_INFO result{};
  bool offered = false;
  for (const auto& object : objectsForItems(*items)) {
    if (!object.key) continue;
    for (const auto& use : mechanismUses()) {
      if (use.mechanism != type || use.keyType != object.key->keyType) continue;
      if (!backend_->supports(identity, object.key->keyObjectID, use.algorithm)) {
        continue;
      }
      const auto bits = static_cast<CK_ULONG>(object.key->keySizeInBits);
      // The range covers every key that supports the mechanism. Keys of 256 and 384 bits, for
      // example, give a minimum of 256 and a maximum of 384.
      if (!offered || bits < result.ulMinKeySize) result.ulMinKeySize = bits;
      if (!offered || bits > result.ulMaxKeySize) result.ulMaxKeySize = bits;
      offered = true;
      result.flags |= use.flag | CKF_HW;
      // EC keys also report prime-field, named-curve and uncompressed-point support.
      if (use.keyType == KeyType::ecSECPrimeRandom) {
        result.flags |= CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
      }
    }
  }
  if (!offered) return CKR_MECHANISM_INVALID;
  *info = result;
  return CKR_OK;
}

}  // namespace brellis::platform::crypto_token_kit::pkcs11
