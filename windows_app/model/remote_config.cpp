/*
 * Exchanges the meter list and settings files with a remote service over blocking HTTP requests,
 * and keeps the service's address in conf_dev.ini. A RemoteFileClient prepares its authorization
 * header once; Get and Post then pass through Exchange, which opens a connection for each request,
 * and AnswerBody, which turns the status into a body or a RemoteError. ReadRemoteConfig saves what
 * it receives to the program folder and only then loads the list into the tables, while
 * WriteRemoteConfig sends the files as they lie on disk. Both put network and status failures into
 * the RemoteOutcome they return, as text for the user.
 */
#include "windows_app/model/remote_config.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "windows_app/model/config_file_messages.h"

namespace orv::app {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// The password is no part of the stored endpoint; callers hand it over separately for each read or
// write.
RemoteEndpoint LoadRemoteEndpoint(const fs::path& confDevIni) {
  IniFile ini = IniFile::Load(confDevIni);
  RemoteEndpoint e;
  e.address = ini.ReadString("Ed", "IP_addr", "");
  // 810 is used when the file names no port. The range is not checked here but in Exchange, before
  // a connection is tried.
  e.port = ini.ReadInteger("Ed", "port", 810);
  e.login = ini.ReadString("Ed", "login", "");
  return e;
}

bool SaveRemoteEndpoint(const fs::path& confDevIni, const RemoteEndpoint& e) {
  // The existing file is loaded and three keys are set on it, rather than starting from an empty
  // one, so its other entries are not dropped by the save.
  IniFile ini = IniFile::Load(confDevIni);
  ini.WriteString("Ed", "IP_addr", e.address);
  ini.WriteInteger("Ed", "port", e.port);
  ini.WriteString("Ed", "login", e.login);
  return ini.Save(confDevIni);
}

RemoteFileClient::RemoteFileClient(std::string address, int32_t port, std::string password,
                                   std::chrono::milliseconds timeout)
    : address_(std::move(address)), port_(port), timeout_(timeout) {
  // The user name before the colon is left empty: the service gets the password alone, and the
  // endpoint's login is not sent. Password "abc" gives ":abc", encoded as "OmFiYw==".
  const std::string credentials = ":" + password;
  std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
  // The buffer is first sized by encoded_size, then cut to the count encode reports, so no filler
  // NULs get into the header.
  encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
  authorization_ = "Basic " + encoded;
}

namespace {

// The parser of the service's answers: a received file may be large, but not without bound.
void LimitAnswer(http::response_parser<http::string_body>& parser) { parser.body_limit(64 * 1024 * 1024); }

// The system's text of a network error as UTF-8 (on Windows it comes in the ANSI code page).
std::string SystemText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::SystemErrorText(ec.value());
  return ec.message();
}

// The text starts in the genitive because the callers put "Ошибка " before it. Codes without a
// wording of their own fall through to the system's text at the end.
std::string ConnectionText(const boost::system::error_code& ec, const std::string& address, int32_t port,
                           std::chrono::milliseconds timeout) {
  const std::string where = "связи с " + address + ":" + std::to_string(port) + ": ";
  // Whole seconds, rounded down but at least 1: 2500 ms is shown as 2, 500 ms as 1.
  if (ec == beast::error::timeout || ec == net::error::timed_out)
    return where + "служба не ответила за " + std::to_string(std::max<int64_t>(1, timeout.count() / 1000)) + " с.";
  if (ec == net::error::connection_refused)
    return where + "соединение отвергнуто: служба не запущена или указан не тот порт.";
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again || ec == net::error::no_data)
    return "связи: адрес «" + address + "» не найден.";
  if (ec == net::error::connection_reset || ec == net::error::connection_aborted || ec == net::error::eof ||
      ec == http::error::end_of_stream)
    return where + "служба разорвала соединение.";
  if (ec == net::error::network_unreachable || ec == net::error::host_unreachable)
    return where + "сеть или компьютер недоступны.";
  return where + SystemText(ec) + ".";
}

