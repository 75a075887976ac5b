// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// The reply check of mode "radreq": a reply that begins "Tmp-String-" goes
// to the RADIUS server untouched, as the reply line (with one line feed
// after it); any other reply refuses the request, ending the run with status
// 1. A line that cannot be written ends the run with status 1 too: it must
// never pass for a grant.
void writeReplyLineOrRefuse(std::string& reply);
