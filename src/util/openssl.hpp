// Owners of OpenSSL objects and the one reading of OpenSSL's error queue, shared by every user of
// the library (the controller link's TLS, the data gateway's TLS, the test PKI).
//
// Everything here is callable from any thread; the error queue read is the calling thread's.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmora::util::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Free = Deleter<X509_free>;
using PkeyFree = Deleter<EVP_PKEY_free>;
using BioFree = Deleter<BIO_free>;
using StoreFree = Deleter<X509_STORE_free>;
using StoreCtxFree = Deleter<X509_STORE_CTX_free>;
using P8Free = Deleter<PKCS8_PRIV_KEY_INFO_free>;
using ReqFree = Deleter<X509_REQ_free>;
using NameFree = Deleter<X509_NAME_free>;
using NamesFree = Deleter<GENERAL_NAMES_free>;
using CtxFree = Deleter<SSL_CTX_free>;
using SessionFree = Deleter<SSL_SESSION_free>;

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The oldest error of this thread's OpenSSL queue as text, and the queue emptied, so a failure
// never shows up as the reason of some later, unrelated call on the same thread; `fallback` when
// the queue holds nothing.
std::string take_error(std::string_view fallback);

// The certificate of `der`, or null when it does not parse as X.509.
X509Ptr parse_der_certificate(std::string_view der);

}  // namespace velmora::util::ossl
