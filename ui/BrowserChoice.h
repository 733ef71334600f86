#pragma once

// The browser web sign-in should use: whether the configured one can be used on this machine,
// and the command that opens a page in it.

#include <string>
#include <vector>

class WebSSOHelper;

// True when the helper's browser setting (compared without regard to case) names a supported
// browser with an installed program. On false, error is "browser-not-supported" or
// "browser-not-installed"; on true it is left as it was.
bool checkBrowserInstalled(const WebSSOHelper* webSSO, std::string& error);

// The argument vector [program, address] that opens the address in the set browser; it is run
// as it is, never through a shell. False, command unchanged, when the browser is not supported
// or not installed, or the address is not a plain http or https one.
bool openUrlInNamedBrowser(const WebSSOHelper* webSSO, const std::string& address,
                           std::vector<std::string>& command);
