# Signs what was installed when the environment names a signing identity, else leaves it
# unsigned and says so. Runs at install time (cmake --install and cpack), after the Qt deployment,
# so everything that goes into the packages is signed; makensis runs it on the Windows installer
# and on the uninstaller inside it (cmake/nsis/NSIS.template.in), with the same settings.
#   VELMAR_SIGN_TARGET           the "<name>.app" bundle; a Windows program or DLL (makensis names
#                                its files without ".exe": "MZ" at the start says it); or a folder,
#                                whose every .exe and .dll, the plug-ins' included, is signed
# macOS:
#   VELMAR_CODESIGN_IDENTITY     a "Developer ID Application: ..." identity in the keychain
#   VELMAR_CODESIGN_ENTITLEMENTS optional entitlements file
# Windows (signtool from the Windows SDK on Windows, osslsigncode elsewhere, or VELMAR_SIGNTOOL):
#   VELMAR_SIGN_CERT_SHA1        thumbprint of a certificate in the certificate store (signtool), or
#   VELMAR_SIGN_PFX              a .pfx file, with VELMAR_SIGN_PFX_PASSWORD
#   VELMAR_SIGN_TIMESTAMP_URL    RFC 3161 time-stamp server (default http://timestamp.digicert.com);
#                                "none" for no time stamp (a test certificate, no network)

if(NOT VELMAR_SIGN_TARGET)
    message(FATAL_ERROR "sign.cmake: VELMAR_SIGN_TARGET is not set")
endif()

function(_velmar_run what)
    # The command line may hold a password: never echo it.
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Code signing: ${what} failed (${result})")
    endif()
endfunction()

# A Windows folder: each program and DLL in it, one at a time, by this same script.
if(IS_DIRECTORY "${VELMAR_SIGN_TARGET}" AND NOT VELMAR_SIGN_TARGET MATCHES "\\.app$")
    if("$ENV{VELMAR_SIGN_CERT_SHA1}" STREQUAL "" AND "$ENV{VELMAR_SIGN_PFX}" STREQUAL "")
        message(STATUS "Code signing: neither VELMAR_SIGN_CERT_SHA1 nor VELMAR_SIGN_PFX is set, "
                       "the programs and DLLs in ${VELMAR_SIGN_TARGET} left unsigned")
        return()
    endif()
    file(GLOB_RECURSE _velmar_files LIST_DIRECTORIES false
        "${VELMAR_SIGN_TARGET}/*.exe" "${VELMAR_SIGN_TARGET}/*.dll")
    list(SORT _velmar_files)
    if(_velmar_files STREQUAL "")
        message(FATAL_ERROR "Code signing: no .exe or .dll in ${VELMAR_SIGN_TARGET}")
    endif()
    foreach(_velmar_file IN LISTS _velmar_files)
        execute_process(COMMAND "${CMAKE_COMMAND}" "-DVELMAR_SIGN_TARGET=${_velmar_file}"
            -P "${CMAKE_CURRENT_LIST_FILE}" RESULT_VARIABLE _velmar_result)
        if(NOT _velmar_result EQUAL 0)
            message(FATAL_ERROR "Code signing: ${_velmar_file} failed")
        endif()
    endforeach()
    return()
endif()

set(_velmar_magic "")
if(NOT IS_DIRECTORY "${VELMAR_SIGN_TARGET}" AND EXISTS "${VELMAR_SIGN_TARGET}")
    file(READ "${VELMAR_SIGN_TARGET}" _velmar_magic LIMIT 2 HEX)
endif()

