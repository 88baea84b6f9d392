# The third-party pieces of a Windows build, made from what Debian ships for Linux: Boost and fmt
# are used header-only (Boost.JSON and Boost.URL compiled in one translation unit of ours),
# GoogleTest is built from Debian's source package, and OpenSSL and nghttp2 come from the static
# builds that scripts/openssl-mingw and scripts/nghttp2-mingw leave in their cache.

# Debian's headers live in /usr/include beside glibc's, which must never reach a Windows build:
# a folder of our own links only the libraries' own folders.
set(VRX_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${VRX_HOST_INCLUDE})
foreach(dir boost fmt CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps --windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VRX_HOST_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(vrx_boost_headers INTERFACE)
target_include_directories(vrx_boost_headers SYSTEM INTERFACE ${VRX_HOST_INCLUDE})
# Windows 10 is the oldest Windows the relay runs on.
target_compile_definitions(vrx_boost_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                           NOMINMAX)
target_link_libraries(vrx_boost_headers INTERFACE ws2_32 mswsock bcrypt)
add_library(Boost::headers ALIAS vrx_boost_headers)

add_library(vrx_boost_libs STATIC ${PROJECT_SOURCE_DIR}/src/platform/boost_libs.cpp)
target_link_libraries(vrx_boost_libs PUBLIC vrx_boost_headers)
add_library(Boost::json ALIAS vrx_boost_libs)
add_library(Boost::url ALIAS vrx_boost_libs)

add_library(vrx_fmt INTERFACE)
target_include_directories(vrx_fmt SYSTEM INTERFACE ${VRX_HOST_INCLUDE})
target_compile_definitions(vrx_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vrx_fmt)

if(NOT OPENSSL_ROOT_DIR OR NOT EXISTS ${OPENSSL_ROOT_DIR}/lib/libssl.a)
  message(FATAL_ERROR "OpenSSL for mingw64 not found at '${OPENSSL_ROOT_DIR}': run scripts/openssl-mingw")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_ROOT_DIR}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_ROOT_DIR}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_ROOT_DIR}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(NOT NGHTTP2_ROOT_DIR OR NOT EXISTS ${NGHTTP2_ROOT_DIR}/lib/libnghttp2.a)
  message(FATAL_ERROR "nghttp2 for mingw64 not found at '${NGHTTP2_ROOT_DIR}': run scripts/nghttp2-mingw")
endif()
add_library(vrx_nghttp2 STATIC IMPORTED)
set_target_properties(vrx_nghttp2 PROPERTIES
  IMPORTED_LOCATION ${NGHTTP2_ROOT_DIR}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_ROOT_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
add_library(vrx::nghttp2 ALIAS vrx_nghttp2)

# One .exe that needs no DLL beyond Windows' own: the C++ runtime, libgcc and winpthreads inside.
add_link_options(-static -static-libgcc -static-libstdc++)

if(VRX_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
