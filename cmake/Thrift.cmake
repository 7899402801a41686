# Thrift schemas become C++ (and, for tests, Python) at build time with
# Debian's thrift compiler; nothing generated enters the source tree.
include_guard(GLOBAL)
find_program(THRIFT_COMPILER thrift REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET GLOBAL thrift)

# thrift_add_library(<target> <schema.thrift> [generator options...]): a
# static PIC library of the schema's C++ types (<name>_types.cpp), linked to
# the Thrift runtime. The options join the cpp generator's (`templates`: the
# types' read and write are templates on the protocol, and the types have no
# virtual base). The generated code is not ours: it builds without warnings
# shown, and its headers come in as system headers.
function(thrift_add_library target schema)
  get_filename_component(name ${schema} NAME_WE)
  get_filename_component(schema_path ${schema} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen-cpp-${name})
  set(generator cpp:no_skeleton)
  set(byproducts)
  foreach(option ${ARGN})
    string(APPEND generator ",${option}")
    if(option STREQUAL "templates")
      list(APPEND byproducts ${out}/${name}_types.tcc)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out}/${name}_types.cpp ${out}/${name}_types.h
    BYPRODUCTS ${byproducts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${THRIFT_COMPILER} --gen ${generator} -out ${out} ${schema_path}
    DEPENDS ${schema_path}
    COMMENT "Generating C++ from ${name}.thrift")
  add_library(${target} STATIC ${out}/${name}_types.cpp)
  set_source_files_properties(${out}/${name}_types.cpp PROPERTIES COMPILE_OPTIONS "-w")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()

# thrift_add_python(<target> <schema.thrift> <out_dir> [compiler args...]):
# the schema's Python classes under <out_dir>, for tests that check bytes
# against Python's runtime.
function(thrift_add_python target schema out_dir)
  get_filename_component(name ${schema} NAME_WE)
  get_filename_component(schema_path ${schema} ABSOLUTE)
  set(stamp ${out_dir}/.${name}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${THRIFT_COMPILER} --gen py ${ARGN} -out ${out_dir} ${schema_path}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${schema_path}
    COMMENT "Generating Python from ${name}.thrift")
  add_custom_target(${target} DEPENDS ${stamp})
endfunction()
