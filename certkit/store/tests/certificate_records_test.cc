// The records the library hands certificates and CRLs out in, filled from
// the DER in one place (the validation exports will hand them out too).
#include "certkit/store/certificate_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "certkit/store/tests/store_fixture.h"

namespace velt::certkit::testing {
namespace {

using ARecord = StoreTest;

// Fills a context from a participant certificate with serial 100 and checks each field against
// what the test PKI issued. A DER one byte short is then refused with 347.
TEST_P(ARecord, HoldsTheFieldsOfACertificate) {
  const Bytes der = pki().Participant("C=KZ;O=Bank;CN=Desk 1", 100);
  CertificateContext context;
  ASSERT_EQ(FillCertificateContext(der, &context), 0);
  EXPECT_EQ(Bytes(context.serial_number, context.serial_number + context.serial_length),
            ShortSerial(100));
  EXPECT_STREQ(context.subject_name, "C=KZ; O=Bank; CN=Desk 1");
  EXPECT_STREQ(context.issuer_name, "C=KZ; O=Bank; CN=Root");
  EXPECT_STREQ(context.public_key_algorithm, "1.3.6.1.4.1.32473.1.2.2");
  // Only the length of the time text is checked, not the time itself.
  EXPECT_EQ(std::strlen(context.not_before), 15u);
  // The authority key identifier names the root's serial number.
  EXPECT_EQ(
      Bytes(context.authority_key_id, context.authority_key_id + context.authority_key_id_length),
      ShortSerial(1));
  EXPECT_EQ(Bytes(context.certificate, context.certificate + context.certificate_length), der);
  // Dropping the last byte leaves the outer DER length pointing past the end.
  EXPECT_EQ(FillCertificateContext(Bytes(der.begin(), der.end() - 1), &context), 347);
}

TEST_P(ARecord, HoldsTheFieldsOfACrlAndACopyOfIt) {
  const Bytes der = pki().Crl(7, {100, 101, 102});
  CRLContext context;
  ASSERT_EQ(FillCrlContext(der, &context), 0);
  EXPECT_EQ(context.crl_number, 7u);
  EXPECT_EQ(context.revoked_count, 3u);
  EXPECT_STREQ(context.issuer_name, "C=KZ; O=Bank; CN=Root");
  EXPECT_EQ(std::strlen(context.this_update), 15u);
  EXPECT_EQ(std::strlen(context.next_update), 15u);
  // The context holds its own copy of the CRL, not a pointer into the caller's buffer.
  // ReleaseCrlContextCopy frees that copy and sets the pointer to null.
  ASSERT_NE(context.crl, der.data());
  EXPECT_EQ(Bytes(context.crl, context.crl + context.crl_length), der);
  ReleaseCrlContextCopy(&context);
  EXPECT_EQ(context.crl, nullptr);
  // A CRL two bytes short gives 348, a different code from the certificate's 347.
  EXPECT_EQ(FillCrlContext(Bytes(der.begin(), der.end() - 2), &context), 348);
}

// Instantiated for the in-process carrier (3) only.
INSTANTIATE_TEST_SUITE_P(InProcess, ARecord, ::testing::Values(3));

}  // namespace
}  // namespace velt::certkit::testing
