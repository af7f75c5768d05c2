# The build settings, compiled into one small source file per executable.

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

if(ZELVAR_PUBLIC_KEY STREQUAL "")
  message(WARNING "ZELVAR_PUBLIC_KEY is empty: this launcher cannot verify any "
                  "manifest, so every update will fail and it starts the installed game")
endif()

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
