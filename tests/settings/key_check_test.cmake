# The build settings' check of ZELVAR_PUBLIC_KEY and of the default URL:
# configures the probe project with one value after another and reads what
# CMake says. A private key is refused, never shown, and gone from the
# cache, also among others; a value that is not a list of public keys
# (separated by commas or white space) is refused; an empty one and
# the loopback URL are told at the end, plainly.
#   cmake -DPROBE_DIR=... -DWORK_DIR=... -DKEY_FILE=... -P key_check_test.cmake

file(READ "${KEY_FILE}" key_file_line)
string(STRIP "${key_file_line}" key_file_line)
string(REGEX REPLACE "^[^ ]+ " "" seed "${key_file_line}")
set(public_key "joP5Ecs9nI7Vyce7khpC+eNKMu7qZMsvXGqJj8fiwvY=")
set(url "https://updates.example.com/zelvar/windows/")
# 64 bytes in base64: a secret key as libsodium keeps it, seed and public key.
set(secret64 "${seed}")
string(REGEX REPLACE "=$" "" secret64 "${secret64}")
set(secret64 "${secret64}${secret64}==")

set(failures 0)
# case NAME KEY URL RESULT(0|1) WANT [NOT]
#   WANT: a regular expression the output must match; NOT: one it must not.
function(check name key url result want not)
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  set(args -S "${PROBE_DIR}" -B "${dir}" -DZELVAR_VERSION=probe "-DZELVAR_PUBLIC_KEY=${key}")
  if(NOT url STREQUAL "")
    list(APPEND args "-DZELVAR_DEFAULT_UPDATE_URL=${url}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  set(bad "")
  if(NOT (code EQUAL 0) EQUAL (result EQUAL 0))
    string(APPEND bad " exit code ${code}")
  endif()
  if(NOT all MATCHES "${want}")
    string(APPEND bad " no match for \"${want}\"")
  endif()
  if(NOT not STREQUAL "" AND all MATCHES "${not}")
    string(APPEND bad " a match for \"${not}\"")
  endif()
  if(NOT result EQUAL 0)
    # Whatever was refused is neither shown nor kept.
    string(STRIP "${key}" stripped)
    string(FIND "${all}" "${stripped}" shown)
    file(READ "${dir}/CMakeCache.txt" cache)
    string(FIND "${cache}" "${stripped}" kept)
    if(result EQUAL 2 AND NOT kept EQUAL -1)
      string(APPEND bad " the value stays in CMakeCache.txt")
    endif()
    if(NOT shown EQUAL -1)
      string(APPEND bad " the value is shown")
    endif()
  endif()
  if(bad STREQUAL "")
    message(STATUS "ok: ${name}")
  else()
    message(STATUS "FAILED: ${name}:${bad}\n${all}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

set(how_to "zelvar-publish public-key publisher.key")
# RESULT: 0 configures, 1 refused, 2 refused and removed from the cache.
check(good-key "${public_key}" "${url}" 0 "Configuring done" "Warning|Note|Error")
check(good-key-with-white-space " ${public_key}\t" "${url}" 0 "Configuring done" "Warning|Error")
check(loopback-url "${public_key}" "" 0
      "Warning.*ZELVAR_DEFAULT_UPDATE_URL is left at its default.*127[.]0[.]0[.]1" "Error")
check(empty-key "" "${url}" 0
      "Note: ZELVAR_PUBLIC_KEY is empty.*${how_to}" "Warning|Error|127[.]0")
check(empty-key-and-url "" "" 0 "Note: ZELVAR_PUBLIC_KEY is empty.*on the player's own computer"
      "Warning")
check(key-file-line "${key_file_line}" "${url}" 2 "holds a private key.*${how_to}" "")
check(key-file-line-with-line-feed "${key_file_line}\n" "${url}" 2 "holds a private key" "")
check(secret-key-64-bytes "${secret64}" "${url}" 2 "holds a private key" "")
check(pem-private-key "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI${seed}\n-----END PRIVATE KEY-----"
      "${url}" 2 "holds a private key" "")
check(hex-key "a283f911cb3d9c8ed5c9c7bb921a42f9e34a32eeea64cb2f5c6a898fc7e2c2f6" "${url}" 1
      "is not a list of Ed25519.*${how_to}" "")
set(other_key "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
check(two-keys "${public_key},${other_key}" "${url}" 0 "Configuring done" "Warning|Error")
check(three-keys-comma-and-space "${public_key}, ${other_key} ${public_key}" "${url}" 0
      "Configuring done" "Warning|Error")
check(key-and-secret-key "${public_key},${secret64}" "${url}" 2 "holds a private key" "")
check(key-and-bad-key "${public_key},${public_key}x" "${url}" 1 "is not a list of Ed25519" "")
check(key-and-empty "${public_key},,${other_key}" "${url}" 0 "Configuring done" "Error")
check(without-padding "joP5Ecs9nI7Vyce7khpC+eNKMu7qZMsvXGqJj8fiwvY" "${url}" 1
      "is not a list of Ed25519" "")
check(url-safe-alphabet "joP5Ecs9nI7Vyce7khpC-eNKMu7qZMsvXGqJj8fiwvY=" "${url}" 1
      "is not a list of Ed25519" "")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases failed")
endif()
