# Release packaging: platform metadata and icons for the program, install rules, deployment of the
# Qt libraries, optional code signing at install time, and CPack packages.
# Included at the end of the top-level CMakeLists.txt, once every target exists.

include(GNUInstallDirs)

set(VELMAR_APP_NAME "Velmar Assistant")
set(VELMAR_VENDOR "Velmar")
set(VELMAR_BUNDLE_ID "com.velmar.assistant" CACHE STRING "macOS bundle identifier")
set(VELMAR_ICON_SOURCE ${PROJECT_SOURCE_DIR}/assets/app_icon.png)

# Windows packages keep the program, its DLLs and qt.conf side by side at the top.
if(WIN32)
    set(VELMAR_INSTALL_BINDIR ".")
else()
    set(VELMAR_INSTALL_BINDIR "${CMAKE_INSTALL_BINDIR}")
endif()

# --- Icon files, made from the one PNG at build time by a small Qt tool of ours ----------------
# Qt alone writes both formats, so no ImageMagick, sips or iconutil is needed on any build host.
add_library(velmar_iconpack STATIC
    ${PROJECT_SOURCE_DIR}/tools/iconpack/iconpack.cpp
    ${PROJECT_SOURCE_DIR}/tools/iconpack/iconpack.h)
target_include_directories(velmar_iconpack PUBLIC ${PROJECT_SOURCE_DIR}/tools/iconpack)
target_compile_options(velmar_iconpack PRIVATE ${VELMAR_WARNING_FLAGS})
target_link_libraries(velmar_iconpack PUBLIC Qt6::Gui)

if(WIN32 OR APPLE)
    add_executable(velmar-iconpack ${PROJECT_SOURCE_DIR}/tools/iconpack/main.cpp)
else()
    # Linux packages need no icon file; the tool is still there to try: --target velmar-iconpack
    add_executable(velmar-iconpack EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/iconpack/main.cpp)
endif()
target_compile_options(velmar-iconpack PRIVATE ${VELMAR_WARNING_FLAGS})
target_link_libraries(velmar-iconpack PRIVATE velmar_iconpack)

if(TARGET test_release)
    target_link_libraries(test_release PRIVATE velmar_iconpack)
endif()

# A static Qt links only the system's own platform plug-in; the tests run on the offscreen one.
get_target_property(_velmar_qt_type Qt6::Core TYPE)
if(_velmar_qt_type STREQUAL "STATIC_LIBRARY" AND TARGET Qt6::QOffscreenIntegrationPlugin
   AND VELMAR_BUILD_TESTS)
    get_property(_velmar_test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests
        PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_velmar_target IN LISTS _velmar_test_targets)
        get_target_property(_velmar_target_type ${_velmar_target} TYPE)
        if(_velmar_target_type STREQUAL "EXECUTABLE")
            qt_import_plugins(${_velmar_target} INCLUDE Qt6::QOffscreenIntegrationPlugin)
        endif()
    endforeach()
endif()

# Runs the tool with Qt's DLL folder on PATH, which a Windows build tree does not have otherwise.
# Built on another system (MinGW-w64 on Linux), the tool runs under the emulator the build names
# (scripts/windows: Wine, with Qt's DLLs on its own path).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(_velmar_iconpack_command ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:velmar-iconpack>)
else()
    set(_velmar_iconpack_command
        ${CMAKE_COMMAND} -E env --modify "PATH=path_list_prepend:$<TARGET_FILE_DIR:Qt6::Core>" --
        $<TARGET_FILE:velmar-iconpack>)
endif()

# The Windows icon and resource script. Written on every system: scripts/portability compiles the
# script with llvm-rc and packs an NSIS installer on Linux.
set(VELMAR_ICO ${PROJECT_BINARY_DIR}/velmar-assistant.ico)
math(EXPR VELMAR_VERSION_TWEAK "0${PROJECT_VERSION_TWEAK}")
set(VELMAR_RC ${PROJECT_BINARY_DIR}/velmar-assistant.rc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmar-assistant.rc.in ${VELMAR_RC} @ONLY)

