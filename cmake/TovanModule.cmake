# A type in a file's anonymous namespace (a test fixture, a coroutine's frame) is fine in its own
# unit; GCC only warns because the joined file is no longer the unit's main file.
function(tovan_quiet_unity_subobject_linkage target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
  endif()
endfunction()

# One library target per folder. Sources are picked up from the folder (and its
# subfolders when RECURSE is given) so that adding a file needs no list edit.
function(tovan_module name)
  cmake_parse_arguments(ARG "RECURSE" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(tovan_${name} STATIC ${sources})
    target_include_directories(tovan_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tovan_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    # Compiled in batches: each unit parses and instantiates the same Boost.JSON and Asio headers
    # once for twelve files instead of once a file. On two cores twelve built the bridge in 135 s
    # against 174 s for eight and 190 s for six. A file with definitions of its own (the GIF search's
    # built-in key) stays a unit of its own, so they reach no other file.
    set_target_properties(tovan_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
    tovan_quiet_unity_subobject_linkage(tovan_${name})
  else()
    add_library(tovan_${name} INTERFACE)
    target_include_directories(tovan_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tovan_${name} INTERFACE ${ARG_PUBLIC})
  endif()
  add_library(tovan::${name} ALIAS tovan_${name})
endfunction()

# The test programs are large (sanitizers, full debug information) and each links the libraries
# again. mold links one in a sixth of gold's time on two cores; gold, which binutils brings along,
# in about two thirds of the default's. The program itself keeps the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold TOVAN_HAVE_MOLD)
if(NOT TOVAN_HAVE_MOLD)
  check_linker_flag(CXX -fuse-ld=gold TOVAN_HAVE_GOLD)
endif()
function(tovan_fast_link target)
  if(TOVAN_HAVE_MOLD)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  elseif(TOVAN_HAVE_GOLD)
    target_link_options(${target} PRIVATE -fuse-ld=gold)
  endif()
endfunction()

# Names sources of one test folder that compile as one unit (cmake/TestUnityGroups.cmake).
function(tovan_unity_group folder)
  string(JOIN "|" group ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TOVAN_UNITY_GROUPS_${folder} "${group}")
endfunction()
include(TestUnityGroups)

# One GoogleTest program per test folder: every .cpp in it.
function(tovan_test_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tovan_fast_link(${name})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  tovan_test_unity_build(${name} ${folder})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${ARG_PROPERTIES})
endfunction()

# Compiles the test program `name` in the unity groups of the test folder `folder`, if it has any.
function(tovan_test_unity_build name folder)
  get_property(groups GLOBAL PROPERTY TOVAN_UNITY_GROUPS_${folder})
  set(index 0)
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" files "${group}")
    foreach(file IN LISTS files)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        set_source_files_properties(${file} PROPERTIES UNITY_GROUP ${name}_${index})
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  if(groups)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    tovan_quiet_unity_subobject_linkage(${name})
  endif()
endfunction()

# A test program whose tests talk to one of the run's homeservers (tests/CMakeLists.txt hands them
# out in turn): each discovered test requires that server's fixture, finds the server through
# TOVAN_TEST_HOMESERVER and may use a plain-HTTP loopback homeserver. Links tovan::test_support.
# ENVIRONMENT and ENVIRONMENT_MODIFICATION are taken; other PROPERTIES pass through.
function(tovan_integration_test_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  get_property(next GLOBAL PROPERTY TOVAN_HOMESERVER_NEXT)
  math(EXPR server "${next} % ${TOVAN_HOMESERVER_SLOTS}")
  math(EXPR next "${next} + 1")
  set_property(GLOBAL PROPERTY TOVAN_HOMESERVER_NEXT ${next})
  tovan_test_program(${name}
    LIBS ${ARG_LIBS} tovan::test_support
    PROPERTIES
      FIXTURES_REQUIRED tovan_homeserver_${server}
      ENVIRONMENT "TOVAN_TEST_HOMESERVER=${CMAKE_BINARY_DIR}/homeserver-${server}/homeserver.json"
      ENVIRONMENT_MODIFICATION "TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER=set:1"
      ${ARG_PROPERTIES})
endfunction()

# A library that the code loads itself when first needed: only its headers are taken here.
function(tovan_headers_only target imported)
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${target} PRIVATE ${includes})
  endif()
endfunction()

# GModule asks every program to export all its symbols (for GtkBuilder's signal lookup, unused here).
# Exported, the program's own copies of inline library code would stand in for those inside WebKit.
function(tovan_drop_export_dynamic imported)
  get_target_property(options ${imported} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(${imported} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endfunction()
