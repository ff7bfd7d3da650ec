# Writes the UI's dispatcher of bridge calls from the bridge function table:
# for each function, a thunk that converts the QVariant arguments to the C
# types of the generated header and calls wire_<name>.
#   cmake -DTABLE=bridge_functions.tbl -DOUT=bridge_dispatch.cpp -P gen_bridge_dispatch.cmake
# With -DKINDS=bridge_kinds.cpp instead of OUT it writes only each name's kind
# (no core entries), which the UI library and its tests' recording core check.
file(STRINGS "${TABLE}" lines)
set(sync_entries "")
set(async_entries "")
set(kind_entries "")
set(session_id_entries "")
set(count_entries "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \t]+" tokens "${line}")
  list(GET tokens 0 kind)
  list(GET tokens 1 name)
  list(LENGTH tokens n)
  if(kind STREQUAL "sync")
    string(APPEND kind_entries "    {\"${name}\", EntryKind::Sync},\n")
  elseif(kind STREQUAL "stream")
    string(APPEND kind_entries "    {\"${name}\", EntryKind::Stream},\n")
  else()
    string(APPEND kind_entries "    {\"${name}\", EntryKind::Async},\n")
  endif()
  math(EXPR last "${n} - 1")
  set(args "")
  set(count 0)
  foreach(i RANGE 2 ${last})
    list(GET tokens ${i} tok)
    if(tok STREQUAL "->")
      break()
    endif()
    string(REGEX REPLACE "^[^:]*:" "" type "${tok}")
    if(type STREQUAL "session_id")
      string(APPEND session_id_entries "    {\"${name}\", ${count}},\n")
    endif()
    if(NOT args STREQUAL "")
      string(APPEND args ", ")
    endif()
    string(APPEND args "arg_${type}(a[${count}])")
    math(EXPR count "${count} + 1")
  endforeach()
  string(APPEND count_entries "    {\"${name}\", ${count}},\n")
  if(kind STREQUAL "sync")
    string(APPEND sync_entries
      "    {\"${name}\", {${count}, [](const QVariantList& a) { (void)a; return wire_${name}(${args}); }}},\n")
  else()
    if(args STREQUAL "")
      set(call "wire_${name}(port)")
    else()
      set(call "wire_${name}(port, ${args})")
    endif()
    string(APPEND async_entries
      "    {\"${name}\", {${count}, [](int64_t port, const QVariantList& a) { (void)a; ${call}; }}},\n")
  endif()
endforeach()
if(DEFINED KINDS)
  get_filename_component(KINDS_DIR "${KINDS}" DIRECTORY)
  file(MAKE_DIRECTORY "${KINDS_DIR}")
  file(WRITE "${KINDS}.tmp" "// Generated from ${TABLE} by ui/cmake/gen_bridge_dispatch.cmake; do not edit.
#include \"ui/common/bridge_kinds.hpp\"

#include <map>

namespace veltrano::ui::bridge {

std::optional<EntryKind> entryKind(const QString& name) {
  static const std::map<QString, EntryKind> m = {
${kind_entries}  };
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

QList<int> sessionIdArgs(const QString& name) {
  static const std::multimap<QString, int> m = {
${session_id_entries}  };
  QList<int> out;
  for (auto [it, end] = m.equal_range(name); it != end; ++it) out << it->second;
  return out;
}

int argCount(const QString& name) {
  static const std::map<QString, int> m = {
${count_entries}  };
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace veltrano::ui::bridge
")
  file(COPY_FILE "${KINDS}.tmp" "${KINDS}" ONLY_IF_DIFFERENT)
  file(REMOVE "${KINDS}.tmp")
  return()
endif()
get_filename_component(OUT_DIR "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT}.tmp" "// Generated from ${TABLE} by ui/cmake/gen_bridge_dispatch.cmake; do not edit.
#include \"ui/common/bridge_dispatch.hpp\"

namespace veltrano::ui::bridge {

const std::map<QString, SyncEntry>& syncEntries() {
  static const std::map<QString, SyncEntry> m = {
${sync_entries}  };
  return m;
}

const std::map<QString, AsyncEntry>& asyncEntries() {
  static const std::map<QString, AsyncEntry> m = {
${async_entries}  };
  return m;
}

}  // namespace veltrano::ui::bridge
")
file(MAKE_DIRECTORY "${OUT_DIR}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
