/*
 * Makes a failed run throw, so the fuzzer's readAnswer can catch it.
 */
#include <string>

#include "failure.hpp"
#include "run_failure.hpp"

void failRun(std::string_view reason) { throw RunFailure(std::string(reason)); }
