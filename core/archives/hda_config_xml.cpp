/*
 * Writes the history server's item tree from the meter table and reads an earlier copy of it back
 * to learn which file stems it used. WriteHdaConfigXml joins the two: it builds the new text,
 * compares the stems with the file still on disk, and only then replaces that file. The reading
 * side is no general XML parser: it recognises lines by their leading tabs and by the exact text
 * that WriteItem and BuildHdaConfigXml produce. A change to the layout therefore has to be made on
 * both sides, and files already on disk still have the old one.
 */
#include "core/archives/hda_config_xml.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/archives/hda_csv.h"
#include "core/tables.h"
#include "platform/files.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

// Identifies our configuration vocabulary; the history server does not interpret it.
constexpr const char* kNamespace = "urn:orvanta:histavon:config";

// Each source character is handled once, so the ampersands this adds are not escaped again. Bytes
// outside ASCII pass unchanged, which keeps UTF-8 names whole. Unescape undoes the result.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&#38;"; break;
      case '<': out += "&#60;"; break;
      case '>': out += "&#62;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

class XmlLines {
 public:
  // The tab count is more than looks: ReadFormerMeterFiles tells meters from items by it.
  void Line(int tabs, std::string_view text) {
    text_.append(static_cast<size_t>(tabs), '\t');
    text_ += text;
    text_ += "\r\n";
  }
  void Raw(std::string_view text) { text_ += text; }
  // Moves the text out, so it is meant as the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The texts are held unescaped, and WriteItem escapes them. Callers fill the members by position,
// so their order matters.
struct ItemTexts {
  std::string elementName, sourceName, description, itemId;
};

void WriteItem(XmlLines& x, const ItemTexts& it) {
  x.Line(3, "<BrowseElement ElementName=\"" + Escape(it.elementName) + "\">");
  x.Line(4, "<Item>");
  struct Attr {
    const char* name;
    const char* type;
    std::string value;
  };
  // The loop below writes values as they stand, so any variable text must be escaped here. The
  // size has to match the list: with fewer entries than 21 the last ones would have null names,
  // which cannot be joined to a string.
  const std::array<Attr, 21> attrs{{
      {"Node Name", "xsd:string", "Localhost"},
      {"Source Name", "xsd:string", Escape(it.sourceName)},
      {"Description", "xsd:string", Escape(it.description)},
      {"Data Type", "xsd:double", "1.00"},
      {"Eng Units", "xsd:string", "Units"},
      {"Stepped", "xsd:boolean", "true"},
      {"Archiving", "xsd:boolean", "false"},
      {"Derive Equation", "xsd:string", "None"},
      {"Node Name", "xsd:string", "Localhost"},
      {"Process Name", "xsd:string", "Internal"},
      {"Source Type", "xsd:string", "File"},
      {"Normal Maximum", "xsd:double", "1000"},
      {"Normal Minimum", "xsd:double", "0"},
      {"ItemID", "xsd:string", Escape(it.itemId)},
      {"Max Time Interval", "xsd:long", "10000000"},
      {"Min Time Interval", "xsd:long", "10000000"},
      {"Exception Deviation", "xsd:double", "0"},
      {"Exception Dev Type", "xsd:short", "0"},
      {"High Entry Limit", "xsd:double", "+1.7976931348623158e+308"},
      {"Low Entry Limit", "xsd:double", "-1.7976931348623158e+308"},
      {"Uncertain Values", "xsd:boolean", "false"},
  }};
  // The position in the list picks the line that gets the leading blank, so an entry inserted
  // before the data type would move the blank to another line.
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Byte for byte as readers of these files know it: the data-type line starts with a blank.
    if (i == 3) x.Raw(" ");
    x.Line(5, std::string("<Attribute Name=\"") + attrs[i].name + "\" xsi:type=\"" + attrs[i].type + "\">" +
                  attrs[i].value + "</Attribute>");
  }
  x.Line(4, "</Item>");
  x.Line(3, "</BrowseElement>");
}

