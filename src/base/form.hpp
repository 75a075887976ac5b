// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <vector>

// Keys with their values in the order added. std::map orders keys by
// unsigned byte comparison, which is the order they go out on the wire.
using RequestForm = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded body: keys sorted, "+" for a space,
// %XX (upper case) for every byte outside A-Z a-z 0-9 - _ . ~
std::string encodeForm(const RequestForm& requestForm);
