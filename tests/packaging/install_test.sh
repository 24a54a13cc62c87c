#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, the tree then copied elsewhere: the tool runs from there
# with the build tree out of sight and registers into a hive; its man page lists every option its
# --help lists; its completion offers each command, each command's options and files where a file is
# wanted.
source "$(dirname "$0")/common.sh"

cmake --install "$BUILD" --prefix "$WORK/installed/usr" >"$WORK/install.log" || fail "install: $(cat "$WORK/install.log")"
cp -a "$WORK/installed" "$WORK/moved" && rm -rf "$WORK/installed"
PREFIX="$WORK/moved/usr"
TOOL="$PREFIX/bin/regscript"
HOST_LIBRARY="$PREFIX/lib/vorlen/VorlenEventLogMessages.so"

# ---- layout, modes, RUNPATH ----
expect_mode 755 "$TOOL"
expect_mode 644 "$PREFIX/lib/vorlen/libvorlen_platform.so" "$HOST_LIBRARY"
expect_runpath "$TOOL" '$ORIGIN/../lib/vorlen'
expect_runpath "$HOST_LIBRARY" '$ORIGIN'
platform=$(ldd "$TOOL" | awk '$1 == "libvorlen_platform.so" { print $3 }')
[ "$(realpath "$platform")" = "$(realpath "$PREFIX/lib/vorlen/libvorlen_platform.so")" ] ||
  fail "the platform library does not come from the install tree: $(ldd "$TOOL")"
for file in share/man/man1/regscript.1.gz share/bash-completion/completions/regscript \
            share/doc/vorlen-event-log-messages/copyright share/doc/vorlen-event-log-messages/changelog.gz; do
  [ -f "$PREFIX/$file" ] || fail "not installed: $file"
done

# ---- the tool runs and registers, the build tree out of sight ----
without_build_tree "$TOOL" --help >"$WORK/help.txt" || fail "--help failed"
grep -q '^usage: regscript COMMAND' "$WORK/help.txt" || fail "--help: $(cat "$WORK/help.txt")"
register_into_hive "$TOOL" "$HOST_LIBRARY"
if [ -f "$PREFIX/share/vorlen/VorlenEventLogMessages.dll" ]; then
  expect_mode 644 "$PREFIX/share/vorlen/VorlenEventLogMessages.dll"
  register_into_hive "$TOOL" "$PREFIX/share/vorlen/VorlenEventLogMessages.dll"
else
  echo "note: no win64 DLL was built, so none is installed"
fi

# ---- every option --help lists is an item of the man page; the pages render without warnings ----
commands=$(sed -n '/^commands:$/,/^$/p' "$WORK/help.txt" | awk 'NF { print $1 }' | grep -v '^commands:$')
[ -n "$commands" ] || fail "no commands in --help"
{ cat "$WORK/help.txt"; for command in $commands; do "$TOOL" "$command" --help; done; } >"$WORK/all-help.txt"
options=$(grep -oE -- '--[a-z][a-z-]+' "$WORK/all-help.txt" | sort -u)
for page in "$PREFIX"/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done
LC_ALL=C MANWIDTH=100 man -l "$PREFIX/share/man/man1/regscript.1.gz" >"$WORK/man.txt"
for option in $options; do
  grep -qE -- "^ +$option( |$)" "$WORK/man.txt" || fail "the man page has no item for $option"
done
for command in $commands; do
  grep -qE "^ +$command( |$)" "$WORK/man.txt" || fail "the man page has no section for command $command"
done
# The script language's page keeps each section of its document.
if [ -f "$SOURCE/docs/script-language.md" ]; then
  LC_ALL=C MANWIDTH=100 man -l "$PREFIX/share/man/man5/regscript-script.5.gz" >"$WORK/man5.txt"
  grep -E '^## ' "$SOURCE/docs/script-language.md" | sed 's/^## //; s/`//g' | tr '[:lower:]' '[:upper:]' |
    while read -r heading; do
      grep -qxF "$heading" "$WORK/man5.txt" || fail "regscript-script(5) has no section '$heading'"
    done
fi

# ---- the completion ----
# complete WORD...: what the completion offers for the last WORD of "regscript WORD...", sorted.
complete_words() {
  (cd "$WORK/files" && bash -c 'source "$0"; COMP_WORDS=(regscript "$@"); COMP_CWORD=$#; _regscript
         printf "%s\n" "${COMPREPLY[@]}" | sort' "$PREFIX/share/bash-completion/completions/regscript" "$@")
}
expect_completion() {
  local expected=$1; shift
  local offered; offered=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
  [ "$offered" = "$expected" ] || fail "completing 'regscript $*': '$offered', expected '$expected'"
}
mkdir -p "$WORK/files" && touch "$WORK/files/reg.txt" "$WORK/files/module.dll"
expect_completion "$(printf '%s\n' $commands --help --version | sort | tr '\n' ' ' | sed 's/ $//')" ""
for command in $commands; do
  help_options=$({ "$TOOL" "$command" --help | grep -oE -- '--[a-z][a-z-]+'; echo --help; } | sort -u | tr '\n' ' ' | sed 's/ $//')
  expect_completion "$help_options" "$command" --
done
expect_completion "new" hive ""
expect_completion "module.dll reg.txt" hive new ""
expect_completion "reg.txt" run --registry r
expect_completion "reg.txt" run --registry = r
expect_completion "reg.txt" register --hive 'HKEY_LOCAL_MACHINE\SYSTEM' = r
expect_completion "" register --hive H
expect_completion "module.dll" register --dry-run --lock-wait 3 m
expect_completion "module.dll" message m
expect_completion "" message module.dll ""
expect_completion "module.dll reg.txt" run --define A = B ""   # NAME=VALUE taken whole: SCRIPT is next
echo "install test passed"