// These are the entries that get a history file of their own. The slice entries 1309 to 1312 are
// left out, since they go to the value store.
bool IsArchivedEntry(int32_t p) { return (p >= 688 && p <= 732) || (p >= 1301 && p <= 1308); }

}  // namespace

fs::path HdaConfigXmlPath(const fs::path& programDir) { return programDir / "HDA" / kHdaConfigFileName; }

std::string BuildHdaConfigXml(const std::vector<TSET4TM>& meters, int32_t meterCount, const Catalogue& catalogue) {
  static constexpr const char* kDescriptions[4] = {"The Active Power Profil", "The Active Power minus Profil",
                                                   "The Reactive Power Profil", "The Reactive Power minus Profil"};
  XmlLines x;
  x.Line(0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  x.Line(0, std::string("<Server xmlns=\"") + kNamespace +
                "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">");
  x.Line(1, std::string("<SelfRegInfo xmlns=\"") + kNamespace +
                "\"><VendorName>OPCHDA</VendorName><ApplicationName>Velmarin</ApplicationName>"
                "<ApplicationDescription>OPC HDA Histavon</ApplicationDescription>"
                "<AppID>{778F4D15-8401-43D8-A88D-FBFD083538B5}</AppID><ClassName>Histavon</ClassName>"
                "<ClassDescription>OPC HDA Histavon</ClassDescription><ClassVersion>1</ClassVersion>"
                "<CLSID>{6A5EEDEC-1509-4627-997F-993CCB65AB7F}</CLSID></SelfRegInfo>");
  // Meters are numbered from 1, so the last usable index is one less than the size. An empty table
  // gives -1: the loop does not run and the file has no meter branches.
  const int32_t last = std::min<int32_t>(meterCount, static_cast<int32_t>(meters.size()) - 1);
  // The stems are settled for the whole table at once, before any branch is written, and are
  // indexed like the meters.
  const MeterFileStems files = DecideMeterFileStems(meters, last);
  for (int32_t i = 1; i <= last; ++i) {
    const TSET4TM& m = meters[static_cast<size_t>(i)];
    const std::string& stem = files.stems[static_cast<size_t>(i)];
    x.Line(1, "<BrowseElement ElementName=\"" + Escape(m.Name) + "\">");
    x.Line(2, "<Children>");
    for (int n = 1; n <= 2; ++n) {
      // A profile that is not downloaded for history gets no items.
      if (!(n == 1 ? m.ReadProfil1_HDA : m.ReadProfil2_HDA)) continue;
      for (int q = 0; q < 4; ++q) {
        const std::string kind(kProfileKinds[q]);
        // The suffix is both the item's name and the end of its file name. Stem "M1" with profile
        // 2 and the last kind gives "M1_N_2_Q_minus.csv", and the reader recognises profile items
        // by the leading "_N_".
        const std::string suffix = "_N_" + std::to_string(n) + "_" + kind;
        WriteItem(x, {suffix, stem + suffix + ".csv", kDescriptions[q], m.Name + "_" + kind});
      }
    }
    const int32_t count = std::clamp(m.Kol_Params, 0, kMaxPollList);
    for (int32_t j = 1; j <= count; ++j) {
      const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
      if (!IsArchivedEntry(p)) continue;
      const std::string& name = catalogue[p].Name;
      // Only the file name goes through FileNamePart; the item keeps the full entry name, from
      // which the reader works out the same file ending again.
      WriteItem(x, {name, stem + "_" + FileNamePart(name) + ".csv", name, name});
    }
    x.Line(2, "</Children>");
    x.Line(1, "</BrowseElement>");
  }
  x.Line(0, "</Server>");
  return x.Take();
}

namespace {

// Accepts the numeric references Escape writes as well as the five named ones. Anything else, such
// as a lone ampersand or an unknown name, is kept as plain text and not treated as an error.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view ref = text.substr(i + 1, end - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    char c = 0;
    for (const auto& [name, ch] : kNamed)
      if (ref == name) c = ch;
    // At most three digits are accepted, so stoi cannot overflow. Number 38 gives the ampersand,
    // while number 0 leaves c at zero and counts as unknown.
    if (!c && ref.size() >= 2 && ref[0] == '#' && ref.find_first_not_of("0123456789", 1) == std::string_view::npos &&
        ref.size() <= 4)
      c = static_cast<char>(std::stoi(std::string(ref.substr(1))));
    if (!c) {
      out += text[i];
      continue;
    }
    out += c;
    // Jumps to the semicolon, so the character just produced is not read as the start of another
    // reference.
    i = end;
  }
  return out;
}

// The text between `open` and the next `close` in the line, unescaped; nullopt without `open`.
std::optional<std::string> Between(std::string_view line, std::string_view open, std::string_view close) {
  const size_t at = line.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + open.size();
  const size_t to = line.find(close, from);
  // An opening whose close is not on the same line counts as no match too.
  if (to == std::string_view::npos) return std::nullopt;
  // Unescaping comes after the cut, so an escaped quote or bracket inside a name cannot end it
  // early.
  return Unescape(line.substr(from, to - from));
}

}  // namespace

