#!/usr/bin/env bash
# Builds, tests and packages a macOS release: "Velmar Assistant.app" in a .dmg and a .zip.
#
#   scripts/release-macos.sh [--manifest-host HOST] [--public-key KEY] [--build-dir DIR] [--skip-tests]
#   scripts/release-macos.sh --dependencies-only
#
# The manifest host comes from --manifest-host or VELMAR_MANIFEST_HOST, the maker's release key
# (base64 of the raw Ed25519 public key) from --public-key or VELMAR_RELEASE_PUBLIC_KEY and the
# plug-in's "pluginId" from VELMAR_PLUGIN_ID; none has a default. The id lets `--status --offline`
# and `--uninstall` find the plug-in in PS.json without the manifest: a release without it could
# answer no detection (README, "Deploying to many computers").
# Dependencies: with VCPKG_ROOT set, from vcpkg.json (triplet <arch>-osx-velmar from
# cmake/vcpkg-triplets, also as the host triplet, so Qt is built once), installed by this script
# before CMake runs; --dependencies-only stops there (CI caches them in a step of its own).
# Without VCPKG_ROOT, from CMAKE_PREFIX_PATH (a Qt 6 and the other packages).
# Signing, each step only when its variables are set:
#   VELMAR_CODESIGN_IDENTITY     "Developer ID Application: ..." in the keychain: signs the bundle
#                                (during packaging) and the .dmg
#   VELMAR_CODESIGN_ENTITLEMENTS optional entitlements file for the bundle
#   VELMAR_NOTARY_PROFILE        a notarytool keychain profile (xcrun notarytool store-credentials),
#   or VELMAR_NOTARY_APPLE_ID, VELMAR_NOTARY_TEAM_ID and VELMAR_NOTARY_PASSWORD (app password):
#                                notarizes the .dmg and staples the ticket to it
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
manifest_host="${VELMAR_MANIFEST_HOST:-}"
public_key="${VELMAR_RELEASE_PUBLIC_KEY:-}"
build="$root/build/release-macos"
run_tests=1
deps_only=0

while (($#)); do
    case "$1" in
    --manifest-host) manifest_host="$2"; shift 2 ;;
    --public-key) public_key="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --skip-tests) run_tests=0; shift ;;
    --dependencies-only) deps_only=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

if [[ -z "$manifest_host" && $deps_only == 0 ]]; then
    echo "Set the manifest host: --manifest-host HOST or VELMAR_MANIFEST_HOST" >&2
    exit 2
fi
if [[ "$manifest_host" == *"/"* || "$manifest_host" == *" "* ]]; then
    echo "The manifest host is a host name only, without scheme or path: $manifest_host" >&2
    exit 2
fi

if [[ -z "$public_key" && $deps_only == 0 ]]; then
    echo "Set the release key: --public-key KEY or VELMAR_RELEASE_PUBLIC_KEY (README, \"Signing releases\")" >&2
    exit 2
fi
if [[ -z "${VELMAR_PLUGIN_ID:-}" && $deps_only == 0 ]]; then
    echo "Set the plug-in's id: VELMAR_PLUGIN_ID (its manifest's \"pluginId\"; README, \"The command line\")" >&2
    exit 2
fi

