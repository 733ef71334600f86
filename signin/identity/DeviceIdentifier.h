#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

enum DeviceIdentifierKind : int32_t { Device = 0, User = 1, VDI = 2 };

// Identifies the machine, and the user on it, by digests of the serial number and of the console
// user's name, built by a chain of decorators.
class DeviceIdentifier {
 public:
  virtual ~DeviceIdentifier() = default;
  virtual int GetIdentifier(std::string& out) = 0;
  virtual int ValidateIdentifier(const std::string& given, bool& matches) = 0;

 protected:
  std::string identifier_;
};

// The end of every chain: contributes nothing.
class DeviceIdentifierImpl : public DeviceIdentifier {
 public:
  int GetIdentifier(std::string& out) override;
  int ValidateIdentifier(const std::string& given, bool& matches) override;
};

class BaseDeviceIdentifierDecorator : public DeviceIdentifier {
 public:
  explicit BaseDeviceIdentifierDecorator(std::unique_ptr<DeviceIdentifier> inner);
  int GetIdentifier(std::string& out) override;
  int ValidateIdentifier(const std::string& given, bool& matches) override;

 protected:
  // This decorator's own part of the identifier.
  virtual int GetOwnPart(std::string& part) = 0;

 private:
  std::unique_ptr<DeviceIdentifier> inner_;
};

class DeviceIdentifierForDevice : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int GetOwnPart(std::string& part) override;
};

class DeviceIdentifierForUser : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int GetOwnPart(std::string& part) override;
};

class DeviceIdentifierForVDI : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int GetOwnPart(std::string& part) override;
};

// The identifier of the kind, cached per kind for the life of the process; any kind other than
// User and VDI is computed as Device. 0, or a failure code with out holding no identifier.
int GetDeviceIdentifier(const DeviceIdentifierKind& kind, std::string& out);
int ResetDeviceIdentifierCache();
// SHA-256 of the machine serial, or a fixed fallback when there is none. Always 0.
int GetPlatformSerialDigest(std::string& out);
// SHA-256 of the console user's name followed by the serial digest, or a fixed fallback when
// nobody is at the console.
int GetConsoleUserDeviceDigest(std::string& out);

// The fixed digests of a machine without a readable serial and of a run without a console user.
extern const char kPlatformSerialFallback[];
extern const char kConsoleUserFallback[];

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
