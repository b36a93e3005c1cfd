/*
 * Turns typed faults from reading configuration files, and failed writes of them, into finished
 * Russian sentences. The public builders put the file's name from PathText into a head and add a
 * tail chosen by the fault or the list, while the helpers in the unnamed namespace supply the
 * changing parts: field names, shortened file text, list names. Messages about failed writes
 * mostly go through FileNotWrittenText, which looks at the disk at the moment of the call, so
 * build them right after the failed write. The only thing kept between calls is a constant table
 * of names.
 */
#include "windows_app/model/config_file_messages.h"

#include <map>
#include <system_error>

namespace orv::app {
namespace {

// The record fields the meter-list reader names, as the dialogs call them.
const std::map<std::string, std::string, std::less<>>& FieldNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  // Keys must equal the reader's field strings exactly, upper and lower case included.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"MeterCount", "число счетчиков"},
      {"skorost", "скорость"},
      {"Adress", "адрес устройства"},
      {"Kol_Params", "число опрашиваемых параметров"},
      {"Ku", "коэффициент трансформации по напряжению"},
      {"Ki", "коэффициент трансформации по току"},
      {"Kc", "Kc"},
      {"Ci", "Ci"},
      {"PeriodZasch", "период защелкивания"},
      {"DTR", "пересчет по коэффициенту трансформации"},
      {"Timeout", "таймаут"},
      {"A_PostSchetch", "постоянная счетчика"},
      {"RTS", "RTS"},
      {"AutoOpenChan", "открывать канал связи"},
      {"AutoCRC", "автоопределение типа контрольной суммы"},
      {"Persent", "Persent"},
      {"TypeCRC", "тип контрольной суммы"},
      {"ReadZachPar", "считывать защелкнутые параметры"},
      {"Numbers_Of_Params_Which_IN_Opros", "номер опрашиваемого параметра"},
      {"download_Profil_N_2", "скачивать профиль мощности №2"},
      {"Zapret_Avto_Opros", "запретить автоматический опрос"},
      {"RTU_TCP", "подключение по TCP IP"},
      {"PortTCP", "TCP порт"},
      {"Virtual_com", "виртуальный COM-порт"},
      {"Takt_Oprosa", "такт опроса"},
      {"ChannelCount", "число прозрачных каналов"},
      {"TCPPort_OUT", "TCP порт прозрачного канала"},
      {"Channel.Timeout", "таймаут прозрачного канала"},
      {"ReadProfil1_HDA", "считывать профиль мощности №1 (OPC HDA)"},
      {"ReadProfil2_HDA", "считывать профиль мощности №2 (OPC HDA)"},
      {"tcp_client_mode_c", "работа в TCP client mode"},
      {"ignore_not_answer", "игнорировать пропадание канала"},
      {"OpcUa.Enabled", "использовать OPC UA сервер"},
      {"OpcUa.WritesAllowed", "разрешать запись в тэги OPC UA"},
      {"OpcUa.PasswordAccess", "парольный доступ OPC UA"},
      {"OpcUa.Port", "порт OPC UA"},
      {"OpcUa.Reserved", "резервное значение OPC UA"},
  };
  return names;
}

// A field missing from the table comes back under its own name, so a new reader field still gives
// a usable message before it has a translation.
std::string FieldName(const std::string& field) {
  const auto& names = FieldNames();
  auto it = names.find(field);
  return it != names.end() ? it->second : field;
}

// A line's text as it may be shown: control characters as "?", long texts cut at a character.
std::string Shown(std::string_view text) {
  // Counted in bytes: a Cyrillic letter takes two in UTF-8, so about 30 of them fit.
  constexpr size_t kMax = 60;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned on purpose: with a signed char the bytes of Cyrillic letters would be negative,
    // fall below 0x20 and turn into "?".
    const auto c = static_cast<unsigned char>(text[i]);
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut waits for a byte that
    // starts one. With 59 bytes out and a two-byte letter next, both its bytes go in and the cut
    // comes at 61. A text that ends right at the limit gets no ellipsis.
    if (out.size() >= kMax && (c & 0xC0) != 0x80) return out + "…";
    out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return out;
}

