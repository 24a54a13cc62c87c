#!/usr/bin/env bash
# The version has one home, CMakeLists.txt's project(): the tool, the newest CHANGELOG entry and the
# README's install section all state it.
source "$(dirname "$0")/common.sh"
[ "$("$BUILD/tools/regscript/regscript" --version)" = "regscript $VERSION" ] || fail "--version"
newest=$(grep -m 1 '^## ' "$SOURCE/CHANGELOG.md")
[[ $newest == "## $VERSION ("* ]] || fail "CHANGELOG.md's newest entry is '$newest', not $VERSION"
grep -qF "version $VERSION" "$SOURCE/README.md" || fail "README.md does not say 'version $VERSION'"
grep -qF "vorlen-event-log-messages_${VERSION}_" "$SOURCE/README.md" || fail "README.md names another package file"
echo "version $VERSION in the tool, CHANGELOG.md and README.md"
