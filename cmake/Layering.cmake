# The folders' layers. Each library of src/ has a layer number and may use
# only libraries of a lower layer, so an upward or sideways dependency
# written into a CMakeLists.txt fails at configure time. Folders of one layer
# know nothing of each other.
#
#   6  app (the wizard)
#   5  launch
#   4  store
#   3  runtime, service      (service asks for the key: it uses ui)
#   2  ui, configwriter
#   1  fs, context (app/app.h)
#   0  base

function(pq_set_layer target layer)
  set_property(GLOBAL PROPERTY "PQ_LAYER_${target}" "${layer}")
endfunction()

# Refuses any dependency of `target` (at `layer`) on a library of the same
# or a higher layer. Dependencies that are not our libraries (curl, OpenSSL)
# have no layer and are left alone.
function(pq_check_layers target layer)
  foreach(dep ${ARGN})
    get_property(depLayer GLOBAL PROPERTY "PQ_LAYER_${dep}")
    if("${depLayer}" STREQUAL "")
      continue()
    endif()
    if(NOT depLayer LESS layer)
      message(FATAL_ERROR "layering: ${target} (layer ${layer}) may not use ${dep} (layer ${depLayer})")
    endif()
  endforeach()
endfunction()

# Refuses includes that would pass the layers by the file system: a path
# with "..", or a quoted include without its folder, which the compiler
# looks up beside the including file first (so app/app.cpp could include
# the wizard's header though its library must not see it).
#   cmake -DSRC=<dir> -P Layering.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SRC)
  file(GLOB_RECURSE files "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.c")
  list(SORT files)
  set(bad "")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "\\.\\.")
        string(APPEND bad "${f}: ${line}  (a relative path passes the layers)\n")
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
        if(NOT CMAKE_MATCH_1 MATCHES "^[a-z_]+/[^/]+$")
          string(APPEND bad "${f}: ${line}  (name the folder: \"folder/file.h\")\n")
        endif()
      elseif(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
        string(APPEND bad "${f}: ${line}  (an include the check cannot read)\n")
      endif()
    endforeach()
  endforeach()
  if(bad)
    message(FATAL_ERROR "layering: includes that pass the folders' layers:\n${bad}")
  endif()
  message(STATUS "layering: the includes of ${SRC} keep to the layers")
endif()
