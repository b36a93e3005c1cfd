/*
 * Wraps the platform's calls for loading a shared library and looking up its symbols; a handle
 * owns one library at a time, and closing it makes the pointers got from Symbol unusable.
 */
#include "core/opcua_binding/dynamic_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orv {

bool DynamicLibrary::Open(const std::filesystem::path& file) {
  Close();
#if defined(_WIN32)
  handle_ = reinterpret_cast<void*>(LoadLibraryW(file.wstring().c_str()));
  if (!handle_) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
  // RTLD_NOW reports unresolved functions here instead of at their first call.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
  }
#endif
  return handle_ != nullptr;
}

void DynamicLibrary::Close() {
  if (!handle_) return;
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

}  // namespace orv
