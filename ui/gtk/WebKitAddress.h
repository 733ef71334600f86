#pragma once

// The check a web view makes before WebKit is given an address. WebKit looks names up itself,
// and early (before any decision of the view's), so the check reads the address as WebKit will.

#include <string>

#include "platform/Settings.h"

namespace webkitaddress {

// Whether loading the address would make WebKit look up a name under the reserved domain
// "invalid": its host, or the proxy's for a web address. The address is read as WebKit's parser
// reads it (spaces and controls around it and tabs and new lines within it dropped, the scheme in
// any case, for web schemes backslashes as slashes and the host's escapes decoded), as libcurl
// reads it (the exchange's own check) and as GLib reads it.
bool NeedsReservedName(const std::string& url, const platform::ProxySettings& proxy);

}  // namespace webkitaddress
