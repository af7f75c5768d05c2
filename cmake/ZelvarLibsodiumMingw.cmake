# libsodium for the MinGW build. Debian ships no MinGW libsodium, so
# scripts/build-libsodium-mingw builds a static one from Debian's own source
# package, once per build tree (a few minutes); later configures find it.

set(ZELVAR_SODIUM_MINGW_PREFIX "${ZELVAR_THIRD_PARTY_DIR}/libsodium-mingw" CACHE PATH
    "Where the MinGW libsodium is, or is built when missing; another build tree's may be reused")
set(_zelvar_sodium_lib "${ZELVAR_SODIUM_MINGW_PREFIX}/lib/libsodium.a")

if(NOT EXISTS "${_zelvar_sodium_lib}")
  message(STATUS "Building libsodium for MinGW from Debian's source package "
                 "into ${ZELVAR_SODIUM_MINGW_PREFIX}")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-libsodium-mingw"
            "${ZELVAR_SODIUM_MINGW_PREFIX}" "${ZELVAR_THIRD_PARTY_DIR}/libsodium-mingw.work"
    RESULT_VARIABLE _zelvar_sodium_result)
  if(NOT _zelvar_sodium_result EQUAL 0 OR NOT EXISTS "${_zelvar_sodium_lib}")
    message(FATAL_ERROR "Building libsodium for MinGW failed (scripts/build-libsodium-mingw)")
  endif()
endif()

add_library(zelvar_sodium STATIC IMPORTED GLOBAL)
set_target_properties(zelvar_sodium PROPERTIES
  IMPORTED_LOCATION "${_zelvar_sodium_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZELVAR_SODIUM_MINGW_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_library(zelvar::sodium ALIAS zelvar_sodium)