if(VELMAR_SIGN_TARGET MATCHES "\\.app$")
    set(identity "$ENV{VELMAR_CODESIGN_IDENTITY}")
    if(identity STREQUAL "")
        message(STATUS "Code signing: VELMAR_CODESIGN_IDENTITY is not set, bundle left unsigned")
        return()
    endif()
    find_program(VELMAR_CODESIGN codesign REQUIRED)
    set(options --force --timestamp --options runtime --sign "${identity}")
    if(NOT "$ENV{VELMAR_CODESIGN_ENTITLEMENTS}" STREQUAL "")
        list(APPEND options --entitlements "$ENV{VELMAR_CODESIGN_ENTITLEMENTS}")
    endif()

    # Inside out, as Apple requires: libraries and plug-ins, then frameworks, then the bundle.
    file(GLOB_RECURSE dylibs "${VELMAR_SIGN_TARGET}/Contents/*.dylib")
    list(FILTER dylibs EXCLUDE REGEX "\\.framework/")
    file(GLOB frameworks LIST_DIRECTORIES true "${VELMAR_SIGN_TARGET}/Contents/Frameworks/*.framework")
    # Helper programs beside the main one (the console program) are signed on their own.
    file(GLOB helpers "${VELMAR_SIGN_TARGET}/Contents/MacOS/velmar-assistant-cli")
    foreach(item IN LISTS dylibs frameworks helpers)
        _velmar_run("codesign ${item}" "${VELMAR_CODESIGN}" ${options} "${item}")
    endforeach()
    _velmar_run("codesign ${VELMAR_SIGN_TARGET}" "${VELMAR_CODESIGN}" ${options} "${VELMAR_SIGN_TARGET}")
    _velmar_run("codesign --verify" "${VELMAR_CODESIGN}" --verify --strict --deep --verbose=2
        "${VELMAR_SIGN_TARGET}")
    message(STATUS "Code signing: signed ${VELMAR_SIGN_TARGET}")

elseif(VELMAR_SIGN_TARGET MATCHES "\\.(exe|dll)$" OR _velmar_magic STREQUAL "4d5a")
    set(thumbprint "$ENV{VELMAR_SIGN_CERT_SHA1}")
    set(pfx "$ENV{VELMAR_SIGN_PFX}")
    get_filename_component(name "${VELMAR_SIGN_TARGET}" NAME)
    if(thumbprint STREQUAL "" AND pfx STREQUAL "")
        message(STATUS "Code signing: neither VELMAR_SIGN_CERT_SHA1 nor VELMAR_SIGN_PFX is set, "
                       "${name} left unsigned")
        return()
    endif()
    set(signtool "$ENV{VELMAR_SIGNTOOL}")
    if(signtool STREQUAL "" AND CMAKE_HOST_WIN32)
        set(pf86 "ProgramFiles(x86)")
        file(GLOB kits LIST_DIRECTORIES true "$ENV{${pf86}}/Windows Kits/10/bin/10.*/x64")
        list(SORT kits COMPARE NATURAL ORDER DESCENDING)
        find_program(signtool_found signtool PATHS ${kits} REQUIRED)
        set(signtool "${signtool_found}")
    elseif(signtool STREQUAL "")
        find_program(signtool_found osslsigncode REQUIRED)
        set(signtool "${signtool_found}")
    endif()
    set(url "$ENV{VELMAR_SIGN_TIMESTAMP_URL}")
    if(url STREQUAL "")
        set(url "http://timestamp.digicert.com")
    endif()
    get_filename_component(tool_name "${signtool}" NAME_WE)
    if(tool_name STREQUAL "osslsigncode")
        # Writes a new file; verifying needs the certificate's CA, which the caller has.
        if(pfx STREQUAL "")
            message(FATAL_ERROR "Code signing: osslsigncode needs VELMAR_SIGN_PFX, not a thumbprint")
        endif()
        set(stamp "")
        if(NOT url STREQUAL "none")
            set(stamp -ts "${url}")
        endif()
        file(REMOVE "${VELMAR_SIGN_TARGET}.signed")
        _velmar_run("osslsigncode sign" "${signtool}" sign -pkcs12 "${pfx}"
            -pass "$ENV{VELMAR_SIGN_PFX_PASSWORD}" -h sha256 ${stamp}
            -in "${VELMAR_SIGN_TARGET}" -out "${VELMAR_SIGN_TARGET}.signed")
        file(RENAME "${VELMAR_SIGN_TARGET}.signed" "${VELMAR_SIGN_TARGET}")
    else()
        if(NOT thumbprint STREQUAL "")
            set(certificate /sha1 "${thumbprint}")
        else()
            set(certificate /f "${pfx}" /p "$ENV{VELMAR_SIGN_PFX_PASSWORD}")
        endif()
        set(stamp "")
        if(NOT url STREQUAL "none")
            set(stamp /tr "${url}" /td SHA256)
        endif()
        _velmar_run("signtool sign" "${signtool}" sign /fd SHA256 ${stamp} ${certificate}
            "${VELMAR_SIGN_TARGET}")
        _velmar_run("signtool verify" "${signtool}" verify /pa "${VELMAR_SIGN_TARGET}")
    endif()
    message(STATUS "Code signing: signed ${VELMAR_SIGN_TARGET}")

else()
    message(STATUS "Code signing: nothing to sign on this system")
endif()
