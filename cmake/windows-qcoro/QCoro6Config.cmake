# QCoro6::Core and QCoro6::Network of the MinGW-w64 tool chain (cmake/windows-qcoro).
include(CMakeFindDependencyMacro)
find_dependency(Qt6 COMPONENTS Core Network)
get_filename_component(_qcoro_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

macro(qcoro_enable_coroutines)
    set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -fcoroutines")
endmacro()

if(NOT TARGET QCoro6::Coro)
    add_library(QCoro6::Coro INTERFACE IMPORTED)
    set_target_properties(QCoro6::Coro PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES
            "${_qcoro_prefix}/include/qcoro6;${_qcoro_prefix}/include/qcoro6/qcoro"
        INTERFACE_COMPILE_DEFINITIONS "QCOROCORE_STATIC_DEFINE;QCORONETWORK_STATIC_DEFINE")
    add_library(QCoro6::Core STATIC IMPORTED)
    set_target_properties(QCoro6::Core PROPERTIES
        IMPORTED_LOCATION "${_qcoro_prefix}/lib/libQCoro6Core.a"
        INTERFACE_LINK_LIBRARIES "QCoro6::Coro;Qt6::Core")
    add_library(QCoro6::Network INTERFACE IMPORTED)
    set_target_properties(QCoro6::Network PROPERTIES
        INTERFACE_LINK_LIBRARIES "QCoro6::Core;Qt6::Network")
endif()
set(QCoro6_FOUND TRUE)
