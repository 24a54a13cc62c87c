#!/usr/bin/env bash
# Signs copies of the built DLL with scripts/sign.sh under a throwaway certificate authority made here
# (once from a PKCS#12 file, once from certificate and key files, both with passwords), and checks that
# the signatures verify against that authority and no other, that signing printed neither key nor
# password, that a signed copy registers and unregisters through the image loader with the same
# registry as the unsigned DLL, that its resources and messages read back the same, that signing
# changed no byte of the image but the checksum and the certificate table's entry, and that the built
# DLL kept its bytes; that the password reached no program's environment, that a key others can read
# is named in a warning, and that a timestamp server that cannot be reached (a closed port on this
# machine: no server elsewhere is contacted) is one line. Prints one line; exits 1 on a failure.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DLL=${1:-$ROOT/build/win64/module/VorlenEventLogMessages.dll}
TOOL=${2:-$ROOT/build/host/tools/regscript/regscript}
WINDOWS_PATH='C:\Program Files\Vorlen\VorlenEventLogMessages.dll'

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-signing.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { echo "signed DLL: FAILED, $*"; exit 1; }
umask 077

# ---- A throwaway authority, a code-signing certificate it issued, and a stranger authority ----------
cat >"$WORK/openssl.cnf" <<'EOF'
[req]
distinguished_name = name
prompt = no
[name]
CN = Vorlen throwaway test authority
[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
# A password made here, handed to openssl through files only (two copies: given one file for both
# -passin and -passout, openssl reads the second password from its second line).
openssl rand -hex 16 >"$WORK/password"
cp "$WORK/password" "$WORK/password-out"
{ printf 'wrong-'; cat "$WORK/password"; } >"$WORK/wrong-password"
make_credentials() {
  local c="$WORK/openssl.cnf"
  openssl req -x509 -newkey rsa:2048 -noenc -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -days 2 \
      -config "$c" -extensions authority &&
    openssl req -x509 -newkey rsa:2048 -noenc -keyout "$WORK/stranger.key" -out "$WORK/stranger.crt" -days 2 \
      -config "$c" -extensions authority -subj '/CN=Another throwaway authority' &&
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass "file:$WORK/password" \
      -out "$WORK/signing.key" &&
    openssl req -new -key "$WORK/signing.key" -passin "file:$WORK/password" -subj '/CN=Vorlen test code signing' \
      -out "$WORK/signing.csr" -config "$c" &&
    openssl x509 -req -in "$WORK/signing.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
      -extfile "$c" -extensions code_signing -out "$WORK/signing.crt" &&
    openssl pkcs12 -export -inkey "$WORK/signing.key" -passin "file:$WORK/password" -in "$WORK/signing.crt" \
      -certfile "$WORK/ca.crt" -passout "file:$WORK/password-out" -out "$WORK/signing.p12"
}
make_credentials >"$WORK/credentials.log" 2>&1 || fail "could not make the throwaway certificates: $(tail -n 3 "$WORK/credentials.log")"

# ---- Signing, both ways ------------------------------------------------------------------------------
# osslsigncode seen through a stand-in on PATH that notes whether the password is in its environment.
mkdir "$WORK/bin"
printf '%s\n' '#!/bin/sh' \
  "! env | grep -qFf '$WORK/password' || echo 'osslsigncode started with the password in its environment' >>'$WORK/leaks'" \
  "exec '$(command -v osslsigncode)' \"\$@\"" >"$WORK/bin/osslsigncode"
chmod 700 "$WORK/bin/osslsigncode"
sign() { PATH="$WORK/bin:$PATH" bash "$ROOT/scripts/sign.sh" "$@"; }
before=$(sha256sum <"$DLL")
VORLEN_SIGN_PASSWORD=$(cat "$WORK/password") sign --pkcs12 "$WORK/signing.p12" \
    --out "$WORK/pkcs12/VorlenEventLogMessages.dll" --in "$DLL" >"$WORK/sign.log" 2>&1 ||
  fail "signing from the PKCS#12 file: $(cat "$WORK/sign.log")"
sign --cert "$WORK/signing.crt" --key "$WORK/signing.key" --password-file "$WORK/password" \
    --out "$WORK/pem/VorlenEventLogMessages.dll" --in "$DLL" >>"$WORK/sign.log" 2>&1 ||
  fail "signing from certificate and key files: $(cat "$WORK/sign.log")"
! grep -q 'warning' "$WORK/sign.log" || fail "signing warned about private files: $(grep warning "$WORK/sign.log")"
# A wrong password is refused, and says nothing of the password either.
if sign --pkcs12 "$WORK/signing.p12" --password-file "$WORK/wrong-password" \
    --out "$WORK/wrong/VorlenEventLogMessages.dll" --in "$DLL" >>"$WORK/sign.log" 2>&1; then
  fail "a wrong PKCS#12 password signed"
fi
[ ! -e "$WORK/wrong/VorlenEventLogMessages.dll" ] || fail "a failed signing left a signed file"
! grep -qFf "$WORK/password" "$WORK/sign.log" || fail "signing printed the password"
! grep -q 'PRIVATE KEY' "$WORK/sign.log" || fail "signing printed a key"
[ ! -e "$WORK/leaks" ] || fail "$(head -n 1 "$WORK/leaks")"
[ "$(sha256sum <"$DLL")" = "$before" ] || fail "signing changed the built DLL"
# A key that others can read is named in a warning; an unreachable timestamp server is one line.
cp "$WORK/signing.p12" "$WORK/shared.p12" && chmod 644 "$WORK/shared.p12"
sign --pkcs12 "$WORK/shared.p12" --password-file "$WORK/password" --out "$WORK/shared/VorlenEventLogMessages.dll" \
    --in "$DLL" >"$WORK/shared.log" 2>&1 || fail "signing from a shared PKCS#12 file: $(cat "$WORK/shared.log")"
grep -qF "warning: $WORK/shared.p12 is readable by group or others" "$WORK/shared.log" ||
  fail "no warning for a PKCS#12 file others can read: $(cat "$WORK/shared.log")"
if sign --pkcs12 "$WORK/signing.p12" --password-file "$WORK/password" --timestamp http://127.0.0.1:9 \
    --out "$WORK/stamped/VorlenEventLogMessages.dll" --in "$DLL" >"$WORK/stamp.log" 2>&1; then
  fail "signing with an unreachable timestamp server succeeded"
fi
[ "$(wc -l <"$WORK/stamp.log")" -eq 1 ] && grep -q 'timestamp server http://127.0.0.1:9 could not be reached' "$WORK/stamp.log" ||
  fail "an unreachable timestamp server gave other than one line: $(head -n 3 "$WORK/stamp.log")"

# The PE32+ offsets of the two header fields signing sets: the checksum and data directory 4.
pe=$(od -An -tu4 -j60 -N4 "$DLL" | tr -d ' ')
checksum_at=$((pe + 24 + 64))
certificate_entry_at=$((pe + 24 + 112 + 4 * 8))
size=$(stat -c %s "$DLL")

for signed in "$WORK/pkcs12/VorlenEventLogMessages.dll" "$WORK/pem/VorlenEventLogMessages.dll"; do
  way=$(basename "$(dirname "$signed")")
  osslsigncode verify -CAfile "$WORK/ca.crt" -in "$signed" >"$WORK/verify-$way.log" 2>&1 ||
    fail "osslsigncode verify of the copy signed from $way: $(tail -n 5 "$WORK/verify-$way.log")"
  if osslsigncode verify -CAfile "$WORK/stranger.crt" -in "$signed" >"$WORK/stranger-$way.log" 2>&1; then
    fail "the copy signed from $way verified against an authority that did not issue its certificate"
  fi

  # Only the checksum and the certificate entry change; the table follows the image's bytes.
  changed=$(cmp -l <(head -c "$size" "$signed") "$DLL" | awk -v c="$checksum_at" -v e="$certificate_entry_at" \
    '{ at = $1 - 1 } !((at >= c && at < c + 4) || (at >= e && at < e + 8)) { print at }' | head -n 3) || true
  [ -z "$changed" ] || fail "signing from $way changed image bytes at offsets $(echo $changed)"
  [ "$(od -An -tu4 -j"$certificate_entry_at" -N4 "$signed" | tr -d ' ')" -eq "$size" ] ||
    fail "the certificate table of the copy signed from $way does not start where the image ends"

  # The same registrations through the image loader, the same resources and messages.
  for file in "$DLL" "$signed"; do
    name=$([ "$file" = "$DLL" ] && echo unsigned || echo "$way")
    for command in register unregister; do
      "$TOOL" "$command" --registry "$WORK/registry-$name.txt" --as "$WINDOWS_PATH" "$file" \
          >>"$WORK/regscript-$name.log" 2>&1 || fail "$command of the $name copy: $(tail -n 3 "$WORK/regscript-$name.log")"
      cp "$WORK/registry-$name.txt" "$WORK/registry-$name-after-$command.txt"
    done
    {
      "$TOOL" resources "$file"
      for id in 0 1 2 3 16 17 18 19 20; do "$TOOL" message "$file" "$id" 'insertion 100% C:\x'; done
    } >"$WORK/resources-$name.txt" 2>&1 || fail "reading the $name copy's resources: $(tail -n 3 "$WORK/resources-$name.txt")"
  done
  for command in register unregister; do
    cmp -s "$WORK/registry-unsigned-after-$command.txt" "$WORK/registry-$way-after-$command.txt" ||
      fail "after $command the copy signed from $way left another registry than the unsigned DLL"
  done
  grep -q 'RT_MESSAGETABLE' "$WORK/resources-unsigned.txt" || fail "no message table listed for the unsigned DLL"
  cmp -s "$WORK/resources-unsigned.txt" "$WORK/resources-$way.txt" ||
    fail "the copy signed from $way reads back other resources or messages: $(diff "$WORK/resources-unsigned.txt" "$WORK/resources-$way.txt" | head -n 4)"
  rm -f "$WORK"/registry-*.txt "$WORK"/regscript-*.log
done
echo "signed DLL: ok, two signed copies ($(stat -c %s "$WORK/pkcs12/VorlenEventLogMessages.dll") bytes) verify against the throwaway authority only, register, unregister and read back as the unsigned DLL, which kept its bytes"