jobs="$(sysctl -n hw.ncpu 2>/dev/null || echo 2)"
common=(-G Ninja -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0)
if [[ -n "${VCPKG_ROOT:-}" ]]; then
    case "$(uname -m)" in
    arm64) triplet=arm64-osx-velmar ;;
    *) triplet=x64-osx-velmar ;;
    esac
    installed="${VELMAR_VCPKG_INSTALLED_DIR:-$root/build/vcpkg_installed}"
    # The target triplet is the host triplet too: otherwise vcpkg builds Qt a second time for its
    # tools (moc, rcc) with the default host triplet.
    "$VCPKG_ROOT/vcpkg" install "--x-manifest-root=$root" "--x-install-root=$installed" \
        "--overlay-triplets=$root/cmake/vcpkg-triplets" "--triplet=$triplet" \
        "--host-triplet=$triplet" --clean-buildtrees-after-build
    common+=(
        "-DCMAKE_TOOLCHAIN_FILE=$VCPKG_ROOT/scripts/buildsystems/vcpkg.cmake"
        "-DVCPKG_OVERLAY_TRIPLETS=$root/cmake/vcpkg-triplets"
        "-DVCPKG_TARGET_TRIPLET=$triplet"
        "-DVCPKG_HOST_TRIPLET=$triplet"
        "-DVCPKG_INSTALLED_DIR=$installed"
        # Installed above, once for both builds.
        -DVCPKG_MANIFEST_INSTALL=OFF
    )
elif ((deps_only)); then
    echo "--dependencies-only needs VCPKG_ROOT" >&2
    exit 2
fi
if ((deps_only)); then
    exit 0
fi

if ((run_tests)); then
    # The tests need developer mode (loopback servers, test certificates): a build of its own.
    cmake -S "$root" -B "$build/test" "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELMAR_DEVELOPER_MODE=ON -DVELMAR_WARNINGS_AS_ERRORS=ON
    cmake --build "$build/test" --parallel "$jobs"
    # The tests this system cannot run skip and say why (ctest lists them at the end).
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$build/test" --output-on-failure \
        --parallel "$jobs" --timeout 300
fi

cmake -S "$root" -B "$build/package" "${common[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DVELMAR_DEVELOPER_MODE=OFF -DVELMAR_BUILD_TESTS=OFF -DVELMAR_WARNINGS_AS_ERRORS=ON \
    "-DVELMAR_MANIFEST_HOST=$manifest_host" "-DVELMAR_RELEASE_PUBLIC_KEY=$public_key" \
    "-DVELMAR_PLUGIN_ID=${VELMAR_PLUGIN_ID:-}"
cmake --build "$build/package" --parallel "$jobs"
# Installs into CPack's staging folder (macdeployqt and codesign run there), then packs.
(cd "$build/package" && cpack)

dmg="$(ls "$build/package"/VelmarAssistant-*.dmg)"

if [[ -n "${VELMAR_CODESIGN_IDENTITY:-}" ]]; then
    codesign --force --timestamp --sign "$VELMAR_CODESIGN_IDENTITY" "$dmg"
    codesign --verify --verbose=2 "$dmg"
else
    echo "VELMAR_CODESIGN_IDENTITY is not set: the packages are unsigned"
fi

notary=()
if [[ -n "${VELMAR_NOTARY_PROFILE:-}" ]]; then
    notary=(--keychain-profile "$VELMAR_NOTARY_PROFILE")
elif [[ -n "${VELMAR_NOTARY_APPLE_ID:-}" ]]; then
    notary=(--apple-id "$VELMAR_NOTARY_APPLE_ID" --team-id "${VELMAR_NOTARY_TEAM_ID:?}"
        --password "${VELMAR_NOTARY_PASSWORD:?}")
fi
if ((${#notary[@]})); then
    if [[ -z "${VELMAR_CODESIGN_IDENTITY:-}" ]]; then
        echo "Notarization needs a signed bundle: set VELMAR_CODESIGN_IDENTITY" >&2
        exit 1
    fi
    xcrun notarytool submit "$dmg" "${notary[@]}" --wait
    xcrun stapler staple "$dmg"
    xcrun stapler validate "$dmg"
fi

if [[ -n "${VELMAR_CODESIGN_IDENTITY:-}" ]]; then
    # Signing and stapling changed the image after CPack wrote its checksum.
    (cd "$(dirname "$dmg")" && shasum -a 256 "$(basename "$dmg")" >"$(basename "$dmg").sha256")
fi

ls -l "$build/package"/VelmarAssistant-*
