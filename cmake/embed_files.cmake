# Writes OUTPUT, a C++ source that defines vrx::api::EmbeddedStatusPage() over the bytes of FILES
# (a comma-separated list of names under BASE): the executable carries the status page's files
# itself, so it needs nothing installed beside it on either platform.
# Run as: cmake -DOUTPUT=... -DBASE=... -DFILES=a,b -P embed_files.cmake
string(REPLACE "," ";" names "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  # One char per byte, in hexadecimal: any byte, a NUL among them, survives.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
  string(APPEND arrays "constexpr char kFile${i}[] = {${chars}'\\0'};\n")
  string(APPEND entries "      EmbeddedFile{\"${name}\", std::string_view(kFile${i}, ${bytes})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(source "// Generated from ui/ by cmake/embed_files.cmake at build time; not to be edited.
#include <array>
#include <span>
#include <string_view>

#include \"api/status_page.h\"

namespace vrx::api {
namespace {
${arrays}
constexpr std::array<EmbeddedFile, ${i}> kFiles = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedStatusPage() { return kFiles; }

}  // namespace vrx::api
")
# Written only when it changed, so that a build after an unrelated change compiles nothing here.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${source}" @ONLY)
