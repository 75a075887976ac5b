// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

// The longest reply passed on. FreeRADIUS 3.2's exec module (3.2.1 and 3.2.7
// alike) strips the line's trailing line feeds, and when its parser refuses
// the rest it copies that many bytes (all but the last, then a NUL) into a
// 1,024-byte buffer on its stack: a reply of 1,025 bytes or more overruns it
// and can abort the whole server. Which replies the parser refuses is the
// server's affair, so the bound holds for every reply; it counts the reply
// alone, since the line feed after it never reaches that copy.
inline constexpr std::size_t maxReplySize = 1024;

// The reply check of mode "radreq": a reply that begins "Tmp-String-" and is
// at most maxReplySize bytes long goes to the RADIUS server untouched, as the
// reply line (with one line feed after it); any other reply refuses the
// request, ending the run with status 1. A line that cannot be written ends
// the run with status 1 too: it must never pass for a grant.
void writeReplyLineOrRefuse(std::string& reply);
