# Takes the layers of the build and then one dependency between two of
# our libraries, as a CMakeLists.txt would: -DUSER=pq_x -DUSED=pq_y.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/Layering.cmake")
pq_layer_of(${USER} userLayer)
pq_check_layers(${USER} ${userLayer} ${USED})
message(STATUS "layering: ${USER} may use ${USED}")
