# Two builds of one commit give the same bytes, wherever the tree and the
# build folder lie and whenever they are built. Included right after
# project() by the tree and by its test of this (tests/install/reproducible).

# The build date is the commit's date (or SOURCE_DATE_EPOCH when the packager
# sets it), never the time of configuring: a reconfigure of an unchanged tree
# rebuilds nothing, and two builds of one commit carry the same date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VELTRANO_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  string(TIMESTAMP VELTRANO_BUILD_DATE "%Y-%m-%d %H:%M" UTC)
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE VELTRANO_BUILD_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT VELTRANO_BUILD_EPOCH MATCHES "^[0-9]+$")
    # A tree without its history: the date of the sources themselves.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt VELTRANO_BUILD_EPOCH "%s" UTC)
  endif()
  # string(TIMESTAMP) reads the epoch from the environment only.
  set(ENV{SOURCE_DATE_EPOCH} "${VELTRANO_BUILD_EPOCH}")
  string(TIMESTAMP VELTRANO_BUILD_DATE "%Y-%m-%d %H:%M" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
set(VELTRANO_BUILD_DATE "${VELTRANO_BUILD_DATE}" CACHE INTERNAL "the build date the program shows")
set(VELTRANO_BUILD_EPOCH "${VELTRANO_BUILD_EPOCH}" CACHE INTERNAL "the build date in seconds since 1970")

# The file names the code logs (__FILE__, source_location) are relative to the
# tree (to the build folder for generated sources); the time of the build is
# never compiled in (__DATE__, __TIME__).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=
                    -Werror=date-time)
# The build-tree RUNPATHs are relative to $ORIGIN: the install rewrites them
# in place, and an absolute one would leave room the size of its path.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
# Generators that stamp a time into their output (rcc: each file's, a
# checkout's) take the commit's.
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VELTRANO_BUILD_EPOCH}")
