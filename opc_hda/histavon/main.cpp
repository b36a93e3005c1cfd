// Histavon.exe: the OPC HDA local server. COM starts it for a client; "/regserver",
// "/unregserver" and "/service" register or unregister it. The process ends when its last client
// has gone, and, when COM started it, also when no client comes at all.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "opc_hda/histavon/registration.h"
#include "opc_hda/server/module.h"
#include "opc_hda/server/server.h"
#include "platform/com/objects.h"

using namespace orv;
using namespace orv::hda;

namespace {

// The thread that runs MessageLoop. Quit and ServiceControl may run on other threads and stop the
// loop by posting WM_QUIT here.
DWORD g_loopThread = 0;
// Set from COM's threads and read by the message loop, hence atomic.
std::atomic<bool> g_served{false};
// Its dwWin32ExitCode also carries the exit code when the program does not run as a service.
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
// Stays null outside a service; MessageLoop takes that as the sign to report no status.
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
ServerIdentity g_identity;
std::wstring g_modulePath;

// A server COM started for a client that never came does not linger. A service, or a server
// started by hand, waits for its clients however long that takes.
constexpr UINT kIdleMs = 30000;

// The code is stored before the message is posted, because MessageLoop reads it once WM_QUIT has
// ended the loop.
void Quit(DWORD exitCode) {
  g_status.dwWin32ExitCode = exitCode;
  PostThreadMessageW(g_loopThread, WM_QUIT, 0, 0);
}

class Factory final : public com::ComObject<IClassFactory> {
 public:
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Set before the creation is tried, so even a failed request keeps the idle timer from ending
    // the process.
    g_served = true;
    return COpcHdaServer::CreateInstance(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Reads the version resource of the file. Without a fixed version block the result is a default
// VersionInfo; a missing description alone leaves that text empty and keeps the numbers.
VersionInfo ReadVersion(const std::wstring& path) {
  VersionInfo v;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return v;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return v;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed) return v;
  struct Translation {
    WORD language, codePage;
  }* tr = nullptr;
  std::string description;
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) && tr &&
      len >= sizeof(Translation)) {
    wchar_t query[64];
    // The strings are stored under language and code page as eight hex digits: 0x0409 and 0x04B0
    // give "040904b0". The first translation listed is used.
    wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\FileDescription", tr->language, tr->codePage);
    wchar_t* text = nullptr;
    if (VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&text), &len) && text)
      description = com::ToUtf8(reinterpret_cast<const OLECHAR*>(text));
  }
  // Each 32-bit half packs two parts: 0x00020003 gives 2 and 3.
  const uint16_t parts[4] = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                             HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  return VersionFromFileVersion(parts, description);
}

std::string UserName() {
  wchar_t name[256];
  DWORD size = 256;
  return GetUserNameW(name, &size) ? com::ToUtf8(reinterpret_cast<const OLECHAR*>(name)) : std::string();
}

// Replaces the program's extension, so Histavon.exe gives Histavon.config.xml in the same folder.
std::filesystem::path ConfigPath() {
  std::filesystem::path p(g_modulePath);
  return p.replace_extension(".config.xml");
}

HRESULT SetSecurity() {
  // Calls are checked against the permissions registered for our AppID (or the machine's).
  GUID appId{};
  if (SUCCEEDED(CLSIDFromString(Wide(g_identity.appId).c_str(), &appId))) {
    // With EOAC_APPID the first argument points to an AppID and not to a security descriptor.
    HRESULT hr = CoInitializeSecurity(&appId, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_APPID, nullptr);
    // RPC_E_TOO_LATE means that the process already has its security settings; the server goes on
    // with those.
    if (SUCCEEDED(hr) || hr == RPC_E_TOO_LATE) return S_OK;
  }
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  return hr == RPC_E_TOO_LATE ? S_OK : hr;
}

// In wrapper mode the classes of the wrapped category are served by this server too. One that
// cannot be registered (its own server may be running) is skipped and said on the debug output.
void RegisterWrappedClasses(IClassFactory* factory, std::vector<DWORD>& cookies) {
  SystemClassRegistry registry;
  for (const std::string& text : WrappedClasses(registry, g_identity.clsid)) {
    CLSID clsid;
    DWORD cookie = 0;
    HRESULT hr = CLSIDFromString(Wide(text).c_str(), &clsid);
    if (SUCCEEDED(hr))
      hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                                 &cookie);
    if (SUCCEEDED(hr)) {
      // The cookie joins that of the server's own class, so MessageLoop revokes them together at
      // the end.
      cookies.push_back(cookie);
      continue;
    }
    wchar_t line[128];
    wsprintfW(line, L"Histavon: class %ls not registered: 0x%08lX\n", Wide(text).c_str(), static_cast<unsigned long>(hr));
    OutputDebugStringW(line);
  }
}

