// brellis-pkcs11-probe <module> <scenario> [files...]: a PKCS#11 client that makes the calls no
// tool makes, on the module loaded with dlopen. It prints one line per step ("<step> <rv>",
// the return value in hex) and ends 0 when every call could be made.
//   fork-sign <parent signature> <child signature>: signs, forks, and signs in the child after
//     its own C_Initialize, then once more in the parent (SHA256-RSA-PKCS, the PIN given as the key
//     asks).
//   context-pin: the first signature after the login, which takes the login's PIN; then
//     context-specific logins that belong to no operation, to an operation that ended early, or
//     to another operation; then a signature with the PIN given for it.
//   pin-race <rounds> <sign|derive>: one login, two sessions in two threads. In every round
//     "wrong" signs "wrong-<round>" with the context PIN 111111 while "right" signs
//     "right-<round>" with the right context PIN (sign) or derives with the login's PIN
//     (derive), both calls let go at once. Prints "<who>-<rv> <count>" per return value seen and
//     "logged-out <count>" for rounds after which a session had lost the login.
//   refused-login-pin: the login's PIN is wrong and two sessions give it again as their context
//     PINs; both sign at once.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

CK_FUNCTION_LIST* p11 = nullptr;
CK_UTF8CHAR pin[] = "1234";
CK_UTF8CHAR wrongPin[] = "111111";
const std::string message = "a message the probe has signed";

void report(const char* step, CK_RV rv) {
  std::printf("%s 0x%lx\n", step, static_cast<unsigned long>(rv));
  std::fflush(stdout);
}

struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_OBJECT_HANDLE key = 0;
  bool alwaysAuthenticate = false;
};

CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE tmpl{CKA_CLASS, &objectClass, sizeof objectClass};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  if (p11->C_FindObjectsInit(session, &tmpl, 1) != CKR_OK ||
      p11->C_FindObjects(session, &found, 1, &count) != CKR_OK || count != 1 ||
      p11->C_FindObjectsFinal(session) != CKR_OK) {
    return 0;
  }
  return found;
}

// Opens a session with the one token and logs the user in with `loginPin` (an already logged-in
// user is accepted).
bool openSession(Session* session, CK_UTF8CHAR* loginPin = pin) {
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return false;
  if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle) != CKR_OK) {
    return false;
  }
  // A token that asks for a PIN shows its private key only after the user's login.
  p11->C_Login(session->handle, CKU_USER, loginPin, std::strlen(reinterpret_cast<char*>(loginPin)));
  session->key = findOne(session->handle, CKO_PRIVATE_KEY);
  if (!session->key) return false;
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
  p11->C_GetAttributeValue(session->handle, session->key, &attribute, 1);
  session->alwaysAuthenticate = always == CK_TRUE;
  return true;
}

// C_SignInit, the context PIN when the key asks for it, C_Sign; the signature into `path`.
CK_RV signInto(const Session& session, CK_MECHANISM_TYPE type, const char* path) {
  CK_MECHANISM mechanism{type, nullptr, 0};
  CK_RV rv = p11->C_SignInit(session.handle, &mechanism, session.key);
  if (rv == CKR_OK && session.alwaysAuthenticate) {
    rv = p11->C_Login(session.handle, CKU_CONTEXT_SPECIFIC, pin, 4);
  }
  if (rv != CKR_OK) return rv;
  std::vector<CK_BYTE> signature(512);
  CK_ULONG length = signature.size();
  rv = p11->C_Sign(session.handle, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data())),
                   message.size(), signature.data(), &length);
  if (rv != CKR_OK || !path) return rv;
  FILE* file = std::fopen(path, "wb");
  if (!file) return CKR_GENERAL_ERROR;
  const bool written = std::fwrite(signature.data(), 1, length, file) == length;
  return std::fclose(file) == 0 && written ? CKR_OK : CKR_GENERAL_ERROR;
}

