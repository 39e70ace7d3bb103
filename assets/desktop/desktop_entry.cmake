# Run by `cmake --install` (see CMakeLists.txt): writes the desktop entry with
# Exec set to the installed binary. A path with spaces or other reserved
# characters is quoted the way the desktop entry format asks: inside double
# quotes, " ` $ and \ take a backslash; then, as in any string value, every
# backslash is doubled, and a literal % is written %%.
if(IS_ABSOLUTE "${VELTRANE_BINDIR}")
  set(binary "${VELTRANE_BINDIR}/veltrane")
else()
  set(binary "${CMAKE_INSTALL_PREFIX}/${VELTRANE_BINDIR}/veltrane")
endif()
set(exec "${binary}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(VELTRANE_EXEC "${exec}")
configure_file("${VELTRANE_ENTRY_TEMPLATE}" "${VELTRANE_ENTRY_OUTPUT}" @ONLY)
