#!/usr/bin/env bash
# The main job: builds the Windows DLL and the host build, then shows with regscript what the library
# does: registering the host library into a registry file, its messages, unregistering, the Windows
# DLL's own code registering and unregistering through the image loader beside the host library with
# the same registry left, the registry file that registering the Windows DLL on a Windows machine
# produces, the DLL registered into a SYSTEM hive file as an independent reader of hives sees it, and
# three events of the source as an independent event log reader shows them through that hive.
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
HIVE="$DEMO/SYSTEM"
HIVE_SOURCE_KEY='/ControlSet001/Services/EventLog/System/Vorlen Network Service'
EVENT_LOG_WRITER="$ROOT/build/host/tests/support/event_log_writer"
WINDOWS_FOLDER="$DEMO/windows"   # what C:\ holds for the event log reader

# Prints the section of key $1 (its [PATH] line and its values) from registry file $2, indented.
show_key() {
  awk -v header="[$1]" '{ sub(/\r$/, "") } $0 == header { shown = 1 } shown && $0 == "" { exit } shown { print "    " $0 }' "$2"
}

key_is_gone() {
  ! grep -qxF "[$SOURCE_KEY]" "$REGISTRY" && grep -qxF "[${SOURCE_KEY%\\*}]" "$REGISTRY"
}
key_is_gone_from() { REGISTRY="$1" key_is_gone; }

# One category name and one event message from the catalogue, into $DEMO/messages.txt.
format_messages() {
  local category event
  category=$("$TOOL" message "$HOST_LIBRARY" 2)
  event=$("$TOOL" message "$HOST_LIBRARY" 16 'Vorlen Network Service started')
  printf 'category 2: %s\nevent 16:   %s\n' "$category" "$event" >"$DEMO/messages.txt"
}

# Registry file $1 with module path $2 written as MODULE.
without_module_path() {
  sed "s|$2|MODULE|g" "$1"
}

# The DLL's own DllRegisterServer or DllUnregisterServer ($1) run by the image loader into one
# registry file and the host library's into another, from the same start: the same registry after.
both_ways() {
  "$TOOL" "$1" --registry "$DEMO/registry-dll.txt" "$DLL" &&
    "$TOOL" "$1" --registry "$DEMO/registry-host-library.txt" "$HOST_LIBRARY" &&
    diff <(without_module_path "$DEMO/registry-dll.txt" "$DLL") \
      <(without_module_path "$DEMO/registry-host-library.txt" "$HOST_LIBRARY")
}

# The changes registering the DLL makes, with the line ends the Windows registry editor writes.
registry_file_for_windows() {
  "$TOOL" register --dry-run --diff --as "$WINDOWS_PATH" "$DLL" >"$DEMO/windows-changes.txt"
  sed 's/$/\r/' "$DEMO/windows-changes.txt" >"$WINDOWS_FILE"
}

# A new SYSTEM hive with the DLL registered into it through CurrentControlSet, and the source key as
# reglookup reads it from the file (ControlSet001 is the hive's current control set).
register_into_hive() {
  "$TOOL" hive new --system "$HIVE" &&
    "$TOOL" register --hive "HKEY_LOCAL_MACHINE\SYSTEM=$HIVE" --as "$WINDOWS_PATH" "$DLL" &&
    reglookup -H -p "$HIVE_SOURCE_KEY" "$HIVE" | cut -d, -f1-3 >"$DEMO/hive-source.txt" &&
    [ "$(wc -l <"$DEMO/hive-source.txt")" -eq 5 ] && ! reglookup -H "$HIVE" | grep -q CurrentControlSet
}

# Three events of the source in a classic event log, shown by evtexport as an event viewer shows them:
# the source's registration read from the SYSTEM hive, its message file from $WINDOWS_FOLDER. evtexport
# also opens a SOFTWARE hive, which must hold the publishers key (and a second key beside Microsoft: a
# root with a single subkey is taken for a wrapper around the real root).
show_events() {
  local software="$DEMO/SOFTWARE" file="$WINDOWS_FOLDER/Program Files/Vorlen/VorlenEventLogMessages.dll"
  mkdir -p "$(dirname "$file")" && cp "$DLL" "$file" &&
    "$TOOL" hive new "$software" &&
    printf '%s\n' 'HKLM' '{' '  NoRemove SOFTWARE' '  {' '    Classes' \
      '    Microsoft { Windows { CurrentVersion { WINEVT { Publishers } } } }' '  }' '}' >"$DEMO/publishers.txt" &&
    "$TOOL" run --hive "HKEY_LOCAL_MACHINE\SOFTWARE=$software" "$DEMO/publishers.txt" &&
    "$EVENT_LOG_WRITER" "$DEMO/System.evt" 'Vorlen Network Service' \
      16 1 information 'Vorlen Network Service started' \
      18 2 warning 'Configuration file C:\ProgramData\Vorlen\service.ini: 100% of lines read, 2 ignored' \
      0 3 error 'Static library check failed: Größe' &&
    evtexport -t system -s "$HIVE" -S "$software" -p "$WINDOWS_FOLDER" "$DEMO/System.evt" >"$DEMO/evtexport.txt" &&
    [ "$(grep -c '^Message string' "$DEMO/evtexport.txt")" -eq 3 ]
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
stage "register DLL, its own code" both_ways register
show_key "$SOURCE_KEY" "$DEMO/registry-dll.txt"
echo "    the same registry as the host library's registration, module path aside"
stage "unregister DLL, its own code" both_ways unregister
stage "DLL's event source key gone" key_is_gone_from "$DEMO/registry-dll.txt"
echo "    gone, as after the host library's unregistration"
stage "registry file for Windows" registry_file_for_windows
show_key "$SOURCE_KEY" "$WINDOWS_FILE"
echo "Windows DLL: $DLL"
echo "Registering it at $WINDOWS_PATH writes: $WINDOWS_FILE"
stage "register into a SYSTEM hive" register_into_hive
sed 's/^/    /' "$DEMO/hive-source.txt"
echo "SYSTEM hive with the source registered: $HIVE"
stage "event viewer (evtexport)" show_events
# Each event's number, type, category, identifier and message as evtexport gives them, aligned.
awk -F '\t+: ' '/^Event number/ && events++ { print "" }
  /^(Event number|Event type|Event category|Event identifier|Message string)/ { printf "    %-17s %s\n", $1 ":", $2 }' \
  "$DEMO/evtexport.txt"
echo "Events as evtexport shows them: $DEMO/evtexport.txt"
