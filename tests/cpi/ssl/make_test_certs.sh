#!/bin/bash
# Makes the certificates the TLS tests use, in the folder given as $1:
#   root.pem          test root CA (trusted: in roots/, hashed names)
#   inter.pem         intermediate CA signed by the root
#   server.pem/.key   "server.test" signed by the intermediate; server_chain.pem = leaf + intermediate
#   direct.pem/.key   "direct.test" signed by the root
#   client.pem/.key   "client.test" signed by the root, for client authentication
#   expired.pem/.key  "expired.test" signed by the root, valid 2020 to 2021 only
#   self.pem/.key     "self.test", self-signed
#   weak.pem/.key     "weak.test" signed by the root with a 1024-bit key
#   other.pem/.key    "other.test" signed by the root (the wrong name where "direct.test" is asked)
#   ours.pem/.key     "ours.test" signed by the root; the key encrypted with the password in ours.pass
#   future.pem/.key   "future.test" signed by the root, valid from 2090 only
#   stranger.pem/.key "stranger.test" signed by stranger_root.pem, a root nobody trusts
#   roots/            the root CA;  roots_self/  the root CA and self.pem
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
# The marker names the set: a set made before the newest certificates is made again.
if [ -f done-future-stranger ]; then exit 0; fi

cat > ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:${ENV::LEAF_NAME}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[self]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyCertSign
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:self.test
CNF

q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=Test Root CA" -config /dev/null -extensions ca_ext -extfile ext.cnf 2>/dev/null ||
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
    -subj "/CN=Test Root CA" -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1

q openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=Test Intermediate CA"
LEAF_NAME=unused q openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 \
  -extfile ext.cnf -extensions ca_ext -out inter.pem

leaf() { # name file issuer bits
  local name=$1 file=$2 issuer=$3 bits=${4:-2048}
  q openssl req -newkey rsa:$bits -nodes -keyout $file.key -out $file.csr -subj "/CN=$name"
  LEAF_NAME=$name q openssl x509 -req -in $file.csr -CA $issuer.pem -CAkey $issuer.key -CAcreateserial \
    -days 3650 -extfile ext.cnf -extensions leaf -out $file.pem
}
leaf server.test server inter
cat server.pem inter.pem > server_chain.pem
leaf direct.test direct root
leaf client.test client root
leaf weak.test weak root 1024
leaf other.test other root
leaf ours.test ours root
echo "pw-$RANDOM-secret" > ours.pass
q openssl pkey -in ours.key -aes256 -passout file:ours.pass -out ours_enc.key
mv ours_enc.key ours.key

# The expired one, through "openssl ca" for its fixed dates.
mkdir -p ca_db
: > ca_db/index.txt
echo 1000 > ca_db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = ca_db
database = ca_db/index.txt
serial = ca_db/serial
new_certs_dir = ca_db
certificate = root.pem
private_key = root.key
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
q openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired.test"
LEAF_NAME=expired.test q openssl ca -batch -config ca.cnf -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20210101000000Z -extfile ext.cnf -extensions leaf

q openssl req -newkey rsa:2048 -nodes -keyout future.key -out future.csr -subj "/CN=future.test"
LEAF_NAME=future.test q openssl ca -batch -config ca.cnf -in future.csr -out future.pem -notext \
  -startdate 20900101000000Z -enddate 20910101000000Z -extfile ext.cnf -extensions leaf

q openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger_root.key -out stranger_root.pem -days 3650 \
  -subj "/CN=Stranger Root CA" -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf stranger.test stranger stranger_root

q openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 3650 -subj "/CN=self.test" \
  -addext "basicConstraints=CA:false" -addext "subjectAltName=DNS:self.test" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign"

mkdir -p roots roots_self
cp root.pem roots/
cp root.pem self.pem roots_self/
q openssl rehash roots
q openssl rehash roots_self
touch done-future-stranger
