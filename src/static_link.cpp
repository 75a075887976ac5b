// SPDX-License-Identifier: Apache-2.0
// Definitions that keep objects out of radbridge's static link, each for a
// cost paid at every start by code only a rare path (or none) needs.

#include <string.h>

#include <cstddef>
#include <cstdlib>

// radbridge takes only MD5 from the static libcrypto. MD5() wipes its state
// with OPENSSL_cleanse, whose object also holds libcrypto's CPU probe and
// hooks it into .init: linked from the archive, it would run CPUID (a trap
// to the hypervisor on a virtual machine) at every start, in every mode,
// though only a radreq with CHAP values hashes anything. Defined here, the
// archive's object is never pulled in; the wipe is the same.
extern "C" void OPENSSL_cleanse(void* ptr, std::size_t len) { explicit_bzero(ptr, len); }

// libstdc++'s default terminate handler names the uncaught exception's type
// on stderr, and brings the whole demangler for it: 46 KB of code and 3 KB
// of pointer tables relocated at every start. Every exception of a run is
// caught and ends it with status 1 (failWithCurrentException); one that
// escapes a noexcept function still aborts, without the line radbridge
// would not print anyway.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
