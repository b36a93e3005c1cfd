/*
 * Writes and removes the server's entries under HKEY_CLASSES_ROOT, and offers its class object to
 * COM while the program serves. HandleRegistrationSwitch runs the type library step, then
 * UpdateRegistry, then the server step, and gathers failures as text; the menu commands use only
 * the ProgID and server steps. RegisterOPCServer itself begins with RegisterOPCProgID, and removal
 * is nested the same way. Serving is a separate path: ServingSession starts the engine and then
 * holds a ClassObjectRegistration, whose destructor revokes the class object. Nothing here
 * initialises COM, so the calling thread must have done so.
 */
#include "opc_da/registration/registration.h"

#include <windows.h>
#include <comcat.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "opc_da/services/engine_log.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace orv::opcda {

namespace {

// The unregister calls identify the library by these numbers, and UnregisterTypeLibrary also looks
// for the version as the text "1.0", so the two must change together.
constexpr WORD kTypeLibMajor = 1;
constexpr WORD kTypeLibMinor = 0;
constexpr LCID kTypeLibLcid = 0x0409;

std::wstring Wide(const std::string& utf8) { return com::FromUtf8(utf8); }

// The text form with braces is 38 characters plus the terminator, so 64 is ample.
std::wstring GuidText(REFGUID g) {
  wchar_t buf[64];
  StringFromGUID2(g, buf, 64);
  return buf;
}

std::wstring ClsidKey() { return L"CLSID\\" + GuidText(CLSID_OPCDataAccess20); }

// Creates (or opens) HKCR\key and sets its value `name` (nullptr: the default value).
bool SetKey(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  // REG_SZ data is counted in bytes and includes the terminator: "1.0" is written as (3 + 1) * 2 =
  // 8 bytes.
  const LSTATUS s = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return s == ERROR_SUCCESS;
}

bool CreateKey(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// RegDeleteKeyW refuses a key that still has subkeys, so children have to go first. The result is
// dropped, which lets a missing key pass quietly.
void DeleteKey(const std::wstring& key) { RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str()); }
// Takes the subkeys along with the key, whatever they are.
void DeleteTree(const std::wstring& key) { RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()); }

// The program file, in its short form when the path has a blank (LocalServer32 takes no quotes).
std::wstring ServerPath() {
  std::wstring path = platform::ProgramPath().wstring();
  if (path.find(L' ') != std::wstring::npos) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetShortPathNameW(path.c_str(), buf, MAX_PATH);
    // A buffer that is too small makes the call return the needed size, and a failure returns 0.
    // In both cases the long path is kept.
    if (n > 0 && n < MAX_PATH) path.assign(buf, n);
  }
  return path;
}

// Registers the OPC DA 2.0 category with `description` and the class as implementing it.
HRESULT RegisterCategory(const wchar_t* description) {
  ICatRegister* cat = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                reinterpret_cast<void**>(&cat));
  if (FAILED(hr)) return hr;
  CATEGORYINFO info{};
  info.catid = CATID_OPCDAServer20;
  info.lcid = GetUserDefaultLCID();
  lstrcpynW(info.szDescription, description, 128);  // at most 127 characters and the end
  hr = cat->RegisterCategories(1, &info);
  // The class is entered only once the category itself is known to be registered.
  if (SUCCEEDED(hr)) {
    CATID id = CATID_OPCDAServer20;
    hr = cat->RegisterClassImplCategories(CLSID_OPCDataAccess20, 1, &id);
  }
  cat->Release();
  return hr;
}

// Takes the class out of the category; the category stays for other servers.
void UnregisterCategoryMembership() {
  ICatRegister* cat = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              reinterpret_cast<void**>(&cat))))
    return;
  CATID id = CATID_OPCDAServer20;
  cat->UnRegisterClassImplCategories(CLSID_OPCDataAccess20, 1, &id);
  cat->Release();
}

}  // namespace

// Registration stops at the first write that fails, leaving the earlier ones in place. Removal
// ignores the individual results and returns true.
bool UpdateRegistry(bool doRegister, const std::string& progId, const std::string& description) {
  const std::wstring clsid = ClsidKey();
  const std::wstring prog = Wide(progId);
  if (!doRegister) {
    // With an empty ProgID these paths would address the root of HKEY_CLASSES_ROOT, so both
    // directions leave them out.
    if (!prog.empty()) {
      DeleteKey(clsid + L"\\ProgID");
      DeleteKey(prog + L"\\Clsid");
      DeleteKey(prog);
    }
    DeleteKey(clsid + L"\\LocalServer32");
    DeleteKey(clsid);
    DeleteKey(clsid + L"\\TypeLib");
    DeleteKey(clsid + L"\\Version");
    return true;
  }
  const std::wstring desc = Wide(description);
  bool ok = SetKey(clsid, nullptr, desc) && SetKey(clsid + L"\\LocalServer32", nullptr, ServerPath());
  if (!prog.empty())
    ok = ok && SetKey(prog, nullptr, desc) && SetKey(prog + L"\\Clsid", nullptr, GuidText(CLSID_OPCDataAccess20)) &&
         SetKey(clsid + L"\\ProgID", nullptr, prog);
  return ok && SetKey(clsid + L"\\Version", nullptr, L"1.0") &&
         SetKey(clsid + L"\\TypeLib", nullptr, GuidText(LIBID_sOPC));
}

