/*
 * Carries a GSM modem's settings between its stored record and the dialog's controls. GsmFormOf
 * turns a record into control values, and StoreGsmForm goes back, clamping numbers and turning
 * choice texts into stored numbers. Add fills a fresh record, while Edit works on a copy of the
 * stored one. The order of the type, gateway port and speed choices carries meaning in both
 * directions, so reordering a list changes what saved records stand for.
 */
#include "windows_app/model/gsm_dialog.h"

#include <algorithm>

namespace orv::app {

namespace {

int32_t Clamp(int32_t v, NumberRange r) { return std::clamp(v, r.min, r.max); }

// Index of `text` in `choices`, or `fallback` when it is none of them.
int32_t ChoiceIndex(const std::vector<std::string>& choices, const std::string& text, int32_t fallback) {
  const auto it = std::find(choices.begin(), choices.end(), text);
  return it == choices.end() ? fallback : static_cast<int32_t>(it - choices.begin());
}

}  // namespace

std::vector<std::string> GsmPortChoices() {
  std::vector<std::string> out;
  for (int i = 1; i <= 38; ++i) out.push_back("\\\\.\\COM" + std::to_string(i));
  return out;
}

std::vector<std::string> GatewaySpeedChoices() {
  return {"300", "600", "1200", "2400", "4800", "9600", "14400", "28800", "38400", "57600", "115200"};
}

GsmModemForm GsmFormOf(const TGSMmodem& m) {
  GsmModemForm f;
  f.Name = m.Name;
  f.ComPort = m.ComPort;
  // A type other than kGsmTypeMercury228 shows as the second choice, and storing the form then
  // writes kGsmTypeOther.
  f.Type = kGsmTypeChoices[m.TypeGSMmodem == kGsmTypeMercury228 ? 0 : 1];
  f.Phone = m.NomerTelefona;
  f.Disconnect = m.Disconnect_after_opros;
  f.DialRepeats = m.count_povtor_nabor;
  f.SecondsBetweenAttempts = m.Interval_megdu_popitkami;
  f.MinutesBetweenCollections = m.Interval_megdu_sborom_dannih;
  f.Cbst = m.Stroka_inicializacii;
  f.AnswerTimeout = m.Timeout_Wait_otvet_from_GSMmodem;
  f.DialPerPhoneGroup = m.Zvonit_na_neskolko_GSMmodemov;
  f.GatewayPort = m.NomerPortaMerc228 == 2 ? "2" : "1";
  const auto speeds = GatewaySpeedChoices();
  // Stored speeds count from 1: 6 becomes index 5, "9600".
  const int32_t s = m.Skorost_Porta_merc228 - 1;
  // A speed index outside the list (0 is reserved) shows the default.
  f.GatewaySpeed = s >= 0 && s < static_cast<int32_t>(speeds.size()) ? speeds[static_cast<size_t>(s)] : GsmModemForm{}.GatewaySpeed;
  f.SkipTimeout = m.Timeout_propuska_packeta_merc228;
  f.EndPause = m.Pauza_zavershenija_packeta_merc228;
  return f;
}

void StoreGsmForm(const GsmModemForm& f, TGSMmodem& m) {
  const GsmModemForm defaults;
  m.Name = f.Name;
  m.ComPort = f.ComPort;
  m.TypeGSMmodem = ChoiceIndex(kGsmTypeChoices, f.Type, 0) == 0 ? kGsmTypeMercury228 : kGsmTypeOther;
  m.NomerTelefona = f.Phone;
  m.Disconnect_after_opros = f.Disconnect;
  m.count_povtor_nabor = Clamp(f.DialRepeats, kGsmCountRange);
  m.Interval_megdu_popitkami = Clamp(f.SecondsBetweenAttempts, kGsmCountRange);
  m.Interval_megdu_sborom_dannih = Clamp(f.MinutesBetweenCollections, kGsmCountRange);
  m.Stroka_inicializacii = f.Cbst;
  m.Timeout_Wait_otvet_from_GSMmodem = Clamp(f.AnswerTimeout, kGsmAnswerTimeoutRange);
  m.Zvonit_na_neskolko_GSMmodemov = f.DialPerPhoneGroup;
  m.NomerPortaMerc228 = ChoiceIndex(kGatewayPortChoices, f.GatewayPort, 0) + 1;
  const auto speeds = GatewaySpeedChoices();
  // The inner call finds the default's index as the fallback, so an unlisted "19200" is stored
  // like "9600", as 5 + 1 = 6.
  m.Skorost_Porta_merc228 = ChoiceIndex(speeds, f.GatewaySpeed, ChoiceIndex(speeds, defaults.GatewaySpeed, 0)) + 1;
  m.Timeout_propuska_packeta_merc228 = Clamp(f.SkipTimeout, kGatewaySkipTimeoutRange);
  m.Pauza_zavershenija_packeta_merc228 = Clamp(f.EndPause, kGatewayEndPauseRange);
}

bool GsmModemEditor::Add(Tables& t, const GsmModemForm& f) {
  TGSMmodem m;
  StoreGsmForm(f, m);
  return t.GsmModems.Add(std::move(m));
}

void GsmModemEditor::Edit(Tables& t, int32_t modem, const GsmModemForm& f) {
  if (!t.GsmModems.Valid(modem)) return;
  // Starting from the stored record keeps the fields that have no control; a fresh one would reset
  // them.
  TGSMmodem m = t.GsmModems[modem];
  StoreGsmForm(f, m);
  t.GsmModems.Replace(modem, m);
}

std::string DeleteModemQuestion(const std::string& name) { return "Вы действительно хотите удалить GSM-модем " + name + "?"; }

std::string WithDefaultExtension(const std::string& fileName, const std::string& extension) {
  // Only a dot behind the last separator counts: "C:\my.dir\list" still gets the extension.
  const size_t slash = fileName.find_last_of("\\/");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (fileName.find('.', nameStart) != std::string::npos) return fileName;
  return fileName + extension;
}

}  // namespace orv::app
