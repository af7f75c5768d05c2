# Compiler and linker flags: the sanitizers, the fuzz instrumentation, the
# static Windows build, and warnings as errors for the project's own code
# (zelvar_defaults).

if(ZELVAR_SANITIZE)
  # -O1 and line tables (-g1) are all that the sanitizers' reports need, and
  # build in half the time of -O2 -g.
  add_compile_options(-fsanitize=${ZELVAR_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -O1 -g1)
  add_link_options(-fsanitize=${ZELVAR_SANITIZE})
endif()

if(ZELVAR_FUZZ)
  # Every target gets libFuzzer's coverage instrumentation and the sanitizers;
  # fuzz/ links the fuzz targets with libFuzzer's driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # One .exe that needs nothing beside it but Windows' own DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                          _WIN32_WINNT=0x0601)
endif()

# Warnings as errors for our own code only; third-party code keeps its own.
function(zelvar_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    # RapidJSON's member iterators predate C++20's reversed comparisons, and
    # clang flags every loop over an object for it.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-ambiguous-reversed-operator>
    # The rules internal/base/mutex.h writes down: what a mutex guards, and
    # who holds it.
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
