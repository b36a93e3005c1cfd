/*
 * Drives the router in memory, with no server or socket: a fixture fills a Tables object, asks for
 * a route and compares pieces of the answer with expected text. The WebPages tests cover generated
 * pages, which are fetched whole through Page() and turned back to UTF-8, so that the literals
 * here can be compared directly. StaticFiles adds a temporary web folder for the path and type
 * rules, and passes routes on to RespondToRoute to see the status a client would get. Meters must
 * be made before a test changes single values, because MakeMeters sizes the tables and fills the
 * store.
 */
#include "core/web/web_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/text.h"
#include "core/web/http_server.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// Counts hits by searching again one character after each find, so overlapping hits count too:
// "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Meters with poll lists of `params` entries each; every value 230.5 with good quality.
class WebPages : public ::testing::Test {
 protected:
  // Meters are numbered from 1, so list entry i goes to array slot i + 1 and slot 0 stays unused.
  // The order matters: the tables are sized first, then the poll lists are filled, then the store
  // is sized for polling, and only then are values written.
  void MakeMeters(std::vector<std::pair<std::string, int>> meters) {
    t.SizeMeterTables(static_cast<int32_t>(meters.size()));
    for (size_t i = 0; i < meters.size(); ++i) {
      TSET4TM& m = t.SET4TM_Array[i + 1];
      m.Name = meters[i].first;
      m.Kol_Params = meters[i].second;
      // Position p holds parameter p, so in these tests a row's place in the list and its
      // parameter number are the same.
      for (int p = 1; p <= m.Kol_Params; ++p) m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)] = p;
    }
    t.SizeStoreForPolling();
    ValueStore::Writer w(t.store);
    // Parameter 0 of a meter, its link alarm, is left unwritten here; a test that wants a broken
    // link sets it itself.
    for (int32_t m = 1; m <= t.MeterCount; ++m)
      for (int p = 1; p <= t.SET4TM_Array[static_cast<size_t>(m)].Kol_Params; ++p) {
        w.SetValue(ItemNumbers::Meter(m, p), 230.5);
        w.SetQuality(ItemNumbers::Meter(m, p), kQualityGood);
      }
  }
  // Fetches a whole page and checks on the way what every generated page shares. The configuration
  // folder is left empty, and webDir is empty too unless a derived fixture sets it.
  std::string Page(std::string_view doc, std::string_view query = "") {
    WebRoute r = RouteWebRequest(WebSite{t, webDir, {}}, "GET", doc, query);
    EXPECT_EQ(r.contentType, "text/html");
    EXPECT_EQ(r.cacheControl, "no-cache");
    return Cp1251ToUtf8(r.content);
  }
  Tables t;
  fs::path webDir;
};

// Without a query the page shows all 200 rows of M1 and the first 120 of the second meter, which
// makes 320, and then offers the link to the full table. Asking for all or for one meter gives no
// such link.
TEST_F(WebPages, RowLimitAndMeterSelection) {
  // 2 × 200 rows: more than the limit in all, less than it per meter.
  MakeMeters({{"M1", 200}, {"Счетчик 2", 200}});
  // Builds the query as a browser does from a windows-1251 form: every byte becomes %XX and a
  // blank becomes "+". The letter "С" is the single byte D1 there, so it is sent as %D1, while the
  // UTF-8 case below needs %D0%A1.
  const std::string cp1251Query = "p_ti=" + [] {
    std::string enc;
    for (unsigned char c : Utf8ToCp1251("Счетчик 2")) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += c == ' ' ? std::string("+") : std::string(buf);
    }
    return enc;
  }();
  struct Case {
    std::string query;
    int rows;
    bool moreLink;
    std::string selected;
  } cases[] = {
      {"", 320, true, "all"},
      {"p_ti=all", 400, false, "all"},
      {"p_ti=M1", 200, false, "M1"},
      {cp1251Query, 200, false, "Счетчик 2"},            // the form's own encoding
      {"p_ti=%D0%A1%D1%87%D0%B5%D1%82%D1%87%D0%B8%D0%BA%202", 200, false, "Счетчик 2"},  // a typed UTF-8 address
      {"p_ti=nobody", 0, false, ""},
  };
  // An unknown name selects nothing, not even the "all" entry, and lists no rows; it does not fall
  // back to the full table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string page = Page("/titek.php", c.query);
    // The header row opens with a plain "<tr>", so this counts data rows only.
    EXPECT_EQ(Count(page, "<tr class="), c.rows);
    EXPECT_EQ(Count(page, "Показать все данные"), c.moreLink ? 1 : 0);
    EXPECT_EQ(Count(page, " selected>"), c.selected.empty() ? 0 : 1);
    if (!c.selected.empty()) {
      EXPECT_NE(page.find("VALUE=\"" + c.selected + "\" selected>"), std::string::npos);
    }
  }
  // Rows are numbered over the whole table with alternating classes.
  const std::string all = Page("/titek.php", "p_ti=all");
  // The class names run against the numbers: row 1 is "even" and row 400 is "odd". Row 400 is the
  // second meter's 200th, which shows that numbering goes on from one meter to the next.
  EXPECT_NE(all.find("<tr class=\"even\"><td>1</td><td>M1</td>"), std::string::npos);
  EXPECT_NE(all.find("<tr class=\"odd\"><td>400</td><td>Счетчик 2</td>"), std::string::npos);
}

