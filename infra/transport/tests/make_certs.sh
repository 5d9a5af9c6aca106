#!/bin/sh
# Test TLS material: a CA, certificates naming 127.0.0.x by IP, an encrypted
# key, a foreign key and a second CA with a certificate of its own.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ca() {  # name cn
  openssl req -x509 $ec -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name cn san ca
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "Test CA"
ca otherca "Other CA"
leaf server relay-a "IP:127.0.0.1,DNS:relay-a.test" ca
leaf client client-b "DNS:client.test,IP:127.0.0.2" ca
leaf stranger relay-a "IP:127.0.0.1" otherca
openssl pkey -in server.key -aes256 -passout pass:s3cret -out server_enc.key
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out foreign.key 2>/dev/null
touch done
