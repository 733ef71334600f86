#pragma once

#include <string>

namespace platform {

// The machine's serial number: the `machineSerial` setting when it is set, else the firmware's
// product serial (/sys/class/dmi/id/product_serial), else the systemd machine id
// (/etc/machine-id), both read under the root prefix. Empty when none of them gives a text.
std::string MachineSerial();

}  // namespace platform
