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
# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block that
# happens to start 16 bytes into a page for an old glibc's header and reads
# the words before it, so now and then the leak check at exit crashed
# ("Tracer caught signal 11") after a test had passed. Dynamic TLS is still
# reached through each thread's vector, which the static TLS scan covers.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/lsan_default_options.cpp @ONLY CONTENT
"extern \"C\" __attribute__((visibility(\"default\"), used)) const char* __lsan_default_options() {
  return \"print_suppressions=0:intercept_tls_get_addr=0\";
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

# A test that keeps two cores busy (two programs with browsers, two call
# hosts): two of CTest's job slots, and two of the "cores" resource that
# scripts/test sizes to the machine, so two such tests never share two cores
# while lighter tests, which mostly wait, run beside them.
set(SUITE_TWO_CORES PROCESSORS 2 RESOURCE_GROUPS cores:2)

# suite_add_test(<name> SOURCES ... LIBS ... [TEST_PREFIX <prefix>] [PRIVATE_NETWORK])
# A GoogleTest program in build/bin, each test discovered by CTest (its name
# led by TEST_PREFIX when given). With PRIVATE_NETWORK the program runs in a
# network namespace of its own (testing/support/private_network.h): for tests
# that make real connections.
function(suite_add_test name)
  cmake_parse_arguments(T "PRIVATE_NETWORK" "TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set(main GTest::gtest_main)
  if(T_PRIVATE_NETWORK)
    set(main suite_private_network_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${main} GTest::gmock Threads::Threads)
  suite_sanitizer_defaults(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # An end-to-end test keeps two cores busy (SUITE_TWO_CORES). They are also
  # the longest: a fresh build starts them first (later runs order by the
  # times CTest measured).
  if(T_PROPERTIES MATCHES "(^|;)LABELS;e2e(;|$)")
    list(APPEND T_PROPERTIES ${SUITE_TWO_CORES})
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
# (the last -O wins); a program defined elsewhere gets them on its sources
# that sit in a tests/ folder.
set(SUITE_TESTS_CODE_OPTIONS -O1 CACHE STRING "Extra compile options of the tests' own code")
# The tests' sources compile SUITE_TESTS_UNITY at a time in one translation
# unit: most of a test file's compile time is the same gtest, gmock and
# product headers and their instantiations. 0 or 1 compiles them one by one.
set(SUITE_TESTS_UNITY 8 CACHE STRING "How many test sources compile together")

# suite_unity_sources(<target>): replaces the target's C++ sources of the
# source tree by generated files that each include up to SUITE_TESTS_UNITY of
# them. They include by a path relative to the build folder, so a clone at
# another path hashes the same for the compiler cache. A source with the
# property SUITE_NO_UNITY compiles alone. With TESTS_ONLY only sources in a
# tests/ folder are taken, and they (and the generated files) compile with
# SUITE_TESTS_CODE_OPTIONS.
function(suite_unity_sources target)
  cmake_parse_arguments(U "TESTS_ONLY" "" "" ${ARGN})
  set(unity_size ${SUITE_TESTS_UNITY})
  if(unity_size LESS 2)
    set(unity_size 1)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(kept)
  set(batch)
  set(batches)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      list(APPEND kept ${src})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE abs)
    get_source_file_property(alone ${abs} DIRECTORY ${src_dir} SUITE_NO_UNITY)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} NORMALIZE in_build)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(U_TESTS_ONLY AND NOT rel MATCHES "(^|/)tests/")
      list(APPEND kept ${src})
      continue()
    endif()
    if(U_TESTS_ONLY)
      set_source_files_properties(${abs} DIRECTORY ${src_dir} PROPERTIES COMPILE_OPTIONS "${SUITE_TESTS_CODE_OPTIONS}")
    endif()
    if(NOT abs MATCHES "\\.(cpp|cc|cxx)$" OR alone OR NOT in_tree OR in_build OR unity_size EQUAL 1)
      list(APPEND kept ${src})
      continue()
    endif()
    list(APPEND batch ${abs})
    list(LENGTH batch n)
    if(n EQUAL unity_size)
      list(JOIN batch "|" joined)
      list(APPEND batches ${joined})
      set(batch)
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "|" joined)
    list(APPEND batches ${joined})
  endif()
  set(out_dir ${bin_dir}/unity-${target})
  set(generated)
  set(i 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "|" ";" files "${joined}")
    list(LENGTH files n)
    if(n EQUAL 1)
      list(APPEND kept ${files})
      continue()
    endif()
    set(text "// Generated: ${target}'s test sources compiled as one unit.\n")
    foreach(f IN LISTS files)
      file(RELATIVE_PATH rel ${out_dir} ${f})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(unity ${out_dir}/unity_${i}.cpp)
    file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
    # A fixture in a file's anonymous namespace is no less private for the
    # file being included: the warning about it speaks of real headers.
    set(options -Wno-subobject-linkage)
    if(U_TESTS_ONLY)
      list(PREPEND options ${SUITE_TESTS_CODE_OPTIONS})
    endif()
    set_source_files_properties(${unity} DIRECTORY ${src_dir} PROPERTIES COMPILE_OPTIONS "${options}")
    list(APPEND generated ${unity})
    math(EXPR i "${i} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${generated})
endfunction()

function(suite_tests_code_flags dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    suite_tests_code_flags(${sub})
  endforeach()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT rel MATCHES "(^|/)tests(/|$)")
      if(type STREQUAL "EXECUTABLE")
        suite_unity_sources(${t} TESTS_ONLY)
      endif()
    elseif(type MATCHES "EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY")
      target_compile_options(${t} PRIVATE ${SUITE_TESTS_CODE_OPTIONS})
      suite_unity_sources(${t})
    endif()
  endforeach()
endfunction()
