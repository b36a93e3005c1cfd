/*
 * Tests how typed text becomes a field's value and what OK says when it cannot. One group of
 * functions reads, clamps and tidies numbers against a NumberRange; the NumberFieldProblem,
 * TimeFieldProblem and HostFieldProblem checks return a message, or an empty string when the text
 * is acceptable. The two ways differ on purpose in the cases below: clamping yields a value for
 * whatever was typed, while the checks refuse the same text and name the field.
 */
#include "windows_app/model/number_fields.h"

#include <gtest/gtest.h>

namespace orv::app {
namespace {

// Text that is no number gives the range's minimum, not zero: "abc" becomes 10 for the reserve
// port. A number outside the range goes to the nearer end, so "-3" becomes 12 for the reserve
// time-out.
TEST(NumberFieldsTest, ValueOfATextThatPassedOrFailedTheCheck) {
  struct Case {
    const char* text;
    NumberRange range;
    int32_t value;
  } cases[] = {
      {"17", kMeterAddressRange, 17},
      {"300", kMeterAddressRange, 255},        // above the range: its end
      {"abc", kMeterAddressRange, 0},          // no number: the minimum
      {"", kMeterAddressRange, 0},
      {" 42 ", kMeterAddressRange, 42},        // blanks around are no fault
      {"4 2", kMeterAddressRange, 0},
      {"12abc", kMeterAddressRange, 0},
      {"abc", kReservePortRange, 10},
      {"5", kReservePortRange, 10},            // below the range
      {"65501", kReservePortRange, 65500},
      {"99999999999999999999", kReservePortRange, 65500},  // too long for any integer: still "too big"
      {"-3", kReserveTimeoutRange, 12},
      {"+600", kReserveTimeoutRange, 600},
      {"-", kReserveTimeoutRange, 12},
      {"0", kLatchIntervalRange, 0},
      {"200001", kLatchIntervalRange, 200000},
      {"1000000", kWebPortRange, 1000000},
      {"65532", kOpcUaPortRange, 65532},
      {"65533", kOpcUaPortRange, 65532},
      {"0", kOpcUaPortRange, 1},
      {"66000", kMeterTcpPortRange, 66000},
      {"99", kMeterConstantRange, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampNumber(c.text, c.range), c.value) << '"' << c.text << '"';
  }
}

TEST(NumberFieldsTest, BlanksMayOnlySeparateGroupsOfThreeDigits) {
  // The first group may have one to three digits and each later one needs exactly three, so "2000
  // 000" and "20 00" fail, and so do two blanks in a row. The literals with \x escapes are split
  // before "000" because a hex escape would otherwise take the following digits into itself.
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"2000", 2000},
      {"2 000", 2000},                  // pasted with a digit-group blank
      {"1 000 000", 1000000},
      {"2\xC2\xA0""000", 2000},          // a no-break space, as a spreadsheet copies it
      {"2\xE2\x80\xAF""000", 2000},      // a narrow no-break space
      {" -1 000 ", -1000},
      {"2000x", std::nullopt},          // never the number before the rubbish
      {"2 000x", std::nullopt},
      {"20 00", std::nullopt},          // a blank that is no group separator
      {"2 00", std::nullopt},
      {"2000 000", std::nullopt},
      {"2  000", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadWholeNumber(c.text), c.value) << '"' << c.text << '"';
  // Clamping accepts the same grouped form; if it did not, "2 000" would fall to this range's
  // minimum, 1.
  EXPECT_EQ(ClampNumber("2 000", kCurrentRatioRange), 2000);
  // A readable number loses its blanks, both around it and between its groups.
  EXPECT_EQ(LeftNumberText(" 2 000 "), "2000");
  EXPECT_EQ(LeftNumberText("2000x"), "2000x") << "a text that is no number stays for OK to name";
  // Twenty digits do not fit in 64 bits, yet the text stays as typed instead of turning into the
  // range's end.
  EXPECT_EQ(LeftNumberText("99999999999999999999"), "99999999999999999999");
}

// There are three wordings, for no whole number, out of range and not filled in; a lone blank
// counts as not filled in. Each is followed by the limits of the range passed in.
TEST(NumberFieldsTest, OkNamesTheFieldAndItsRange) {
  EXPECT_EQ(NumberFieldProblem("По току", "2000", kCurrentRatioRange), "");
  EXPECT_EQ(NumberFieldProblem("По току", "2 000", kCurrentRatioRange), "");
  EXPECT_EQ(NumberFieldProblem("По току", "2000x", kCurrentRatioRange),
            "Поле «По току»: «2000x» — не целое число.\nВведите целое число от 1 до 1000000.");
  EXPECT_EQ(NumberFieldProblem("Адрес устройства", "300", kMeterAddressRange),
            "Поле «Адрес устройства»: «300» — вне допустимых пределов.\nВведите целое число от 0 до 255.");
  EXPECT_EQ(NumberFieldProblem("Порт WEB-сервера", " ", kWebPortRange),
            "Поле «Порт WEB-сервера»: поле не заполнено.\nВведите целое число от 80 до 1000000.");
  // The refused texts include the neighbours of both limits, 79 and 1000001, and a number too long
  // for an integer, which must not wrap round into the range.
  for (const char* text : {"0", "79", "1000001", "99999999999999999999", "-80", "abc"})
    EXPECT_NE(NumberFieldProblem("Порт", text, kWebPortRange), "") << text;
  // Both limits belong to the range, and a leading plus is allowed.
  for (const char* text : {"80", "1000000", "+80"}) EXPECT_EQ(NumberFieldProblem("Порт", text, kWebPortRange), "") << text;
  EXPECT_EQ(ClampValue(0, kWebPortRange), 80) << "a held value is shown as OK stores it";
  // 2^40 has only zeros in its low 32 bits: cut to 32 bits before the comparison it would be 0 and
  // come out as 80 instead of the maximum.
  EXPECT_EQ(ClampValue(int64_t{1} << 40, kWebPortRange), 1000000);
}

TEST(NumberFieldsTest, TimeFieldsTakeOnlyATimeOfDay) {
  // Seconds may be left out and the hour may have one digit; blanks around the text do not matter.
  for (const char* text : {"01:01:01", "23:59:59", "0:00:00", "12:30", " 07:05:00 "})
    EXPECT_EQ(TimeFieldProblem("Время синхронизации (чч:мм:сс)", text), "") << text;
  // "24:00:00" and "12:60" lie one past the last hour and minute. An hour alone is not enough, and
  // a trailing letter spoils an otherwise good time.
  for (const char* text : {"25:61:00", "12.30", "24:00:00", "12:60", "7", "", "12:30:00x"})
    EXPECT_NE(TimeFieldProblem("Время синхронизации (чч:мм:сс)", text), "") << text;
  EXPECT_EQ(TimeFieldProblem("Время скачивания (чч:мм:сс)", "12.30"),
            "Поле «Время скачивания (чч:мм:сс)»: «12.30» — не время суток.\nВведите время в виде чч:мм:сс (часы от 0 "
            "до 23, минуты и секунды от 0 до 59), например 01:30:00.");
}

// The main server of the reserve link is reached by address or by name; anything else (a
// name with blanks or Cyrillic letters, an address out of range) is refused at OK by name.
TEST(NumberFieldsTest, HostFieldsTakeAnIpv4AddressOrAHostName) {
  const char* label = "IP-адрес основного сервера";
  // Text made only of digits and dots has to be a full address: "1.2.3" and "1234" do not pass as
  // names, while "1host" does because it has letters. An address part with a leading zero, such as
  // "01", is refused, and so is a port after the address. Names may hold an underscore, but no
  // label may be empty or begin or end with a hyphen.
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"192.168.1.10", true}, {"127.0.0.1", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
      {" 10.0.0.1 ", true},  // blanks around, as pasted
      {"server-main", true}, {"srv1.plant.local", true}, {"MAIN_PC", true}, {"a", true}, {"1host", true},
      {"основной пк", false}, {"основной", false}, {"main pc", false}, {"", false}, {"   ", false},
      {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false}, {"192.168.01.1", false},
      {"-main", false}, {"main-", false}, {"main.", false}, {".main", false}, {"a/b", false}, {"1.2.3.4:80", false},
      {"1234", false},  // digits alone: no name, and no address
  };
  for (const Case& c : cases) {
    const std::string told = HostFieldProblem(label, c.text);
    if (c.taken) {
      EXPECT_EQ(told, "") << c.text;
      continue;
    }
    // rfind with start position 0 can match only at the beginning, so the message has to open with
    // the field's name. The sample address must appear in it as well, even for an empty field.
    EXPECT_EQ(told.rfind("Поле «IP-адрес основного сервера»: ", 0), 0u) << c.text << ": " << told;
    EXPECT_NE(told.find("192.168.1.10"), std::string::npos) << told;
  }
  EXPECT_EQ(HostFieldProblem(label, "основной пк"),
            "Поле «IP-адрес основного сервера»: «основной пк» — не IP-адрес и не имя компьютера.\nВведите IP-адрес из "
            "четырех чисел от 0 до 255 через точку (например 192.168.1.10) или имя компьютера из латинских букв, цифр и "
            "дефисов.");
  // An empty field gets its own wording rather than being quoted as a bad address.
  EXPECT_NE(HostFieldProblem(label, "").find("поле не заполнено"), std::string::npos);
  // The check lets surrounding blanks pass, so this function is what removes them from the text.
  EXPECT_EQ(HostFieldText(" 10.0.0.1 "), "10.0.0.1");
  EXPECT_EQ(HostFieldProblem(label, std::string(64, 'a')).empty(), false) << "a label longer than 63";
}

}  // namespace
}  // namespace orv::app
