#include "api/status_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"

namespace vrx::api {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";

struct PageFile {
  std::string_view name;
  std::string_view bytes;
  std::string_view type;
  std::string etag;
};

std::string_view typeOf(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Type, 6> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  }};
  for (const Type& t : kTypes) {
    if (name.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

// The first 128 bits of the bytes' SHA-256: the tag changes exactly when the file does, and is
// the same in every process built from the same page.
std::string tagOf(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return "\"" + HexEncode(std::span(digest.data(), 16)) + "\"";
}

const std::vector<PageFile>& pageFiles() {
  static const std::vector<PageFile> files = [] {
    std::vector<PageFile> out;
    for (const EmbeddedFile& f : EmbeddedStatusPage()) {
      out.push_back(PageFile{f.Name, f.Bytes, typeOf(f.Name), tagOf(f.Bytes)});
    }
    return out;
  }();
  return files;
}

const PageFile* find(std::string_view name) {
  const auto& files = pageFiles();
  const auto it = std::find_if(files.begin(), files.end(),
                               [&](const PageFile& f) { return f.name == name; });
  return it == files.end() ? nullptr : &*it;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// If-None-Match compares weakly (RFC 9110, 13.1.2): a tag sent back with "W/" still matches.
bool notModified(const Request& req, const std::string& etag) {
  const auto header = req.Header.Get("If-None-Match");
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view candidate = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (candidate == "*") return true;
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (candidate == etag) return true;
  }
  return false;
}

void pageHeaders(Response& res) {
  res.Header.Set("Content-Security-Policy", kStatusPagePolicy);
  res.Header.Set("Referrer-Policy", "no-referrer");
  res.Header.Set("Cross-Origin-Opener-Policy", "same-origin");
  res.Header.Set("Cross-Origin-Resource-Policy", "same-origin");
}

}  // namespace

void ServeStatusPage(Response& res, const Request& req) {
  if (req.Method != "GET" && req.Method != "HEAD") {
    res.Header.Set("Allow", "GET, HEAD");
    writeError(res, kMethodNotAllowed, 405);
    return;
  }
  const std::string_view dir = kStatusPagePath.substr(0, kStatusPagePath.size() - 1);
  if (req.Path == dir) {
    pageHeaders(res);
    res.Status = 301;
    res.Header.Set("Location", req.RawQuery.empty() ? std::string(kStatusPagePath)
                                                    : std::string(kStatusPagePath) + "?" +
                                                          req.RawQuery);
    return;
  }
  std::string_view name = std::string_view(req.Path).substr(kStatusPagePath.size());
  if (name.empty()) name = "index.html";
  const PageFile* file = find(name);
  if (file == nullptr) {
    writeError(res, kNotFound, 404);
    return;
  }
  pageHeaders(res);
  // Always asked again, and answered with 304 while unchanged: the names carry no version, and a
  // page older than its relay would read the API wrongly.
  res.Header.Set("Cache-Control", "no-cache");
  res.Header.Set("ETag", file->etag);
  if (notModified(req, file->etag)) {
    res.Status = 304;
    return;
  }
  res.Status = 200;
  res.Header.Set("Content-Type", file->type);
  res.Body = file->bytes;
}

}  // namespace vrx::api
