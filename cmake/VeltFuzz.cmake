# Fuzz harnesses of the parsers of outside input. Each harness is one source
# defining LLVMFuzzerTestOneInput and aborting when an invariant fails.
#
# velt_add_fuzz_target(<name> SOURCES <files> LIBS <libraries> CORPUS <dir>)
#   always: <name>_replay, the harness with a small main that feeds it every
#     file of the corpus, registered as the ctest test <name>_corpus (label
#     unit), so CI replays the corpus under the sanitizers of its build;
#   with clang and VELT_FUZZ=ON: <name>_fuzz, a libFuzzer program
#     (-fsanitize=fuzzer,address,undefined), run by hand, never by CI:
#       bin/<name>_fuzz -max_total_time=300 <scratch dir> <corpus dir>
#
# VELT_FUZZ=ON also instruments every library of the build for coverage
# (fuzzer-no-link) and the sanitizers, so the fuzzer sees inside the parsers.
option(VELT_FUZZ "Build libFuzzer programs of the fuzz harnesses (clang only)" OFF)

set(VELT_FUZZ_ACTIVE OFF)
if(VELT_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(VELT_FUZZ_ACTIVE ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  else()
    message(WARNING "VELT_FUZZ needs clang; only the corpus replays are built")
  endif()
endif()

add_library(velt_fuzz_replay_main STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cc)

function(velt_add_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS" "SOURCES;LIBS")
  if(NOT arg_SOURCES OR NOT arg_CORPUS)
    message(FATAL_ERROR "velt_add_fuzz_target(${name}) needs SOURCES and CORPUS")
  endif()
  cmake_path(ABSOLUTE_PATH arg_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})

  add_executable(${name}_replay ${arg_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${arg_LIBS} velt_fuzz_replay_main)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${arg_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 300)

  if(VELT_FUZZ_ACTIVE)
    add_executable(${name}_fuzz ${arg_SOURCES})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzz PRIVATE ${arg_LIBS})
  endif()
endfunction()
