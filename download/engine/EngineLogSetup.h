#pragma once

#include <string>

namespace dle {

// The engine log: logger "Varro" writing "DLM.log" in the console user's
// Library/Logs/Velmora/ZVL/ZorvoDownload. The folders are made as the console user (this
// thread's file ids only), mode 0755; the file is opened as every product log is.

// Sets the log up unless it is; false (lines then take the utility library's route) when the
// folder or the file cannot be had.
bool SetUpEngineLog();
// Unregisters and destroys the log; later lines take the utility library's route again.
void TearDownEngineLog();
// Full path of DLM.log while the log is set up, else empty.
std::string EngineLogPath();

}  // namespace dle
