// The module's function table: each function takes the module of this process and hands the
// call to it; what the module does not offer answers CKR_FUNCTION_NOT_SUPPORTED. No exception
// leaves a call.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto_token_kit/pkcs11/entry_points.h"
#include "platform/crypto_token_kit/pkcs11/module_calls.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

namespace {

// These strings go into CK_INFO blank-padded, with no terminator.
constexpr const char* kLibraryManufacturer = "Velkor";
constexpr const char* kLibraryDescription = "Brellis token";

// Fills the whole field with spaces, then copies at most `size` bytes of `text` without a
// terminator. For example, "abc" in a 32-byte field becomes "abc" followed by 29 spaces, and
// longer text is cut at `size`.
void copyPadded(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// The constant answer still goes through `withModule`, so it follows the same path as every other
// entry.
CK_RV notSupported() {
  return withModule([](Module&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The module gives the answer, so it may return a code other than CKR_FUNCTION_NOT_SUPPORTED for
// this session; the random-number and function-status entries depend on that.
CK_RV notSupported(CK_SESSION_HANDLE session) {
  return withModule([&](Module& m) { return m.unsupportedWithSession(session); });
}

CK_RV getInfo(CK_INFO_PTR info) {
  return withModule([&](Module&) -> CK_RV {
    if (!info) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    copyPadded(info->manufacturerID, sizeof info->manufacturerID, kLibraryManufacturer);
    copyPadded(info->libraryDescription, sizeof info->libraryDescription, kLibraryDescription);
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

// Pass-through: checking `list` and `count` is left to the module.
CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return withModule([&](Module& m) { return m.getSlotList(present, list, count); });
}
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return withModule([&](Module& m) { return m.getSlotInfo(slot, info); });
}
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return withModule([&](Module& m) { return m.getTokenInfo(slot, info); });
}
CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return withModule([&](Module& m) { return m.getMechanismList(slot, list, count); });
}
CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return withModule([&](Module& m) { return m.getMechanismInfo(slot, type, info); });
}
// The only unsupported entry without a session argument, so it uses the overload that consults no
// session.
CK_RV initToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return notSupported(); }
CK_RV initPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR, CK_ULONG) { return notSupported(s); }
CK_RV setPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  return notSupported(s);
}
// The application pointer and notify callback are dropped; only the slot, the flags and the handle
// output reach the module.
CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
  return withModule([&](Module& m) { return m.openSession(slot, flags, session); });
}
CK_RV closeSession(CK_SESSION_HANDLE s) {
  return withModule([&](Module& m) { return m.closeSession(s); });
}
CK_RV closeAllSessions(CK_SLOT_ID slot) {
  return withModule([&](Module& m) { return m.closeAllSessions(slot); });
}
CK_RV getSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info) {
  return withModule([&](Module& m) { return m.getSessionInfo(s, info); });
}
CK_RV getOperationState(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(s); }
CK_RV setOperationState(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                        CK_OBJECT_HANDLE) {
  return notSupported(s);
}
// The PIN pointer and length go to the module as given.
CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return withModule([&](Module& m) { return m.login(s, type, pin, length); });
}
CK_RV logout(CK_SESSION_HANDLE s) {
  return withModule([&](Module& m) { return m.logout(s); });
}
// Object creation, copying and attribute writes are refused; only reading, finding and destroying
// objects are forwarded.
CK_RV createObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return notSupported(s);
}
CK_RV copyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR) {
  return notSupported(s);
}
CK_RV destroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object) {
  return withModule([&](Module& m) { return m.destroyObject(s, object); });
}
CK_RV getObjectSize(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return withModule([&](Module& m) { return m.getObjectSize(s, object, size); });
}
CK_RV getAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
  return withModule([&](Module& m) { return m.getAttributeValue(s, object, attributes, count); });
}
CK_RV setAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return notSupported(s);
}
CK_RV findObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return withModule([&](Module& m) { return m.findObjectsInit(s, attributes, count); });
}
CK_RV findObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return withModule([&](Module& m) { return m.findObjects(s, objects, max, count); });
}
CK_RV findObjectsFinal(CK_SESSION_HANDLE s) {
  return withModule([&](Module& m) { return m.findObjectsFinal(s); });
}
// Every encrypt entry is refused; decrypt and sign are the only forwarded cryptographic
// operations.
CK_RV encryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported(s);
}
CK_RV encrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV encryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV encryptFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(s); }
// Shares `operationInit` with `signInit`; only the TKTokenOperation value tells the module which
// operation the session starts.
CK_RV decryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return withModule(
      [&](Module& m) { return m.operationInit(s, mechanism, key, TKTokenOperation::decryptData); });
}
// Single-part decrypt: input and output buffers go to the module in one call.
CK_RV decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
              CK_ULONG_PTR outLength) {
  return withModule([&](Module& m) {
    return m.operationRun(s, TKTokenOperation::decryptData, in, inLength, out, outLength);
  });
}
// The output buffer and its length are not passed on, so this call writes no output; what is
// produced comes back from `decryptFinal`.
CK_RV decryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR,
                    CK_ULONG_PTR) {
  return withModule(
      [&](Module& m) { return m.operationUpdate(s, TKTokenOperation::decryptData, in, inLength); });
}
// Ends a multi-part decrypt, handing the module the buffer for the result.
CK_RV decryptFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return withModule([&](Module& m) {
    return m.operationFinal(s, TKTokenOperation::decryptData, out, outLength);
  });
}
CK_RV digestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR) { return notSupported(s); }
CK_RV digest(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV digestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return notSupported(s); }
CK_RV digestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return notSupported(s); }
CK_RV digestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(s); }
// Same path as `decryptInit`, with the sign operation.
CK_RV signInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return withModule(
      [&](Module& m) { return m.operationInit(s, mechanism, key, TKTokenOperation::signData); });
}
CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
           CK_ULONG_PTR outLength) {
  return withModule([&](Module& m) {
    return m.operationRun(s, TKTokenOperation::signData, in, inLength, out, outLength);
  });
}
// Sign updates carry input only; the signature comes from `signFinal`.
CK_RV signUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLength) {
  return withModule(
      [&](Module& m) { return m.operationUpdate(s, TKTokenOperation::signData, in, inLength); });
}
// Ends a multi-part sign, handing the module the buffer for the signature.
CK_RV signFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return withModule(
      [&](Module& m) { return m.operationFinal(s, TKTokenOperation::signData, out, outLength); });
}
// Sign-recover and every verify entry are refused.
CK_RV signRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported(s);
}
CK_RV signRecover(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV verifyInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported(s);
}
CK_RV verify(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
  return notSupported(s);
}
CK_RV verifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return notSupported(s); }
CK_RV verifyFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return notSupported(s); }
CK_RV verifyRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported(s);
}
CK_RV verifyRecover(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
// The dual-function updates are refused too, even those that pair with decrypt or sign.
CK_RV digestEncryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV decryptDigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV signEncryptUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV decryptVerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
// Key generation, wrapping and unwrapping are refused; `deriveKey` is the only key-making call
// forwarded.
CK_RV generateKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return notSupported(s);
}
CK_RV generateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
  return notSupported(s);
}
CK_RV wrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
              CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported(s);
}
CK_RV unwrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return notSupported(s);
}
// All arguments, including the template, go to the module unchanged.
CK_RV deriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return withModule(
      [&](Module& m) { return m.deriveKey(s, mechanism, base, attributes, count, key); });
}
// The token has no random-number generator (CKF_RNG is not set).
CK_RV noRandomNumberGenerator(CK_SESSION_HANDLE s) {
  // Turns the module's not-supported answer into CKR_RANDOM_NO_RNG, but keeps any other code, such
  // as one the module gives for the session.
  return withModule([&](Module& m) {
    const CK_RV rv = m.unsupportedWithSession(s);
    return rv == CKR_FUNCTION_NOT_SUPPORTED ? CKR_RANDOM_NO_RNG : rv;
  });
}
// Both random entries take the same path, so seeding and generating fail alike.
CK_RV seedRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) { return noRandomNumberGenerator(s); }
CK_RV generateRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR, CK_ULONG) {
  return noRandomNumberGenerator(s);
}
// Uses the same mapping as the random entries: a plain not-supported becomes
// CKR_FUNCTION_NOT_PARALLEL, the code PKCS#11 gives for these legacy functions.
CK_RV getFunctionStatus(CK_SESSION_HANDLE s) {
  return withModule([&](Module& m) {
    const CK_RV rv = m.unsupportedWithSession(s);
    return rv == CKR_FUNCTION_NOT_SUPPORTED ? CKR_FUNCTION_NOT_PARALLEL : rv;
  });
}
// Cancelling shares the status path, so both legacy calls always answer the same way.
CK_RV cancelFunction(CK_SESSION_HANDLE s) { return getFunctionStatus(s); }
// A null `slot` or a non-null `reserved` is refused before the module is asked; the flags go to
// the module unchecked.
CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  return withModule([&](Module& m) -> CK_RV {
    if (!slot || reserved) return CKR_ARGUMENTS_BAD;
    return m.waitForSlotEvent(flags, slot);
  });
}

