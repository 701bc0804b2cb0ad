# Each case is a tree of one file holding one include, and whether the check must refuse it.
cmake_minimum_required(VERSION 3.25)

set(cases
    # file | include | outcome
    "bridge/a.cpp|\"matrix/detail/sync_engine.h\"|refused"
    "core/b.h|<matrix/endpoints/membership.h>|refused"
    "tests/core/c.cpp|\"../../matrix/detail/client_core.h\"|refused"
    "tests/bridge/d.cpp|\"matrix/endpoints/profiles.h\"|refused"
    "desktop/e.cpp|  #  include \"matrix/detail/store.h\"|refused"
    "bridge/f.cpp|\"matrix/client.h\"|accepted"
    "bridge/g.cpp|\"bridge/detail/helper.h\"|accepted"
    "tests/matrix_crypto/h.cpp|\"matrix/detail/sqlite.h\"|accepted"
    "matrix/client.h|\"matrix/detail/encryption_handoff.h\"|accepted"
    "build/debug/i.cpp|\"matrix/detail/paths.h\"|accepted")

set(failures)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  list(GET parts 2 expected)
  math(EXPR index "${index} + 1")
  set(tree ${WORK_DIR}/front_door_case_${index})
  file(REMOVE_RECURSE ${tree})
  if(include MATCHES "#")
    file(WRITE ${tree}/${file} "${include}\nint x;\n")
  else()
    file(WRITE ${tree}/${file} "// a caller\n#include ${include}\nint x;\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    set(outcome accepted)
  else()
    set(outcome refused)
    if(NOT errors MATCHES "${file}: ")
      list(APPEND failures "${file} ${include}: refused without naming the file:\n${errors}")
    endif()
  endif()
  if(NOT outcome STREQUAL expected)
    list(APPEND failures "${file} ${include}: ${outcome}, expected ${expected}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
