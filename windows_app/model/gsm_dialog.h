#pragma once
// The GSM modem dialog ("Параметры GSM-модема") apart from its window: what each control shows,
// how the controls go into a modem record, and the modem list commands of the main window.
#include <cstdint>
#include <string>
#include <vector>

#include "core/gsm_modems.h"
#include "core/tables.h"
#include "windows_app/model/number_fields.h"

namespace orv::app {

inline constexpr const char* kGsmDialogCaption = "Параметры GSM-модема";
inline const std::vector<std::string> kGsmTypeChoices = {"GSM-шлюз Меркурий 228", "Другой GSM-модем"};
inline const std::vector<std::string> kGatewayPortChoices = {"1", "2"};
// "\\.\COM1" .. "\\.\COM38"; the control also takes free text.
std::vector<std::string> GsmPortChoices();
// The gateway port speeds; choice i is stored as i + 1 (0 is reserved).
std::vector<std::string> GatewaySpeedChoices();

inline constexpr NumberRange kGsmAnswerTimeoutRange{300, 630000};
inline constexpr NumberRange kGatewaySkipTimeoutRange{0, 15000};
inline constexpr NumberRange kGatewayEndPauseRange{1, 255};
// Dial attempts, seconds and minutes: any count that is not negative.
inline constexpr NumberRange kGsmCountRange{0, 1000000000};

// The controls of the dialog. A fresh dialog shows these defaults.
struct GsmModemForm {
  std::string Name;
  std::string ComPort = "\\\\.\\COM1";
  std::string Type = kGsmTypeChoices[0];
  std::string Phone;
  bool Disconnect = false;
  int32_t DialRepeats = 0;
  int32_t SecondsBetweenAttempts = 0;
  int32_t MinutesBetweenCollections = 0;
  std::string Cbst = "71,0,1";
  int32_t AnswerTimeout = 400;
  bool DialPerPhoneGroup = false;
  std::string GatewayPort = "1";
  std::string GatewaySpeed = "9600";
  int32_t SkipTimeout = 600;
  int32_t EndPause = 4;
};

GsmModemForm GsmFormOf(const TGSMmodem& m);
// Writes the controls into the stored fields of `m` (numbers brought into their ranges, an
// unknown choice to its default); fields the dialog does not show stay as they are.
void StoreGsmForm(const GsmModemForm& f, TGSMmodem& m);

// The modem commands. The dialog is one for the whole run: an add shows what it showed last.
class GsmModemEditor {
 public:
  GsmModemForm ForAdd() const { return last_; }
  GsmModemForm ForEdit(const Tables& t, int32_t modem) const { return GsmFormOf(t.GsmModems[modem]); }
  // What the dialog held when it closed, whatever the answer.
  void Shown(const GsmModemForm& f) { last_ = f; }
  // Appends a modem; an empty name becomes "GSMmodem" + the new count. False when the table is full.
  static bool Add(Tables& t, const GsmModemForm& f);
  // Writes the controls back into modem i; an empty name becomes "GSMmodem" + the count.
  static void Edit(Tables& t, int32_t modem, const GsmModemForm& f);

 private:
  GsmModemForm last_;
};

std::string DeleteModemQuestion(const std::string& name);
inline constexpr const char* kModemTableFullMessage = "Нельзя добавить больше 340 GSM-модемов";

// A chosen file name without an extension gets `extension` (".gsm"); one with an extension stays.
std::string WithDefaultExtension(const std::string& fileName, const std::string& extension);

}  // namespace orv::app
