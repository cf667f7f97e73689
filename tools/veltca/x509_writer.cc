/*
 * Builds the DER of X.509 v3 certificates and v2 CRLs. EncodeTbsCertificate and EncodeTbsCrl each
 * nest der::Writer lambdas into a to-be-signed body, which EncodeSigned then wraps with the
 * signature algorithm and signature value. Small helpers encode the AlgorithmIdentifier, Extension
 * and authority key identifier shapes that both bodies share. IntegerContent and TimeElement
 * produce the INTEGER content octets and whole Time elements that callers put into the field
 * structs. ReasonCode and ReasonName convert between CRL reason names and codes using the kReasons
 * table.
 */
#include "tools/veltca/x509_writer.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "certkit/der/extension_set.h"
#include "common/der/der.h"

namespace velt::ca {
namespace {

// Used only as the otherName type-id that carries `levels_above` in issuerAltName.
constexpr char kOidLevelsAbove[] = "1.3.6.1.4.1.32473.2.10";

struct Reason {
  uint8_t code;
  const char* name;
};
// RFC 5280 5.3.1; 7 is not used.
constexpr std::array<Reason, 10> kReasons = {{
    {0, "unspecified"},
    {1, "keyCompromise"},
    {2, "cACompromise"},
    {3, "affiliationChanged"},
    {4, "superseded"},
    {5, "cessationOfOperation"},
    {6, "certificateHold"},
    {8, "removeFromCRL"},
    {9, "privilegeWithdrawn"},
    {10, "aACompromise"},
}};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER }: the
// system's algorithms take no parameters.
void AddAlgorithm(der::Writer& w, const std::string& oid) {
  w.AddNested(der::kSequence, [&](der::Writer& a) { a.AddOid(oid); });
}

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE,
// extnValue OCTET STRING } (DER leaves a FALSE default out).
void AddExtension(der::Writer& w, const char* oid, bool critical, const Bytes& value) {
  w.AddNested(der::kSequence, [&](der::Writer& e) {
    e.AddOid(oid);
    if (critical) e.Add(der::kBoolean, std::array<uint8_t, 1>{0xFF});
    e.Add(der::kOctetString, value);
  });
}

// AuthorityKeyIdentifier ::= SEQUENCE { authorityCertIssuer [1] GeneralNames,
//   authorityCertSerialNumber [2] CertificateSerialNumber }, the issuer as
// the directoryName [4] of the CA certificate's issuer.
Bytes AuthorityKeyIdValue(const Authority& authority) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& s) {
    // [1] constructed wraps the GeneralNames, and [4] constructed is a directoryName holding the
    // raw Name DER. No keyIdentifier [0] is written.
    s.AddNested(0xA1, [&](der::Writer& names) {
      names.AddNested(0xA4, [&](der::Writer& n) { n.AddRaw(authority.issuer); });
    });
    // [2] primitive (0x82) implicitly tags the serial, so only its content octets go in, without
    // an INTEGER header.
    s.Add(0x82, authority.serial);
  });
  return w.Take();
}

}  // namespace

// A uint64_t needs at most nine content octets, so the length fits in one octet and the header is
// always two octets. For example, 200 encodes as 02 02 00 C8, which leaves 00 C8.
Bytes IntegerContent(uint64_t value) {
  der::Writer w;
  w.AddUnsigned(value);
  const Bytes& whole = w.bytes();
  return Bytes(whole.begin() + 2, whole.end());  // a short header: tag and length
}

Bytes TimeElement(int64_t seconds) { return TimeElement(seconds, false); }

