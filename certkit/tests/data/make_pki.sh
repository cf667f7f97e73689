#!/bin/sh
# Makes the PKI the interop tests read, with OpenSSL (and its GOST engine)
# as the independent implementation, in the directory given:
#   ca.der      GOST R 34.10-2001 self-signed CA (basic constraints, key
#               usage, subject key identifier), serial 0x010203
#   ee.der      EC end entity issued by the CA: key usage, basic constraints,
#               SKI/AKI, CRL distribution point, subject and issuer
#               alternative names (an otherName of levels above), a policy
#               with a CPS, Cyrillic subject (UTF8String), 20-octet serial
#   crl.der     the CA's CRL: CRL number, three entries (reason code; reason
#               code and invalidity date; certificate hold with its
#               instruction)
#   req.der     PKCS#10 request of the end entity with requested extensions
#   signed.der  CMS signedData of data.txt by the end entity with both
#               certificates
#   enveloped.der  CMS envelopedData of data.txt for the end entity (EC key
#               agreement)
#   rsa_enveloped.der  the same for an RSA recipient (key transport)
set -eu
cd "$1"
G="-engine gost"
openssl genpkey $G -algorithm gost2001 -pkeyopt paramset:A -out ca.key 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out ee.key
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null
cat > pki.cnf <<'CNF'
[req]
distinguished_name=dn
prompt=no
string_mask=utf8only
[dn]
C=KZ
O=Bank
CN=Root CA
[ca_ext]
basicConstraints=critical,CA:TRUE,pathlen:1
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[ee_ext]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyAgreement
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer:always
crlDistributionPoints=URI:http://ca.bank.kz/root.crl
subjectAltName=email:desk@bank.kz,DNS:desk.bank.kz,IP:10.1.2.3,URI:http://bank.kz/desk,RID:1.2.643.100.5,otherName:1.3.6.1.4.1.32473.2.10;INTEGER:3
issuerAltName=DNS:ca.bank.kz,otherName:1.3.6.1.4.1.32473.2.10;INTEGER:2
certificatePolicies=@policy
[policy]
policyIdentifier=1.2.643.100.113.1
CPS.1=http://ca.bank.kz/cps
userNotice.1=@notice
[notice]
organization=Bank
noticeNumbers=7,8
explicitText=UTF8:Только для платежей
[req_ext]
keyUsage=digitalSignature,nonRepudiation
subjectKeyIdentifier=hash
[ca]
default_ca=own
[own]
database=index.txt
crlnumber=crlnumber
default_md=default
default_crl_days=30
crl_extensions=crl_ext
[crl_ext]
authorityKeyIdentifier=keyid
CNF
openssl req $G -new -x509 -key ca.key -config pki.cnf -extensions ca_ext -days 3650 \
  -set_serial 0x010203 -out ca.pem 2>/dev/null
openssl req -new -key ee.key -config pki.cnf -utf8 -subj "/C=KZ/O=Банк/CN=Касса 1" \
  -reqexts req_ext -out req.pem
openssl x509 $G -req -in req.pem -CA ca.pem -CAkey ca.key -extfile pki.cnf -extensions ee_ext \
  -days 365 -set_serial 0x0102030405060708090a0b0c0d0e0f1011121314 -out ee.pem 2>/dev/null
openssl req -new -key rsa.key -config pki.cnf -subj "/C=KZ/O=Bank/CN=RSA desk" -out rsa_req.pem
openssl x509 $G -req -in rsa_req.pem -CA ca.pem -CAkey ca.key -days 365 -set_serial 7 \
  -out rsa.pem 2>/dev/null
subject_ee="/C=KZ/O=Bank/CN=Old desk"
{
  printf 'R\t301231235959Z\t250101000000Z,keyCompromise\t1234\tunknown\t%s\n' "$subject_ee"
  printf 'R\t301231235959Z\t250201000000Z,keyTime,20250115000000Z\t0102030405060708090A\tunknown\t%s\n' "$subject_ee"
  printf 'R\t301231235959Z\t250301000000Z,holdInstruction,holdInstructionReject\t80\tunknown\t%s\n' "$subject_ee"
} > index.txt
echo 05 > crlnumber
openssl ca $G -config pki.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem 2>/dev/null
printf 'Payment order 17\n' > data.txt
openssl cms -sign -in data.txt -binary -nodetach -signer ee.pem -inkey ee.key -certfile ca.pem \
  -outform DER -out signed.der
openssl cms -encrypt -in data.txt -binary -aes128 -outform DER -out enveloped.der ee.pem
openssl cms -encrypt -in data.txt -binary -aes128 -outform DER -out rsa_enveloped.der rsa.pem
for f in ca ee rsa; do openssl x509 -in $f.pem -outform DER -out $f.der; done
openssl crl -in crl.pem -outform DER -out crl.der
openssl req -in req.pem -outform DER -out req.der