int forkSign(const char* parentPath, const char* childPath) {
  Session session;
  report("initialize", p11->C_Initialize(nullptr));
  if (!openSession(&session)) return 2;
  report("parent-sign", signInto(session, CKM_SHA256_RSA_PKCS, parentPath));
  pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    // The parent's module, threads and connections are the parent's: the child starts its own.
    Session own;
    report("child-initialize", p11->C_Initialize(nullptr));
    if (!openSession(&own)) ::_exit(2);
    report("child-sign", signInto(own, CKM_SHA256_RSA_PKCS, childPath));
    report("child-finalize", p11->C_Finalize(nullptr));
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 4;
  }
  report("parent-sign-again", signInto(session, CKM_SHA256_RSA_PKCS, nullptr));
  report("finalize", p11->C_Finalize(nullptr));
  return 0;
}

int contextPin() {
  Session session;
  report("initialize", p11->C_Initialize(nullptr));
  if (!openSession(&session)) return 2;
  CK_SESSION_HANDLE s = session.handle;
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM decrypt{CKM_RSA_PKCS, nullptr, 0};
  auto data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data()));
  std::vector<CK_BYTE> out(512);
  CK_ULONG length = out.size();
  auto signNow = [&] {
    length = out.size();
    return p11->C_Sign(s, data, message.size(), out.data(), &length);
  };

  // The first signature after the login was verified for: it takes the login's PIN.
  report("sign-init", p11->C_SignInit(s, &sign, session.key));
  report("sign-with-the-login-pin", signNow());

  // No operation: the PIN belongs to nothing, and a later signature has none.
  report("login-without-operation", p11->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, 4));
  report("sign-init", p11->C_SignInit(s, &sign, session.key));
  report("sign-after-login-without-operation", signNow());

  // A signature that ends early takes its PIN with it.
  report("sign-init", p11->C_SignInit(s, &sign, session.key));
  report("login-for-sign", p11->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, 4));
  report("sign-bad-arguments", p11->C_Sign(s, data, message.size(), out.data(), nullptr));
  report("sign-init", p11->C_SignInit(s, &sign, session.key));
  report("sign-after-ended-operation", signNow());

  // A PIN given for a signature is not a decryption's.
  report("sign-init", p11->C_SignInit(s, &sign, session.key));
  report("login-for-sign", p11->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, 4));
  report("decrypt-init", p11->C_DecryptInit(s, &decrypt, session.key));
  std::vector<CK_BYTE> cipher(256, 1);
  length = out.size();
  report("decrypt-with-the-sign-pin",
         p11->C_Decrypt(s, cipher.data(), cipher.size(), out.data(), &length));
  // ... and still the signature's.
  report("sign-with-its-pin", signNow());
  report("finalize", p11->C_Finalize(nullptr));
  return 0;
}

// C_SignInit on `session`'s key with ECDSA-SHA256, the context PIN `contextPin`, then waits at
// `start` and signs `text`.
CK_RV signAfter(const Session& session, CK_UTF8CHAR* contextPin, std::barrier<>& start,
                const std::string& text) {
  CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
  CK_RV rv = p11->C_SignInit(session.handle, &mechanism, session.key);
  if (rv == CKR_OK) {
    rv = p11->C_Login(session.handle, CKU_CONTEXT_SPECIFIC, contextPin,
                      std::strlen(reinterpret_cast<char*>(contextPin)));
  }
  start.arrive_and_wait();
  if (rv != CKR_OK) return rv;
  CK_BYTE signature[128];
  CK_ULONG length = sizeof signature;
  return p11->C_Sign(session.handle, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(text.data())),
                     text.size(), signature, &length);
}

