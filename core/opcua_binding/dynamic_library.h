#pragma once
// Loading a shared library at run time and finding its functions by name: the one place that
// differs between the dynamic loader and LoadLibrary.
#include <filesystem>
#include <string>

namespace orv {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { Close(); }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // False (with Error() telling why) when the file cannot be loaded.
  bool Open(const std::filesystem::path& file);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // nullptr when the library has no such symbol.
  void* Symbol(const char* name) const;
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace orv
