#pragma once
// The fixture of Orvanta's window tests: a folder of its own with a copy of the program, started
// and closed as a user would. The script beside this file prepares display, peers and demo files.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/text.h"
#include "windows_app/tests/ui/driver.h"
#include "windows_app/win32/ids.h"

namespace orv::app::uitest {
namespace fs = std::filesystem;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Read with every sharing right: the program replaces its files by renaming over them, which an
// ordinary open for reading would make fail while a test polls the file.
inline std::string FileText(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) bytes.append(buf, n);
  CloseHandle(h);
  return Cp1251ToUtf8(bytes);
}

inline constexpr const char* kMeterDialog = "Параметры связи с устройством";

// Numbers the test folders of this process.
inline int NextRunNumber() {
  static int n = 0;
  return n++;
}

class OrvantaUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("ORV_UI_EXE").empty()) GTEST_SKIP() << "run through run_ui_tests.sh";
    dir = fs::temp_directory_path() / ("orvanta_ui_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(NextRunNumber()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(Env("ORV_UI_EXE"), dir / "Orvanta.exe");
  }
  void TearDown() override {
    app.reset();
    // Whatever reached the program's exception log belongs in the test's report.
    if (fs::exists(dir / "error_set4.log")) ADD_FAILURE() << "error_set4.log:\n" << FileText(dir / "error_set4.log");
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);  // a failed test's folder stays for a look
  }
  void WithDemo() {
    for (const char* f : {"SET4TM.cfg", "cnf.ini"}) fs::copy_file(fs::path(Env("ORV_UI_DEMO")) / f, dir / f);
  }
  HWND Start() {
    app = std::make_unique<AppProcess>(dir / "Orvanta.exe");
    main = WaitMainWindow(app->pid());
    return main;
  }
  // Started, and its window brought out of the tray.
  bool StartShown() {
    if (!Start()) return false;
    Command(main, ids::kRestore);
    return WaitUntil([&] { return IsWindowVisible(main) != FALSE; });
  }
  HWND Item(int id) const { return GetDlgItem(main, id); }
  HWND Dialog(const std::string& caption) const { return WaitWindow(app->pid(), L"OrvantaDialog", caption); }
  // In the meter dialog: "Таймаут, мсек" 250, then "Дополнительные настройки" with the daily
  // registers read once a day, and its OK pressed. The additional dialog, or null.
  HWND TimeoutAndDailyRegistersOk(HWND meterDialog) {
    SetText(GetDlgItem(meterDialog, ids::kTimeout), "250");
    Click(meterDialog, ids::kMoreSettings);
    HWND more = Dialog("Дополнительные настройки");
    if (!more) return nullptr;
    SetChecked(more, ids::kEday, true);
    Click(more, IDOK);
    return more;
  }
  void Close() {
    Command(main, ids::kExit);
    auto code = app->WaitExit();
    ASSERT_TRUE(code.has_value()) << "Orvanta did not end";
    EXPECT_EQ(*code, 0u);
  }

  fs::path dir;
  std::unique_ptr<AppProcess> app;
  HWND main = nullptr;
};

}  // namespace orv::app::uitest
