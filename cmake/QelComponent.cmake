# qel_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [PARTS <folders>...])
#
# Builds the component in the current directory as one static, position-independent
# library `<name>` from src/*.cpp (recursively), with include/ as its public header
# root; one fuzz executable per fuzz/*.cpp (see qel_fuzz_targets); and, when tests are on, one GoogleTest executable from tests/*.cpp registered
# with CTest. DEPS is the exact list of components (and libraries) it may use.
#
# A component split by subsystem names its folders in PARTS instead: each is
# one library made by qel_component_part, and `<name>` is then the interface
# library over all of them (what other components, the tests and the fuzz
# targets link).
function(qel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PARTS" ${ARGN})
  if(ARG_PARTS)
    add_library(${name} INTERFACE)
    list(TRANSFORM ARG_PARTS PREPEND ${name}- OUTPUT_VARIABLE parts)
    target_link_libraries(${name} INTERFACE ${parts} ${ARG_DEPS})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QEL_COMPONENTS ${name})
  if(QEL_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
  qel_fuzz_targets(${name})
endfunction()

# qel_component_part(<component> <folder> [DEPS <targets>...])
#
# One subsystem of a component split by folder: the static library
# `<component>-<folder>` from src/<folder>/*.cpp (recursively), whose public
# headers are include/<...>/<folder>/ under the component's one header root.
# DEPS is the exact list of what the folder may use: the other folders by
# their library names, then components and libraries. As every folder shares
# one header root, configuring also reads the folder's includes and stops at
# one that reaches a folder of the component outside that list.
function(qel_component_part component folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(${component}-${folder} STATIC ${srcs})
  target_include_directories(${component}-${folder}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${component}-${folder} PUBLIC ${ARG_DEPS})

  # qel-inference's headers are qel/inference/<folder>/...; private headers <folder>/....
  string(REGEX REPLACE "^qel-" "qel/" prefix ${component})
  string(REPLACE "-" "_" prefix ${prefix})
  set(allowed ${folder})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^${component}-(.+)$")
      list(APPEND allowed ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*
       ${CMAKE_CURRENT_SOURCE_DIR}/include/${prefix}/${folder}/*)
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^#include \"")
    foreach(line ${includes})
      set(reached "")
      if(line MATCHES "^#include \"${prefix}/([a-z_]+)/")
        set(reached ${CMAKE_MATCH_1})
      elseif(line MATCHES "^#include \"([a-z_]+)/")
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/${CMAKE_MATCH_1})
          set(reached ${CMAKE_MATCH_1})
        endif()
      endif()
      if(reached AND NOT reached IN_LIST allowed)
        message(FATAL_ERROR "${f}: `${line}` reaches ${reached}/, which ${component}-${folder} may not use "
                            "(its link list: ${ARG_DEPS})")
      endif()
    endforeach()
  endforeach()
endfunction()

# The fuzz targets of the component in the current directory: one executable per
# fuzz/*.cpp (an LLVMFuzzerTestOneInput), linked with the component and, when
# present, the libraries named in a `// fuzz-links:` line of the target. With
# QEL_BUILD_FUZZ and clang, libFuzzer drives them; otherwise cmake/fuzz_main.cpp,
# which replays files and mutates at random. The committed corpus of a target,
# fuzz/corpus/<target>/ plus the component's shared fuzz/seeds/, is replayed by
# the CTest test fuzz_replay.<target> whenever tests are built.
function(qel_fuzz_targets name)
  if(NOT QEL_BUILD_FUZZ AND NOT QEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fname ${f} NAME_WE)
    if(QEL_LIBFUZZER)
      add_executable(${fname} ${f})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${fname} ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_main.cpp)
    endif()
    target_include_directories(${fname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    file(STRINGS ${f} links REGEX "^// fuzz-links: ")
    string(REPLACE "// fuzz-links: " "" links "${links}")
    separate_arguments(links)
    target_link_libraries(${fname} PRIVATE ${name} ${links} Threads::Threads)
    if(QEL_BUILD_TESTS)
      set(corpus)
      foreach(dir fuzz/corpus/${fname} fuzz/seeds)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
          list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
        endif()
      endforeach()
      if(corpus)
        add_test(NAME fuzz_replay.${fname} COMMAND ${fname} -runs=0 -timeout=60 -rss_limit_mb=4096 ${corpus})
      endif()
    endif()
  endforeach()
endfunction()
