/*
 * Provides the shared gtest fixture and an OpenSSL signature check for the PKCS#11 module tests.
 * SetUp gives each test a fresh FakeTokenBackend holding one EC token, points the module's backend
 * factory at it and initializes the function list. TearDown finalizes the module and clears the
 * factory. The helpers wrap the PKCS#11 ask-size-then-fill calls, object search, attribute reads
 * and single-part signing, so tests read as sequences of return codes. Calls started with
 * signLater run on their own threads and are kept in pendingCalls_ until the fixture is destroyed.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/crypto_token_kit/pkcs11/entry_points.h"
#include "platform/crypto_token_kit/pkcs11/tests/fake_token_backend.h"
#include "platform/os_log/logger.h"
#include "testing/support/wait_until.h"

namespace brellis::platform::crypto_token_kit::pkcs11::testing {

using foundation::Bytes;
using test_support::makeTestCertificate;
using test_support::TestCertificate;
using test_support::TestKeyKind;

// Verifies a PKCS#11 signature against the certificate with OpenSSL (r ‖ s made DER first for
// ECDSA).
inline bool verifies(const TestCertificate& certificate, const Bytes& message,
                     const Bytes& signature, bool ecdsa) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy of the data pointer.
  const unsigned char* cursor = certificate.der.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(certificate.der.size()));
  // X509_get_pubkey returns a key reference of its own, so the key is freed apart from the
  // certificate below.
  EVP_PKEY* key = X509_get_pubkey(x509);
  Bytes der = signature;
  if (ecdsa) {
    // A raw ECDSA signature is r followed by s of equal width, so a 64-byte P-256 signature splits
    // into two 32-byte halves.
    const size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both big numbers, so ECDSA_SIG_free below releases them as
    // well.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* out = nullptr;
    // Given a null output pointer, i2d_ECDSA_SIG allocates the DER buffer itself; its bytes are
    // copied before OPENSSL_free releases it.
    const int length = i2d_ECDSA_SIG(sig, &out);
    der.assign(out, out + length);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The verifier hashes the message with SHA-256 itself, which matches mechanisms where the token
  // hashes the message. An RSA signature is checked as it came, with OpenSSL's default RSA
  // padding.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  X509_free(x509);
  return ok;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory lambda holds a copy of this shared pointer, so every change a test makes to
    // backend is what the module sees.
    backend = std::make_shared<FakeTokenBackend>();
    backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(ec, false), ec.privateKeyDer);
    setTokenBackendFactory([b = backend] { return b; });
    p11 = functionList();
    // Tests that finalize on their own leave TearDown's C_Finalize with an error, and that error
    // is ignored.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    p11->C_Finalize(nullptr);
    setTokenBackendFactory(nullptr);
  }

  // The first call only counts; the second fills the list, and the resize keeps just the count
  // that call reports.
  std::vector<CK_SLOT_ID> slots(CK_BBOOL present = CK_TRUE) {
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> list(count);
    EXPECT_EQ(p11->C_GetSlotList(present, list.data(), &count), CKR_OK);
    list.resize(count);
    return list;
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    return session;
  }
  // Fetching two handles at a time makes a three-object search take several C_FindObjects calls
  // (2, then 1, then 0), which exercises continuation. The loop stops at an empty batch or at any
  // error.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
    EXPECT_EQ(p11->C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE chunk[2];
    CK_ULONG count = 0;
    while (p11->C_FindObjects(session, chunk, 2, &count) == CKR_OK && count > 0) {
      all.insert(all.end(), chunk, chunk + count);
    }
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    return all;
  }
  CK_OBJECT_HANDLE privateKey(CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    auto found = find(session, {{CKA_CLASS, &type, sizeof type}});
    EXPECT_EQ(found.size(), 1u);
    // No match yields handle 0, which the later calls then meet as an invalid handle.
    return found.empty() ? 0 : found[0];
  }
  // A refused attribute comes back empty, the same as an empty value, so tests that must tell
  // these apart call C_GetAttributeValue directly.
  Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
    return value;
  }
  CK_RV signOnce(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, const Bytes& message,
                 Bytes* signature) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = p11->C_SignInit(session, &mechanism, privateKey(session));
    if (rv != CKR_OK) return rv;
    // 512 bytes is more than any signature made here (64 for P-256, 256 for RSA-2048), so the
    // buffer never limits C_Sign.
    signature->assign(512, 0);
    CK_ULONG length = signature->size();
    rv = p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                     signature->data(), &length);
    // On failure the signature is emptied, so a failed call can't leave stale bytes for verifies.
    signature->resize(rv == CKR_OK ? length : 0);
    return rv;
  }

  // Runs `sign` on a thread of its own. The fixture keeps the call too, and waits for it only
  // after TearDown's C_Finalize: a test that fails while the call still waits ends all the same.
  std::shared_future<CK_RV> signLater(std::function<CK_RV()> sign) {
    // share() makes the stored copy and the returned copy read the same result, so a test can
    // get() it while the fixture still holds it.
    return pendingCalls_.emplace_back(std::async(std::launch::async, std::move(sign)).share());
  }
  // Whether `call` returned; a call that must return is given a generous bound.
  static bool returns(const std::shared_future<CK_RV>& call) {
    return call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // Waits until a key operation of `session` waits for the slot's login PIN, or (the fault this
  // guards against) until more than `callsWithout` calls reached the token.
  bool waitUntilWaitingForLoginPin(CK_SESSION_HANDLE session, size_t callsWithout) {
    // The predicate also turns true once the token has had more than callsWithout calls. A module
    // that sends the next call instead of waiting therefore ends the wait early, and the test's
    // later checks report the fault.
    return brellis::testing::waitUntil(
        [&] {
          return capture.sink().contains(
                     "Key operation of session " + std::to_string(session) +
                     " waits for the slot's operation that carries the login PIN") ||
                 backend->callCount() > callsWithout;
        },
        std::chrono::seconds(30));
  }

  // Collects the module's log lines for the message waitUntilWaitingForLoginPin looks for.
  os_log::ScopedLogCapture capture;
  TestCertificate ec = makeTestCertificate(TestKeyKind::p256, "Brellis EC");
  std::shared_ptr<FakeTokenBackend> backend;
  CK_FUNCTION_LIST* p11 = nullptr;
  // This member is declared last, so it is destroyed first: pending calls are waited for while
  // backend and the log capture still exist.
  std::vector<std::shared_future<CK_RV>> pendingCalls_;
};

}  // namespace brellis::platform::crypto_token_kit::pkcs11::testing
