// radbridge takes only MD5 from the static libcrypto. MD5() wipes its state
// with OPENSSL_cleanse, whose object also holds libcrypto's CPU probe and
// hooks it into .init: linked from the archive, it would run CPUID (a trap
// to the hypervisor on a virtual machine) at every start, in every mode,
// though only a radreq with CHAP values hashes anything. Defined here, the
// archive's object is never pulled in; the wipe is the same.

#include <string.h>

#include <cstddef>

extern "C" void OPENSSL_cleanse(void* ptr, std::size_t len) { explicit_bzero(ptr, len); }
