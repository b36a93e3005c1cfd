#pragma once
// The server's COM identity in the registry (Windows): class, ProgID, AppID, type library and
// the OPC DA 2.0 component category, and the class object registered with COM while it runs.
#include <memory>
#include <string>

#include "opc_da/engine/data_access.h"
#include "opc_da/registration/switches.h"

namespace orv::opcda {

// The factory's registry step, run for both registration switches: class, LocalServer32,
// ProgID, Version and TypeLib keys (register), or their removal.
bool UpdateRegistry(bool doRegister, const std::string& progId, const std::string& description);
// The type library embedded in the program file, registered for all users or the current one.
HRESULT RegisterTypeLibrary(bool perUser);
// S_OK also when the library is not registered: there is nothing to take away.
HRESULT UnregisterTypeLibrary(bool perUser);
// What an unregister switch makes of the type library's result, in the user's words: empty for
// success and for the registry-access error (TYPE_E_REGISTRYACCESS, the library was not
// registered), which is excused; any other error is a failure.
std::string TypeLibraryUnregistrationFailure(HRESULT hr);

// The menu commands and the finalisation after a switch.
bool RegisterOPCProgID(const std::string& progId, const std::string& description);
bool UnRegisterOPCProgID(const std::string& progId);
bool RegisterOPCServer(const std::string& progId, const std::string& description);
bool UnRegisterOPCServer(const std::string& progId);

// The register and unregister menu commands: the ProgID first, then the server class.
void RegisterFromMenu(const sOPC& engine);
void UnregisterFromMenu(const sOPC& engine);

// Carries out a registration switch for the engine's ProgID and description; true when the
// program should end now (a registration switch was given), with `exitCode` set: 0 when all was
// done, else 1 with what failed in `failure` (one line per step, for the program to report).
bool HandleRegistrationSwitch(ComSwitch sw, const sOPC& engine, int& exitCode, std::string* failure = nullptr);

// Type information of a class from the type library embedded in the program file.
HRESULT LoadClassTypeInfo(REFGUID clsid, ITypeInfo** info);

// The class object of the server while the program runs; it also gives the engine the type
// information of its classes.
class ClassObjectRegistration {
 public:
  explicit ClassObjectRegistration(sOPC& engine);
  ~ClassObjectRegistration();  // revokes it
  HRESULT Result() const { return result_; }

 private:
  com::ComPtr<IClassFactory> factory_;
  DWORD cookie_ = 0;
  HRESULT result_ = E_FAIL;
};

// What a program does to serve OPC DA beside its own message loop: out-of-process clients
// may call without authentication, the engine lets connections finish their start, and the
// class object is registered. Revoke (or the destructor) takes the class object back.
class ServingSession {
 public:
  explicit ServingSession(sOPC& engine);
  ~ServingSession() { Revoke(); }
  ServingSession(const ServingSession&) = delete;
  ServingSession& operator=(const ServingSession&) = delete;
  HRESULT Result() const { return registration_ ? registration_->Result() : E_FAIL; }
  // An activation that reaches a program no longer pumping messages fails, while after the
  // revoke COM starts a new instance: call it as soon as the program stops serving.
  void Revoke() { registration_.reset(); }

 private:
  std::unique_ptr<ClassObjectRegistration> registration_;
};

}  // namespace orv::opcda
