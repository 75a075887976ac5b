#pragma once

#include <string>

#include "answer.hpp"
#include "form.hpp"

// Posts the form to the back-end API and returns the whole body of its final
// answer (empty when `use` discards it). Returns only on success: every
// failure ends the run with status 1.
std::string postAPI(const RequestForm& postValue, BodyUse use);