// Entries must follow the field order of CK_FUNCTION_LIST in the header, because a misplaced entry
// would be called under another function's name. C_Initialize, C_Finalize and C_GetFunctionList
// are the exported C functions; the rest are this file's wrappers.
CK_FUNCTION_LIST kFunctionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize,
    C_Finalize,
    getInfo,
    C_GetFunctionList,
    getSlotList,
    getSlotInfo,
    getTokenInfo,
    getMechanismList,
    getMechanismInfo,
    initToken,
    initPIN,
    setPIN,
    openSession,
    closeSession,
    closeAllSessions,
    getSessionInfo,
    getOperationState,
    setOperationState,
    login,
    logout,
    createObject,
    copyObject,
    destroyObject,
    getObjectSize,
    getAttributeValue,
    setAttributeValue,
    findObjectsInit,
    findObjects,
    findObjectsFinal,
    encryptInit,
    encrypt,
    encryptUpdate,
    encryptFinal,
    decryptInit,
    decrypt,
    decryptUpdate,
    decryptFinal,
    digestInit,
    digest,
    digestUpdate,
    digestKey,
    digestFinal,
    signInit,
    sign,
    signUpdate,
    signFinal,
    signRecoverInit,
    signRecover,
    verifyInit,
    verify,
    verifyUpdate,
    verifyFinal,
    verifyRecoverInit,
    verifyRecover,
    digestEncryptUpdate,
    decryptDigestUpdate,
    signEncryptUpdate,
    decryptVerifyUpdate,
    generateKey,
    generateKeyPair,
    wrapKey,
    unwrapKey,
    deriveKey,
    seedRandom,
    generateRandom,
    getFunctionStatus,
    cancelFunction,
    waitForSlotEvent,
};

}  // namespace

// Returns the address of one static table, so every caller gets the same pointer for the life of
// the process.
CK_FUNCTION_LIST* functionList() { return &kFunctionList; }

}  // namespace brellis::platform::crypto_token_kit::pkcs11

extern "C" {

// Skips `withModule`, so it answers even before C_Initialize, as PKCS#11 requires of this call. A
// null `list` gets CKR_ARGUMENTS_BAD and nothing is written.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = brellis::platform::crypto_token_kit::pkcs11::functionList();
  return CKR_OK;
}

}  // extern "C"