http::response<http::string_body> Exchange(const std::string& address, int32_t port, http::verb verb,
                                           const std::string& target, const std::string& authorization,
                                           const std::string& body, std::chrono::milliseconds timeout) {
  // Checked outside the try block, so a bad port is reported as a settings error and not as a
  // connection error.
  if (port < 1 || port > 65535) throw RemoteError("в настройках: неверный порт " + std::to_string(port));
  try {
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    stream.connect(resolver.resolve(address, std::to_string(port)));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, address + ":" + std::to_string(port));
    req.set(http::field::authorization, authorization);
    req.set(http::field::accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/octet-stream");
      req.body() = body;
    }
    // Must follow the body assignment: it derives Content-Length from the body as it stands now.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Has to be set before the read, since Beast's default limit for a response body is lower (8
    // MB). A body over the limit fails the read and is reported through ConnectionText.
    LimitAnswer(parser);
    http::read(stream, buffer, parser);
    beast::error_code ec;
    // The answer is complete by now, so an error while closing, such as the peer having closed
    // first, is dropped.
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    return parser.release();
  } catch (const beast::system_error& e) {
    throw RemoteError(ConnectionText(e.code(), address, port, timeout));
  }
}

// What went wrong, for a user: the status code stays in brackets for whoever has to look further.
std::string StatusText(const http::response<http::string_body>& r, const std::string& address, int32_t port,
                       const std::string& fileName) {
  const std::string status = "HTTP " + std::to_string(r.result_int()) + " " + std::string(r.reason());
  const std::string where = address + ":" + std::to_string(port);
  switch (r.result()) {
    case http::status::unauthorized:
      return "доступа: неверный пароль (служба " + where + " ответила " + status + ").";
    case http::status::forbidden:
      return "доступа: служба " + where + " не дает доступа к файлу " + fileName + " (" + status + ").";
    case http::status::not_found:
      return "службы " + where + ": файл " + fileName + " ей неизвестен (" + status + ").";
    case http::status::payload_too_large:
      return "службы " + where + ": файл " + fileName + " слишком велик для нее (" + status + ").";
    case http::status::unprocessable_entity: {
      // The service read the file as it would at its start and says where it could not: one line
      // of its text, control bytes shown as blanks (a NUL would cut the message short).
      constexpr size_t kWhyBytes = 300;
      // TrimBlanks comes before the cut, so leading blanks do not use up the 300 bytes.
      std::string why(TrimBlanks(r.body()).substr(0, kWhyBytes));
      for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      // Trimmed a second time because the cut may end on a blank and replaced control bytes may
      // now stand at either end.
      why = std::string(TrimBlanks(why));
      return "службы " + where + ": файл " + fileName + " не принят, служба работает с прежним: " + why + " (" + status + ").";
    }
    default:
      break;
  }
  // Reached only by codes the switch does not name: 503 is told as a failure of the service, 409
  // or 302 as a request not carried out.
  if (r.result_int() >= 500)
    return "службы " + where + ": сбой службы при обработке файла " + fileName + " (" + status + ").";
  return "службы " + where + ": запрос файла " + fileName + " не выполнен (" + status + ").";
}


// What an answer means: a GET's 404 is a file the service does not have, the same as an empty one.
std::string AnswerBody(const http::response<http::string_body>& r, bool isGet, const std::string& address, int32_t port,
                       const std::string& fileName) {
  if (isGet && r.result() == http::status::not_found) return {};
  // Redirects are not followed: 302 is an error like 403, while 200 and 204 pass. A POST answered
  // 404 also ends here, because the exception above is for GET alone.
  if (r.result_int() >= 300) throw RemoteError(StatusText(r, address, port, fileName));
  return r.body();
}

}  // namespace

// Applies the body limit and status rules of a live exchange to an answer already held in memory.
// Bytes after the end of the message are ignored.
std::string TakeRemoteAnswer(std::string_view bytes, bool isGet, const std::string& address, int32_t port,
                             const std::string& fileName) {
  http::response_parser<http::string_body> parser;
  LimitAnswer(parser);
  beast::error_code ec;
  net::const_buffer rest(bytes.data(), bytes.size());
  while (!parser.is_done() && rest.size() > 0) {
    const size_t used = parser.put(rest, ec);
    // need_more only says that the rest is too short to parse further. It is cleared so that the
    // end-of-input check below decides whether the answer was complete.
    if (ec == http::error::need_more) ec = {};
    if (ec) throw RemoteError(ec.message());
    // Without progress the same bytes would be offered again for ever.
    if (used == 0) break;
    rest += used;
  }
  // The connection's end: an answer whose body runs to it ends here; any other is cut short.
  if (!parser.is_done()) parser.put_eof(ec);
  // An answer announcing Content-Length 10 but carrying 4 body bytes fails here; one without a
  // length is complete with whatever came.
  if (ec || !parser.is_done()) throw RemoteError(ec ? ec.message() : http::make_error_code(http::error::partial_message).message());
  return AnswerBody(parser.get(), isGet, address, port, fileName);
}

