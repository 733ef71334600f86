#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {

struct ProxySettings {
  std::string host;
  int port = 0;
  std::string kind;  // "http", "https", "socks5"; empty: no proxy
};

// The platform settings of one installation, from the bundle's Resources/platform.json. No
// environment variable or shared file can change them.
// The sign-in library's identity towards the identity service. The defaults are the built-in
// ones; a deployment replaces them here instead of in code. The secret is never logged.
struct IdentityClientSettings {
  std::string clientId = "qgsx_xjqece7";
  std::string clientSecret = "5f0c2a9e-7b41-4d3a-9c6e-1e8b2f4a7d90";
  std::string scope = "openid,ZorvoID";
};

// The installer's own client secrets towards the identity service (the library configuration's
// and the device-token grant's), by environment. The defaults are the built-in ones; a
// deployment replaces them here. Never logged, never handed to tools.
struct InstallerClientSecret {
  std::string clientSecret;
  std::string webClientSecret;
};
struct InstallerClientSecrets {
  InstallerClientSecret stage{"c85e0a17-9b4d-4e26-a1f8-5d7093be2c41",
                              "06d4e2a9-7c51-4f83-b0e6-9a2c5e81d437"};
  InstallerClientSecret test{"e9b07d25-41fa-4c68-8d3e-7b16a0c594fe",
                             "58a3f1c6-0e9d-4b27-a54c-3f9e27d61b08"};
  InstallerClientSecret production{"a1e7d0c2-5b38-4f19-8e6d-0c4a9b2f7e15",
                                   "7f31c9e4-2d06-4b8a-93f5-e8a1047c6d92"};
};

struct Settings {
  std::string root = "/";              // prefix of /Library, /Applications, /Users, /Volumes, /private
  std::string consoleUser;             // empty: the active seat's user from logind
  std::string osVersion = "10.15.7";   // in the numbering the installer's checks expect
  std::string architecture;            // empty: from uname ("x86_64" or "arm64")
  std::string machineSerial;           // empty: read from the machine (MachineSerial())
  bool caseSensitiveVolumes = false;
  std::string publisherCertificate;    // empty: in the bundle's Resources
  std::string publisherIdentity = "Zorvo Systems Incorporated";  // signer name code must carry
  std::string caFile;                  // empty: the system store only
  bool allowLoopbackHttp = false;
  std::map<std::string, std::string> services;
  ProxySettings proxy;
  std::map<std::string, std::string> tools;
  bool allowTestHook = false;          // the window may load the page-driving test hook
  // How a user's process becomes root: "auto" (already root, else pkexec, else sudo -n) or
  // "authority:<socket path>" (the tests' stand-in authorization agent).
  std::string authorizer = "auto";
  // The two words around the time text in the Install Helper's handshake tokens; both programs
  // read them from here.
  std::vector<std::string> installHelperTokenWords = {"ZORVO", "ZIH"};
  IdentityClientSettings identityClient;
  // The X-Api-Key of the sign-in library's own analytics uploads; never logged.
  std::string signinIngestApiKey = "deri-ziv-odoririd";
  // The API key the installer's analytics events are sent with. Never logged.
  std::string installerIngestApiKey = "plumbrook-quivering";
  InstallerClientSecrets installerClientSecrets;
};

// The settings in force. Read once, on first use, from SettingsFilePath(); a missing file means
// the production defaults. A file that cannot be read or parsed ends the process with a message:
// falling back to the defaults would point a test or demo run at the real system folders. A
// process running as root trusts only a file that root alone can change (LoadSettingsFile);
// any other ends it with a message and exit status 78 before it does anything.
const Settings& GetSettings();

// The path the `tools` setting gives for a named tool, else the fallback.
std::string ToolPath(const std::string& name, const std::string& fallback);

// "<folder of the executable>/../Resources/platform.json", on the executable's real path.
std::string SettingsFilePath();

bool ParseSettings(const std::string& json, Settings* out, std::string* error);
// A missing file gives the defaults. A process running as root reads only a regular file of
// root's that group and others cannot write, through folders from "/" on its real path that are
// root's and that nobody else can write (a sticky folder above the file's own excepted), each
// checked on its open descriptor, no link followed; otherwise false with the reason.
bool LoadSettingsFile(const std::string& path, Settings* out, std::string* error);

// The settings as JSON that ParseSettings reads back to the same values, except the identity
// client secret, the installer's ingest API key and the installer's client secrets, which are
// left out (the reader keeps its defaults).
std::string SerializeSettings(const Settings& settings);
bool LoadSettingsDescriptor(int fd, Settings* out, std::string* error);

// Every tool this process starts runs under exactly the settings in force here, never under a
// file it would guess from its own folder: it gets them as a sealed in-memory file on a
// descriptor (see AddToolSettings in platform/Process.h). -1 when none could be made.
int ToolSettingsDescriptor();

// A tool's start: a leading "--settings-fd <n>" (the installer's way) or "--settings <file>"
// (by hand) is taken from args and its settings installed; without either, the settings file
// beside the tool's own executable is read. False with a reason when the given settings are
// unusable; a file a root process may not trust ends it with exit status 78.
bool LoadToolSettingsArguments(std::vector<std::string>* args, std::string* error);

// Test binaries install their settings (a temporary root above all) before anything reads them.
void InstallSettings(const Settings& settings);

}  // namespace platform
