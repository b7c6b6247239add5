#!/bin/sh
# Builds the committed test PKI (data/pki) in folder $1: a root, an intermediate, leaves for localhost/127.0.0.1
# (ECDSA P-256, RSA, Ed25519), a leaf for another name, and a second, untrusted root with a leaf.
set -eu
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256"
ext_ca="basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign"
ext_leaf="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"
ext_other="basicConstraints=critical,CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:other.test"
printf '%s\n' "$ext_ca" > ca.ext
printf '%s\n' "$ext_leaf" > leaf.ext
printf '%s\n' "$ext_other" > other.ext
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 $ec -nodes -keyout ca.key -out ca.pem -subj "/CN=Orvane Test Root" -days 36500 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req -x509 $ec -nodes -keyout rogue_ca.key -out rogue_ca.pem -subj "/CN=Untrusted Root" -days 36500 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req $ec -nodes -keyout int.key -out int.csr -subj "/CN=Orvane Test Intermediate"
q openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem -days 36500 -extfile ca.ext
leaf() {  # name keyargs issuer ext
  q openssl req $2 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  q openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 36500 -extfile "$4"
  cat "$1.pem" "$3.pem" > "$1_chain.pem"
}
leaf leaf_ec "$ec" int leaf.ext
leaf leaf_rsa "-newkey rsa:2048" int leaf.ext
leaf leaf_ed25519 "-newkey ed25519" int leaf.ext
leaf leaf_other "$ec" int other.ext
leaf leaf_rogue "$ec" rogue_ca leaf.ext
