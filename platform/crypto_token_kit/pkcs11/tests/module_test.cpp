/*
 * Drives the PKCS#11 module through its function list against the fake token backend. Each test
 * starts from the fixture's single EC token "UnlockToken" and reshapes the fake through its
 * switches (requirePin, announcesPin, block, answer, failWith, supported). The tests check return
 * codes and the module's visible state: slots, objects, sessions and login. The fake's counters
 * (callCount, calls, reachedPhone, pinsGiven, lastPin) show whether the token was asked at all and
 * with which PIN. The tests cover initialization, slot tracking, attributes and search,
 * mechanisms, signing, decryption and derivation, PIN handling, slot events, error mapping,
 * finalize during a waiting call, and fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/crypto_token_kit/pkcs11/key_encoding.h"
#include "platform/crypto_token_kit/pkcs11/tests/module_fixture.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {
namespace {

using namespace testing;

TEST_F(ModuleTest, InitializeAndFinalizeCheckTheirArgumentsAndOrder) {
  // The fixture already initialized the module, so a second C_Initialize is refused.
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // C_Finalize takes only a null reserved pointer; any other value is rejected and the module
  // stays initialized.
  EXPECT_EQ(p11->C_Finalize(reinterpret_cast<void*>(1)), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG count = 0;
  // Once finalized, every call but C_Initialize answers not initialized.
  EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);

  CK_C_INITIALIZE_ARGS args{};
  // A non-null pReserved is rejected even when everything else is zeroed.
  args.pReserved = &count;
  EXPECT_EQ(p11->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(p11->C_Initialize(&args), CKR_ARGUMENTS_BAD);  // some mutex functions, not all
  args.DestroyMutex = [](void*) -> CK_RV { return CKR_OK; };
  args.LockMutex = [](void*) -> CK_RV { return CKR_OK; };
  args.UnlockMutex = [](void*) -> CK_RV { return CKR_OK; };
  // All four mutex callbacks but no CKF_OS_LOCKING_OK: the module cannot run on application
  // mutexes alone, so it refuses with CKR_CANT_LOCK.
  EXPECT_EQ(p11->C_Initialize(&args), CKR_CANT_LOCK);
  args.flags = CKF_OS_LOCKING_OK;
  // With OS locking allowed, the same callbacks are accepted.
  EXPECT_EQ(p11->C_Initialize(&args), CKR_OK);
  // p11-kit's flags: the module's threads are its own.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // The module must be finalized before this next initialization. It is then left initialized for
  // TearDown.
  args = {};
  args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  EXPECT_EQ(p11->C_Initialize(&args), CKR_OK);
}

TEST_F(ModuleTest, SlotsFollowTheConfiguredTokenInstances) {
  auto first = slots();
  ASSERT_EQ(first.size(), 1u);
  CK_TOKEN_INFO info;
  ASSERT_EQ(p11->C_GetTokenInfo(first[0], &info), CKR_OK);
  // The token label is a fixed 32-byte field padded with spaces and not NUL-terminated:
  // "UnlockToken" is 11 bytes, plus 21 spaces.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32),
            "UnlockToken" + std::string(21, ' '));
  EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH), 0u);

  // A login follows whether the token asks for a PIN, not the keys' constraints; none has a PIN
  // pad.
  auto rsa = makeTestCertificate(TestKeyKind::rsa2048, "Brellis RSA");
  // A second token added to the fake shows up as a second slot on the next slot list.
  backend->setToken("SecondToken", FakeTokenBackend::itemsFor(rsa, true), rsa.privateKeyDer);
  auto both = slots();
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(p11->C_GetTokenInfo(both[1], &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);
  // announcesPin is read when the token info is asked for, so the same slot reports
  // CKF_LOGIN_REQUIRED only while it is set.
  backend->announcesPin = true;
  ASSERT_EQ(p11->C_GetTokenInfo(both[1], &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED);
  EXPECT_EQ(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
  backend->announcesPin = false;

  CK_ULONG count = 1;
  CK_SLOT_ID one;
  // A buffer for one slot with two present gives CKR_BUFFER_TOO_SMALL and the needed count.
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, &one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);

  // Removed: the slot stays without its token, and its sessions end.
  CK_SESSION_HANDLE session = open(first[0]);
  backend->removeToken("UnlockToken");
  // Only the other slot is still present, while the full list keeps both slots.
  EXPECT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{both[1]});
  EXPECT_EQ(slots(CK_FALSE).size(), 2u);
  CK_SLOT_INFO slotInfo;
  ASSERT_EQ(p11->C_GetSlotInfo(first[0], &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(p11->C_GetTokenInfo(first[0], &info), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_INFO sessionInfo;
  EXPECT_EQ(p11->C_GetSessionInfo(session, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
  // Installed again: the same slot.
  backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(ec, false), ec.privateKeyDer);
  // Reinstalling the token brings back the original slot id, so the present list equals the
  // earlier one, order included.
  EXPECT_EQ(slots(CK_TRUE), both);
}

TEST_F(ModuleTest, ObjectsDescribeTheKeyAndItsCertificate) {
  CK_SESSION_HANDLE session = open(slots()[0]);
  auto all = find(session, {});
  // All three objects of the token share one CKA_ID and one label; this test and
  // FindObjectsFiltersByAnyTemplate rely on that count.
  ASSERT_EQ(all.size(), 3u);
  const Bytes id{0x5F, 0xC1, 0x00};
  for (auto object : all) {
    EXPECT_EQ(attribute(session, object, CKA_ID), id);
    EXPECT_EQ(attribute(session, object, CKA_LABEL),
              Bytes({'U', 'n', 'l', 'o', 'c', 'k', '-', 'K', 'e', 'y'}));
  }
  CK_OBJECT_HANDLE key = privateKey(session);
  EXPECT_EQ(attribute(session, key, CKA_EC_PARAMS),
            Bytes({0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
  // CKA_EC_POINT is the public point wrapped as a DER OCTET STRING, not the bare point.
  EXPECT_EQ(attribute(session, key, CKA_EC_POINT), derOctetString(ec.expectedPublicKeyData));
  EXPECT_EQ(attribute(session, key, CKA_SENSITIVE), Bytes{CK_TRUE});
  EXPECT_EQ(attribute(session, key, CKA_EXTRACTABLE), Bytes{CK_FALSE});
  EXPECT_EQ(attribute(session, key, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE});
  // A token asking for a PIN asks on every use, and its key is private: seen after a login.
  backend->announcesPin = true;
  // While announcesPin is set, the key is private, so a session that is not logged in can't read
  // it and a search finds one object fewer.
  CK_ATTRIBUTE hidden{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(p11->C_GetAttributeValue(session, key, &hidden, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(find(session, {}).size(), 2u);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(p11->C_Login(session, CKU_USER, pin, 4), CKR_OK);
  // After login the key has the same handle as before.
  EXPECT_EQ(privateKey(session), key);
  EXPECT_EQ(attribute(session, key, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_TRUE});
  EXPECT_EQ(attribute(session, key, CKA_PRIVATE), Bytes{CK_TRUE});
  ASSERT_EQ(p11->C_Logout(session), CKR_OK);
  backend->announcesPin = false;
  // Capabilities are the token's answers, asked when read.
  EXPECT_EQ(attribute(session, key, CKA_SIGN), Bytes{CK_TRUE});
  EXPECT_EQ(attribute(session, key, CKA_DECRYPT), Bytes{CK_FALSE});  // EC: no decryption
  backend->supported.erase(TokenKeyAlgorithm::ecdhKeyExchangeStandard);
  EXPECT_EQ(attribute(session, key, CKA_DERIVE), Bytes{CK_FALSE});

  CK_OBJECT_CLASS type = CKO_CERTIFICATE;
  auto certificate = find(session, {{CKA_CLASS, &type, sizeof type}});
  ASSERT_EQ(certificate.size(), 1u);
  EXPECT_EQ(attribute(session, certificate[0], CKA_VALUE), ec.der);
  EXPECT_FALSE(attribute(session, certificate[0], CKA_SERIAL_NUMBER).empty());
  // Subject equals issuer for the test certificate.
  EXPECT_EQ(attribute(session, certificate[0], CKA_SUBJECT),
            attribute(session, certificate[0], CKA_ISSUER));  // self-signed

  // One call reports every problem and still fills what it can.
  CK_BYTE small[2];
  CK_BYTE label[32];
  // Four requests, each a different case: a sensitive value, a buffer too small for the point, an
  // attribute type the module does not answer, and a label that fits.
  CK_ATTRIBUTE mixed[] = {{CKA_VALUE, nullptr, 0},
                          {CKA_EC_POINT, small, sizeof small},
                          {0x7FFFFFFFUL, nullptr, 0},
                          {CKA_LABEL, label, sizeof label}};
  CK_RV rv = p11->C_GetAttributeValue(session, key, mixed, 4);
  // Each of these errors is a permitted answer for a mixed request, so the test accepts any of the
  // three.
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL ||
              rv == CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(mixed[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The label still arrives: 10 bytes, "Unlock-Key", copied into the 32-byte buffer.
  EXPECT_EQ(mixed[3].ulValueLen, 10u);
  EXPECT_EQ(std::memcmp(label, "Unlock-Key", 10), 0);
}

TEST_F(ModuleTest, FindObjectsFiltersByAnyTemplate) {
  CK_SESSION_HANDLE session = open(slots()[0]);
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE id[] = {0x5F, 0xC1, 0x00};
  CK_KEY_TYPE ecType = CKK_EC;
  CK_KEY_TYPE rsaType = CKK_RSA;
  // Only the private key carries CKA_SIGN true.
  EXPECT_EQ(find(session, {{CKA_SIGN, &yes, sizeof yes}}).size(), 1u);
  EXPECT_EQ(find(session, {{CKA_ID, id, sizeof id}}).size(), 3u);
  EXPECT_EQ(find(session, {{CKA_ID, id, 2}}).size(), 0u);  // a prefix is not the value
  // Two objects carry the EC key type and none the RSA type.
  EXPECT_EQ(find(session, {{CKA_KEY_TYPE, &ecType, sizeof ecType}}).size(), 2u);
  EXPECT_EQ(find(session, {{CKA_KEY_TYPE, &rsaType, sizeof rsaType}}).size(), 0u);
  EXPECT_EQ(find(session, {{CKA_VALUE, nullptr, 0}}).size(), 0u);  // sensitive never matches

  // A non-zero length with a null value pointer is malformed, unlike the null template of length
  // zero below, which matches every object.
  CK_ATTRIBUTE broken{CKA_ID, nullptr, 3};
  EXPECT_EQ(p11->C_FindObjectsInit(session, &broken, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ULONG count = 0;
  CK_OBJECT_HANDLE object;
  // The refused inits left no search running.
  EXPECT_EQ(p11->C_FindObjects(session, &object, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // A second init while a search is open is refused; the search is left open for TearDown.
  EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
  // A null count pointer is rejected even though the search is active.
  EXPECT_EQ(p11->C_FindObjects(session, &object, 1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, MechanismsAreThoseTheTokenSupports) {
  CK_SLOT_ID slot = slots()[0];
  CK_ULONG count = 0;
  ASSERT_EQ(p11->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(count);
  ASSERT_EQ(p11->C_GetMechanismList(slot, list.data(), &count), CKR_OK);
  // An EC P-256 token: ECDSA of messages and ECDH; a digest cannot be signed by a token that
  // hashes the message itself, and RSA needs an RSA key.
  EXPECT_EQ(list, (std::vector<CK_MECHANISM_TYPE>{CKM_ECDSA_SHA256, CKM_ECDH1_DERIVE}));
  CK_MECHANISM_INFO info;
  ASSERT_EQ(p11->C_GetMechanismInfo(slot, CKM_ECDSA_SHA256, &info), CKR_OK);
  // Key sizes are in bits: 256 for P-256.
  EXPECT_EQ(info.ulMinKeySize, 256u);
  EXPECT_EQ(info.flags & (CKF_SIGN | CKF_DECRYPT | CKF_EC_NAMEDCURVE),
            CKF_SIGN | CKF_EC_NAMEDCURVE);
  EXPECT_EQ(p11->C_GetMechanismInfo(slot, CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(p11->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  // A slot id that was never handed out is refused.
  EXPECT_EQ(p11->C_GetMechanismInfo(slot + 100, CKM_ECDSA_SHA256, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(ModuleTest, EcdsaSignaturesAreRawAndVerifySingleAndMultiPart) {
  CK_SESSION_HANDLE session = open(slots()[0]);
  const Bytes message{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  // The refused second init leaves the first operation running, and the calls below use it.
  EXPECT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OPERATION_ACTIVE);
  // Sizes are answered without asking the token.
  CK_ULONG length = 0;
  ASSERT_EQ(p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(), nullptr,
                        &length),
            CKR_OK);
  // 64 bytes is r ‖ s for P-256, 32 bytes each.
  EXPECT_EQ(length, 64u);
  Bytes signature(63);
  length = signature.size();
  // One byte short: the module reports the needed length and keeps the operation.
  EXPECT_EQ(p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                        signature.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  // Neither size query reached the token.
  EXPECT_EQ(backend->callCount(), 0u);
  signature.resize(64);
  ASSERT_EQ(p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                        signature.data(), &length),
            CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  EXPECT_EQ(backend->calls.at(0).input, message);  // the token hashes the message itself
  // A successful C_Sign ends the operation.
  EXPECT_EQ(p11->C_Sign(session, nullptr, 0, signature.data(), &length),
            CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  // The message is fed as 5 bytes and then 6 bytes, yet the token receives the whole message in
  // one call.
  ASSERT_EQ(p11->C_SignUpdate(session, const_cast<CK_BYTE_PTR>(message.data()), 5), CKR_OK);
  ASSERT_EQ(
      p11->C_SignUpdate(session, const_cast<CK_BYTE_PTR>(message.data()) + 5, message.size() - 5),
      CKR_OK);
  length = signature.size();
  ASSERT_EQ(p11->C_SignFinal(session, signature.data(), &length), CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  EXPECT_EQ(backend->calls.at(1).input, message);

  // C_Sign after C_SignUpdate ends the operation with its error.
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  ASSERT_EQ(p11->C_SignUpdate(session, const_cast<CK_BYTE_PTR>(message.data()), 5), CKR_OK);
  // C_Sign is not allowed once C_SignUpdate has started an operation; that error also ends the
  // operation.
  EXPECT_EQ(p11->C_Sign(session, nullptr, 0, signature.data(), &length), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(p11->C_SignFinal(session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  // Only the two completed signatures reached the token.
  EXPECT_EQ(backend->calls.size(), 2u);
}

TEST_F(ModuleTest, RsaSignAndDecryptCheckSizesBeforeTheTokenIsAsked) {
  auto rsa = makeTestCertificate(TestKeyKind::rsa2048, "Brellis RSA");
  // Replacing the token under the same name keeps slot 0 but gives it an RSA-2048 key.
  backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(rsa, false), rsa.privateKeyDer);
  CK_SESSION_HANDLE session = open(slots()[0]);
  const Bytes message(100, 'm');
  Bytes signature;
  ASSERT_EQ(signOnce(session, CKM_SHA256_RSA_PKCS, message, &signature), CKR_OK);
  // 256 bytes is the modulus length of a 2048-bit key.
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verifies(rsa, message, signature, false));
  // CKM_RSA_PKCS allows at most the modulus length minus 11 bytes, 256 - 11 = 245. 246 bytes are
  // refused before the token is asked, so only the earlier signature counts.
  EXPECT_EQ(signOnce(session, CKM_RSA_PKCS, Bytes(256 - 10, 1), &signature), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(backend->callCount(), 1u);
  CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  // An ECDSA mechanism with the RSA key is refused at init.
  EXPECT_EQ(p11->C_SignInit(session, &ecdsa, privateKey(session)), CKR_KEY_TYPE_INCONSISTENT);

  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11->C_DecryptInit(session, &pkcs, privateKey(session)), CKR_OK);
  Bytes plain(4);
  CK_ULONG length = plain.size();
  // 4 bytes of ciphertext is not the 256-byte modulus length, so the module refuses without
  // calling the token.
  EXPECT_EQ(p11->C_Decrypt(session, plain.data(), 4, plain.data(), &length),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  // A result too long for the buffer is kept: the token is asked once.
  backend->answer = Bytes{'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_EQ(p11->C_DecryptInit(session, &pkcs, privateKey(session)), CKR_OK);
  Bytes ciphertext(256, 7);
  length = plain.size();
  ASSERT_EQ(p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(), plain.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  plain.resize(6);
  // The retry returns the kept plaintext; the count of 2 covers the signature and this single
  // decryption.
  ASSERT_EQ(p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(), plain.data(), &length),
            CKR_OK);
  EXPECT_EQ(plain, *backend->answer);
  EXPECT_EQ(backend->callCount(), 2u);
  // A successful C_Decrypt ends the operation, so an update finds none.
  EXPECT_EQ(p11->C_DecryptUpdate(session, ciphertext.data(), 1, nullptr, &length),
            CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ModuleTest, DeriveMakesAReadableSessionSecret) {
  CK_SESSION_HANDLE session = open(slots()[0]);
  const Bytes point = makeTestCertificate(TestKeyKind::p256, "Peer").expectedPublicKeyData;
  backend->answer = Bytes(32, 0xAB);
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_TOKEN, &no, sizeof no},
                                 {CKA_CLASS, &secretClass, sizeof secretClass},
                                 {CKA_KEY_TYPE, &generic, sizeof generic}};
  // The peer point is given once bare and once wrapped as a DER OCTET STRING; both reach the token
  // as the bare point.
  for (const Bytes& publicData : {point, derOctetString(point)}) {
    CK_ECDH1_DERIVE_PARAMS parameters{CKD_NULL, 0, nullptr, publicData.size(),
                                      const_cast<CK_BYTE_PTR>(publicData.data())};
    CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(p11->C_DeriveKey(session, &mechanism, privateKey(session), tmpl.data(), tmpl.size(),
                               &secret),
              CKR_OK);
    // The derived secret is a readable session object holding exactly the token's answer.
    EXPECT_EQ(attribute(session, secret, CKA_VALUE), *backend->answer);
    EXPECT_EQ(backend->calls.back().input, point);
    EXPECT_EQ(p11->C_DestroyObject(session, secret), CKR_OK);
    // The first destroy removes the secret, so the second finds no such handle.
    EXPECT_EQ(p11->C_DestroyObject(session, secret), CKR_OBJECT_HANDLE_INVALID);
  }
  const size_t asked = backend->callCount();
  // The first 33 bytes with a 0x02 prefix form a compressed point, which the module refuses as a
  // parameter.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  CK_ECDH1_DERIVE_PARAMS bad{CKD_NULL, 0, nullptr, compressed.size(), compressed.data()};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &bad, sizeof bad};
  CK_OBJECT_HANDLE secret = 0;
  EXPECT_EQ(
      p11->C_DeriveKey(session, &mechanism, privateKey(session), tmpl.data(), tmpl.size(), &secret),
      CKR_MECHANISM_PARAM_INVALID);
  // Only CKD_NULL is accepted; a KDF choice such as SHA-256 is refused as a parameter.
  CK_ECDH1_DERIVE_PARAMS hashed{CKD_SHA256_KDF, 0, nullptr, point.size(),
                                const_cast<CK_BYTE_PTR>(point.data())};
  mechanism.pParameter = &hashed;
  EXPECT_EQ(
      p11->C_DeriveKey(session, &mechanism, privateKey(session), tmpl.data(), tmpl.size(), &secret),
      CKR_MECHANISM_PARAM_INVALID);
  CK_KEY_TYPE aes = CKK_AES;
  // Changing the key type to AES conflicts with the mechanism's generic secret, so the template is
  // refused.
  tmpl[2].pValue = &aes;
  CK_ECDH1_DERIVE_PARAMS good{CKD_NULL, 0, nullptr, point.size(),
                              const_cast<CK_BYTE_PTR>(point.data())};
  mechanism.pParameter = &good;
  EXPECT_EQ(
      p11->C_DeriveKey(session, &mechanism, privateKey(session), tmpl.data(), tmpl.size(), &secret),
      CKR_TEMPLATE_INCONSISTENT);
  // None of the three refusals reached the token.
  EXPECT_EQ(backend->callCount(), asked);
}

TEST_F(ModuleTest, PinIsGivenOnlyWhenAskedAndIncorrectOnesLogOut) {
  backend->requirePin = true;
  CK_SESSION_HANDLE session = open(slots()[0]);
  Bytes signature;
  const Bytes message{'m'};
  // Without a login the module refuses before the token is reached, as reachedPhone stays 0.
  EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(backend->reachedPhone, 0);

  CK_UTF8CHAR wrong[] = "9999";
  // C_Login only stores the PIN; the wrong PIN is found out when a key operation sends it.
  ASSERT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_OK);
  EXPECT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_USER_ALREADY_LOGGED_IN);
  // The PIN was sent (lastPin shows it) and the token refused it.
  EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_PIN_INCORRECT);
  EXPECT_EQ(backend->lastPin, "9999");
  CK_SESSION_INFO info;
  ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);  // a refused PIN is not kept

  CK_UTF8CHAR right[] = "1234";
  ASSERT_EQ(p11->C_Login(session, CKU_USER, right, 4), CKR_OK);
  ASSERT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  EXPECT_EQ(backend->lastPin, "1234");
  EXPECT_EQ(p11->C_Logout(session), CKR_OK);
  EXPECT_EQ(p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  // A zero-length PIN is out of range.
  EXPECT_EQ(p11->C_Login(session, CKU_USER, right, 0), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  // Only CKU_USER and CKU_CONTEXT_SPECIFIC are accepted as user types.
  EXPECT_EQ(p11->C_Login(session, CKU_SO, right, 4), CKR_USER_TYPE_INVALID);

  // A key of a token asking for its PIN on every use: the first use a session starts after its
  // login takes the login's PIN (verified for that use); a wrong one fails it and logs out.
  backend->announcesPin = true;
  session = open(slots()[0]);
  CK_SESSION_HANDLE other = open(slots()[0]);
  ASSERT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_OK);
  // The wrong login PIN fails this first use and ends the login, so the logout below has nothing
  // to end.
  EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(p11->C_Login(session, CKU_USER, right, 4), CKR_OK);
  // Not another session's, and only once.
  EXPECT_EQ(signOnce(other, CKM_ECDSA_SHA256, message, &signature), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  // The login PIN was spent on that one use, so the next signature needs a new PIN.
  EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_USER_NOT_LOGGED_IN);
  // Then a context PIN, once.
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  // A context-specific login after C_SignInit supplies the PIN for this operation.
  ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, right, 4), CKR_OK);
  CK_ULONG length = 64;
  signature.resize(64);
  EXPECT_EQ(
      p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), 1, signature.data(), &length),
      CKR_OK);
  // The context PIN lasted only for that operation.
  EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, message, &signature), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ModuleTest, ARefusedContextPinEndsItsOperationAndNotTheLogin) {
  backend->requirePin = true;
  backend->announcesPin = true;
  const CK_SLOT_ID slot = slots()[0];
  CK_SESSION_HANDLE session = open(slot);
  CK_SESSION_HANDLE other = open(slot);
  CK_UTF8CHAR right[] = "1234";
  CK_UTF8CHAR wrong[] = "9999";
  ASSERT_EQ(p11->C_Login(session, CKU_USER, right, 4), CKR_OK);
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  const Bytes message{'m'};
  Bytes signature(64);
  auto sign = [&] {
    CK_ULONG length = signature.size();
    return p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), 1, signature.data(),
                       &length);
  };
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  // The context login accepts any PIN; the token judges it when C_Sign sends it.
  ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, wrong, 4), CKR_OK);
  EXPECT_EQ(sign(), CKR_PIN_INCORRECT);
  EXPECT_EQ(backend->lastPin, "9999");
  // The refused PIN ended the sign operation.
  EXPECT_EQ(sign(), CKR_OPERATION_NOT_INITIALIZED);
  for (CK_SESSION_HANDLE each : {session, other}) {
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(each, &info), CKR_OK);
    // The user login survives the refused context PIN and, being held per slot, shows in both
    // sessions.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  }
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, right, 4), CKR_OK);
  ASSERT_EQ(sign(), CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  // The login belongs to the slot, so logging out through the other session succeeds.
  EXPECT_EQ(p11->C_Logout(other), CKR_OK);
}

TEST_F(ModuleTest, ARefusedLoginPinIsNotSentAgainByAnySession) {
  backend->requirePin = true;
  backend->announcesPin = true;
  const CK_SLOT_ID slot = slots()[0];
  CK_UTF8CHAR wrong[] = "9999";
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  // Two sessions, each with the login's (wrong) PIN as its context PIN, sign at once: the first
  // refusal logs the user out as C_Logout would, so the other PIN never leaves the module.
  const std::vector<CK_SESSION_HANDLE> sessions{open(slot), open(slot)};
  // One login covers both sessions of the slot.
  ASSERT_EQ(p11->C_Login(sessions[0], CKU_USER, wrong, 4), CKR_OK);
  for (auto session : sessions) {
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
    ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, wrong, 4), CKR_OK);
  }
  auto sign = [&](CK_SESSION_HANDLE session) {
    // The closure copies the session handle and keeps its buffers local, since it runs on another
    // thread after sign returns.
    return [this, session] {
      Bytes signature(64);
      CK_ULONG length = signature.size();
      CK_BYTE message = 'm';
      return p11->C_Sign(session, &message, 1, signature.data(), &length);
    };
  };
  // The first is held at the token until the second is seen waiting for its outcome.
  backend->block = true;
  // The fake holds the first call at the token until release.
  auto first = signLater(sign(sessions[0]));
  ASSERT_TRUE(backend->waitUntilHeld());
  auto second = signLater(sign(sessions[1]));
  // A bound of 1 lets the wait end if the second call reaches the token while the first is still
  // held.
  ASSERT_TRUE(waitUntilWaitingForLoginPin(sessions[1], 1));
  backend->release();
  EXPECT_EQ(first.get(), CKR_PIN_INCORRECT);
  EXPECT_EQ(second.get(), CKR_USER_NOT_LOGGED_IN);
  // Only the first PIN was given to the token.
  EXPECT_EQ(backend->pinsGiven, 1);
  for (auto session : sessions) {
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    // The refusal logged the user out of every session of the slot.
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  }
}

TEST_F(ModuleTest, SlotEventsReportTheTokenComingAndGoing) {
  const CK_SLOT_ID slot = slots()[0];
  CK_SLOT_ID reported = 0;
  // The tokens seen first are the starting state.
  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_NO_EVENT);
  // Each change, removal first and then reinstall, is reported once with the slot's id, then
  // nothing is pending.
  for (bool present : {false, true}) {
    if (present) {
      backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(ec, false), ec.privateKeyDer);
    } else {
      backend->removeToken("UnlockToken");
    }
    reported = 0;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_OK);
    EXPECT_EQ(reported, slot);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr), CKR_NO_EVENT);
  }
  // A null slot pointer is rejected even when the call does not block.
  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);

  // A blocked wait returns on the change it waited for, and on C_Finalize.
  auto waitForEvent = [&] {
    // Flags 0 make the wait block; it runs on another thread so the test can cause the change.
    return std::async(std::launch::async, [&]() -> std::pair<CK_RV, CK_SLOT_ID> {
      CK_SLOT_ID id = 0;
      CK_RV rv = p11->C_WaitForSlotEvent(0, &id, nullptr);
      return {rv, id};
    });
  };
  int reads = backend->tokenReads();
  auto removal = waitForEvent();
  // Its first look and one more: it is waiting.
  ASSERT_TRUE(backend->waitForTokenReads(reads, 2));
  backend->removeToken("UnlockToken");
  // The blocked wait returns with the slot whose token went away.
  EXPECT_EQ(removal.get(), std::make_pair(CKR_OK, slot));
  reads = backend->tokenReads();
  auto ended = waitForEvent();
  ASSERT_TRUE(backend->waitForTokenReads(reads, 2));
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // Finalizing from another thread releases the waiting call with CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(ended.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, ADerivationWithAPinOnEveryUseTakesTheLoginPin) {
  backend->requirePin = true;
  backend->announcesPin = true;
  backend->answer = Bytes(32, 0xEF);
  CK_SESSION_HANDLE session = open(slots()[0]);
  const Bytes point = makeTestCertificate(TestKeyKind::p256, "Peer").expectedPublicKeyData;
  CK_ECDH1_DERIVE_PARAMS parameters{CKD_NULL, 0, nullptr, point.size(),
                                    const_cast<CK_BYTE_PTR>(point.data())};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &secretClass, sizeof secretClass};
  CK_OBJECT_HANDLE secret = 0;
  auto derive = [&] {
    // privateKey is looked up on each call because the key is private and only visible once logged
    // in.
    return p11->C_DeriveKey(session, &mechanism, privateKey(session), &tmpl, 1, &secret);
  };
  // A wrong login PIN is the one refused: the derivation says so and the user is logged out.
  CK_UTF8CHAR wrong[] = "9999";
  ASSERT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_OK);
  EXPECT_EQ(derive(), CKR_PIN_INCORRECT);
  // The derivation sent the login's PIN, as lastPin shows.
  EXPECT_EQ(backend->lastPin, "9999");
  EXPECT_EQ(p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  CK_UTF8CHAR right[] = "1234";
  ASSERT_EQ(p11->C_Login(session, CKU_USER, right, 4), CKR_OK);
  ASSERT_EQ(derive(), CKR_OK);
  EXPECT_EQ(backend->lastPin, "1234");
  EXPECT_EQ(attribute(session, secret, CKA_VALUE), *backend->answer);
}

TEST_F(ModuleTest, AContextPinLastsAsLongAsItsOperation) {
  backend->requirePin = true;
  CK_UTF8CHAR right[] = "1234";
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  const Bytes message{'m'};
  CK_SESSION_HANDLE session = 0;
  Bytes signature(64);
  auto sign = [&](CK_ULONG length) {
    return p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), 1, signature.data(),
                       &length);
  };
  // A key that does not ask on every use takes no context PIN; its operation goes on.
  session = open(slots()[0]);
  ASSERT_EQ(p11->C_Login(session, CKU_USER, right, 4), CKR_OK);
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  // No operation that takes a context PIN is running, so the context login is refused and the
  // signature goes on.
  EXPECT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, right, 4), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(sign(64), CKR_OK);

  // Size questions keep the operation and its PIN; a logout takes the PIN.
  backend->announcesPin = true;
  // The token is reinstalled under its name for a fresh session whose key asks on every use.
  backend->setToken("UnlockToken", FakeTokenBackend::itemsFor(ec, true), ec.privateKeyDer);
  session = open(slots()[0]);
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, right, 4), CKR_OK);
  CK_ULONG length = 0;
  // Size questions don't reach the token and don't spend the context PIN.
  EXPECT_EQ(p11->C_Sign(session, const_cast<CK_BYTE_PTR>(message.data()), 1, nullptr, &length),
            CKR_OK);
  EXPECT_EQ(sign(10), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(sign(64), CKR_OK);
  EXPECT_TRUE(verifies(ec, message, signature, true));
  // The count of 2 is the first session's signature and this one.
  EXPECT_EQ(backend->reachedPhone, 2);
  ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey(session)), CKR_OK);
  ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, right, 4), CKR_OK);
  // The logout drops the pending context PIN, and the sign below never reaches the token.
  EXPECT_EQ(p11->C_Logout(session), CKR_OK);
  EXPECT_EQ(sign(64), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(backend->reachedPhone, 2);
}

TEST_F(ModuleTest, DerivedSecretsAreSeenByEverySessionAndEndWithTheirOwn) {
  CK_SLOT_ID slot = slots()[0];
  CK_SESSION_HANDLE maker = open(slot);
  CK_SESSION_HANDLE other = open(slot);
  const Bytes point = makeTestCertificate(TestKeyKind::p256, "Peer").expectedPublicKeyData;
  backend->answer = Bytes(32, 0xCD);
  CK_ECDH1_DERIVE_PARAMS parameters{CKD_NULL, 0, nullptr, point.size(),
                                    const_cast<CK_BYTE_PTR>(point.data())};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE;
  auto derive = [&](CK_SESSION_HANDLE session, bool isPrivate, CK_OBJECT_HANDLE* secret) {
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &secretClass, sizeof secretClass}};
    if (isPrivate) tmpl.push_back({CKA_PRIVATE, &yes, sizeof yes});
    return p11->C_DeriveKey(session, &mechanism, privateKey(session), tmpl.data(), tmpl.size(),
                            secret);
  };
  auto secrets = [&](CK_SESSION_HANDLE session) {
    return find(session, {{CKA_CLASS, &secretClass, sizeof secretClass}});
  };
  CK_OBJECT_HANDLE secret = 0;
  // A session object made by one session is visible to others of the same slot.
  ASSERT_EQ(derive(maker, false, &secret), CKR_OK);
  EXPECT_EQ(secrets(other), std::vector<CK_OBJECT_HANDLE>{secret});
  EXPECT_EQ(attribute(other, secret, CKA_VALUE), *backend->answer);
  ASSERT_EQ(p11->C_CloseSession(maker), CKR_OK);
  // Closing the session that made it destroys the secret.
  EXPECT_TRUE(secrets(other).empty());
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(p11->C_GetAttributeValue(other, secret, &value, 1), CKR_OBJECT_HANDLE_INVALID);

  // Private ones are made for a logged-in user only, and go at logout.
  const size_t asked = backend->callCount();
  // A private secret needs a logged-in user; the refusal comes before the token is asked.
  EXPECT_EQ(derive(other, true, &secret), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(backend->callCount(), asked);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(p11->C_Login(other, CKU_USER, pin, 4), CKR_OK);
  ASSERT_EQ(derive(other, true, &secret), CKR_OK);
  CK_OBJECT_HANDLE shared = 0;
  ASSERT_EQ(derive(other, false, &shared), CKR_OK);
  CK_SESSION_HANDLE third = open(slot);
  // Login is per slot, so a new session sees the private secret as well as the public one.
  EXPECT_EQ(secrets(third).size(), 2u);
  ASSERT_EQ(p11->C_Logout(third), CKR_OK);
  // Logging out from any session ends the login everywhere and destroys the private secret only.
  EXPECT_EQ(secrets(third), std::vector<CK_OBJECT_HANDLE>{shared});
  EXPECT_EQ(p11->C_GetAttributeValue(other, secret, &value, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ModuleTest, TokenErrorsMapToTheTable) {
  CK_SESSION_HANDLE session = open(slots()[0]);
  const std::vector<std::pair<foundation::ErrorRecord, CK_RV>> table{
      {tkErrorRecord(TKErrorCode::notImplemented), CKR_FUNCTION_FAILED},
      {tkErrorRecord(TKErrorCode::communicationError), CKR_DEVICE_ERROR},
      {tkErrorRecord(TKErrorCode::authenticationFailed), CKR_FUNCTION_REJECTED},
      {tkErrorRecord(TKErrorCode::badParameter), CKR_FUNCTION_FAILED},  // no PIN was given
      {tkErrorRecord(TKErrorCode::authenticationNeeded), CKR_USER_NOT_LOGGED_IN},
      {tkErrorRecord(TKErrorCode::canceledByUser), CKR_FUNCTION_CANCELED},
      {tokenServiceError(TokenServiceErrorCode::timedOut), CKR_FUNCTION_FAILED},
      {tokenServiceError(TokenServiceErrorCode::pluginUnavailable), CKR_DEVICE_ERROR},
  };
  for (const auto& [error, expected] : table) {
    // Each table entry is injected as the fake's next failure, and a mismatch prints the error's
    // description.
    backend->failWith = error;
    Bytes signature;
    EXPECT_EQ(signOnce(session, CKM_ECDSA_SHA256, {'x'}, &signature), expected)
        << error.description();
    // The failed operation is over.
    CK_ULONG length = 64;
    // A token failure ends the operation, so a plain C_Sign finds none.
    EXPECT_EQ(p11->C_Sign(session, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
  }
}

TEST_F(ModuleTest, StaleHandlesNullArgumentsAndAbsentFunctionsAreRefused) {
  CK_SLOT_ID slot = slots()[0];
  CK_SESSION_HANDLE session = open(slot);
  CK_OBJECT_HANDLE key = privateKey(session);
  // Flags without CKF_SERIAL_SESSION are refused as parallel sessions.
  EXPECT_EQ(p11->C_OpenSession(slot, 0, nullptr, nullptr, &session),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_GetTokenInfo(slot, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_SignInit(session, nullptr, key), CKR_ARGUMENTS_BAD);
  CK_MECHANISM withParameter{CKM_ECDSA_SHA256, &key, sizeof key};
  // CKM_ECDSA_SHA256 takes no parameter; supplying one is refused.
  EXPECT_EQ(p11->C_SignInit(session, &withParameter, key), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  EXPECT_EQ(p11->C_SignInit(session, &mechanism, key + 1000), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM sha1{CKM_ECDSA_SHA1, nullptr, 0};
  // The mechanism is known to PKCS#11 but not offered by this token.
  EXPECT_EQ(p11->C_SignInit(session, &sha1, key), CKR_MECHANISM_INVALID);
  // Token objects can't be destroyed through the module.
  EXPECT_EQ(p11->C_DestroyObject(session, key), CKR_ACTION_PROHIBITED);
  CK_BYTE buffer[8];
  // The module has no random source, so both random calls are refused while the session is valid.
  EXPECT_EQ(p11->C_GenerateRandom(session, buffer, sizeof buffer), CKR_RANDOM_NO_RNG);
  EXPECT_EQ(p11->C_SeedRandom(session, buffer, sizeof buffer), CKR_RANDOM_NO_RNG);
  EXPECT_EQ(p11->C_VerifyInit(session, &mechanism, key), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(p11->C_EncryptInit(session, &mechanism, key), CKR_FUNCTION_NOT_SUPPORTED);

  ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(p11->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  // After close the handle is refused everywhere, also by functions that would otherwise fail on
  // their own.
  EXPECT_EQ(p11->C_SignInit(session, &mechanism, key), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_GenerateRandom(session, buffer, sizeof buffer), CKR_SESSION_HANDLE_INVALID);
  // An object handle of another token's slot is not one of this session's.
  auto rsa = makeTestCertificate(TestKeyKind::rsa2048, "Brellis RSA");
  backend->setToken("SecondToken", FakeTokenBackend::itemsFor(rsa, false), rsa.privateKeyDer);
  CK_SESSION_HANDLE other = open(slots()[1]);
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  // The key's handle belongs to the first slot and is unknown in a session of the second.
  EXPECT_EQ(p11->C_GetAttributeValue(other, key, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ModuleTest, FinalizeEndsWhileAnOperationWaitsAndOtherSessionsGoOn) {
  CK_SLOT_ID slot = slots()[0];
  CK_SESSION_HANDLE waiting = open(slot);
  CK_SESSION_HANDLE other = open(slot);
  CK_OBJECT_HANDLE key = privateKey(waiting);
  backend->block = true;
  auto blocked = std::async(std::launch::async, [&] {
    Bytes signature;
    return signOnce(waiting, CKM_ECDSA_SHA256, {'x'}, &signature);
  });
  // From here the sign call is held inside the fake token.
  ASSERT_TRUE(backend->waitUntilHeld());
  // The waiting call holds no lock the other session needs.
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  // The other session still reads attributes while that call waits.
  EXPECT_EQ(p11->C_GetAttributeValue(other, key, &label, 1), CKR_OK);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // Finalize makes the held call return not initialized, and afterwards every call fails.
  EXPECT_EQ(blocked.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(p11->C_GetAttributeValue(other, key, &label, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, AForkedChildMustInitializeAgain) {
  // A fork without exec is the subject here. It runs in a process of its own that runs this test
  // alone (the death test's re-executed child), where no other thread exists when it forks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto forkAndCheck = [&] {
    // The exit codes tell failures apart: 32 if the parent didn't start with one slot, 64 if fork
    // or wait failed, and bits 1, 2, 4 and 8 for the child's checks. Bit 16 is set if the parent's
    // module changed; 0 means every check held.
    if (slots().size() != 1) ::_exit(32);
    pid_t child = ::fork();
    if (child == 0) {
      CK_ULONG count = 0;
      int status = 0;
      // The child inherits the parent's memory yet must report itself not initialized.
      if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) status |= 1;
      if (p11->C_Initialize(nullptr) != CKR_OK) status |= 2;
      // After its own C_Initialize, the child sees the fake's single token.
      if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1) status |= 4;
      if (p11->C_Finalize(nullptr) != CKR_OK) status |= 8;
      ::_exit(status);
    }
    int status = -1;
    // The parent needs a normal exit of the child; any other outcome ends the process with 64.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) ::_exit(64);
    // The parent's module is untouched.
    ::_exit(WEXITSTATUS(status) | (slots().size() == 1 ? 0 : 16));
  };
  // The whole check runs in a death-test child and must end with code 0; the empty pattern accepts
  // any stderr.
  EXPECT_EXIT(forkAndCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brellis::platform::crypto_token_kit::pkcs11
