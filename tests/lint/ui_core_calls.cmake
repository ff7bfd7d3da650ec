# Pages and widgets reach the core only through controllers and models: a
# file under ui/desktop that names the engine's core(), CoreBridge,
# BridgeCalls or the by-name BridgeTransport fails, with its file and line.
# Run with -DDESKTOP_DIR=<the ui/desktop folder>.
cmake_minimum_required(VERSION 3.20)

if(NOT DESKTOP_DIR)
  message(FATAL_ERROR "ui_core_calls: pass -DDESKTOP_DIR=<the ui/desktop folder>")
endif()

file(GLOB_RECURSE files RELATIVE "${DESKTOP_DIR}" "${DESKTOP_DIR}/*.cpp" "${DESKTOP_DIR}/*.hpp" "${DESKTOP_DIR}/*.h")
list(SORT files)
set(errors 0)
foreach(rel IN LISTS files)
  file(STRINGS "${DESKTOP_DIR}/${rel}" lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "(^|[^A-Za-z0-9_])(core\\(\\)|CoreBridge|BridgeCalls|BridgeTransport)")
      string(STRIP "${line}" shown)
      message(NOTICE "ui/desktop/${rel}:${n}: ${shown}\n  a page or widget reaches the core through a controller or model")
      math(EXPR errors "${errors} + 1")
    endif()
  endforeach()
endforeach()

if(errors GREATER 0)
  message(FATAL_ERROR "ui_core_calls: ${errors} core call(s) under ui/desktop")
endif()
