#include "api/request_head.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>

#include "common/text.h"

namespace vrx::api {

namespace {

constexpr std::string_view kOptionalWhitespace = " \t";

std::string_view trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kOptionalWhitespace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kOptionalWhitespace) - begin + 1);
}

// Calls `each` with every member of a comma-separated field value, blanks around it removed and
// empty members skipped, as the list syntax allows.
template <class Each>
void forEachMember(std::string_view value, Each each) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto member = trim(value.substr(0, comma));
    if (!member.empty()) each(member);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// uri-host [ ":" port ], without user information.
bool validHost(std::string_view value) {
  const auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

std::optional<Refusal> checkFields(const RequestHead& head) {
  if (head.Version < 20) {
    std::size_t hosts = 0;
    for (const auto& f : head.Fields.Fields()) {
      if (!EqualFold(f.Name, "Host")) continue;
      if (++hosts > 1 || !validHost(f.Value)) return Refusal{400};
    }
    if (hosts == 0 && head.Version == 11) return Refusal{400};
  }
  bool unknownCoding = false;
  std::size_t chunked = 0;
  bool unmetExpectation = false;
  for (const auto& f : head.Fields.Fields()) {
    if (EqualFold(f.Name, "Transfer-Encoding")) {
      forEachMember(f.Value, [&](std::string_view coding) {
        const auto name = trim(coding.substr(0, coding.find(';')));
        if (EqualFold(name, "chunked")) {
          ++chunked;
        } else {
          unknownCoding = true;
        }
      });
    } else if (EqualFold(f.Name, "Expect")) {
      forEachMember(f.Value, [&](std::string_view expectation) {
        if (!EqualFold(expectation, "100-continue")) unmetExpectation = true;
      });
    }
  }
  if (unknownCoding) return Refusal{501};
  // Chunked twice leaves the body's length to guesswork, the stuff of request smuggling.
  if (chunked > 1) return Refusal{400};
  if (unmetExpectation) return Refusal{417};
  return std::nullopt;
}

}  // namespace

std::variant<Request, Refusal> ReadHead(RequestHead head, std::string remoteAddr) {
  const std::string_view target = head.Target;
  // Authority form belongs to CONNECT and asterisk form to a server-wide OPTIONS; the relay has
  // neither. Such a target names no path, so it must not reach the router, which would redirect
  // it to one of its own making.
  if (head.Method == "CONNECT") return Refusal{501};
  if (target == "*") return Refusal{head.Method == "OPTIONS" ? 501 : 400};

  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
  std::optional<boost::urls::url_view> absolute;
  if (target.starts_with('/')) {
    const auto mark = target.find('?');
    path = target.substr(0, mark);
    if (mark != std::string_view::npos) {
      query = target.substr(mark + 1);
      hasQuery = true;
    }
  } else {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return Refusal{400};
    absolute = *uri;
    path = absolute->encoded_path();
    // "http://host" names the same resource as "http://host/"; a path that is not rooted
    // ("mailto:a") names nothing here, and must not reach the router as a path.
    if (path.empty()) path = "/";
    if (!path.starts_with('/')) return Refusal{400};
    query = absolute->encoded_query();
    hasQuery = absolute->has_query();
  }
  const auto parsedPath = boost::urls::parse_path(path);
  if (!parsedPath) return Refusal{400};
  if (auto refused = checkFields(head)) return *refused;

  Request req;
  req.Method = std::string(head.Method);
  // The path's escapes decode; the query's stay as sent.
  req.Path = parsedPath->buffer().decode();
  if (hasQuery) req.RawQuery = std::string(query);
  req.Header = std::move(head.Fields);
  req.RemoteAddr = std::move(remoteAddr);
  return req;
}

std::string RefusalText(int status) {
  const auto code = static_cast<boost::beast::http::status>(status);
  return std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(code));
}

}  // namespace vrx::api
