#!/bin/sh
# Test TLS material: a CA, certificates naming 127.0.0.x by IP, one naming ::1,
# one naming a wildcard DNS name, two whose only name (the common name, a DNS
# name) holds the separator of host alternatives, an encrypted key, a foreign
# key, a second CA with a certificate of its own and one of the CA's
# certificates that has expired.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ca() {  # name cn
  openssl req -x509 $ec -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name cn san ca (san empty: none)
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  if [ -n "$3" ]; then printf 'subjectAltName=%s\n' "$3"; fi > "$1.ext"
  printf 'basicConstraints=CA:FALSE\n' >> "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "Test CA"
ca otherca "Other CA"
leaf server relay-a "IP:127.0.0.1,DNS:relay-a.test" ca
leaf client client-b "DNS:client.test,IP:127.0.0.2" ca
leaf stranger relay-a "IP:127.0.0.1" otherca
leaf v6 relay-v6 "IP:::1,DNS:relay-v6.test" ca
leaf wild relay.test "DNS:*.relay.test" ca
leaf barred "relay-x|127.0.0.3" "" ca
leaf barreddns relay-y "DNS:relay-y|127.0.0.4" ca
# Past dates need the ca command; its database lives only for this one.
expired() {  # name cn san ca
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  mkdir -p "$1.db"
  : > "$1.db/index.txt"
  printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n[x]\nsubjectAltName=%s\nbasicConstraints=CA:FALSE\n' \
    "$1.db/index.txt" "$1.db" "$1.db/serial" "$3" > "$1.cnf"
  echo 01 > "$1.db/serial"
  openssl ca -batch -config "$1.cnf" -extensions x -cert "$4.pem" -keyfile "$4.key" -in "$1.csr" -out "$1.pem" \
    -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null
  rm -rf "$1.csr" "$1.cnf" "$1.db"
}
expired expired relay-a "IP:127.0.0.1,DNS:relay-a.test" ca
openssl pkey -in server.key -aes256 -passout pass:s3cret -out server_enc.key
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out foreign.key 2>/dev/null
touch done
