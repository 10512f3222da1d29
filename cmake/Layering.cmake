# The folders' layers. Each library of src/ has a layer number and may use
# only libraries of a lower layer, so an upward or sideways dependency
# written into a CMakeLists.txt fails at configure time. Folders of one layer
# know nothing of each other.
#
#   6  app (the wizard)
#   5  launch
#   4  store
#   3  configwriter, runtime, service
#   2  fs, ui, context (the run's context)
#   1  sys (platform, processes, signals), net (the HTTPS stack)
#   0  base
#
# This table is the one statement of the layers: the build and the layering
# tests both read it.
set(PQ_FOLDER_LAYERS base:0 sys:1 net:1 fs:2 ui:2 context:2 configwriter:3 runtime:3 service:3 store:4 launch:5
                     app:6)

foreach(entry ${PQ_FOLDER_LAYERS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(GET parts 1 layer)
  set_property(GLOBAL PROPERTY "PQ_LAYER_pq_${folder}" "${layer}")
endforeach()

function(pq_layer_of target out)
  get_property(layer GLOBAL PROPERTY "PQ_LAYER_${target}")
  set(${out} "${layer}" PARENT_SCOPE)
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

# Refuses includes that would pass the layers or the declarations:
# - a path with "..";
# - a quoted include without its folder, which the compiler looks up beside
#   the including file first (so a file could include a header of its own
#   folder that its library does not show to others' users);
# - with DECLARED (the file the configure step writes, naming for each
#   folder the folders its library declares), an include of a folder that
#   the including folder's library does not declare. A library that builds
#   only because another one passes a dependency on is refused here.
#   cmake -DSRC=<dir> [-DDECLARED=<file>] -P Layering.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SRC)
  get_filename_component(SRC "${SRC}" ABSOLUTE)
  if(DEFINED DECLARED)
    include("${DECLARED}")
  endif()
  file(GLOB_RECURSE files "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.c")
  list(SORT files)
  set(bad "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${SRC}" "${f}")
    string(REGEX REPLACE "/.*$" "" folder "${rel}")
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "\\.\\.")
        string(APPEND bad "${f}: ${line}  (a relative path passes the layers)\n")
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
        set(target "${CMAKE_MATCH_1}")
        if(NOT target MATCHES "^([a-z_]+)/[^/]+$")
          string(APPEND bad "${f}: ${line}  (name the folder: \"folder/file.h\")\n")
        elseif(DEFINED DECLARED AND NOT CMAKE_MATCH_1 STREQUAL folder)
          set(used "${CMAKE_MATCH_1}")
          list(FIND "PQ_DECLARED_${folder}" "${used}" at)
          if(NOT DEFINED "PQ_DECLARED_${folder}")
            string(APPEND bad "${f}: ${line}  (the folder ${folder} is no library of the build)\n")
          elseif(at EQUAL -1)
            string(APPEND bad "${f}: ${line}  (pq_${folder} does not declare pq_${used})\n")
          endif()
        endif()
      elseif(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
        string(APPEND bad "${f}: ${line}  (an include the check cannot read)\n")
      endif()
    endforeach()
  endforeach()
  if(bad)
    message(FATAL_ERROR "layering: includes that pass the folders' layers or declarations:\n${bad}")
  endif()
  message(STATUS "layering: the includes of ${SRC} keep to the layers and declarations")
endif()
