#pragma once
// The read-only web interface: value, signal and configuration pages built from the tables, and
// static files from the `web` folder. Both hosts route every request through RouteWebRequest.
//
// Pages are built as UTF-8 lines and handed out as windows-1251 text (the pages declare that
// charset). Requests read the tables without changing them; a page may show values of
// different moments.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables.h"

namespace orv {

// Content types the router hands out.
inline constexpr std::string_view kTypeHtml = "text/html";
inline constexpr std::string_view kTypeCss = "text/css";
inline constexpr std::string_view kTypeJs = "application/x-javascript";
inline constexpr std::string_view kTypeJpeg = "image/jpeg";
inline constexpr std::string_view kTypeGif = "image/gif";
inline constexpr std::string_view kTypePng = "image/png";
inline constexpr std::string_view kTypeConfigFile = "application/octet-stream";

// Rows a values page shows unless all are asked for.
inline constexpr int kValuesRowLimit = 320;

// A generated page handed out a few lines at a time, so that a page of many meters is never
// held whole while a slow client takes it.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Appends the next part of the page text (windows-1251) to `out`, stopping after about
  // `budget` bytes at the end of a line; returns false once the page is complete. The parts
  // together are the very text RouteWebRequest gives.
  virtual bool Next(std::string& out, size_t budget) = 0;
};

// What the router found for one request.
struct WebRoute {
  // Page text (windows-1251), or the path of a file for pictures and configuration files.
  std::string content;
  std::string cacheControl;
  std::string contentType;
  // From OpenWebRoute only: the producer of a generated page, whose content is then left empty.
  std::shared_ptr<PageSource> page = {};
  // True when `content` is a file path: pictures and configuration files.
  bool IsFile() const;
};

// Where a host's pages come from.
struct WebSite {
  const Tables& tables;
  std::filesystem::path webDir;     // the folder of the static files
  // The folder of SET4TM.cfg and cnf.ini when the host offers them through its authenticated
  // route (the service); empty in the Windows program, which never serves them.
  std::filesystem::path configDir;
};

// The protected documents: "/SET4TM.cfg", "/cnf.ini" and "/test.cfg" (the password probe).
bool IsProtectedDocument(std::string_view document);

// Routes one request by its decoded document path and its raw query text. An empty content
// means "not found".
WebRoute RouteWebRequest(const WebSite& site, std::string_view method, std::string_view document,
                         std::string_view query);

// As RouteWebRequest, but a generated page comes as `page`, to be produced while it is sent. The
// source reads the tables on each call (a page may show values of different moments).
WebRoute OpenWebRoute(const WebSite& site, std::string_view method, std::string_view document,
                      std::string_view query);

// The builders append HTML lines (UTF-8).
void AddPageHeader(std::string_view document, std::vector<std::string>& lines);
void AddValuesTable(const Tables& tables, std::string_view kind, std::string_view query,
                    std::vector<std::string>& lines);
void AddConfigTables(const Tables& tables, std::string_view query, std::vector<std::string>& lines);
void AddPageFooter(std::string_view document, std::vector<std::string>& lines);

// "%XX" escapes turned into bytes and, when `plusIsBlank`, '+' into a blank (form values).
// A malformed escape is kept as it stands.
std::string PercentDecode(std::string_view text, bool plusIsBlank);

// The file of a static document inside `webDir`, or an empty path when the document climbs out
// of it, names it absolutely, holds a backslash or a NUL, or names a configuration file.
std::filesystem::path StaticFilePath(const std::filesystem::path& webDir, std::string_view document);

}  // namespace orv
