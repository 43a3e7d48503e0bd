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

# velmora_test(NAME [DEPS targets...] [LABELS labels...]): one GoogleTest executable of every
# *_test.cpp in the current directory, registered with CTest. Label "integration" marks suites
# that need the servers of scripts/services.sh.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gmock
                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
