#pragma once

#include <string>

namespace quenta {

// One dynamic library loaded at run time (log tag "NativeLibrary"). The handle is owned by the
// object and closed when it is destroyed.
class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // dlopen with RTLD_NOW. On an object that already holds a library: true for the same path,
  // false (logged) for another one, which needs Unload first.
  bool Load(const std::string& path);
  // Null when nothing is loaded or the symbol is missing.
  void* GetSymbol(const std::string& name) const;
  // False when nothing is loaded or dlclose fails (the handle is then kept).
  bool Unload();
  bool IsLoaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace quenta
