# Helpers shared by every folder.

# Sanitizer builds: suppressions built into the program, so a program run by
# hand ends as cleanly as a test does. One list per sanitizer: cmake/lsan.supp
# (leaks, with -DSANITIZE=ON) and cmake/tsan.supp (-DSANITIZE_THREAD=ON).
foreach(_kind lsan tsan)
  set(_supp ${CMAKE_CURRENT_LIST_DIR}/${_kind}.supp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_supp})
  file(READ ${_supp} SUITE_SUPP_TEXT)
  set(SUITE_SUPP_KIND ${_kind})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${_kind}_default_suppressions.cpp @ONLY CONTENT
"// Generated from cmake/@SUITE_SUPP_KIND@.supp: the sanitizer reads these at start.
extern \"C\" __attribute__((visibility(\"default\"), used)) const char* __@SUITE_SUPP_KIND@_default_suppressions() {
  return R\"supp(@SUITE_SUPP_TEXT@)supp\";
}
")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/lsan_default_options.cpp @ONLY CONTENT
"extern \"C\" __attribute__((visibility(\"default\"), used)) const char* __lsan_default_options() {
  return \"print_suppressions=0\";
}
")

# suite_sanitizer_defaults(<target>): a program or test of a sanitizer build carries the suppressions.
function(suite_sanitizer_defaults target)
  if(SANITIZE)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/lsan_default_suppressions.cpp
                                     ${CMAKE_BINARY_DIR}/generated/lsan_default_options.cpp)
  endif()
  if(SANITIZE_THREAD)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/tsan_default_suppressions.cpp)
  endif()
endfunction()

# suite_add_test(<name> SOURCES ... LIBS ... [TEST_PREFIX <prefix>])
# A GoogleTest program in build/bin, each test discovered by CTest (its name
# led by TEST_PREFIX when given).
function(suite_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  suite_sanitizer_defaults(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # An end-to-end test runs two programs (browsers, call hosts) that keep two
  # cores busy: CTest gives it two of its job slots, so two such tests never
  # share a two-core machine.
  # They are also the longest: a fresh build starts them first (later runs
  # order by the times CTest measured).
  if(T_PROPERTIES MATCHES "(^|;)LABELS;e2e(;|$)")
    list(APPEND T_PROPERTIES PROCESSORS 2)
    if(NOT T_PROPERTIES MATCHES "(^|;)COST;")
      list(APPEND T_PROPERTIES COST 1000)
    endif()
  endif()
  set(prefix_args)
  if(T_TEST_PREFIX)
    set(prefix_args TEST_PREFIX ${T_TEST_PREFIX})
  endif()
  gtest_discover_tests(${name} ${prefix_args}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# suite_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# SOURCES define LLVMFuzzerTestOneInput. Always builds <name>_replay, a CTest
# test that feeds every file of CORPUS (seeds and kept crash inputs) through
# it; with -DFUZZ=ON under clang also builds the libFuzzer program <name>,
# whose libraries the top-level options have instrumented already.
function(suite_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(BUILD_TESTING)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/support/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    # A replay is a test: what system libraries keep for the process's
    # lifetime is not its leak.
    suite_sanitizer_defaults(${name}_replay)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120)
  endif()
  if(FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  endif()
endfunction()

# suite_tests_code_flags(<dir>): every target defined in a tests/ folder at or
# below <dir> gets SUITE_TESTS_CODE_OPTIONS after the configuration's own flags
# (the last -O wins).
set(SUITE_TESTS_CODE_OPTIONS -O1 CACHE STRING "Extra compile options of the tests' own code")
function(suite_tests_code_flags dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    suite_tests_code_flags(${sub})
  endforeach()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(NOT rel MATCHES "(^|/)tests(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY")
      target_compile_options(${t} PRIVATE ${SUITE_TESTS_CODE_OPTIONS})
    endif()
  endforeach()
endfunction()