// Derives an ECDH secret with the token's own public key as the other party's, once `start`
// lets it go.
CK_RV deriveAfter(const Session& session, const std::vector<CK_BYTE>& point,
                  std::barrier<>& start) {
  CK_ECDH1_DERIVE_PARAMS parameters{CKD_NULL, 0, nullptr, point.size(),
                                    const_cast<CK_BYTE_PTR>(point.data())};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &secretClass, sizeof secretClass};
  CK_OBJECT_HANDLE secret = 0;
  start.arrive_and_wait();
  CK_RV rv = p11->C_DeriveKey(session.handle, &mechanism, session.key, &tmpl, 1, &secret);
  if (rv == CKR_OK) p11->C_DestroyObject(session.handle, secret);
  return rv;
}

bool loggedIn(const Session& session) {
  CK_SESSION_INFO info;
  return p11->C_GetSessionInfo(session.handle, &info) == CKR_OK &&
         (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

void reportCounts(const char* who, const std::map<CK_RV, int>& counts) {
  for (const auto& [rv, count] : counts) {
    std::printf("%s-0x%lx %d\n", who, static_cast<unsigned long>(rv), count);
  }
}

int pinRace(int rounds, bool derive) {
  report("initialize", p11->C_Initialize(nullptr));
  Session wrong;
  Session right;
  if (!openSession(&right) || !openSession(&wrong)) return 2;
  std::vector<CK_BYTE> point;
  if (derive) {
    CK_OBJECT_HANDLE publicKey = findOne(right.handle, CKO_PUBLIC_KEY);
    CK_ATTRIBUTE attribute{CKA_EC_POINT, nullptr, 0};
    if (!publicKey || p11->C_GetAttributeValue(right.handle, publicKey, &attribute, 1) != CKR_OK) {
      return 3;
    }
    point.resize(attribute.ulValueLen);
    attribute.pValue = point.data();
    if (p11->C_GetAttributeValue(right.handle, publicKey, &attribute, 1) != CKR_OK) return 3;
  }
  std::map<CK_RV, int> wrongResults;
  std::map<CK_RV, int> rightResults;
  int loggedOut = 0;
  for (int round = 0; round < rounds; ++round) {
    std::barrier start(2);
    CK_RV rightRv = CKR_OK;
    std::thread other([&] {
      rightRv = derive ? deriveAfter(right, point, start)
                       : signAfter(right, pin, start, "right-" + std::to_string(round));
    });
    ++wrongResults[signAfter(wrong, wrongPin, start, "wrong-" + std::to_string(round))];
    other.join();
    ++rightResults[rightRv];
    if (!loggedIn(wrong) || !loggedIn(right)) {
      ++loggedOut;
      // Logged in again, so every round starts as the first did.
      p11->C_Login(right.handle, CKU_USER, pin, 4);
    }
  }
  reportCounts("wrong", wrongResults);
  reportCounts("right", rightResults);
  std::printf("logged-out %d\n", loggedOut);
  report("finalize", p11->C_Finalize(nullptr));
  return 0;
}

int refusedLoginPin() {
  CK_UTF8CHAR refused[] = "9999";
  report("initialize", p11->C_Initialize(nullptr));
  Session first;
  Session second;
  if (!openSession(&first, refused) || !openSession(&second, refused)) return 2;
  std::barrier start(2);
  CK_RV secondRv = CKR_OK;
  std::thread other([&] { secondRv = signAfter(second, refused, start, "second"); });
  std::map<CK_RV, int> results;
  ++results[signAfter(first, refused, start, "first")];
  other.join();
  ++results[secondRv];
  reportCounts("sign", results);
  report("finalize", p11->C_Finalize(nullptr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  void* library = ::dlopen(argv[1], RTLD_NOW);
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
      library ? ::dlsym(library, "C_GetFunctionList") : nullptr);
  if (!getList || getList(&p11) != CKR_OK) return 65;
  const std::string scenario = argv[2];
  if (scenario == "fork-sign" && argc == 5) return forkSign(argv[3], argv[4]);
  if (scenario == "context-pin") return contextPin();
  if (scenario == "pin-race" && argc == 5) {
    return pinRace(std::atoi(argv[3]), std::string(argv[4]) == "derive");
  }
  if (scenario == "refused-login-pin") return refusedLoginPin();
  return 64;
}
