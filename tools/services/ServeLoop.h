#pragma once

// How a stand-in server runs from main(): stop signals go to one thread that waits for them
// (every thread made later inherits the mask), a client that goes away never ends the server,
// and with exitOnStdinEnd the end of standard input stops it, so a crashed test leaves nothing
// running.

#include <httplib.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

namespace services {

// A plain server, or a TLS one when both the certificate and the key are given; null with a
// reason when only one is, or when the server cannot be set up.
std::unique_ptr<httplib::Server> MakeServer(const std::string& certificate, const std::string& key,
                                            std::string* error);

// Call first in main(), before any thread is made.
void BlockStopSignals();

// Runs listen() until it returns; stop() is called on a stop signal, at the end of standard
// input (when asked) and afterwards. The exit status: 0 when listen() succeeded, else 1.
int ServeUntilStopped(const std::function<bool()>& listen, const std::function<void()>& stop,
                      bool exitOnStdinEnd, const char* name);

}  // namespace services
