/*
 * Takes the first non-empty text from the settings, the firmware file and the machine id file, in
 * that order. Nothing is cached, so a call without a configured value reads the files again.
 */
#include "platform/MachineSerial.h"

#include <fstream>
#include <string>

#include "platform/Folders.h"
#include "platform/Settings.h"

namespace platform {

namespace {

// Firmware often fills the field with blanks or a placeholder; only a real text counts.
std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  // A missing file and an empty one look alike to the caller, which then tries its next source.
  if (!file || !std::getline(file, line)) return std::string();
  const char* blanks = " \t\r\n";
  size_t begin = line.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  size_t end = line.find_last_not_of(blanks);
  return line.substr(begin, end - begin + 1);
}

std::string UnderRoot(const std::string& path) {
  const std::string& root = GetSettings().root;
  return root == "/" ? path : root + path;
}

}  // namespace

std::string MachineSerial() {
  const std::string& configured = GetSettings().machineSerial;
  if (!configured.empty()) return configured;
  std::string serial = FirstLine(UnderRoot("/sys/class/dmi/id/product_serial"));
  if (serial.empty()) serial = FirstLine(UnderRoot("/etc/machine-id"));
  return serial;
}

}  // namespace platform
