#!/bin/sh
# Makes the TLS test certificates and keys with the openssl command, into
# the directory given (the build tree): nothing of them is committed.
#
#   ca.pem            the test CA (its key ca.key)
#   server.pem/.key   signed by the CA, for localhost and 127.0.0.1
#   client.pem/.key   signed by the CA, for client authentication
#   expired.pem/.key  signed by the CA, valid only in January 2020
#   other-ca.pem      another CA, and other.pem/.key signed by it
#   encrypted.key     server.key under a passphrase (must be refused)
#
# Safe to run from several tests at once: the set is made in a scratch
# directory and moved into place whole; an existing set is kept.
set -e
out="${1:?usage: make_test_certificates.sh DIRECTORY}"
[ -f "$out/other.pem" ] && exit 0
mkdir -p "$(dirname "$out")"
work="$(mktemp -d "$out.tmp.XXXXXX")"
trap 'rm -rf "$work"' EXIT
umask 077
cd "$work"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ca() {  # name, subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 30 -sha256 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() {  # name, subject, CA name, extensions
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

ca ca "/CN=taskfind test CA"
ca other-ca "/CN=taskfind other test CA"
leaf server "/CN=localhost" ca "basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"
leaf client "/CN=test modality" ca "basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth"
leaf other "/CN=foreign modality" other-ca "basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth,serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"

# x509 -req cannot date a certificate in the past; the ca command can.
mkdir ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
cat > ca-db/ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
[ expired_ext ]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth,serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
CNF
key expired
openssl req -new -key expired.key -subj "/CN=expired modality" -out expired.csr
openssl ca -batch -notext -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extensions expired_ext 2>/dev/null

openssl pkey -in server.key -aes128 -passout pass:secret -out encrypted.key

rm -rf ca-db ./*.csr ./*.ext
chmod 644 ./*.pem
cd - >/dev/null
if mv -T "$work" "$out" 2>/dev/null; then trap - EXIT; fi
[ -f "$out/other.pem" ]