// Runs the server from COM start-up to shutdown on the calling thread and returns the exit code:
// 2, 3 or 4 when COM, its security or the class registration fails, else the code left in
// g_status.
int MessageLoop(bool idleQuit) {
  // The thread ID and the queue must exist before a class is registered: a client may come and go
  // at once, and a WM_QUIT posted to a thread without a queue is lost.
  g_loopThread = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the thread's queue
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  if (FAILED(SetSecurity())) {
    CoUninitialize();
    return 3;
  }
  CLSID clsid;
  // An unreadable class ID in the identity falls back to the built-in one.
  if (FAILED(CLSIDFromString(Wide(g_identity.clsid).c_str(), &clsid))) clsid = CLSID_OpcHdaServer;
  auto factory = com::ComObject<IClassFactory>::Make<Factory>();
  std::vector<DWORD> cookies(1);
  if (FAILED(CoRegisterClassObject(clsid, factory.get(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookies[0]))) {
    CoUninitialize();
    return 4;
  }
  if (g_identity.wrapper) RegisterWrappedClasses(factory.get(), cookies);
  // Running is reported after the classes are registered, so whoever waits for the service to
  // start finds them available.
  if (g_statusHandle) {
    g_status.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(g_statusHandle, &g_status);
  }
  // Without a window, SetTimer chooses the ID itself. 0 means that no timer was wanted or none
  // could be made, and the loop then has no idle limit.
  const UINT_PTR idle = idleQuit ? SetTimer(nullptr, 0, kIdleMs, nullptr) : 0;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // The timer fires once. If a client was served by then, the process stays and ends later
    // through the historian host's callback.
    if (idle != 0 && msg.message == WM_TIMER && msg.wParam == idle) {
      KillTimer(nullptr, idle);
      if (!g_served) Quit(0);
      continue;
    }
    DispatchMessageW(&msg);
  }
  // New clients are shut out first, then the factory is released, both while COM is still
  // initialized.
  for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
  factory = nullptr;
  CoUninitialize();
  return static_cast<int>(g_status.dwWin32ExitCode);
}

// Stop reports a pending state and ends the loop; ServiceMain reports the stopped state after
// MessageLoop has returned. Other controls are acknowledged without action.
DWORD WINAPI ServiceControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    g_status.dwCurrentState = SERVICE_STOP_PENDING;
    SetServiceStatus(g_statusHandle, &g_status);
    PostThreadMessageW(g_loopThread, WM_QUIT, 0, 0);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  const std::wstring name = Wide(g_identity.applicationName);
  g_statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), ServiceControl, nullptr);
  if (!g_statusHandle) return;
  g_status.dwCurrentState = SERVICE_START_PENDING;
  SetServiceStatus(g_statusHandle, &g_status);
  // No idle limit for a service. A failed start returns from here too, with the state set to
  // stopped next.
  MessageLoop(false);
  g_status.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(g_statusHandle, &g_status);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path that does not fit returns MAX_PATH and is replaced by an empty one, which
  // RegisterServer refuses.
  g_modulePath.assign(path, n < MAX_PATH ? n : 0);
  // Needs g_modulePath, from which ConfigPath is built.
  g_identity = ModuleIdentity(ConfigPath());

  // The program's own path may hold "-": the switch is looked for after it.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string args;
  for (int i = 1; argv && i < argc; ++i) args += " " + com::ToUtf8(reinterpret_cast<const OLECHAR*>(argv[i]));
  if (argv) LocalFree(argv);

  const Switch sw = ParseSwitch(args);
  switch (sw) {
    case Switch::RegServer:
    case Switch::Service: {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const HRESULT hr = RegisterServer(g_identity, g_modulePath, sw == Switch::Service);
      CoUninitialize();
      // The HRESULT is the exit code, so an installer sees 0 on success.
      return static_cast<int>(hr);
    }
    case Switch::UnregServer: {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const HRESULT hr = UnregisterServer(g_identity, g_modulePath);
      CoUninitialize();
      return static_cast<int>(hr);
    }
    case Switch::Run:
    case Switch::Embedding: break;
  }

  const std::filesystem::path dataFolder = std::filesystem::path(g_modulePath).parent_path();
  const VersionInfo version = ReadVersion(g_modulePath);
  const std::string user = UserName();
  // Must be in place before MessageLoop registers the classes, since a client can ask for an
  // object from then on. The first function makes the historian, the second ends the process.
  OpcHdaSetHistorianHost(HistorianHost{
      [dataFolder, version, user] {
        HistorianOptions o;
        o.configFile = ConfigPath();
        o.dataFolder = dataFolder;
        o.version = version;
        o.userName = user;
        return std::make_unique<COpcHdaHistorian>(std::move(o));
      },
      [] { Quit(0); }});

  // The registry decides whether to run as a service, not a switch on the command line.
  if (RegisteredAsService(g_identity)) {
    std::wstring name = Wide(g_identity.applicationName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. It fails when the service control manager did not
    // start the process.
    if (!StartServiceCtrlDispatcherW(table)) return -1;
    return static_cast<int>(g_status.dwWin32ExitCode);
  }
  return MessageLoop(sw == Switch::Embedding);
}