Bytes TimeElement(int64_t seconds, bool generalized) {
  const auto t = static_cast<time_t>(seconds);
  // Zero-initialised, so any field gmtime_r leaves unset reads as zero.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  char text[64];
  // Picks the encoding from the year. For example, 1700000000 gives "231114221320Z" as UTCTime, or
  // "20231114221320Z" when `generalized`.
  const bool utc = !generalized && year >= 1950 && year < 2050;
  // The width argument pads the two-digit year, so 2005 prints as "05".
  std::snprintf(text, sizeof text, "%0*d%02d%02d%02d%02d%02dZ", utc ? 2 : 4,
                utc ? year % 100 : year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  der::Writer w;
  const std::string_view s(text);
  w.Add(utc ? der::kUtcTime : der::kGeneralizedTime,
        std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return w.Take();
}

Bytes EncodeTbsCertificate(const CertificateFields& f, const Authority& authority) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& tbs) {
    // version [0] EXPLICIT Version: v3 (2), for the extensions.
    tbs.AddNested(0xA0, [](der::Writer& v) { v.AddUnsigned(2); });
    // The serial comes in as content octets, so the INTEGER header is added here.
    tbs.Add(der::kInteger, f.serial);
    // The signature algorithm is the authority's key algorithm, and the issuer is the authority's
    // subject.
    AddAlgorithm(tbs, authority.key_oid);
    tbs.AddRaw(authority.subject);
    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    tbs.AddNested(der::kSequence, [&](der::Writer& v) {
      v.AddRaw(f.not_before);
      v.AddRaw(f.not_after);
    });
    tbs.AddRaw(f.subject);
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT
    // STRING }: no unused bits, then the PUBLICKEYBLOB.
    tbs.AddNested(der::kSequence, [&](der::Writer& k) {
      AddAlgorithm(k, f.key_oid);
      // The first octet counts unused bits in the last octet, and it is zero because the blob is
      // whole octets.
      Bytes bits{0};
      bits.insert(bits.end(), f.public_key.begin(), f.public_key.end());
      k.Add(der::kBitString, bits);
    });
    // extensions [3] EXPLICIT Extensions
    tbs.AddNested(0xA3, [&](der::Writer& x) {
      x.AddNested(der::kSequence, [&](der::Writer& list) {
        // The authority key identifier is always written and is non-critical. The extension order
        // is fixed: authority key identifier, basic constraints, then issuerAltName.
        AddExtension(list, certkit::kOidAuthorityKeyId, false, AuthorityKeyIdValue(authority));
        if (f.ca) {
          // BasicConstraints ::= SEQUENCE { cA BOOLEAN, pathLenConstraint INTEGER OPTIONAL }
          der::Writer bc;
          bc.AddNested(der::kSequence, [&](der::Writer& s) {
            s.Add(der::kBoolean, std::array<uint8_t, 1>{0xFF});
            // pathLenConstraint appears only when set, and `path_length` is ignored unless `ca` is
            // true.
            if (f.path_length) s.AddUnsigned(*f.path_length);
          });
          AddExtension(list, certkit::kOidBasicConstraints, true, bc.Take());
        }
        if (f.levels_above) {
          // GeneralNames { otherName [0] { type-id, value [0] EXPLICIT INTEGER } }
          der::Writer names;
          names.AddNested(der::kSequence, [&](der::Writer& s) {
            s.AddNested(0xA0, [&](der::Writer& other) {
              other.AddOid(kOidLevelsAbove);
              other.AddNested(0xA0, [&](der::Writer& v) { v.AddUnsigned(*f.levels_above); });
            });
          });
          AddExtension(list, certkit::kOidIssuerAltName, false, names.Take());
        }
      });
    });
  });
  return w.Take();
}

Bytes EncodeTbsCrl(const CrlFields& f, const Authority& authority) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& tbs) {
    // Unlike the certificate's [0] version, the CRL version is a bare INTEGER, and 1 means v2.
    tbs.AddUnsigned(1);  // v2, for the extensions
    AddAlgorithm(tbs, authority.key_oid);
    tbs.AddRaw(authority.subject);
    tbs.AddRaw(TimeElement(f.this_update));
    tbs.AddRaw(TimeElement(f.next_update));
    // revokedCertificates is optional, so an empty list leaves the whole SEQUENCE out.
    if (!f.entries.empty()) {
      tbs.AddNested(der::kSequence, [&](der::Writer& list) {
        for (const RevokedEntry& e : f.entries) {
          list.AddNested(der::kSequence, [&](der::Writer& entry) {
            entry.Add(der::kInteger, e.serial);
            entry.AddRaw(TimeElement(e.date));
            // Returning from the lambda ends the entry at {serial, revocationDate}, so no empty
            // crlEntryExtensions SEQUENCE is written.
            if (!e.reason && !e.invalidity_date) return;
            entry.AddNested(der::kSequence, [&](der::Writer& x) {
              if (e.reason) {
                der::Writer v;
                // The reason code is a single content octet.
                v.Add(der::kEnumerated, std::array<uint8_t, 1>{*e.reason});
                AddExtension(x, certkit::kOidReasonCode, false, v.Take());
              }
              if (e.invalidity_date) {
                // InvalidityDate ::= GeneralizedTime, whatever the year.
                AddExtension(x, certkit::kOidInvalidityDate, false,
                             TimeElement(*e.invalidity_date, true));
              }
            });
          });
        }
      });
    }
    // crlExtensions [0] EXPLICIT Extensions
    tbs.AddNested(0xA0, [&](der::Writer& x) {
      x.AddNested(der::kSequence, [&](der::Writer& list) {
        // crlExtensions always carry the authority key identifier and the CRL number.
        AddExtension(list, certkit::kOidAuthorityKeyId, false, AuthorityKeyIdValue(authority));
        der::Writer number;
        number.AddUnsigned(f.number);
        AddExtension(list, certkit::kOidCrlNumber, false, number.Take());
      });
    });
  });
  return w.Take();
}

Bytes EncodeSigned(std::span<const uint8_t> tbs, const std::string& signature_oid,
                   std::span<const uint8_t> signature) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& s) {
    // `tbs` is copied as it stands, so the signed bytes are exactly the ones the signature covers.
    s.AddRaw(tbs);
    AddAlgorithm(s, signature_oid);
    // Zero unused bits, followed by the provider's signature unchanged.
    Bytes bits{0};
    bits.insert(bits.end(), signature.begin(), signature.end());
    s.Add(der::kBitString, bits);
  });
  return w.Take();
}

std::optional<uint8_t> ReasonCode(const std::string& text) {
  for (const Reason& r : kReasons) {
    // Accepts the exact, case-sensitive name or its decimal code. "keyCompromise" and "1" both
    // give 1, while "7" gives nullopt because 7 is not in the table.
    if (text == r.name || text == std::to_string(r.code)) return r.code;
  }
  return std::nullopt;
}

std::string ReasonName(uint8_t code) {
  for (const Reason& r : kReasons) {
    if (r.code == code) return r.name;
  }
  // Falls back to the bare number for codes outside the table, so 7 gives "7".
  return std::to_string(code);
}

}  // namespace velt::ca