std::vector<FormerMeterFiles> ReadFormerMeterFiles(const fs::path& file) {
  std::vector<FormerMeterFiles> meters;
  const auto bytes = platform::ReadWholeFile(file);
  if (!bytes) return meters;
  std::string item;  // the ElementName of the item being read
  // This is a view into the bytes read above, which must outlive the loop.
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line feed; then everything left is consumed, and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const size_t tabs = line.find_first_not_of('\t');
    if (tabs == std::string_view::npos) continue;
    if (auto name = Between(line, "<BrowseElement ElementName=\"", "\">")) {
      // One tab marks a meter and three mark an item. The meter starts with its stem unknown and
      // stays so if none of its items fits.
      if (tabs == 1) meters.push_back({*name, "", false});
      if (tabs == 3) item = *name;
      continue;
    }
    auto source = Between(line, "<Attribute Name=\"Source Name\" xsi:type=\"xsd:string\">", "</Attribute>");
    // The first item that yields a stem settles it for the meter, and the remaining items are
    // passed over.
    if (!source || meters.empty() || meters.back().stemKnown) continue;
    // The item's file: the stem, then the profile's "_N_..." or "_" and the entry's name.
    const std::string tail = (item.rfind("_N_", 0) == 0 ? item : "_" + FileNamePart(item)) + ".csv";
    // For item "_N_1_P_plus" and source "M1_N_1_P_plus.csv" the tail is cut off and "M1" remains.
    // A source that does not end in the expected tail is ignored, and the next item gets its turn.
    if (source->size() >= tail.size() && source->compare(source->size() - tail.size(), tail.size(), tail) == 0) {
      meters.back().stem = source->substr(0, source->size() - tail.size());
      meters.back().stemKnown = true;
    }
  }
  return meters;
}

std::error_code WriteHdaConfigXml(const Tables& tables, const fs::path& file, std::vector<std::string>* stemChanges) {
  const std::string text = BuildHdaConfigXml(tables.SET4TM_Array, tables.MeterCount, *tables.catalogue.Get());
  // This has to come before the write below, which replaces the file being compared.
  if (stemChanges) *stemChanges = DescribeStemChanges(tables.SET4TM_Array, tables.MeterCount, ReadFormerMeterFiles(file));
  std::error_code ec;
  const fs::path folder = file.parent_path();
  // A bare file name has no parent, and then there is no folder to create.
  if (!folder.empty() && !fs::exists(folder, ec)) fs::create_directory(folder, ec);
  if (ec) return ec;
  return platform::WriteFileAtomically(file, text);
}

}  // namespace orv
