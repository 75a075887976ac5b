#include "check.hpp"
#include "failure.hpp"

void failRun(std::string_view reason) { throw RunFailed{std::string(reason)}; }
void finishRun() { throw RunFailed{"finished"}; }