// Gives a clause without a full stop, as the callers add head and end. UTF-16 concerns the whole
// file, so no line is named for it.
std::string NoTextReason(const TextProblem& p) {
  if (p.fault == TextFault::Utf16)
    return "файл записан в Юникоде (UTF-16), а не текстом в кодировке windows-1251";
  return "в строке " + std::to_string(p.line) + " нулевой байт: файл не является текстом в кодировке windows-1251";
}

std::string GroupFieldName(const GroupsFileProblem& p) {
  using Field = GroupsFileProblem::Field;
  // Starts with a blank because it is joined behind a field's name: Field::Time in group 3 gives
  // "время опроса группы 3". The count of groups belongs to the whole file and goes without it.
  const std::string of = " группы " + std::to_string(p.group);
  switch (p.field) {
    case Field::GroupCount: return "число групп";
    case Field::Name: return "имя" + of;
    case Field::TimeCount: return "число времен опроса" + of;
    case Field::Time: return "время опроса" + of;
    case Field::MeterCount: return "число счетчиков" + of;
    case Field::Meter: return "имя счетчика" + of;
  }
  return {};
}

// An unfinished sentence: callers go on with the file or with "при выходе из программы". Groups is
// the last branch, so a new ListFile value would be reported as groups until it gets a branch
// here.
const char* ListNotWritten(ListFile list) {
  return list == ListFile::Meters   ? "Список счетчиков не записан"
         : list == ListFile::Modems ? "Список GSM-модемов не записан"
                                    : "Группы опроса не записаны";
}

// What becomes of changes whose list could not be written.
std::string WrittenLater(ListFile list) {
  // The leading blank separates this from the finished sentence it is appended to.
  return std::string(" Изменения действуют в программе и будут записаны ") +
         (list == ListFile::Groups ? "при следующей записи групп (после окна групп опроса и при выходе из программы)."
                                   : "при следующей записи списка и при выходе из программы.");
}

}  // namespace

