# Build-time settings: validated at configure time, compiled into a small
# library per variant so that the tests can build the program with their
# own addresses and manifest next to the production one.

function(pq_is_base_address url out)
  set(ok TRUE)
  if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
    set(ok FALSE)
  elseif(url MATCHES "/$")
    set(ok FALSE)
  elseif(url MATCHES "/[vV]1$")
    set(ok FALSE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(pq_host_of url out)
  string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" host "${url}")
  set(${out} "${host}" PARENT_SCOPE)
endfunction()

function(pq_check_line_addresses primary backup prefix)
  foreach(url IN ITEMS "${primary}" "${backup}")
    pq_is_base_address("${url}" ok)
    if(NOT ok)
      message(FATAL_ERROR "Line address '${url}' is not a base address: it must be https://host[:port][/path] without a trailing '/' and without '/v1'.")
    endif()
  endforeach()
  pq_host_of("${primary}" phost)
  pq_host_of("${backup}" bhost)
  string(LENGTH "${prefix}" plen)
  if(plen EQUAL 0 OR NOT prefix MATCHES "\\.$")
    message(FATAL_ERROR "PINELARK_BACKUP_HOST_PREFIX '${prefix}' must be the leading labels of the backup host followed by a dot.")
  endif()
  string(FIND "${bhost}" "${prefix}" bpos)
  if(NOT bpos EQUAL 0)
    message(FATAL_ERROR "PINELARK_BACKUP_HOST_PREFIX '${prefix}' does not begin the backup host '${bhost}'.")
  endif()
  string(FIND "${phost}" "${prefix}" ppos)
  if(NOT ppos EQUAL -1)
    message(FATAL_ERROR "PINELARK_BACKUP_HOST_PREFIX '${prefix}' must not occur in the primary host '${phost}'.")
  endif()
endfunction()

# pq_build_info(TARGET PRIMARY url BACKUP url PREFIX p MAKER url MANIFEST file [MANIFEST_DEPENDS target])
function(pq_build_info target)
  cmake_parse_arguments(A "" "PRIMARY;BACKUP;PREFIX;MAKER;MANIFEST;MANIFEST_DEPENDS" "" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/generated/${target}")
  set(PQ_PRIMARY "${A_PRIMARY}")
  set(PQ_BACKUP "${A_BACKUP}")
  set(PQ_PREFIX "${A_PREFIX}")
  set(PQ_MAKER "${A_MAKER}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in" "${dir}/build_info.cpp" @ONLY)
  # The manifest is embedded at build time, so editing it takes effect on
  # the next build without reconfiguring.
  add_custom_command(
    OUTPUT "${dir}/manifest_data.cpp"
    COMMAND ${CMAKE_COMMAND} -DIN=${A_MANIFEST} -DOUT=${dir}/manifest_data.cpp -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS "${A_MANIFEST}" "${CMAKE_SOURCE_DIR}/cmake/embed.cmake" ${A_MANIFEST_DEPENDS}
    COMMENT "Embedding release manifest for ${target}")
  # Objects, not an archive: the modules that call these functions come
  # after it on a link line, and objects are always linked in.
  add_library(${target} OBJECT "${dir}/build_info.cpp" "${dir}/manifest_data.cpp")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:pq_base,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
