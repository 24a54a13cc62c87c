#!/usr/bin/env bash
# The main job: builds the Windows DLL and the host build, then shows with regscript what the library
# does: registering the host library into a registry file, its messages, unregistering, and the
# registry file that registering the Windows DLL on a Windows machine produces.
source "$(dirname "$0")/lib.sh"
cd "$ROOT"
stage "packages" install_packages
stage "build win64" configure_and_build win64
stage "build host" configure_and_build host

TOOL="$ROOT/build/host/tools/regscript/regscript"
HOST_LIBRARY="$ROOT/build/host/module/VorlenEventLogMessages.so"
DLL="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
DEMO="$ROOT/build/demo"
REGISTRY="$DEMO/registry.txt"
WINDOWS_FILE="$DEMO/VorlenEventLogMessages-registration.txt"
SOURCE_KEY='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\System\Vorlen Network Service'
WINDOWS_PATH='C:\Program Files\Vorlen\VorlenEventLogMessages.dll'

# Prints the section of key $1 (its [PATH] line and its values) from registry file $2, indented.
show_key() {
  awk -v header="[$1]" '{ sub(/\r$/, "") } $0 == header { shown = 1 } shown && $0 == "" { exit } shown { print "    " $0 }' "$2"
}

key_is_gone() {
  ! grep -qxF "[$SOURCE_KEY]" "$REGISTRY" && grep -qxF "[${SOURCE_KEY%\\*}]" "$REGISTRY"
}

# One category name and one event message from the catalogue, into $DEMO/messages.txt.
format_messages() {
  local category event
  category=$("$TOOL" message "$HOST_LIBRARY" 2)
  event=$("$TOOL" message "$HOST_LIBRARY" 16 'Vorlen Network Service started')
  printf 'category 2: %s\nevent 16:   %s\n' "$category" "$event" >"$DEMO/messages.txt"
}

# The changes registering the DLL makes, with the line ends the Windows registry editor writes.
registry_file_for_windows() {
  "$TOOL" register --dry-run --diff --as "$WINDOWS_PATH" "$DLL" >"$DEMO/windows-changes.txt"
  sed 's/$/\r/' "$DEMO/windows-changes.txt" >"$WINDOWS_FILE"
}

rm -rf "$DEMO"
mkdir -p "$DEMO"
stage "register host library" "$TOOL" register --registry "$REGISTRY" "$HOST_LIBRARY"
show_key "$SOURCE_KEY" "$REGISTRY"
stage "format messages" format_messages
sed 's/^/    /' "$DEMO/messages.txt"
stage "unregister host library" "$TOOL" unregister --registry "$REGISTRY" "$HOST_LIBRARY"
stage "event source key gone" key_is_gone
echo "    Vorlen Network Service: gone; EventLog\\System: kept"
stage "registry file for Windows" registry_file_for_windows
show_key "$SOURCE_KEY" "$WINDOWS_FILE"
echo "Windows DLL: $DLL"
echo "Registering it at $WINDOWS_PATH writes: $WINDOWS_FILE"
