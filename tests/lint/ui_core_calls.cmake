# Pages and widgets reach the core only through controllers and models: a
# file under ui/desktop that names the engine's core(), CoreBridge or
# BridgeCalls fails, with its file and line. Run with -DDESKTOP_DIR=<the
# ui/desktop folder>.
#
# STILL_CALLING lists the files not moved yet (paths below DESKTOP_DIR, a
# trailing * for a prefix). A named file that no longer calls the core is
# reported so its entry goes; it does not fail, as files are moved on
# several branches at once.
cmake_minimum_required(VERSION 3.20)

set(STILL_CALLING)
# A test's own list, entries separated by commas.
if(DEFINED STILL_CALLING_OVERRIDE)
  string(REPLACE "," ";" STILL_CALLING "${STILL_CALLING_OVERRIDE}")
endif()

if(NOT DESKTOP_DIR)
  message(FATAL_ERROR "ui_core_calls: pass -DDESKTOP_DIR=<the ui/desktop folder>")
endif()

# The entry of STILL_CALLING that covers a path, "" when none.
function(listed rel out)
  set(hit "")
  foreach(entry IN LISTS STILL_CALLING)
    if(entry MATCHES "\\*$")
      string(REGEX REPLACE "\\*$" "" prefix "${entry}")
      string(LENGTH "${prefix}" len)
      string(SUBSTRING "${rel}" 0 ${len} head)
      if(head STREQUAL prefix)
        set(hit "${entry}")
      endif()
    elseif(rel STREQUAL entry)
      set(hit "${entry}")
    endif()
  endforeach()
  set(${out} "${hit}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${DESKTOP_DIR}" "${DESKTOP_DIR}/*.cpp" "${DESKTOP_DIR}/*.hpp" "${DESKTOP_DIR}/*.h")
list(SORT files)
set(errors 0)
set(calling "")
foreach(rel IN LISTS files)
  file(STRINGS "${DESKTOP_DIR}/${rel}" lines)
  set(n 0)
  set(found OFF)
  listed("${rel}" entry)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "(^|[^A-Za-z0-9_])(core\\(\\)|CoreBridge|BridgeCalls)")
      set(found ON)
      if(entry STREQUAL "")
        string(STRIP "${line}" shown)
        message(NOTICE "ui/desktop/${rel}:${n}: ${shown}\n  a page or widget reaches the core through a controller or model")
        math(EXPR errors "${errors} + 1")
      endif()
    endif()
  endforeach()
  if(found)
    list(APPEND calling "${rel}")
  endif()
endforeach()

foreach(entry IN LISTS STILL_CALLING)
  if(entry MATCHES "\\*$")
    continue()
  endif()
  if(NOT entry IN_LIST calling)
    message(NOTICE "ui/desktop/${entry} no longer calls the core: take it off STILL_CALLING in ui_core_calls.cmake")
  endif()
endforeach()

if(errors GREATER 0)
  message(FATAL_ERROR "ui_core_calls: ${errors} core call(s) under ui/desktop")
endif()