if(WIN32)
    add_custom_command(OUTPUT ${VELMAR_ICO}
        COMMAND ${_velmar_iconpack_command} ico ${VELMAR_ICON_SOURCE} ${VELMAR_ICO}
        DEPENDS velmar-iconpack ${VELMAR_ICON_SOURCE}
        COMMENT "Making velmar-assistant.ico"
        VERBATIM)
    add_custom_target(velmar_icons DEPENDS ${VELMAR_ICO})
    add_dependencies(velmar-assistant velmar_icons)

    # Icon and version resource; the icon comes first, so Explorer and Qt's windows use it.
    target_sources(velmar-assistant PRIVATE ${VELMAR_RC})
    set_source_files_properties(${VELMAR_RC} TARGET_DIRECTORY velmar-assistant
        PROPERTIES OBJECT_DEPENDS ${VELMAR_ICO})
elseif(APPLE)
    set(VELMAR_ICNS ${PROJECT_BINARY_DIR}/velmar-assistant.icns)
    add_custom_command(OUTPUT ${VELMAR_ICNS}
        COMMAND ${_velmar_iconpack_command} icns ${VELMAR_ICON_SOURCE} ${VELMAR_ICNS}
        DEPENDS velmar-iconpack ${VELMAR_ICON_SOURCE}
        COMMENT "Making velmar-assistant.icns"
        VERBATIM)
    add_custom_target(velmar_icons DEPENDS ${VELMAR_ICNS})
    add_dependencies(velmar-assistant velmar_icons)
    target_sources(velmar-assistant PRIVATE ${VELMAR_ICNS})
    set_source_files_properties(${VELMAR_ICNS} TARGET_DIRECTORY velmar-assistant
        PROPERTIES GENERATED TRUE MACOSX_PACKAGE_LOCATION Resources)

    set_target_properties(velmar-assistant PROPERTIES
        OUTPUT_NAME "${VELMAR_APP_NAME}"
        MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/cmake/Info.plist.in
        MACOSX_BUNDLE_BUNDLE_NAME "${VELMAR_APP_NAME}"
        MACOSX_BUNDLE_GUI_IDENTIFIER "${VELMAR_BUNDLE_ID}"
        MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
        MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
        MACOSX_BUNDLE_LONG_VERSION_STRING "${VELMAR_APP_NAME} ${PROJECT_VERSION}"
        MACOSX_BUNDLE_ICON_FILE velmar-assistant.icns
        MACOSX_BUNDLE_COPYRIGHT "Copyright ${VELMAR_VENDOR}")
else()
    message(STATUS "Icon files: not needed on ${CMAKE_SYSTEM_NAME}, skipped")
endif()

# --- Install rules -----------------------------------------------------------------------------
# The console program goes beside the window's: in the same folder on Windows and Linux, inside
# the bundle on macOS, so both use the one copy of Qt and the libraries that ships.
if(WIN32)
    set(VELMAR_INSTALLED_PROGRAM "$<TARGET_FILE_NAME:velmar-assistant>")
    set(VELMAR_INSTALLED_CLI "$<TARGET_FILE_NAME:velmar-assistant-cli>")
    set(VELMAR_CLI_BINDIR ${VELMAR_INSTALL_BINDIR})
elseif(APPLE)
    set(VELMAR_INSTALLED_PROGRAM "${VELMAR_APP_NAME}.app")
    set(VELMAR_CLI_BINDIR "${VELMAR_APP_NAME}.app/Contents/MacOS")
    set(VELMAR_INSTALLED_CLI "${VELMAR_CLI_BINDIR}/$<TARGET_FILE_NAME:velmar-assistant-cli>")
else()
    set(VELMAR_INSTALLED_PROGRAM "${VELMAR_INSTALL_BINDIR}/$<TARGET_FILE_NAME:velmar-assistant>")
    set(VELMAR_INSTALLED_CLI "${VELMAR_INSTALL_BINDIR}/$<TARGET_FILE_NAME:velmar-assistant-cli>")
    set(VELMAR_CLI_BINDIR ${VELMAR_INSTALL_BINDIR})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Built elsewhere than on Windows (MinGW-w64 on Linux): see the deployment below.
    install(TARGETS velmar-assistant velmar-assistant-cli
        RUNTIME DESTINATION ${VELMAR_INSTALL_BINDIR})
