<#
.SYNOPSIS
Builds, tests and packages a Windows release: a .zip, and an NSIS installer when NSIS is installed.

.DESCRIPTION
  scripts\release-windows.ps1 [-ManifestHost HOST] [-PublicKey KEY] [-BuildDir DIR] [-SkipTests] [-NoInstaller]
  scripts\release-windows.ps1 -DependenciesOnly

The manifest host comes from -ManifestHost or VELMAR_MANIFEST_HOST, the maker's release key (base64
of the raw Ed25519 public key) from -PublicKey or VELMAR_RELEASE_PUBLIC_KEY and the plug-in's
"pluginId" from VELMAR_PLUGIN_ID; none has a default. The id lets `--status --offline` and
`--uninstall` find the plug-in in PS.json without the manifest: a release without it could answer
no detection (README, "Deploying to many computers").
Dependencies: with VCPKG_ROOT set, from vcpkg.json (triplet x64-windows-velmar from
cmake\vcpkg-triplets, also as the host triplet, so Qt is built once), installed by this script
before CMake runs; -DependenciesOnly stops there (CI caches them in a step of its own). vcpkg
builds below VELMAR_VCPKG_BUILDTREES (default C:\velmar-bt): Qt's build paths are too long for a
deeper folder. Without VCPKG_ROOT, from CMAKE_PREFIX_PATH (a Qt 6 and the other packages).
The NSIS installer needs makensis (NSIS 3); without it the script fails unless -NoInstaller is
given, so a package without its installer never passes unnoticed.
Needs Visual Studio 2022 (C++ workload), CMake 3.25 or later and Ninja; the compiler environment
is loaded with vswhere when the shell has none.
Signing, when one of these is set (see cmake\sign.cmake):
  VELMAR_SIGN_CERT_SHA1       thumbprint of a code-signing certificate in the certificate store
  VELMAR_SIGN_PFX             a .pfx file, with VELMAR_SIGN_PFX_PASSWORD
  VELMAR_SIGN_TIMESTAMP_URL   RFC 3161 time-stamp server (default http://timestamp.digicert.com)
The program is signed while it is packed; makensis signs the NSIS installer and the uninstaller
inside it as it writes them, through the same cmake\sign.cmake and these settings.
#>
param(
    [string]$ManifestHost = $env:VELMAR_MANIFEST_HOST,
    [string]$PublicKey = $env:VELMAR_RELEASE_PUBLIC_KEY,
    [string]$BuildDir = "",
    [switch]$SkipTests,
    [switch]$NoInstaller,
    [switch]$DependenciesOnly
)

$ErrorActionPreference = 'Stop'
$root = (Resolve-Path (Join-Path $PSScriptRoot '..')).Path
if (-not $BuildDir) { $BuildDir = Join-Path $root 'build\release-windows' }

# Native programs report failure only through their exit code.
function Assert-Exit([string]$What) {
    if ($LASTEXITCODE -ne 0) { throw "$What failed with exit code $LASTEXITCODE" }
}

if (-not $DependenciesOnly -and -not $ManifestHost) {
    throw 'Set the manifest host: -ManifestHost HOST or VELMAR_MANIFEST_HOST'
}
if ($ManifestHost -match '[/\\\s]') {
    throw "The manifest host is a host name only, without scheme or path: $ManifestHost"
}

if (-not $DependenciesOnly -and -not $PublicKey) {
    throw 'Set the release key: -PublicKey KEY or VELMAR_RELEASE_PUBLIC_KEY (README, "Signing releases")'
}
if (-not $DependenciesOnly -and -not $env:VELMAR_PLUGIN_ID) {
    throw 'Set the plug-in''s id: VELMAR_PLUGIN_ID (its manifest''s "pluginId"; README, "The command line")'
}

# The MSVC environment, for Ninja builds from a plain shell.
if (-not (Get-Command cl.exe -ErrorAction SilentlyContinue)) {
    $vswhere = Join-Path ${env:ProgramFiles(x86)} 'Microsoft Visual Studio\Installer\vswhere.exe'
    $vs = & $vswhere -latest -products * -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property installationPath
    if (-not $vs) { throw 'Visual Studio with the C++ workload was not found' }
    $vcvars = Join-Path $vs 'VC\Auxiliary\Build\vcvars64.bat'
    cmd /c "`"$vcvars`" >nul && set" | ForEach-Object {
        if ($_ -match '^([^=]+)=(.*)$') { Set-Item -Path "env:$($Matches[1])" -Value $Matches[2] }
    }
}

$common = @('-G', 'Ninja')
$vcpkgBin = $null
if ($env:VCPKG_ROOT) {
    $triplet = 'x64-windows-velmar'
    $installed = if ($env:VELMAR_VCPKG_INSTALLED_DIR) { $env:VELMAR_VCPKG_INSTALLED_DIR } else { Join-Path $root 'build\vcpkg_installed' }
    $buildtrees = if ($env:VELMAR_VCPKG_BUILDTREES) { $env:VELMAR_VCPKG_BUILDTREES } else { Join-Path $env:SystemDrive 'velmar-bt' }
    # The target triplet is the host triplet too: otherwise vcpkg builds Qt a second time for
    # its tools (moc, rcc) with the default host triplet.
    & (Join-Path $env:VCPKG_ROOT 'vcpkg.exe') install "--x-manifest-root=$root" "--x-install-root=$installed" `
        "--overlay-triplets=$root\cmake\vcpkg-triplets" "--triplet=$triplet" "--host-triplet=$triplet" `
        "--x-buildtrees-root=$buildtrees" --clean-buildtrees-after-build
    Assert-Exit 'vcpkg install'
    $common += @(
        "-DCMAKE_TOOLCHAIN_FILE=$env:VCPKG_ROOT/scripts/buildsystems/vcpkg.cmake",
        "-DVCPKG_OVERLAY_TRIPLETS=$root/cmake/vcpkg-triplets",
        "-DVCPKG_TARGET_TRIPLET=$triplet",
        "-DVCPKG_HOST_TRIPLET=$triplet",
        "-DVCPKG_INSTALLED_DIR=$installed",
        # Installed above, once for both builds.
        '-DVCPKG_MANIFEST_INSTALL=OFF'
    )
    $vcpkgBin = Join-Path $installed "$triplet\bin"
} elseif ($DependenciesOnly) {
    throw '-DependenciesOnly needs VCPKG_ROOT'
}
if ($DependenciesOnly) { return }
$jobs = [Environment]::ProcessorCount

if (-not $SkipTests) {
    # The tests need developer mode (loopback servers, test certificates): a build of its own.
    # Qt is loaded from its own folder rather than copied beside each test, so it finds its
    # plug-ins (the offscreen platform) where they were installed.
    $testBuild = Join-Path $BuildDir 'test'
    $savedPath = $env:PATH
    cmake -S $root -B $testBuild @common -DCMAKE_BUILD_TYPE=RelWithDebInfo `
        -DVELMAR_DEVELOPER_MODE=ON -DVELMAR_WARNINGS_AS_ERRORS=ON -DVCPKG_APPLOCAL_DEPS=OFF
    Assert-Exit 'cmake'
    if ($vcpkgBin) { $env:PATH = "$vcpkgBin;$env:PATH" }
    $env:QT_QPA_PLATFORM = 'offscreen'
    try {
        cmake --build $testBuild --parallel $jobs
        Assert-Exit 'cmake'
        # The tests this system cannot run skip and say why (ctest lists them at the end).
        ctest --test-dir $testBuild --output-on-failure --parallel $jobs --timeout 300
        Assert-Exit 'ctest'
    } finally {
        $env:PATH = $savedPath
        Remove-Item env:QT_QPA_PLATFORM -ErrorAction SilentlyContinue
    }
}

$packageBuild = Join-Path $BuildDir 'package'
cmake -S $root -B $packageBuild @common -DCMAKE_BUILD_TYPE=Release `
    -DVELMAR_DEVELOPER_MODE=OFF -DVELMAR_BUILD_TESTS=OFF -DVELMAR_WARNINGS_AS_ERRORS=ON `
    "-DVELMAR_MANIFEST_HOST=$ManifestHost" "-DVELMAR_RELEASE_PUBLIC_KEY=$PublicKey" `
    "-DVELMAR_PLUGIN_ID=$env:VELMAR_PLUGIN_ID"
Assert-Exit 'cmake'
cmake --build $packageBuild --parallel $jobs
Assert-Exit 'cmake'
# Installs into CPack's staging folder (windeployqt and signtool run there), then packs.
Push-Location $packageBuild
try { cpack; Assert-Exit 'cpack' } finally { Pop-Location }

$installer = Get-ChildItem (Join-Path $packageBuild 'VelmarAssistant-*.exe') -ErrorAction SilentlyContinue
if (-not $installer -and -not $NoInstaller) {
    throw 'No NSIS installer was made: install NSIS 3 (makensis) or pass -NoInstaller'
}
if (-not ($env:VELMAR_SIGN_CERT_SHA1 -or $env:VELMAR_SIGN_PFX)) {
    Write-Host 'No signing certificate set: the packages are unsigned'
}

Get-ChildItem (Join-Path $packageBuild 'VelmarAssistant-*') | Format-Table Name, Length
