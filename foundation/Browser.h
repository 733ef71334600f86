#pragma once

#include <string>

namespace quenta {

// Opens an http or https address in the user's default browser, through the opener program
// (the `opener` tool setting, default xdg-open) with the address as its only argument. With
// addOriginKeys, "mv" and "mv2" are added to the query first. Addresses of any other scheme, or
// holding white space, control or non-ASCII bytes, are refused and nothing runs. A root process
// opens it as the console user. True when the opener ran and reported success.
bool OpenURLInBrowser(const std::string& url, bool addOriginKeys);

// Opens a local file (an absolute path to an existing regular file) in the browser, as a
// "file://" address, in the same way.
bool OpenFileInBrowser(const std::string& path);

// The addresses OpenURLInBrowser accepts: http or https with a host, plain ASCII without white
// space, control bytes or backslashes. Whoever hands an address to another browser program
// checks it with this rule too.
bool IsSafeWebURL(const std::string& url);

}  // namespace quenta
