# qel_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the component in the current directory as one static, position-independent
# library `<name>` from src/*.cpp (recursively), with include/ as its public header
# root; one fuzz executable per fuzz/*.cpp (see qel_fuzz_targets); and, when tests are on, one GoogleTest executable from tests/*.cpp registered
# with CTest. DEPS is the exact list of components (and libraries) it may use.
function(qel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