// One row for each outcome of the value cell: two formatted numbers, a missing value on a meter
// whose link is up, a missing value on a meter with the link alarm set, and a negative quality
// that still shows the 230.5 from MakeMeters.
TEST_F(WebPages, ValueCells) {
  MakeMeters({{"A", 3}, {"B", 2}});
  {
    // The inner block ends the writer's life before Page() reads the same store.
    ValueStore::Writer w(t.store);
    w.SetValue(ItemNumbers::Meter(1, 1), 1234.56789);
    w.SetValue(ItemNumbers::Meter(1, 2), -0.0005);
    w.SetQuality(ItemNumbers::Meter(1, 3), kQualityNoValueYet);
    w.SetValue(ItemNumbers::Meter(2, 0), 1.0);  // B's link alarm
    w.SetQuality(ItemNumbers::Meter(2, 1), kQualityNoAnswer);
    w.SetQuality(ItemNumbers::Meter(2, 2), -1);   // below 0 still counts as good
  }
  const std::string page = Page("/");
  std::smatch m;
  std::vector<std::string> cells;
  // Matches only a cell directly followed by the row's end, which is the value column; the header
  // row ends in "</th></tr>" and is passed over.
  std::regex lastCell("<td>([^<]*)</td></tr>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), lastCell); it != std::sregex_iterator(); ++it)
    cells.push_back((*it)[1]);
  EXPECT_EQ(cells, (std::vector<std::string>{"1234.568", "-0.001", "Нет данных", "Нет связи со счетчиком", "230.500"}));
  // The signals page leaves the value cell empty and has its own header row.
  const std::string ts = Page("/tstek.php");
  EXPECT_NE(ts.find("<FORM ACTION=tstek.php METHOD=GET>"), std::string::npos);
  EXPECT_NE(ts.find("<th>Имя Сигнала</th>"), std::string::npos);
  // Three rows of A and two of B, each ending in an empty cell.
  EXPECT_EQ(Count(ts, "<td></td></tr>"), 5);
}

// Runs without meters, so it checks the frame around the tables. An empty `current` means that no
// menu entry is marked, as on the signals, journal and archive pages.
TEST_F(WebPages, HeadersTitlesAndCurrentEntry) {
  struct Case {
    std::string doc, title, current;
  } cases[] = {
      {"/", "Текущие данные. Web-интерфейс ОРС-сервера.", "Данные"},
      {"/titek.php", "Текущие данные. Web-интерфейс ОРС-сервера.", "Данные"},
      {"/tstek.php", "Текущие сигналы. Web-интерфейс ОРС-сервера.", ""},
      {"/reg.php", "Журнал событий. Web-интерфейс ОРС-сервера.", ""},
      {"/config.php", "Конфигурация ОРС-сервера.", "Конфигурация"},
      {"/arch.php", "Архив измерений. Web-интерфейс ОРС-сервера.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string page = Page(c.doc);
    // 41 characters are the first three lines with their breaks: 15 + 2 + 16 + 2 + 6.
    EXPECT_EQ(page.substr(0, 41), "<!DOCTYPE html>\r\n<html lang=\"ru\">\r\n<head>");
    EXPECT_NE(page.find("\r\n  <title>" + c.title + "</title>\r\n  <meta charset=\"Windows-1251\">\r\n"), std::string::npos);
    EXPECT_NE(page.find("\r\n        <span>Текущие данные и конфигурация</span>\r\n"), std::string::npos);
    EXPECT_EQ(Count(page, "class=\"current\""), c.current.empty() ? 0 : 1);
    if (!c.current.empty()) {
      const std::string href = c.doc == "/config.php" ? "config.php" : "titek.php";
      EXPECT_NE(page.find("class=\"current\" href=\"" + href + "\">" + c.current), std::string::npos);
    }
    // 16 characters, 7 + 2 + 7, taken from the very end: the last line has no line break after it.
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\r\n</html>");
  }
}

TEST_F(WebPages, ConfigTables) {
  MakeMeters({{"A", 0}, {"B", 0}, {"C", 0}});
  auto& a = t.SET4TM_Array[1];
  a.Port = "/dev/ttyS0";
  a.Adress = 17;
  a.TypeCRC = 2;
  a.Rus_Name = "Ввод <1>";
  auto& b = t.SET4TM_Array[2];
  b.Port = "10.0.0.5";
  b.RTU_TCP = 1;
  b.PortTCP = 4001;
  b.Adress = 3;
  b.AutoCRC = true;
  b.Zapret_Avto_Opros = true;
  t.SET4TM_Array[3].Port = "10.0.0.5";  // same host, serial form: not on the TCP line
  t.SET4TM_Array[3].TypeCRC = 1;
  // Telephones share the meters' numbering, so entry 1 belongs to A and shows up in A's row.
  t.Telephones[1].NomerTelefona = "+79001234567";
  t.TransparentChannels.push_back({"10.0.0.5:4001", 5001, 200, 0, "вход"});
  t.TransparentChannels.push_back({"/dev/ttyS0", 5002, 100, 0, ""});
  const std::string page = Page("/config.php");
  EXPECT_NE(page.find("<tr class=\"even\"><td>1</td><td>A</td><td>Ввод &lt;1&gt;</td><td>17</td><td>/dev/ttyS0</td>"), std::string::npos);
  // The end of A's row: checksum type 2, channel opening off, polling not forbidden, the telephone
  // number and an empty init string.
  EXPECT_NE(page.find("<td>CRC</td><td>Нет</td><td>Нет</td><td>+79001234567</td><td></td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<td>3</td><td>10.0.0.5:4001</td>"), std::string::npos);
  // B has AutoCRC set, and that text takes the place of any checksum type.
  EXPECT_NE(page.find("<td>Автоопределение</td><td>Нет</td><td>Запрет</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>КС</td>"), std::string::npos);
  // Only B's port text equals the channel name. The comma and blank after the last meter are part
  // of the expected page.
  EXPECT_NE(page.find("<td>1</td><td>10.0.0.5:4001</td><td>5001</td><td>200</td><td>вход</td><td>B (3), </td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<td>2</td><td>/dev/ttyS0</td><td>5002</td><td>100</td><td></td><td>A (17), </td></tr>"), std::string::npos);
}

// A generated page taken in parts of any size is the page the builders give: the lines of
// header, tables and footer joined with CR LF, in windows-1251.
TEST_F(WebPages, PagesInPartsAreThePageText) {
  // The meters cover the awkward cases: the second one runs into the row limit (150 + 170 = 320),
  // the third has a name ending in a lone UTF-8 lead byte, and the fourth has no rows, so its step
  // adds no lines.
  MakeMeters({{"M1", 150}, {"Счетчик 2", 250}, {"bad \xD0", 3}, {"M4", 0}});
  t.SET4TM_Array[2].Rus_Name = "Ввод <2>";
  t.TransparentChannels.push_back({"/dev/ttyS0", 5002, 100, 0, "вход"});
  // A positive quality makes this one cell a "no data" text. The temporary writer is gone at the
  // end of the statement, before a page is made.
  ValueStore::Writer(t.store).SetQuality(ItemNumbers::Meter(1, 7), 1);
  struct Case {
    std::string doc, query;
  } cases[] = {{"/titek.php", ""}, {"/titek.php", "p_ti=all"}, {"/", "p_ti=M1"}, {"/tstek.php", ""},
               {"/config.php", ""}, {"/reg.php", ""}, {"/arch.php", ""}, {"/titek.php", "p_ti=nobody"}};
  for (const auto& c : cases) {
    // The expected text comes from the line builders directly and is converted in one go, so any
    // break lost or doubled where two parts meet shows up as a difference.
    std::vector<std::string> lines;
    AddPageHeader(c.doc, lines);
    if (c.doc == "/config.php")
      AddConfigTables(t, c.query, lines);
    else if (c.doc != "/reg.php" && c.doc != "/arch.php")
      AddValuesTable(t, c.doc == "/tstek.php" ? "ts" : "ti", c.query, lines);
    AddPageFooter(c.doc, lines);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\r\n" : "") + lines[i];
    const std::string expected = Utf8ToCp1251(joined);
    EXPECT_EQ(RouteWebRequest(WebSite{t, webDir, {}}, "GET", c.doc, c.query).content, expected) << c.doc << c.query;
    // A budget of 1 ends a part at the first step that adds lines, 300 bytes cut within the
    // tables, and 16 KiB takes many steps at once.
    for (size_t budget : {size_t{1}, size_t{300}, size_t{16} << 10}) {
      SCOPED_TRACE(c.doc + "?" + c.query + " in parts of " + std::to_string(budget));
      WebRoute r = OpenWebRoute(WebSite{t, webDir, {}}, "GET", c.doc, c.query);
      ASSERT_TRUE(r.page);
      EXPECT_TRUE(r.content.empty());
      std::string text;
      int parts = 0;
      // The cap on parts turns a page that does not finish into a failed test instead of an
      // endless loop.
      for (bool more = true; more && parts < 100000; ++parts) more = r.page->Next(text, budget);
      EXPECT_EQ(text, expected);
      EXPECT_FALSE(r.page->Next(text, budget));  // a complete page stays complete
      EXPECT_EQ(text, expected);
      if (budget == 1) {
        EXPECT_GE(parts, 2);  // header and footer at least come apart
      }
    }
  }
}

// The web folder lies one level inside the temporary root, so secret.css is a real file that a
// climbing path would reach if it were let through.
class StaticFiles : public WebPages {
 protected:
  void SetUp() override {
    root = orv::testing::UniqueTestDir("orv_web_");
    webDir = root / "web";
    fs::create_directories(webDir / "css");
    fs::create_directories(webDir / "img");
    Write(webDir / "css" / "style.css", "body{}");
    Write(webDir / "index-7.html", "\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5");  // windows-1251 text
    Write(webDir / "app.js", "var a;");
    Write(webDir / "img" / "logo.png", "PNG");
    // Where file names ignore case, this is the same file as logo.png. The 404 expected below
    // holds either way, since the type is chosen from the name as requested.
    Write(webDir / "img" / "LOGO.PNG", "PNG");
    Write(webDir / "img" / "a b.gif", "GIF");
    Write(webDir / "notes.txt", "x");
    Write(webDir / "cnf.ini", "[pwd]\npwd=x\n");  // misplaced: must never be served
    Write(root / "secret.css", "secret");
  }
  void TearDown() override { fs::remove_all(root); }
  // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
  // statement, so the file is complete when a test reads it.
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  fs::path root;
};

// The 404 rows get there in different ways: refused by the path rules, no such file, or a file
// that exists but has no type, such as notes.txt.
TEST_F(StaticFiles, RoutingTable) {
  MakeMeters({{"A", 1}});
  struct Case {
    std::string doc;
    int status;
    std::string type;
  } cases[] = {
      {"/css/style.css", 200, "text/css"},
      {"/app.js", 200, "application/x-javascript"},
      {"/index-7.html", 200, "text/html; charset=windows-1251"},
      {"/img/logo.png", 200, "image/png"},
      {"/img/a b.gif", 200, "image/gif"},
      {"/img/LOGO.PNG", 404, ""},          // extension tests are case-sensitive
      {"/notes.txt", 404, ""},             // no type for it
      {"/alarm.php", 404, ""},             // no page of that name
      {"/missing.css", 404, ""},
      {"/cnf.ini", 404, ""},               // the Windows host never serves configuration files
      {"/CNF.INI", 404, ""},
      {"/SET4TM.cfg", 404, ""},
      {"/test.cfg", 404, ""},
      {"/../secret.css", 404, ""},
      {"/css/../../secret.css", 404, ""},
      {"/css/../style.css", 404, ""},      // any climbing is refused
      {"/css\\..\\..\\secret.css", 404, ""},
      {"/" + (root / "secret.css").string(), 404, ""},  // "//tmp/...": stays inside, finds nothing
      {"/C:/secret.css", 404, ""},
      {"/", 200, "text/html; charset=windows-1251"},
  };
  // With no configuration folder the exact names /cnf.ini, /SET4TM.cfg and /test.cfg give an empty
  // route. /CNF.INI is not one of them and is refused by the static path rules instead.
  const WebSite site{t, webDir, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    HttpResponse r = RespondToRoute(RouteWebRequest(site, "GET", c.doc, ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.type);
  }
  // For an image the route carries the file's path, so the response names the file and its body
  // stays empty.
  HttpResponse png = RespondToRoute(RouteWebRequest(site, "GET", "/img/logo.png", ""));
  EXPECT_EQ(png.file, webDir / "img" / "logo.png");
  EXPECT_TRUE(png.body.empty());
  HttpResponse about = RespondToRoute(RouteWebRequest(site, "GET", "/index-7.html", ""));
  EXPECT_EQ(about.body, "\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5");  // sent as stored
  EXPECT_EQ(about.cacheControl, "no-cache");
}

// Generated pages need no web folder, so they still answer 200 when it is gone. A missing
// index-7.html gives 404 even though its route has a content type.
TEST_F(StaticFiles, MissingWebFolderAndProtectedRoute) {
  MakeMeters({{"A", 1}});
  fs::remove_all(webDir);
  const WebSite site{t, webDir, root};
  for (const char* doc : {"/index-7.html", "/css/style.css", "/img/logo.png"})
    EXPECT_EQ(RespondToRoute(RouteWebRequest(site, "GET", doc, "")).status, 404) << doc;
  EXPECT_EQ(RespondToRoute(RouteWebRequest(site, "GET", "/titek.php", "")).status, 200);
  // With a configuration folder the protected documents route to their files there.
  WebRoute cfg = RouteWebRequest(site, "GET", "/SET4TM.cfg", "");
  // The route holds a path and not the file's bytes, so SET4TM.cfg need not exist for this check.
  EXPECT_EQ(cfg.contentType, "application/octet-stream");
  EXPECT_EQ(fs::path(cfg.content), root / "SET4TM.cfg");
  EXPECT_TRUE(RouteWebRequest(site, "GET", "/web/cnf.ini", "").content.empty());
}

TEST(WebText, PercentDecodeAndSecrets) {
  // "%zz" is not hexadecimal and "%4" is cut short, so both stay as they are. The "+" becomes a
  // blank only when the second argument asks for it.
  EXPECT_EQ(PercentDecode("%2e%2E/a+b%20c%zz%4", false), "../a+b c%zz%4");
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
  struct Case {
    std::string a, b;
    // The last pair differs only after a zero byte, so a comparison that stopped there would
    // wrongly find them equal.
    bool equal;
  } cases[] = {{"", "", true}, {"secret", "secret", true}, {"secret", "Secret", false},
               {"secret", "secre", false}, {"", "x", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
