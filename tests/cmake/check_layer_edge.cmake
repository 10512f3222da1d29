# Declares the layers of the build and then one dependency between two of
# our libraries, as a CMakeLists.txt would: -DUSER=pq_x -DUSED=pq_y.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/Layering.cmake")
foreach(entry pq_base:0 pq_fs:1 pq_context:1 pq_ui:2 pq_configwriter:2 pq_service:3 pq_runtime:3 pq_store:4
              pq_launch:5 pq_app:6)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 layer)
  pq_set_layer(${name} ${layer})
endforeach()
get_property(userLayer GLOBAL PROPERTY "PQ_LAYER_${USER}")
pq_check_layers(${USER} ${userLayer} ${USED})
message(STATUS "layering: ${USER} may use ${USED}")
