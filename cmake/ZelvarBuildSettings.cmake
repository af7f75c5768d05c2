# The build settings, compiled into one small source file per executable.
#
# They are an interface: outside scripts pass them as
# -DZELVAR_VERSION=... -DZELVAR_PUBLIC_KEY=... -DZELVAR_DEFAULT_UPDATE_URL=...
# The public key is checked here, so that no launcher is built around a
# private key or around a value that verifies nothing without a word.

set(_zelvar_loopback_url "http://127.0.0.1:8080/zelvar/windows/")
set(ZELVAR_VERSION "" CACHE STRING
    "Version text in the banner; empty takes the checkout's short revision, or \"dev\"")
set(ZELVAR_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public keys (base64, 44 characters each, separated by commas) that verify the signed manifest")
set(ZELVAR_DEFAULT_UPDATE_URL "${_zelvar_loopback_url}" CACHE STRING
    "Base URL of the distribution, used unless ZELVAR_UPDATE_URL or --update-url= says otherwise")

if(ZELVAR_VERSION STREQUAL "")
  execute_process(
    COMMAND git rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _zelvar_revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _zelvar_git_result
    ERROR_QUIET)
  if(_zelvar_git_result EQUAL 0 AND _zelvar_revision MATCHES "^[0-9a-f]+$")
    set(ZELVAR_EFFECTIVE_VERSION "${_zelvar_revision}")
  else()
    set(ZELVAR_EFFECTIVE_VERSION "dev")
  endif()
else()
  set(ZELVAR_EFFECTIVE_VERSION "${ZELVAR_VERSION}")
endif()

# The messages below never show the value they judge: it may be a secret.
string(CONCAT _zelvar_get_key
  "  -DZELVAR_PUBLIC_KEY=\"$(zelvar-publish public-key publisher.key)\"\n"
  "(zelvar-publish keygen publisher.key makes a key file first: README, Shipping a game with it)")
string(STRIP "${ZELVAR_PUBLIC_KEY}" _zelvar_key)
# One or more public keys, separated by commas or white space: launchers that
# trust the old key and the new one while the signing moves to the new.
set(_zelvar_key_bad FALSE)
set(_zelvar_key_private FALSE)
set(_zelvar_key_list "")
if(_zelvar_key MATCHES ";")
  set(_zelvar_key_bad TRUE)
elseif(NOT _zelvar_key STREQUAL "")
  string(REGEX REPLACE "[, \t\r\n]+" ";" _zelvar_key_list "${_zelvar_key}")
endif()
foreach(_zelvar_one IN LISTS _zelvar_key_list)
  string(LENGTH "${_zelvar_one}" _zelvar_one_length)
  if(_zelvar_one_length EQUAL 88 AND _zelvar_one MATCHES "^[A-Za-z0-9+/]+==$")
    set(_zelvar_key_private TRUE)
  elseif(NOT _zelvar_one_length EQUAL 44 OR NOT _zelvar_one MATCHES "^[A-Za-z0-9+/]+=$")
    set(_zelvar_key_bad TRUE)
  endif()
endforeach()
if(_zelvar_key MATCHES "zelvar-ed25519-seed|PRIVATE KEY" OR _zelvar_key_private)
  # A key file's line, a PEM private key, or the 64 bytes of a secret key
  # (seed and public key): gone from the cache before anything else sees it.
  set(ZELVAR_PUBLIC_KEY "" CACHE STRING
      "Ed25519 public keys (base64, 44 characters each, separated by commas) that verify the signed manifest" FORCE)
  message(FATAL_ERROR
    "ZELVAR_PUBLIC_KEY holds a private key, which must never go into a launcher: whoever "
    "has the launcher could read it and sign releases that every launcher installs. It has "
    "been removed from this build folder's cache. Give the public key instead:\n"
    "${_zelvar_get_key}")
endif()
if(_zelvar_key_bad)
  message(FATAL_ERROR
    "ZELVAR_PUBLIC_KEY is not a list of Ed25519 public keys, each of 32 bytes in base64: 43 "
    "characters of A-Z, a-z, 0-9, + and /, then \"=\", separated by commas. A launcher built "
    "with it "
    "would refuse every update. Give the public key of the publisher's key file:\n"
    "${_zelvar_get_key}")
endif()

# Told at the end of the configure output, where it is read, rather than
# as the first thing a newcomer meets.
function(_zelvar_tell_settings)
  if(_zelvar_key STREQUAL "")
    string(CONCAT text "ZELVAR_PUBLIC_KEY is empty: the zelvar-launcher of this build refuses "
                       "every update and starts the installed game, which is enough for the "
                       "tests but not for players")
    if(ZELVAR_DEFAULT_UPDATE_URL STREQUAL _zelvar_loopback_url)
      string(APPEND text ", and it looks for updates at ${_zelvar_loopback_url}, on the "
                         "player's own computer")
    endif()
    string(APPEND text ". For players, build with\n" "${_zelvar_get_key}")
    message(NOTICE "\nNote: ${text}\n")
  elseif(ZELVAR_DEFAULT_UPDATE_URL STREQUAL _zelvar_loopback_url)
    message(WARNING
      "ZELVAR_DEFAULT_UPDATE_URL is left at its default: the launcher looks for updates at "
      "${_zelvar_loopback_url}, on the player's own computer, where no server runs. Give the "
      "base URL of your distribution:\n"
      "  -DZELVAR_DEFAULT_UPDATE_URL=https://updates.example.com/zelvar/windows/")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _zelvar_tell_settings)

function(_zelvar_cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes a source file that defines the three settings and returns its path.
function(zelvar_settings_source out name version key url)
  _zelvar_cxx_literal(ZELVAR_VERSION_LITERAL "${version}")
  _zelvar_cxx_literal(ZELVAR_PUBLIC_KEY_LITERAL "${key}")
  _zelvar_cxx_literal(ZELVAR_DEFAULT_UPDATE_URL_LITERAL "${url}")
  set(file "${PROJECT_BINARY_DIR}/generated/${name}.cc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.cc.in" "${file}" @ONLY)
  set(${out} "${file}" PARENT_SCOPE)
endfunction()
