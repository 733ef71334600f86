#pragma once

#include <string>

namespace pdm {

// A URL whose parsed scheme is http or https (any case) with a host.
bool IsAbsoluteHttpUrl(const std::string& url);

// base + "/" + relative with exactly one "/" between them (slashes at base's end and relative's
// start are dropped). False (out untouched) when base or relative is empty or only slashes.
bool JoinUrl(const std::string& base, const std::string& relative, std::string& out);

// A plain http URL on the production CDN host moves to https on the secure CDN host ("cdns…"),
// one on the staging file host to https on the same host. Only the scheme and the exact host
// change; everything else, and every other URL, is returned as it is.
std::string RewriteMakerUrl(const std::string& url);

// The last element of the URL's path, without query or fragment (not decoded); "" when the
// path ends with "/" or is empty.
std::string LastPathElement(const std::string& url);

// One plain file name: not "", "." or ".."; no "/", "\\", NUL or control character.
bool IsPlainFileName(const std::string& name);

// The address rule for anything the manager downloads: https, or plain http to a loopback host
// when allowLoopbackHttp.
bool IsAllowedDownloadUrl(const std::string& url, bool allowLoopbackHttp);

}  // namespace pdm
