#include "config/start_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/files.h"

namespace vrx::config {

namespace {

// No field value holds a control byte other than HTAB, nor DEL: the HTTP/1.1 parser takes one
// for the end of the line (and refuses any but CR LF there), and nghttp2 refuses the value.
bool neverInValue(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The smallest HTTP/1.x head that carries a token is an HTTP/1.0 request (no Host needed) with
// one field. Its parser counts the bound from the first field it has not yet taken in, so the
// request line, taken in before, is not counted: "Authorization:Bearer ", the token, two CR LF.
constexpr std::size_t kHTTP1Around = std::string_view("Authorization:Bearer \r\n\r\n").size();

// HTTP/2 counts each field as its name, its value and 32, pseudo-fields included. nghttp2 takes
// no request without a method, scheme, path and authority, none of them empty; a Host field is
// the shorter way to name the authority.
constexpr std::size_t fieldCost(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}
constexpr std::size_t kHTTP2Around = fieldCost(":method", "A") + fieldCost(":scheme", "a") +
                                     fieldCost(":path", "/") + fieldCost("host", "a") +
                                     fieldCost("authorization", "Bearer ");

// The line end that a token ends with, in words.
std::string lineEnd(std::string_view tail) {
  if (tail == "\n") return "a line feed";
  if (tail == "\r\n") return "a carriage return and a line feed";
  if (tail == "\r") return "a carriage return";
  if (tail.find('\r') == std::string_view::npos) return fmt::format("{} line feeds", tail.size());
  return fmt::format("{} line-end bytes", tail.size());
}

// What one class (group, others) may do, from its read (4) and write (2) bits.
std::string_view mayDo(unsigned bits) {
  if (bits == 06U) return "read and write";
  return bits == 04U ? "read" : "write";
}

}  // namespace

std::optional<std::string> TokenProblem(std::string_view token, std::uint32_t maxHeaderBytes) {
  const auto bad = std::find_if(token.begin(), token.end(), neverInValue);
  if (bad != token.end()) {
    const auto offset = static_cast<std::size_t>(bad - token.begin());
    const std::string_view tail = token.substr(offset);
    if (tail.find_first_not_of("\r\n") == std::string_view::npos) {
      return "ends with " + lineEnd(tail);
    }
    return fmt::format("holds a control byte at offset {}", offset);
  }
  // HTTP/1.1 drops the blanks that end a field value; the HTTP/2 session keeps them, as sent.
  const bool http1 = token.empty() || !isBlank(token.back());
  const std::size_t around = http1 ? kHTTP1Around : kHTTP2Around;
  if (token.size() + around <= maxHeaderBytes) return std::nullopt;
  if (http1) {
    return fmt::format("is {} bytes long, more than a {}-byte request head can carry", token.size(),
                       maxHeaderBytes);
  }
  return fmt::format(
      "ends with a blank, which only HTTP/2 keeps, and is {} bytes long, more than a {}-byte "
      "HTTP/2 request head can carry",
      token.size(), maxHeaderBytes);
}

std::optional<std::string> TokenWarning(std::string_view path, std::string_view token,
                                        std::uint32_t maxHeaderBytes) {
  const auto problem = TokenProblem(token, maxHeaderBytes);
  if (!problem) return std::nullopt;
  return fmt::format("Warning: API token in {} {}: the API will refuse every request", path,
                     *problem);
}

std::optional<std::string> ModeWarning(std::string_view path, unsigned mode, Kept kept) {
  const unsigned matters = kept == Kept::Secret ? 06U : 02U;
  const unsigned group = (mode >> 3U) & matters;
  const unsigned others = mode & matters;
  if (group == 0 && others == 0) return std::nullopt;
  std::string who;
  if (group == others) {
    who = fmt::format("group and others may {}", mayDo(group));
  } else if (others == 0) {
    who = fmt::format("group may {}", mayDo(group));
  } else if (group == 0) {
    who = fmt::format("others may {}", mayDo(others));
  } else {
    who = fmt::format("group may {} it and others may {}", mayDo(group), mayDo(others));
  }
  return fmt::format("Warning: {} has mode {:04o}: {} it", path, mode & 07777U, who);
}

std::vector<std::string> StartWarnings(const Config& cfg, const std::string& dataDir,
                                       std::string_view token) {
  std::vector<std::string> out;
  if (auto warning = TokenWarning(cfg.TokenPath, token, cfg.API.MaxHeaderBytes)) {
    out.push_back(std::move(*warning));
  }
  const std::array<std::pair<const std::string*, Kept>, 4> kept = {{
      {&dataDir, Kept::DataDirectory},
      {&cfg.TokenPath, Kept::Secret},
      {&cfg.TLSKey, Kept::Secret},
      {&cfg.TLSCert, Kept::Certificate},
  }};
  for (const auto& [path, what] : kept) {
    const auto mode = platform::ModeBits(*path);
    if (!mode) continue;
    if (auto warning = ModeWarning(*path, *mode, what)) out.push_back(std::move(*warning));
  }
  return out;
}

}  // namespace vrx::config