namespace {

// The per-user type-library calls exist in oleaut32 from Windows Vista on; the mingw headers
// do not declare them, so they are looked up when needed.
template <class Fn>
Fn OleAutProc(const char* name) {
  // GetModuleHandleW adds no reference. If the library has to be loaded it is never freed, so the
  // returned function stays callable. Null means it was not found, which callers report as
  // E_NOTIMPL.
  HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
  if (!oleaut) oleaut = LoadLibraryW(L"oleaut32.dll");
  return oleaut ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(oleaut, name))) : nullptr;
}

using RegisterForUserFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using UnRegisterForUserFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

}  // namespace

HRESULT RegisterTypeLibrary(bool perUser) {
  ITypeLib* lib = nullptr;
  const std::wstring path = platform::ProgramPath().wstring();
  // REGKIND_NONE loads the library without registering it; the scope is chosen below.
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  // Both registration functions take a non-const path, hence the writable copy.
  std::wstring p = path;
  // Remains the result when the per-user function cannot be found.
  hr = E_NOTIMPL;
  if (perUser) {
    if (auto forUser = OleAutProc<RegisterForUserFn>("RegisterTypeLibForUser")) hr = forUser(lib, p.data(), nullptr);
  } else {
    hr = RegisterTypeLib(lib, p.data(), nullptr);
  }
  lib->Release();
  return hr;
}

HRESULT UnregisterTypeLibrary(bool perUser) {
  // Not registered (for this user or for all): nothing to take away. Systems differ in the error
  // they give for it, so it is not asked of them.
  HKEY key = nullptr;
  const std::wstring version = L"TypeLib\\" + GuidText(LIBID_sOPC) + L"\\1.0";
  // HKEY_CLASSES_ROOT merges the machine's and the user's entries, so a library registered in
  // either scope passes this test. The call below then answers for the scope asked for.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, version.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return S_OK;
  RegCloseKey(key);
  if (perUser) {
    auto forUser = OleAutProc<UnRegisterForUserFn>("UnRegisterTypeLibForUser");
    return forUser ? forUser(LIBID_sOPC, kTypeLibMajor, kTypeLibMinor, kTypeLibLcid, SYS_WIN64) : E_NOTIMPL;
  }
  return UnRegisterTypeLib(LIBID_sOPC, kTypeLibMajor, kTypeLibMinor, kTypeLibLcid, SYS_WIN64);
}

namespace {
std::string HresultText(HRESULT hr) {
  char code[16];
  // The cast keeps a negative HRESULT at eight digits: E_ACCESSDENIED gives "0x80070005", 10
  // characters plus the terminator in a buffer of 16.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return platform::SystemErrorText(static_cast<int>(hr)) + " (" + code + ")";
}
}  // namespace

std::string TypeLibraryUnregistrationFailure(HRESULT hr) {
  if (SUCCEEDED(hr) || hr == TYPE_E_REGISTRYACCESS) return {};
  return "Библиотека типов не снята с регистрации: " + HresultText(hr);
}

bool RegisterOPCProgID(const std::string& progId, const std::string& description) {
  const std::wstring clsid = ClsidKey();
  const std::wstring prog = Wide(progId);
  const std::wstring desc = Wide(description);
  const bool ok = SetKey(prog, nullptr, desc) && SetKey(prog + L"\\Clsid", nullptr, GuidText(CLSID_OPCDataAccess20)) &&
                  CreateKey(prog + L"\\OPC") && SetKey(clsid, nullptr, desc) &&
                  SetKey(clsid + L"\\ProgID", nullptr, prog);
  // The category call stands on the left of && so that it runs even when a key could not be
  // written.
  return SUCCEEDED(RegisterCategory(L"Velt OPC Data Access")) && ok;
}

bool UnRegisterOPCProgID(const std::string& progId) {
  const std::wstring clsid = ClsidKey();
  const std::wstring prog = Wide(progId);
  DeleteKey(clsid + L"\\ProgID");
  // Has no effect while other subkeys, such as LocalServer32, remain; UnRegisterOPCServer removes
  // the whole tree afterwards.
  DeleteKey(clsid);
  DeleteKey(prog + L"\\OPC");
  DeleteKey(prog + L"\\Clsid");
  DeleteKey(prog);
  UnregisterCategoryMembership();
  return true;
}

