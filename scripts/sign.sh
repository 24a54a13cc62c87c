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
#   --password-file FILE the password of the PKCS#12 file or the key, on the file's first line;
#                        else VORLEN_SIGN_PASSWORD holds it, if it has one
#   --timestamp URL      an RFC 3161 timestamp server to countersign with (contacted; none by default)
#   --in FILE            the DLL to sign (default build/win64/module/VorlenEventLogMessages.dll)
#   --out FILE           the signed copy (default build/signed/VorlenEventLogMessages.dll)
#
# Passwords are never taken on the command line, and neither keys nor passwords are printed.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  { echo usage:; sed -n "5,16s/^# \\{0,1\\}//p" "$0"; } >&2
  exit 2
}
fail() { echo "sign: $*" >&2; exit 1; }

pkcs12='' cert='' key='' password_file='' timestamp=''
in="$ROOT/build/win64/module/VorlenEventLogMessages.dll"
out="$ROOT/build/signed/VorlenEventLogMessages.dll"
while [ $# -gt 0 ]; do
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
  credentials=(-pkcs12 "$pkcs12")
else
  [ -n "$cert" ] && [ -n "$key" ] || usage
  [ -r "$cert" ] || fail "cannot read the certificate $cert"
  [ -r "$key" ] || fail "cannot read the key $key"
  credentials=(-certs "$cert" -key "$key")
fi
[ -z "$password_file" ] || [ -r "$password_file" ] || fail "cannot read the password file $password_file"
[ -r "$in" ] || fail "cannot read $in (build the win64 preset first)"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (Debian package osslsigncode)"
mkdir -p "$(dirname "$out")"
[ "$(realpath -m "$in")" != "$(realpath -m "$out")" ] || fail "--out must differ from --in: the built DLL stays unsigned"

# The password reaches osslsigncode through a pipe it reads as a file: it is in no argument list and
# on no disk.
password=()
if [ -n "$password_file" ]; then
  password=(-readpass "$password_file")
elif [ -n "${VORLEN_SIGN_PASSWORD:-}" ]; then
  exec 3< <(printf '%s' "$VORLEN_SIGN_PASSWORD")
  password=(-readpass /dev/fd/3)
fi
stamp=()
[ -z "$timestamp" ] || stamp=(-ts "$timestamp")

partial="$out.partial"
rm -f "$partial"
if ! osslsigncode sign "${credentials[@]}" "${password[@]}" "${stamp[@]}" -h sha256 \
    -n 'Vorlen Network Service event messages' -in "$in" -out "$partial" >"$partial.log" 2>&1; then
  # osslsigncode names files and the step that failed; it prints no key or password.
  sed 's/^/    /' "$partial.log" >&2
  rm -f "$partial" "$partial.log"
  fail "signing $in failed"
fi
rm -f "$partial.log"
mv -f "$partial" "$out"
echo "signed: $out"
