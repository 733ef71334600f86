#pragma once

// The elevated child's command line: what the user's process passes, what the helper tool lets
// through and what the child accepts. Each side checks the same rules.

#include <string>
#include <vector>

namespace childline {

constexpr char kPipeNameOption[] = "--pipename=";
constexpr char kLocaleOption[] = "--locale=";
constexpr char kTestOption[] = "--test=";

constexpr size_t kMaxLocaleLength = 16;
constexpr size_t kMaxTestLength = 256;

// One upper-case GUID of CreateGUIDString (8-4-4-4-12 hex digits, no braces).
bool IsGuid(const std::string& text);
// A channel name made for the child: "<GUID>/<GUID>", the private folder and the pipes' base.
bool IsChannelName(const std::string& text);
// Letters, digits, "_" and "-"; 1 to 16 of them.
bool IsLocaleValue(const std::string& text);
// Printable ASCII, at most 256 bytes.
bool IsTestValue(const std::string& text);

// The child's arguments, argv[0] left out, in their order: the pipe name, the locale, and the
// test option only when there is one.
std::vector<std::string> BuildChildArguments(const std::string& channelName,
                                             const std::string& locale, const std::string* test);

// True when the arguments are exactly what BuildChildArguments makes from valid values; false
// with the reason otherwise.
bool CheckChildArguments(const std::vector<std::string>& arguments, std::string* problem);

}  // namespace childline
