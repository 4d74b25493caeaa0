#pragma once

#include <cstddef>

namespace brellis::platform::crypto_token_kit::pkcs11::testing {

// While alive, the `nth` allocation of exactly `size` bytes made by the calling thread through
// operator new fails with std::bad_alloc, once (this test program replaces the global operator
// new and delete with malloc and free to count them). Other threads and sizes are untouched.
class FailingAllocation {
 public:
  FailingAllocation(size_t size, int nth);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the allocation was made and failed.
  bool failed() const;
};

}  // namespace brellis::platform::crypto_token_kit::pkcs11::testing
