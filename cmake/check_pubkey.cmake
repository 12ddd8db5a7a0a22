# Refuses a VLMR_UPDATE_PUBKEY that is not a minisign Ed25519 public key: 56 base64 characters
# (42 bytes, no padding) whose bytes begin with "Ed", which base64 spells "RW" then Q, R, S or T.
# Empty passes: such a build runs no harness and takes no update. Included by the build, and run
# on its own (cmake -DVLMR_UPDATE_PUBKEY=... -P cmake/check_pubkey.cmake) by the tests.
string(LENGTH "${VLMR_UPDATE_PUBKEY}" vlmr_pubkey_length)
if(NOT VLMR_UPDATE_PUBKEY STREQUAL "" AND
   (NOT vlmr_pubkey_length EQUAL 56 OR NOT VLMR_UPDATE_PUBKEY MATCHES "^RW[QRST][A-Za-z0-9+/]+$"))
  message(FATAL_ERROR "VLMR_UPDATE_PUBKEY is not a minisign Ed25519 public key: expected 56 "
                      "base64 characters decoding to 42 bytes that begin with \"Ed\", got "
                      "\"${VLMR_UPDATE_PUBKEY}\" (${vlmr_pubkey_length} characters)")
endif()