std::string PathText(const std::filesystem::path& file) {
  // Since C++20 u8string() returns char8_t text, which does not convert to std::string, so the
  // bytes are copied over. On Windows string() would use the system code page instead and could
  // not hold every file name.
  const std::u8string u8 = file.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string MeterListErrorText(const std::filesystem::path& file, const MeterListProblem& p) {
  std::string head = "Ошибка в файле списка счетчиков «" + PathText(file) + "»";
  // Answered before the line number joins the head, because the reason names a line itself where
  // there is one.
  if (p.fault == MeterListFault::NotText) return head + ": " + NoTextReason(p.text) + ".";
  head += ", строка " + std::to_string(p.line) + ": ";
  switch (p.fault) {
    case MeterListFault::NotANumber:
      return head + "вместо числа (" + FieldName(p.field) + ") записано «" + Shown(p.found) + "».";
    case MeterListFault::OutOfRange:
      return head + "значение «" + FieldName(p.field) + "» " + std::to_string(p.value) + " вне допустимых пределов " +
             std::to_string(p.low) + ".." + std::to_string(p.high) + ".";
    case MeterListFault::CountDoesNotFit:
      return head + "число счетчиков " + std::to_string(p.value) + " не соответствует длине файла.";
    // Here p.found holds the meter's name, not the faulty text; the rejected number is in p.value.
    case MeterListFault::ChecksumKind:
      return head + "у счетчика " + std::to_string(p.meter) + " «" + Shown(p.found) + "» тип контрольной суммы " +
             std::to_string(p.value) + " (допустимы 0, 1 и 2).";
    case MeterListFault::EndsEarly:
      return head + "файл обрывается, не дойдя до «" + FieldName(p.field) + "».";
    // Already answered above; the label lets the switch name this fault without a default.
    case MeterListFault::NotText:
      break;
  }
  return head + "файл поврежден.";
}

std::string SettingsFileErrorText(const std::filesystem::path& file, const TextProblem& problem) {
  return "Ошибка в файле настроек «" + PathText(file) + "»: " + NoTextReason(problem) + ".";
}

std::string GroupsFileErrorText(const std::filesystem::path& file, const GroupsFileProblem& p) {
  using Fault = GroupsFileProblem::Fault;
  const std::string head = "Ошибка в файле групп опроса «" + PathText(file) + "», строка " + std::to_string(p.line) + ": ";
  switch (p.fault) {
    case Fault::NotANumber:
      return head + "вместо числа (" + GroupFieldName(p) + ") записано «" + Shown(p.found) + "».";
    case Fault::OutOfRange:
      // The lower limit is fixed at 0 in the text; only the upper one comes from the problem.
      return head + "значение «" + GroupFieldName(p) + "» " + std::to_string(p.value) + " вне допустимых пределов 0.." +
             std::to_string(p.high) + ".";
    case Fault::EndsEarly:
      return head + "файл обрывается, не дойдя до «" + GroupFieldName(p) + "».";
    // A problem without a fault still ends in "файл поврежден", so callers must check for a fault
    // first.
    case Fault::None:
      break;
  }
  return head + "файл поврежден.";
}

std::string FileNotWrittenText(const std::string& what, const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload keeps a failed check from throwing while an error is being reported;
  // such a check counts as no file.
  const bool there = std::filesystem::exists(file, ec);
  return what + " в файл «" + PathText(file) + "»: " +
         (there ? "файл не удалось заменить (возможно, его держит открытым другая программа или он защищен от записи). "
                  "Файл остался прежним."
                : "файл не удалось создать (возможно, в эту папку нельзя записывать). Файла по-прежнему нет.");
}

std::string NotWrittenText(ListFile list, const std::filesystem::path& file) {
  return FileNotWrittenText(ListNotWritten(list), file) + WrittenLater(list);
}

std::string DamagedKeptText(ListFile list, const std::filesystem::path& file, const std::filesystem::path& copy) {
  const char* what = list == ListFile::Groups ? "Группы опроса записаны" : list == ListFile::Modems ? "Список GSM-модемов записан"
                                                                                                   : "Список счетчиков записан";
  // The copy lies beside the file, so its bare name is enough.
  return std::string(what) + " в файл «" + PathText(file) +
         "». Прежний файл, который не удалось прочитать при запуске, сохранен рядом под именем «" +
         PathText(copy.filename()) + "».";
}

// `why` lands in brackets in mid-sentence, so it should carry no full stop. FileNotWrittenText is
// not used, since its reasons concern the file itself and here the missing copy stopped the write.
std::string DamagedNotKeptText(ListFile list, const std::filesystem::path& file, const std::string& why) {
  return std::string(ListNotWritten(list)) + " в файл «" + PathText(file) +
         "»: этот файл не удалось прочитать при запуске, а сохранить его копию рядом не удалось (" + why +
         "), поэтому он не заменен." + WrittenLater(list);
}

// WrittenLater is left out: at exit no later write can follow.
std::string NotWrittenAtExitText(ListFile list, const std::filesystem::path& file) {
  return FileNotWrittenText(std::string(ListNotWritten(list)) + " при выходе из программы", file) +
         " Изменения, не записанные в файл, потеряны.";
}

std::string NotSavedAsText(ListFile list, const std::filesystem::path& file) {
  return FileNotWrittenText(ListNotWritten(list), file) + " Список в программе не изменился: его можно сохранить снова.";
}

std::string DialogNotWrittenText(const std::string& what, const std::filesystem::path& file) {
  return FileNotWrittenText(what, file) +
         "\nВведенные значения остались в окне: нажмите OK еще раз, когда файл можно будет записать, или Cancel, "
         "чтобы отказаться от изменений.";
}

}  // namespace orv::app
