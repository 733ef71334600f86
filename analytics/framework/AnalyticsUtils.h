#pragma once

#include <cstdint>
#include <string>

namespace AnalyticsFramework {

// Local time as "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm".
std::string getCurrentTimeStamp();

// "Mac-x86:64" for a native process, "Mac-ARM-x86:64" for a translated one, else "NA".
std::string getPlatformString();

// A new lower-case GUID; false when none could be made.
bool createEventGUID(std::string& out);

// Kind 0: the id events report as "btxWorkflowID"; kind 1: "btxInstallerWorkflowID".
constexpr int kWorkflowIdKindEvents = 0;
constexpr int kWorkflowIdKindInstaller = 1;

// The persistent "{GUID}" id of the kind, kept in the console user's installer-framework folder
// and created on first use. Empty only for an unknown kind.
std::string getWorkflowID(int kind);
// Deletes the id file of the kind, so the next getWorkflowID makes a new id.
bool resetWorkflowID(int kind);

// The folder (created when missing) and file name of the kind's id file.
bool getWorkflowIDFilePath(int kind, std::string& folder, std::string& name);
// The id in the file, else a new one stored there.
std::string readOrCreateWorkflowID(const std::string& folder, const std::string& name);

// The base address ("scheme://host[:port]") the platform setting `services` gives under the
// name, when it is https, or http to a loopback host with allowLoopbackHttp; else builtIn.
std::string serviceBaseAddress(const char* settingName, const std::string& builtIn);
// Whether the settings name a usable address for the service: the built-in hosts are
// placeholders that never resolve, so nothing should be sent to them.
bool isServiceConfigured(const char* settingName);

// Used when no GUID can be made.
extern const char* const kFallbackWorkflowID;

}  // namespace AnalyticsFramework
