# Runs the configure-time check of the line addresses on the values given
# with -DPRIMARY=... -DBACKUP=... -DPREFIX=...
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildInfo.cmake)
pq_check_line_addresses("${PRIMARY}" "${BACKUP}" "${PREFIX}")
message(STATUS "line addresses accepted")
