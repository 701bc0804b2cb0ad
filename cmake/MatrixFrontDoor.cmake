# The Matrix library's front door: code outside matrix/ includes only the headers at the top of
# matrix/. Its request-level wrappers (matrix/endpoints/) and internals (matrix/detail/) are
# reached through those headers, never included directly.
#
#   cmake -DSOURCE_DIR=<tree> -P MatrixFrontDoor.cmake
# fails, naming each offending include, when a file of the tree breaks the rule. The build runs it
# before the library (matrix/CMakeLists.txt), so a bad include stops the build.
cmake_minimum_required(VERSION 3.25)

# Who may include internal headers, as paths relative to the tree, and why:
#   tests/matrix*/   the library's own tests, which test internals and request wrappers;
#   bench/           benchmarks of internals (the sync engine's recording, push rule evaluation);
#   one bridge test  feeds the bridge what the sync engine records from scripted responses,
#                    which no homeserver can be made to send;
#   one fuzz harness checks the sync's layout reader, an internal, against the JSON parser.
set(TOVAN_FRONT_DOOR_ALLOWED
    "^tests/matrix[^/]*/"
    "^bench/"
    "^tests/bridge/recorded_sync_delta_test\\.cpp$"
    "^tests/fuzz/sync_layout_fuzz\\.cpp$")

# The source files outside matrix/ (and outside build trees and installed packages).
function(tovan_front_door_sources out source_dir)
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${source_dir} ${source_dir}/*)
  set(files)
  foreach(top IN LISTS tops)
    if(NOT IS_DIRECTORY ${source_dir}/${top} OR top STREQUAL "matrix" OR top MATCHES "^(build|\\.)")
      continue()
    endif()
    file(GLOB_RECURSE found RELATIVE ${source_dir}
         ${source_dir}/${top}/*.h ${source_dir}/${top}/*.hpp ${source_dir}/${top}/*.cpp
         ${source_dir}/${top}/*.cc ${source_dir}/${top}/*.c ${source_dir}/${top}/*.inc)
    list(FILTER found EXCLUDE REGEX "(^|/)node_modules/")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# "file:line: include" for every include of an internal header by a file not allowed one.
function(tovan_front_door_violations out source_dir)
  tovan_front_door_sources(files ${source_dir})
  set(found)
  foreach(file IN LISTS files)
    set(allowed FALSE)
    foreach(pattern IN LISTS TOVAN_FRONT_DOOR_ALLOWED)
      if(file MATCHES "${pattern}")
        set(allowed TRUE)
      endif()
    endforeach()
    if(allowed)
      continue()
    endif()
    file(STRINGS ${source_dir}/${file} lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?matrix/(detail|endpoints)/")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      list(APPEND found "${file}: ${line}")
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P MatrixFrontDoor.cmake")
  endif()
  tovan_front_door_violations(violations ${SOURCE_DIR})
  if(violations)
    list(JOIN violations "\n  " listed)
    message(FATAL_ERROR "Internal Matrix headers included outside the library; "
                        "use the headers at the top of matrix/ (matrix::Client and Room):\n  ${listed}")
  endif()
endif()
