# qel_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the component in the current directory as one static, position-independent
# library `<name>` from src/*.cpp (recursively), with include/ as its public header
# root; with QEL_BUILD_FUZZ, one fuzz executable per fuzz/*.cpp (see cmake/fuzz_main.cpp);
# and, when tests are on, one GoogleTest executable from tests/*.cpp registered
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
  if(QEL_BUILD_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_main.cpp)
      target_include_directories(${fname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${fname} PRIVATE ${name})
    endforeach()
  endif()
endfunction()