elseif(WIN32)
    install(TARGETS velmar-assistant velmar-assistant-cli RUNTIME_DEPENDENCY_SET velmar_runtime
        RUNTIME DESTINATION ${VELMAR_INSTALL_BINDIR})
else()
    install(TARGETS velmar-assistant
        BUNDLE DESTINATION .
        RUNTIME DESTINATION ${VELMAR_INSTALL_BINDIR})
    install(TARGETS velmar-assistant-cli RUNTIME DESTINATION ${VELMAR_CLI_BINDIR})
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
    # No windeployqt and no runtime-dependency sets off Windows. The plug-ins Qt loads go where
    # Qt looks beside the program (the window system, TLS through Schannel); every DLL that the
    # program and those plug-ins import from the tool chain's folders goes beside the program,
    # read from their import tables with MinGW's objdump. The compiler's runtime is linked into
    # every program and DLL, so MinGW's own folders are not searched: a libstdc++-6.dll that
    # something still imports stays unresolved and the installer check names it. The system's
    # own DLLs stay unresolved here, as they should.
    set(_velmar_plugins "")
    foreach(_velmar_plugin IN ITEMS "Qt6::QWindowsIntegrationPlugin|platforms"
                                    "Qt6::QSchannelBackendPlugin|tls")
        string(REPLACE "|" ";" _velmar_pair "${_velmar_plugin}")
        list(GET _velmar_pair 0 _velmar_plugin_target)
        list(GET _velmar_pair 1 _velmar_plugin_dir)
        if(NOT TARGET ${_velmar_plugin_target})
            message(FATAL_ERROR "${_velmar_plugin_target} is missing from this Qt")
        endif()
        install(FILES "$<TARGET_FILE:${_velmar_plugin_target}>"
            DESTINATION ${VELMAR_INSTALL_BINDIR}/${_velmar_plugin_dir})
        list(APPEND _velmar_plugins "$<TARGET_FILE:${_velmar_plugin_target}>")
    endforeach()
    find_program(VELMAR_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
    set(_velmar_sysroot_lib "")
    foreach(_velmar_root IN LISTS VELMAR_WINDOWS_PREFIXES)
        list(APPEND _velmar_sysroot_lib "${_velmar_root}/lib" "${_velmar_root}/bin")
    endforeach()
    # The Windows loader matches names in any case; CMake looks them up in lower case, which a
    # Linux file system does not match ("qt6core.dll" is Qt6Core.dll): it searches a folder of
    # lower-case links, and the files they name are installed under their own names.
    set(_velmar_dll_names "${PROJECT_BINARY_DIR}/dll-names")
    install(CODE "
        file(REMOVE_RECURSE \"${_velmar_dll_names}\")
        file(MAKE_DIRECTORY \"${_velmar_dll_names}\")
        foreach(_velmar_dir IN ITEMS \"${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}\"
                                     \"$<JOIN:${_velmar_sysroot_lib},\" \">\")
            file(GLOB _velmar_dlls \"\${_velmar_dir}/*.dll\")
            foreach(_velmar_dll IN LISTS _velmar_dlls)
                get_filename_component(_velmar_name \"\${_velmar_dll}\" NAME)
                string(TOLOWER \"\${_velmar_name}\" _velmar_name)
                if(NOT EXISTS \"${_velmar_dll_names}/\${_velmar_name}\")
                    file(CREATE_LINK \"\${_velmar_dll}\" \"${_velmar_dll_names}/\${_velmar_name}\"
                         SYMBOLIC)
                endif()
            endforeach()
        endforeach()
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${VELMAR_OBJDUMP}\")
        file(GET_RUNTIME_DEPENDENCIES
            EXECUTABLES \"$<TARGET_FILE:velmar-assistant>\" \"$<TARGET_FILE:velmar-assistant-cli>\"
            MODULES \"$<JOIN:${_velmar_plugins},\" \">\"
            DIRECTORIES \"${_velmar_dll_names}\"
            PRE_EXCLUDE_REGEXES \"^api-ms-\" \"^ext-ms-\"
            RESOLVED_DEPENDENCIES_VAR _velmar_resolved
            UNRESOLVED_DEPENDENCIES_VAR _velmar_unresolved)
        list(JOIN _velmar_unresolved \" \" _velmar_system)
        message(STATUS \"From the system: \${_velmar_system}\")
        set(_velmar_files \"\")
        foreach(_velmar_link IN LISTS _velmar_resolved)
            get_filename_component(_velmar_file \"\${_velmar_link}\" REALPATH)
            list(APPEND _velmar_files \"\${_velmar_file}\")
        endforeach()
        file(INSTALL \${_velmar_files}
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VELMAR_INSTALL_BINDIR}\")
    ")
elseif(WIN32)
    # The compiler's runtime DLLs, beside the program: no separate redistributable to install.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ".")
    set(CMAKE_INSTALL_UCRT_LIBRARIES OFF)
    include(InstallRequiredSystemLibraries)

    # DLLs that are not Qt's (libzip, zlib, bzip2, QCoro, Qt's own third-party libraries):
    # windeployqt copies only Qt. Searched where the packages keep their DLLs.
    set(_velmar_dll_dirs "")
    if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
        list(APPEND _velmar_dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
    endif()
    if(QT6_INSTALL_PREFIX)
        list(APPEND _velmar_dll_dirs "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
    endif()
    foreach(_velmar_dep IN ITEMS Qt6::Core libzip::zip QCoro6::Core)
        foreach(_velmar_prop IN ITEMS IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
                                      IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION)
            get_target_property(_velmar_loc ${_velmar_dep} ${_velmar_prop})
            if(_velmar_loc)
                get_filename_component(_velmar_dir "${_velmar_loc}" DIRECTORY)
                list(APPEND _velmar_dll_dirs "${_velmar_dir}")
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _velmar_dll_dirs)

    install(RUNTIME_DEPENDENCY_SET velmar_runtime
        DESTINATION ${VELMAR_INSTALL_BINDIR}
        PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
        POST_EXCLUDE_REGEXES ".*[/\\\\][Ss]ystem32[/\\\\].*" ".*[/\\\\][Ss]ys[Ww][Oo][Ww]64[/\\\\].*"
        DIRECTORIES ${_velmar_dll_dirs})
endif()

# Qt libraries and plug-ins: windeployqt and macdeployqt, through Qt's own deploy support.
# A static Qt (vcpkg's default on macOS) is linked into the program with its plug-ins.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Deployed above.
elseif((WIN32 OR APPLE) AND _velmar_qt_type STREQUAL "SHARED_LIBRARY")
    if(WIN32)
        set(_velmar_qt_conf GENERATE_QT_CONF)
    else()
        set(_velmar_qt_conf "")
    endif()
    # Our own call instead of qt_generate_deploy_app_script: its script leaves the bundle path
    # unquoted, which breaks on the space in "Velmar Assistant.app".
    install(CODE "
        set(QT_DEPLOY_BIN_DIR \"${VELMAR_INSTALL_BINDIR}\")
        include(\"${QT_DEPLOY_SUPPORT}\")
        qt6_deploy_runtime_dependencies(EXECUTABLE \"${VELMAR_INSTALLED_PROGRAM}\"
            ADDITIONAL_EXECUTABLES \"${VELMAR_INSTALLED_CLI}\" ${_velmar_qt_conf})
    ")
else()
    install(CODE "message(STATUS \"Qt deployment: not needed for this build (${CMAKE_SYSTEM_NAME}, Qt ${_velmar_qt_type})\")")
endif()

# Signs what was installed when the environment names an identity; see cmake/sign.cmake. On
# Windows every program and DLL that ships (Qt's and its plug-ins included): AppLocker and WDAC
# policies that admit a publisher check each file Windows loads, not only the program.
if(WIN32)
    install(CODE "
        set(VELMAR_SIGN_TARGET \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMAR_INSTALL_BINDIR}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/sign.cmake\")
    ")
elseif(APPLE)
    install(CODE "
        set(VELMAR_SIGN_TARGET \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMAR_INSTALLED_PROGRAM}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/sign.cmake\")
    ")
endif()

# --- Packages ----------------------------------------------------------------------------------
if(WIN32)
    set(_velmar_os "windows")
elseif(APPLE)
    set(_velmar_os "macos")
else()
    set(_velmar_os "linux")
endif()
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
    string(REPLACE ";" "-" _velmar_arch "${CMAKE_OSX_ARCHITECTURES}")
else()
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _velmar_arch)
    if(_velmar_arch STREQUAL "amd64")
        set(_velmar_arch "x86_64")
    endif()
endif()

set(CPACK_PACKAGE_NAME "VelmarAssistant")
set(CPACK_PACKAGE_VENDOR "${VELMAR_VENDOR}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs the Velmar plug-in for Adobe Photoshop")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${VELMAR_APP_NAME}")
set(CPACK_PACKAGE_FILE_NAME "VelmarAssistant-${PROJECT_VERSION}-${_velmar_os}-${_velmar_arch}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Values reach CPackConfig.cmake as written (the signing command holds quotes).
set(CPACK_VERBATIM_VARIABLES ON)
# Stripping after signing would break the signature; release builds carry no debug info anyway.
set(CPACK_STRIP_FILES OFF)

set(CPACK_GENERATOR "ZIP")
if(APPLE)
    list(APPEND CPACK_GENERATOR "DragNDrop")
    set(CPACK_DMG_VOLUME_NAME "${VELMAR_APP_NAME}")
    set(CPACK_DMG_FORMAT "UDZO")
elseif(WIN32)
    set(_velmar_pf86 "ProgramFiles(x86)")
    find_program(VELMAR_MAKENSIS makensis PATHS "$ENV{${_velmar_pf86}}/NSIS" "$ENV{ProgramFiles}/NSIS")
    if(VELMAR_MAKENSIS)
        list(APPEND CPACK_GENERATOR "NSIS")
    else()
        message(WARNING "NSIS (makensis) was not found: cpack makes the .zip only, no installer "
                        ".exe. scripts/release-windows.ps1 stops on this unless -NoInstaller.")
    endif()
else()
    list(APPEND CPACK_GENERATOR "TGZ")
endif()

# The NSIS installer (Windows packages; scripts/portability also packs one on Linux to check it),
# from our own template (cmake/nsis/NSIS.template.in): for the current user by default, without
# elevation; /AllUsers for every user, in the 64-bit "Program Files". CPack looks for the template
# on CMAKE_MODULE_PATH first.
list(PREPEND CMAKE_MODULE_PATH "${PROJECT_SOURCE_DIR}/cmake/nsis")
# One uninstall entry for every version, so an upgrade replaces it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "${VELMAR_APP_NAME}")
set(CPACK_NSIS_DISPLAY_NAME "${VELMAR_APP_NAME}")
set(CPACK_NSIS_PACKAGE_NAME "${VELMAR_APP_NAME}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "velmar-assistant.exe")
# The console program beside it: the installer and uninstaller wait while either runs.
set(CPACK_NSIS_VELMAR_CLI "velmar-assistant-cli.exe")
set(CPACK_NSIS_MUI_ICON "${VELMAR_ICO}")
set(CPACK_NSIS_MUI_UNIICON "${VELMAR_ICO}")
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# makensis signs the installer and its uninstaller (%1) through cmake/sign.cmake, which reads the
# identity from the environment when cpack runs: no key or password is part of the build.
set(CPACK_NSIS_VELMAR_SIGN_COMMAND
    "\"${CMAKE_COMMAND}\" \"-DVELMAR_SIGN_TARGET=%1\" -P \"${PROJECT_SOURCE_DIR}/cmake/sign.cmake\"")
# The stub is NSIS's default, x86-unicode, on every system: the workflow's NSIS (Windows' own
# builds) has no other, and the installer tested under Wine (scripts/windows) is the one that
# ships. The template writes the 64-bit registry view and refuses a 32-bit Windows.

include(CPack)
