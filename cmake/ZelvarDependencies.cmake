# Third-party libraries, as imported targets under the zelvar:: namespace:
#   zelvar::zlib, zelvar::sodium, zelvar::rapidjson, zelvar::crypto (POSIX),
#   zelvar::curl (POSIX), and GoogleTest when tests are built.
# Linux takes Debian's packages; the MinGW build takes Debian's MinGW zlib,
# libsodium built from Debian's source package, and the OS's CNG and WinHTTP.

set(ZELVAR_THIRD_PARTY_DIR "${PROJECT_BINARY_DIR}/third_party")

# RapidJSON is header-only. The build gets its own copy of the headers so that
# the cross build never sees the host's system include folder.
find_path(ZELVAR_RAPIDJSON_SOURCE rapidjson/document.h
          PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT ZELVAR_RAPIDJSON_SOURCE)
  message(FATAL_ERROR "RapidJSON headers not found (Debian package rapidjson-dev)")
endif()
file(COPY "${ZELVAR_RAPIDJSON_SOURCE}/rapidjson"
     DESTINATION "${ZELVAR_THIRD_PARTY_DIR}/include")
add_library(zelvar_rapidjson INTERFACE)
target_include_directories(zelvar_rapidjson SYSTEM INTERFACE "${ZELVAR_THIRD_PARTY_DIR}/include")
add_library(zelvar::rapidjson ALIAS zelvar_rapidjson)

if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  add_library(zelvar::zlib ALIAS ZLIB::ZLIB)
  include(ZelvarLibsodiumMingw)
else()
  find_package(ZLIB REQUIRED)
  add_library(zelvar::zlib ALIAS ZLIB::ZLIB)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(zelvar::crypto ALIAS OpenSSL::Crypto)
  find_package(CURL REQUIRED)
  add_library(zelvar::curl ALIAS CURL::libcurl)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(zelvar::sodium ALIAS PkgConfig::SODIUM)
endif()

if(ZELVAR_BUILD_TESTS)
  set(ZELVAR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources (Debian package googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZELVAR_GOOGLETEST_SOURCE} "${PROJECT_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
endif()