// Exceptions end here: they go to the engine log, if it is open, and become false, so a caller
// sees one kind of failure.
bool RegisterOPCServer(const std::string& progId, const std::string& description) {
  try {
    const bool progOk = RegisterOPCProgID(progId, description);
    const std::wstring guid = GuidText(CLSID_OPCDataAccess20);
    // The AppID reuses the class GUID. RunAs "Interactive User" makes COM launch the server as the
    // user logged on at the machine.
    const bool keys = SetKey(ClsidKey(), L"AppID", guid) && SetKey(L"AppID\\" + guid, nullptr, Wide(description)) &&
                      SetKey(L"AppID\\" + guid, L"RunAs", L"Interactive User");
    // RegisterOPCProgID has already registered the category under another description; this call
    // writes it again with its own. Only S_OK is accepted here, not every success code.
    const HRESULT cat = RegisterCategory(L"OPC Daten Server V2.0");
    return progOk && keys && cat == S_OK;
  } catch (const std::exception& e) {
    WriteEngineException("RegisterOPCServer", e);
    return false;
  }
}

// Deletion results are not examined, so false means that an exception was caught.
bool UnRegisterOPCServer(const std::string& progId) {
  try {
    UnRegisterOPCProgID(progId);
    UnregisterCategoryMembership();
    DeleteTree(L"AppID\\" + GuidText(CLSID_OPCDataAccess20));
    DeleteTree(ClsidKey());
    return true;
  } catch (const std::exception& e) {
    WriteEngineException("UnRegisterOPCServer", e);
    return false;
  }
}

// The results are dropped, so the menu command gives its caller no sign of failure.
void RegisterFromMenu(const sOPC& engine) {
  RegisterOPCProgID(engine.ServerName(), engine.ServerDescription());
  RegisterOPCServer(engine.ServerName(), engine.ServerDescription());
}

void UnregisterFromMenu(const sOPC& engine) {
  UnRegisterOPCProgID(engine.ServerName());
  UnRegisterOPCServer(engine.ServerName());
}

ServingSession::ServingSession(sOPC& engine) {
  // Fails harmlessly when the process set its security already.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                       EOAC_NONE, nullptr);
  // The engine starts before the class object is registered because a client can be let in as soon
  // as COM knows the class.
  engine.Start();
  registration_ = std::make_unique<ClassObjectRegistration>(engine);
}

bool HandleRegistrationSwitch(ComSwitch sw, const sOPC& engine, int& exitCode, std::string* failure) {
  const std::string& prog = engine.ServerName();
  const std::string& desc = engine.ServerDescription();
  std::string failed;
  // Joins messages with a line break between them and none at the end: failures A and C give
  // "A\nC". Each step runs even if an earlier one failed.
  auto step = [&failed](bool ok, const std::string& what) {
    if (!ok && !what.empty()) failed += (failed.empty() ? "" : "\n") + what;
  };
  switch (sw) {
    case ComSwitch::RegServer:
    case ComSwitch::RegServerPerUser: {
      const HRESULT lib = RegisterTypeLibrary(sw == ComSwitch::RegServerPerUser);
      step(SUCCEEDED(lib), "Библиотека типов не зарегистрирована: " + HresultText(lib));
      step(UpdateRegistry(true, prog, desc), "Ключи класса сервера не записаны в реестр.");
      step(RegisterOPCServer(prog, desc), "Сервер не зарегистрирован как сервер OPC DA 2.0 (ключи AppID и категория).");
      break;
    }
    case ComSwitch::UnregServer:
    case ComSwitch::UnregServerPerUser: {
      const std::string lib = TypeLibraryUnregistrationFailure(UnregisterTypeLibrary(sw == ComSwitch::UnregServerPerUser));
      step(lib.empty(), lib);
      // Not passed to step, because removal has no failure to report.
      UpdateRegistry(false, prog, desc);
      step(UnRegisterOPCServer(prog), "Сервер не снят с регистрации.");
      break;
    }
    default:
      // None and Embedding end up here: the program goes on, and exitCode and failure are left
      // untouched.
      return false;
  }
  exitCode = failed.empty() ? 0 : 1;
  if (failure) *failure = failed;
  return true;
}

HRESULT LoadClassTypeInfo(REFGUID clsid, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  ITypeLib* lib = nullptr;
  const std::wstring path = platform::ProgramPath().wstring();
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  // On success the caller owns the returned type information and must release it.
  hr = lib->GetTypeInfoOfGuid(clsid, info);
  lib->Release();
  return hr;
}

ClassObjectRegistration::ClassObjectRegistration(sOPC& engine) {
  // Set before the factory is made, so the engine can describe its classes even if registration
  // fails.
  engine.ClassTypeInfo = LoadClassTypeInfo;
  factory_ = com::ComPtr<IClassFactory>::Adopt(com::ComObject<IClassFactory>::Make<sOPCDataAccessFactory>(engine).Detach());
  // Leaves result_ at E_FAIL, which also keeps the destructor from revoking.
  if (!factory_) return;
  // REGCLS_MULTIPLEUSE lets this one registration answer repeated activations, so several clients
  // share the running process.
  result_ = CoRegisterClassObject(CLSID_OPCDataAccess20, factory_.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie_);
}

ClassObjectRegistration::~ClassObjectRegistration() {
  // The cookie means something only after a successful registration.
  if (SUCCEEDED(result_)) CoRevokeClassObject(cookie_);
}

}  // namespace orv::opcda
