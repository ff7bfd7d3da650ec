# The floors of ui/: a file may include from its own folder and from the
# floors below it, never from a higher floor nor from another folder on its
# own floor. Run with -DUI_DIR=<ui folder>; -DSHOW_EDGES=ON prints the
# folder-to-folder include counts as well.
#
# Floor 0 holds the engine's interface, the bridge binding, the window
# manager and the dialogs every floor shows; the models sit above it, the
# widgets above the models, the pages above the widgets, and the composition
# root (the engine that builds each window kind's page, the application's
# start) is the top.
cmake_minimum_required(VERSION 3.20)

set(FLOORS
  "common=0"
  "common/widgets=1"  # shared settings and security dialogs
  "utils=1"           # download folders
  "models=2"
  "models/input=3"    # keys, pointer, shortcuts, the toolbar's menus
  "desktop/widgets=4"
  "desktop/pages=5"
  "mobile/pages=5"
  "app=6")

if(NOT UI_DIR)
  message(FATAL_ERROR "ui_floors: pass -DUI_DIR=<the ui folder>")
endif()

# The folder of a path below ui/ (the longest entry of FLOORS it starts with).
function(floor_of rel out_folder out_floor)
  set(best "")
  set(best_floor "")
  foreach(entry IN LISTS FLOORS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 folder)
    list(GET pair 1 floor)
    string(LENGTH "${folder}" len)
    string(LENGTH "${best}" best_len)
    string(SUBSTRING "${rel}" 0 ${len} head)
    if(head STREQUAL folder AND len GREATER best_len)
      string(SUBSTRING "${rel}/" ${len} 1 sep)
      if(sep STREQUAL "/")
        set(best "${folder}")
        set(best_floor "${floor}")
      endif()
    endif()
  endforeach()
  set(${out_folder} "${best}" PARENT_SCOPE)
  set(${out_floor} "${best_floor}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${UI_DIR}" "${UI_DIR}/*.cpp" "${UI_DIR}/*.hpp" "${UI_DIR}/*.h")
list(SORT files)
set(errors 0)
set(edges "")
foreach(rel IN LISTS files)
  floor_of("${rel}" from from_floor)
  if(from STREQUAL "")
    message(NOTICE "ui/${rel}: its folder has no floor; add it to FLOORS in ui_floors.cmake")
    math(EXPR errors "${errors} + 1")
    continue()
  endif()
  file(STRINGS "${UI_DIR}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"ui/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"ui/([^\"]+)\".*$" "\\1" target "${line}")
    floor_of("${target}" to to_floor)
    if(to STREQUAL "")
      message(NOTICE "ui/${rel} includes ui/${target}, whose folder has no floor")
      math(EXPR errors "${errors} + 1")
      continue()
    endif()
    if(to STREQUAL from)
      continue()
    endif()
    list(APPEND edges "${from}>${to}")
    if(to_floor GREATER from_floor OR to_floor EQUAL from_floor)
      message(NOTICE "ui/${rel} (${from}, floor ${from_floor}) includes ui/${target} (${to}, floor ${to_floor}): "
                         "a file includes only from lower floors")
      math(EXPR errors "${errors} + 1")
    endif()
  endforeach()
endforeach()

if(SHOW_EDGES)
  set(seen "")
  foreach(e IN LISTS edges)
    if(NOT e IN_LIST seen)
      list(APPEND seen "${e}")
    endif()
  endforeach()
  list(SORT seen)
  foreach(e IN LISTS seen)
    set(n 0)
    foreach(x IN LISTS edges)
      if(x STREQUAL e)
        math(EXPR n "${n} + 1")
      endif()
    endforeach()
    string(REPLACE ">" " -> " shown "${e}")
    message(STATUS "${shown}: ${n}")
  endforeach()
endif()

if(errors GREATER 0)
  message(FATAL_ERROR "ui_floors: ${errors} include(s) against the floors")
endif()
