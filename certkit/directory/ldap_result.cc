/*
 * Turns a result code into a display name. Codes 0-80 get the LDAP result code names, 100 also
 * reads as success, 101-107 have names of their own, and any other code gives "Unknown error".
 * Each result is a view of a string literal, so it stays valid for the life of the program and the
 * caller need not copy it.
 */
#include "certkit/directory/ldap_result.h"

namespace velt::certkit::ldap {

std::string_view ResultName(int code) {
  switch (code) {
    // 0 and 100 share the same name.
    case 0:
    case 100:
      return "success";
    case 1:
      return "operationsError";
    case 2:
      return "protocolError";
    case 3:
      return "timeLimitExceeded";
    case 4:
      return "sizeLimitExceeded";
    case 5:
      return "compareFalse";
    case 6:
      return "compareTrue";
    case 7:
      return "authMethodNotSupported";
    case 8:
      return "strongAuthRequired";
    case 10:
      return "referral";
    case 11:
      return "adminLimitExceeded";
    case 12:
      return "unavailableCriticalExtension";
    case 13:
      return "confidentialityRequired";
    case 14:
      return "saslBindInProgress";
    case 16:
      return "noSuchAttribute";
    case 17:
      return "undefinedAttributeType";
    case 18:
      return "inappropriateMatching";
    case 19:
      return "constraintViolation";
    case 20:
      return "attributeOrValueExists";
    case 21:
      return "invalidAttributeSyntax";
    case 32:
      return "noSuchObject";
    case 33:
      return "aliasProblem";
    case 34:
      return "invalidDNSyntax";
    case 36:
      return "aliasDereferencingProblem";
    case 48:
      return "inappropriateAuthentication";
    case 49:
      return "invalidCredentials";
    case 50:
      return "insufficientAccessRights";
    case 51:
      return "busy";
    case 52:
      return "unavailable";
    case 53:
      return "unwillingToPerform";
    case 54:
      return "loopDetect";
    case 64:
      return "namingViolation";
    case 65:
      return "objectClassViolation";
    case 66:
      return "notAllowedOnNonLeaf";
    case 67:
      return "notAllowedOnRDN";
    case 68:
      return "entryAlreadyExists";
    case 69:
      return "objectClassModsProhibited";
    case 71:
      return "affectsMultipleDSAs";
    case 80:
      return "other";
    // Codes from 101 up are outside the LDAP result set and are named as plain status texts, not
    // identifiers.
    case 101:
      return "Cannot command read";
    case 102:
      return "Timeout waiting command";
    case 103:
      return "Termination";
    case 104:
      return "Operation Error";
    case 105:
      return "Cannot getsockname(STDIN)";
    case 106:
      return "Cannot getpeername(STDIN)";
    case 107:
      return "Size Limit Exceeded";
    // Codes not listed fall here, among them 9, 15, 22-31, 35, 81-99 and every negative code.
    default:
      return "Unknown error";
  }
}

}  // namespace velt::certkit::ldap
