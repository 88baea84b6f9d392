#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

// Windows speaks UTF-16 in its wide functions; the relay speaks UTF-8 everywhere.
namespace vrx::platform {

std::wstring ToUTF16(std::string_view text);
std::string ToUTF8(std::wstring_view text);

}  // namespace vrx::platform

#endif
