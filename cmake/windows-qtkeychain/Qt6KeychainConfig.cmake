# Qt6Keychain::Qt6Keychain of the MinGW-w64 tool chain (cmake/windows-qtkeychain): a static
# library over Windows' Credential Manager (advapi32).
include(CMakeFindDependencyMacro)
find_dependency(Qt6 COMPONENTS Core)
get_filename_component(_qtkeychain_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET Qt6Keychain::Qt6Keychain)
    add_library(Qt6Keychain::Qt6Keychain STATIC IMPORTED)
    set_target_properties(Qt6Keychain::Qt6Keychain PROPERTIES
        IMPORTED_LOCATION "${_qtkeychain_prefix}/lib/libqt6keychain.a"
        INTERFACE_INCLUDE_DIRECTORIES "${_qtkeychain_prefix}/include"
        INTERFACE_COMPILE_DEFINITIONS "QT6KEYCHAIN_STATIC_DEFINE"
        INTERFACE_LINK_LIBRARIES "Qt6::Core;advapi32")
endif()
set(Qt6Keychain_FOUND TRUE)
