/*
 * Replaces the global operator new and delete for the test program with malloc and free, so that
 * one chosen allocation can fail. FailingAllocation arms thread-local state. allocate counts down
 * only allocations of exactly the armed size, throws bad_alloc at the nth one, disarms itself and
 * records the failure.
 */
#include "platform/crypto_token_kit/pkcs11/tests/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace brellis::platform::crypto_token_kit::pkcs11::testing {

namespace {

// Constant-initialised, so operator new may read them on any thread at any time.
thread_local size_t failingSize = 0;
thread_local int allocationsToGo = 0;
thread_local bool allocationFailed = false;

void* allocate(size_t size) {
  // With size 4099 and nth 2, the first 4099-byte allocation brings the count to 1 and succeeds;
  // the second brings it to 0 and throws.
  if (failingSize != 0 && size == failingSize && --allocationsToGo == 0) {
    failingSize = 0;
    allocationFailed = true;
    throw std::bad_alloc();
  }
  // Zero bytes are asked as one, so that malloc's result for size zero never counts as a failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(size_t size, int nth) {
  failingSize = size;
  allocationsToGo = nth;
  allocationFailed = false;
}

// Disarms but keeps allocationFailed.
FailingAllocation::~FailingAllocation() { failingSize = 0; }

bool FailingAllocation::failed() const { return allocationFailed; }

}  // namespace brellis::platform::crypto_token_kit::pkcs11::testing

void* operator new(size_t size) {
  return brellis::platform::crypto_token_kit::pkcs11::testing::allocate(size);
}
void* operator new[](size_t size) {
  return brellis::platform::crypto_token_kit::pkcs11::testing::allocate(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
