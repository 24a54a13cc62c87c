#!/usr/bin/env bash
# Signs the built DLL with the caller's code-signing certificate and key (Authenticode, SHA-256), into a
# signed copy; the built DLL itself is left as the build made it.
#
#   scripts/sign.sh --pkcs12 FILE [OPTIONS]
#   scripts/sign.sh --cert FILE --key FILE [OPTIONS]
#
#   --pkcs12 FILE        certificate, key and chain in one PKCS#12 file
#   --cert FILE          the certificate (PEM or DER) and any chain certificates after it
#   --key FILE           its private key (PEM or DER)
#   --ask-password       asks for the password of the PKCS#12 file or the key on the terminal, not echoed
#   --password-file FILE the password, on the file's first line; else VORLEN_SIGN_PASSWORD holds it,
#                        if it has one
#   --timestamp URL      an RFC 3161 timestamp server to countersign with (contacted; none by default)
#   --in FILE            the DLL to sign (default build/win64/module/VorlenEventLogMessages.dll)
#   --out FILE           the signed copy (default build/signed/VorlenEventLogMessages.dll)
#
# Passwords are never taken on the command line, and neither keys nor passwords are printed.
set -euo pipefail
# The password is taken once and reaches osslsigncode only through a descriptor: out of the
# environment before any child starts, so that no program this script runs inherits it.
password=${VORLEN_SIGN_PASSWORD-}
have_password=${VORLEN_SIGN_PASSWORD+1}
unset VORLEN_SIGN_PASSWORD
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  { echo usage:; sed -n "5,17s/^# \\{0,1\\}//p" "$0"; } >&2
  exit 2
}
fail() { echo "sign: $*" >&2; exit 1; }
# A key or password that group or others can read is used, with a word.
warn_if_shared() {
  local mode
  mode=$(stat -L -c %a "$1")
  (( (8#$mode & 8#044) == 0 )) ||
    echo "sign: warning: $1 is readable by group or others (mode $mode); keep keys and passwords private (chmod 600)" >&2
}

pkcs12='' cert='' key='' password_file='' timestamp='' ask=''
in="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
out="$ROOT/build/signed/VorlenEventLogMessages.dll"
while [ $# -gt 0 ]; do
  if [ "$1" = --ask-password ]; then ask=1; shift; continue; fi
  [ $# -ge 2 ] || usage
  case $1 in
    --pkcs12) pkcs12=$2 ;;
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --password-file) password_file=$2 ;;
    --timestamp) timestamp=$2 ;;
    --in) in=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || fail "give --pkcs12, or --cert and --key, not both"
  [ -r "$pkcs12" ] || fail "cannot read the PKCS#12 file $pkcs12"
  warn_if_shared "$pkcs12"
  credentials=(-pkcs12 "$pkcs12")
else
  [ -n "$cert" ] && [ -n "$key" ] || usage
  [ -r "$cert" ] || fail "cannot read the certificate $cert"
  [ -r "$key" ] || fail "cannot read the key $key"
  warn_if_shared "$key"
  credentials=(-certs "$cert" -key "$key")
fi
[ -z "$ask" ] || [ -z "$password_file" ] || fail "give --ask-password or --password-file, not both"
if [ -n "$password_file" ]; then
  [ -r "$password_file" ] || fail "cannot read the password file $password_file"
  warn_if_shared "$password_file"
  IFS= read -r password <"$password_file" || true
  have_password=1
elif [ -n "$ask" ]; then
  [ -r /dev/tty ] || fail "--ask-password needs a terminal"
  IFS= read -rs -p "password: " password </dev/tty
  echo >&2
  have_password=1
fi
[ -r "$in" ] || fail "cannot read $in (build the win64 preset first)"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (Debian package osslsigncode)"
mkdir -p "$(dirname "$out")"
[ "$(realpath -m "$in")" != "$(realpath -m "$out")" ] || fail "--out must differ from --in: the built DLL stays unsigned"

# The log and the signed copy in a folder of this run's own; the copy then written to a fresh name
# beside --out (mktemp creates it, refusing any file or link already there) and renamed over it whole.
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-sign.XXXXXX")
partial=''
trap 'rm -rf "$work"; [ -z "$partial" ] || rm -f "$partial"' EXIT
stamp=()
[ -z "$timestamp" ] || stamp=(-ts "$timestamp")
passing=()
[ -z "$have_password" ] || passing=(-readpass /dev/fd/3)

if ! osslsigncode sign "${credentials[@]}" "${passing[@]}" "${stamp[@]}" -h sha256 \
    -n 'Vorlen Network Service event messages' -in "$in" -out "$work/signed.dll" >"$work/log" 2>&1 \
    3< <(printf '%s' "$password"); then
  if [ -n "$timestamp" ] && grep -q 'timestamping failed' "$work/log"; then
    # OpenSSL's error stack holds the one reason that matters: the connection's or the name lookup's.
    reason=$(awk -F: '/:error:/ && /BIO/ { print ($6 == "system lib" ? $9 : $6); exit }' "$work/log")
    fail "the timestamp server $timestamp could not be reached${reason:+ ($reason)} or gave no timestamp; $in was not signed"
  fi
  # osslsigncode names files and the step that failed; OpenSSL's error stack and its prompts add nothing.
  grep -v -e ':error:' -e '^Enter PEM pass phrase:' -e '^$' "$work/log" | sed 's/^/    /' >&2 || true
  fail "signing $in failed"
fi
partial=$(mktemp "$(dirname "$out")/.$(basename "$out").XXXXXX")
cat "$work/signed.dll" >"$partial"
chmod "$(printf '%o' $(( 8#666 & ~8#$(umask) )))" "$partial"  # what a new file gets; mktemp's is 0600
mv -f "$partial" "$out"
partial=''
echo "signed: $out"
