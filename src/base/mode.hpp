// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "base/answer.hpp"

// What of an event its mode decides. Authentication mode ("radreq"): the
// final answer's body is the reply, kept, checked and written as the reply
// line. Any other mode: the body is read and discarded.
enum class Mode { authentication, other };

inline BodyUse bodyUseFor(Mode mode) { return mode == Mode::authentication ? BodyUse::keep : BodyUse::discard; }
