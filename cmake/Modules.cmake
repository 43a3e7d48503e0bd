# Adds every directory below DIR that holds a CMakeLists.txt, looking no deeper below one that does.
function(velmora_add_subdirectories dir)
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} does not exist")
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    elseif(IS_DIRECTORY ${child} AND NOT child MATCHES "/(node_modules|testdata|fixtures)$")
      velmora_add_subdirectories(${child})
    endif()
  endforeach()
endfunction()

# velmora_library(NAME [DEPS targets...]): a static library of every .cpp in the current directory
# (not recursive). Headers are included as "platform/<module>/<file>.h" from src/.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velmora_test(NAME [SOURCES files...] [DEPS targets...] [LABELS labels...] [WHOLE] [TIMEOUT s]):
# the one way a test suite is declared. A GoogleTest executable registered with CTest, its sources
# the SOURCES given or, without them, every *_test.cpp of the current directory that no other suite
# of the directory names (declare the suites with SOURCES first). Unit and integration suites of a
# module thus share the module's mirrored folder.
#   LABELS   default "unit"; "integration" marks suites that need the servers of
#            scripts/services.sh; e2e, reliability, badinput mark suites that run the built service.
#   WHOLE    one CTest entry for the whole executable instead of one per test case, for suites whose
#            cases share the processes they start; the entry is NAME without its "_test" suffix.
#   TIMEOUT  seconds for one CTest entry (default 300).
# Every *_test.cpp under tests/ must belong to a suite: velmora_check_test_sources() says which do
# not, so that a test file left in a folder without a suite fails the configuration instead of
# never running.
function(velmora_test name)
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  get_directory_property(named VELMORA_NAMED_TEST_SOURCES)
  get_directory_property(globbed VELMORA_GLOBBED_TEST_SOURCES)
  if(ARG_SOURCES)
    set(sources)
    foreach(source ${ARG_SOURCES})
      get_filename_component(source ${source} ABSOLUTE)
      if(source IN_LIST globbed)
        message(FATAL_ERROR "${name}: ${source} is already in this folder's default suite; "
                            "declare suites with SOURCES before the one without")
      endif()
      list(APPEND sources ${source})
    endforeach()
    list(APPEND named ${sources})
    set_directory_properties(PROPERTIES VELMORA_NAMED_TEST_SOURCES "${named}")
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(named)
      list(REMOVE_ITEM sources ${named})
    endif()
    list(APPEND globbed ${sources})
    set_directory_properties(PROPERTIES VELMORA_GLOBBED_TEST_SOURCES "${globbed}")
  endif()
  if(NOT sources)
    message(FATAL_ERROR "${name}: no test sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_SOURCES ${sources})

  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gmock
                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  if(ARG_WHOLE)
    string(REGEX REPLACE "_test$" "" entry ${name})
    add_test(NAME ${entry} COMMAND ${name})
    set_tests_properties(${entry} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}"
                         TIMEOUT ${timeout})
  endif()
endfunction()

# Fails the configuration when a *_test.cpp under DIR belongs to no suite.
function(velmora_check_test_sources dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_property(declared GLOBAL PROPERTY VELMORA_TEST_SOURCES)
  set(orphans)
  foreach(source ${all})
    if(NOT source IN_LIST declared AND NOT source MATCHES "/(node_modules|testdata|fixtures)/")
      list(APPEND orphans ${source})
    endif()
  endforeach()
  if(orphans)
    list(JOIN orphans "\n  " text)
    message(FATAL_ERROR "test files in no suite (see velmora_test in cmake/Modules.cmake):\n  ${text}")
  endif()
endfunction()