// An empty result means either an empty file or one the service does not have; callers cannot tell
// them apart.
std::string RemoteFileClient::Get(const std::string& fileName) const {
  return AnswerBody(Exchange(address_, port_, http::verb::get, "/" + fileName, authorization_, {}, timeout_), true,
                    address_, port_, fileName);
}

void RemoteFileClient::Post(const std::string& fileName, const std::string& bytes) const {
  // Called for its exception only: the body of a successful answer is not used.
  AnswerBody(Exchange(address_, port_, http::verb::post, "/" + fileName, authorization_, bytes, timeout_), false,
             address_, port_, fileName);
}

namespace {

// Received configuration files hold passwords: owner-only on disk.
void SaveReceived(const fs::path& path, const std::string& bytes) {
  if (auto ec = platform::WriteFileAtomically(path, bytes, platform::FileAccess::OwnerOnly))
    throw RemoteError("записи файла " + PathText(path) + ": " + platform::ErrorText(ec) + ".");
}

}  // namespace

RemoteOutcome ReadRemoteConfig(const RemoteEndpoint& endpoint, const std::string& password,
                               const fs::path& programDir, Tables& tables) {
  RemoteFileClient client(endpoint.address, endpoint.port, password);
  try {
    client.Get("test.cfg");  // a probe whose answer does not matter
  } catch (const RemoteError&) {
  }
  RemoteOutcome out;
  try {
    const std::string meterList = client.Get("SET4TM.cfg");
    // An empty answer must not replace the local list. The settings are still fetched in that
    // case, and the missing list is reported further down.
    if (!meterList.empty()) SaveReceived(programDir / "SET4TM.cfg", meterList);
    const std::string cnf = client.Get("cnf.ini");
    if (!cnf.empty()) {
      SaveReceived(programDir / "cnf.ini", cnf);
      // Set as soon as cnf.ini is replaced, so it stays true even if a later step fails and the
      // caller can still reload the settings.
      out.settingsChanged = true;
    }
    // Reached only after both requests and the saves succeeded, so an endpoint that failed is not
    // remembered.
    SaveRemoteEndpoint(programDir / "conf_dev.ini", endpoint);
    if (meterList.empty()) {
      out.message = "Не найден файл на устройстве ";
      out.error = true;
      return out;
    }
    // The service's profile switches stay as they are, so writing the list back keeps them.
    LoadMeterListFile(programDir / "SET4TM.cfg", tables, {.configuratorMode = false});
    out.meterListChanged = true;
    out.message = "Конфигурация считана успешно ";
  } catch (const MeterListError& e) {
    // The unreadable list already lies on disk as SET4TM.cfg. The flag lets Program keep that file
    // aside before it next writes the list.
    out.message = MeterListErrorText(programDir / "SET4TM.cfg", e.problem()) + "\nСписок счетчиков не изменен.";
    out.error = true;
    out.meterListDamaged = true;
  } catch (const std::exception& e) {
    out.message = std::string("Ошибка ") + e.what();
    out.error = true;
  }
  return out;
}

// Sends the files from disk, not the tables in memory, so changes must be saved before this is
// called.
RemoteOutcome WriteRemoteConfig(const RemoteEndpoint& endpoint, const std::string& password,
                                const fs::path& programDir) {
  RemoteFileClient client(endpoint.address, endpoint.port, password);
  try {
    // The same probe as in the read: its result and any RemoteError are ignored, and real failures
    // show up in the posts below.
    client.Get("test.cfg");
  } catch (const RemoteError&) {
  }
  RemoteOutcome out;
  try {
    for (const char* name : {"SET4TM.cfg", "cnf.ini"}) {
      auto bytes = platform::ReadWholeFile(programDir / name);
      // The throw ends the loop, so a missing SET4TM.cfg means cnf.ini is not sent either.
      if (!bytes) throw RemoteError("чтения файла " + PathText(programDir / name) + ": файла нет.");
      client.Post(name, *bytes);
    }
    SaveRemoteEndpoint(programDir / "conf_dev.ini", endpoint);
    out.message = "Конфигурация записана успешно ";
  } catch (const std::exception& e) {
    out.message = std::string("Ошибка ") + e.what();
    out.error = true;
  }
  return out;
}

}  // namespace orv::app
