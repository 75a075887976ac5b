#pragma once

#include <string>

// The reply line of mode "radreq": the body, when it begins "Tmp-String-",
// goes to the RADIUS server untouched, with one line feed after it; any other
// body refuses the request (the run ends with status 1). A line that cannot
// be written ends the run with status 1 too: it must never pass for a grant.
void writeReplyLine(std::string& body);

// A parent may leave SIGPIPE ignored or blocked, and both survive exec; a
// reader that has gone must still end the run by the signal.
void restoreSigpipe();
