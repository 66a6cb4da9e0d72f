// The TLS library, loaded with dlopen on the first TLS connection.
//
// libssl and libcrypto are not linked: linked statically, their provider
// machinery cost every start of the program thousands of relocations,
// although only a TLS connection uses them. The code that speaks TLS calls
// them through this table of typed function pointers, filled once per
// process from libssl.so.3 (whose lookups reach libcrypto, which it depends
// on). The OpenSSL headers still give the types, constants and the inline
// helpers that call nothing; their macros and inline functions that do call
// the library (SSL_CTX_set_mode, BIO_get_mem_data, sk_X509_num, ...) are
// written out as calls of the table's entry with the same arguments.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

class Error;
class StrBuf;

// Every OpenSSL function the TLS code calls, each a member of the same name.
#define TAVIX_SSL_ENTRY_POINTS(X)               \
  /* Library set-up and the error queue. */     \
  X(OPENSSL_init_ssl)                           \
  X(OPENSSL_thread_stop)                        \
  X(OpenSSL_version_num)                        \
  X(ERR_error_string_n)                         \
  X(ERR_get_error)                              \
  X(ERR_peek_error)                             \
  X(ERR_peek_last_error)                        \
  X(ERR_clear_error)                            \
  X(CRYPTO_get_ex_new_index)                    \
  X(OPENSSL_sk_num)                             \
  X(OPENSSL_sk_value)                           \
  /* Contexts. */                               \
  X(TLS_method)                                 \
  X(SSL_CTX_new)                                \
  X(SSL_CTX_free)                               \
  X(SSL_CTX_ctrl)                               \
  X(SSL_CTX_set_options)                        \
  X(SSL_CTX_set_security_level)                 \
  X(SSL_CTX_set_keylog_callback)                \
  X(SSL_CTX_set_verify)                         \
  X(SSL_CTX_load_verify_dir)                    \
  X(SSL_CTX_load_verify_file)                   \
  X(SSL_CTX_set_default_verify_paths)           \
  X(SSL_CTX_use_PrivateKey)                     \
  X(SSL_CTX_use_certificate)                    \
  X(SSL_CTX_get_cert_store)                     \
  /* Sessions. */                               \
  X(SSL_new)                                    \
  X(SSL_free)                                   \
  X(SSL_ctrl)                                   \
  X(SSL_set_cipher_list)                        \
  X(SSL_set_ciphersuites)                       \
  X(SSL_set_num_tickets)                        \
  X(SSL_get_ciphers)                            \
  X(SSL_CIPHER_get_name)                        \
  X(SSL_set_bio)                                \
  X(SSL_connect)                                \
  X(SSL_accept)                                 \
  X(SSL_is_init_finished)                       \
  X(SSL_get_error)                              \
  X(SSL_want)                                   \
  X(SSL_pending)                                \
  X(SSL_read)                                   \
  X(SSL_write)                                  \
  X(SSL_get_shutdown)                           \
  X(SSL_shutdown)                               \
  X(SSL_set_quiet_shutdown)                     \
  X(SSL_get_version)                            \
  X(SSL_get0_peer_certificate)                  \
  X(SSL_get_peer_cert_chain)                    \
  /* I/O. */                                    \
  X(BIO_new_socket)                             \
  X(BIO_new)                                    \
  X(BIO_s_mem)                                  \
  X(BIO_ctrl)                                   \
  X(BIO_free)                                   \
  /* Keys, digests and PEM files. */            \
  X(EVP_PKEY_Q_keygen)                          \
  X(EVP_PKEY_get_base_id)                       \
  X(EVP_PKEY_free)                              \
  X(EVP_sha1)                                   \
  X(EVP_Digest)                                 \
  X(PEM_read_PrivateKey)                        \
  X(PEM_write_PrivateKey)                       \
  X(PEM_read_X509)                              \
  X(PEM_write_X509)                             \
  /* Certificates. */                           \
  X(X509_new)                                   \
  X(X509_free)                                  \
  X(X509_up_ref)                                \
  X(X509_set_version)                           \
  X(X509_get_serialNumber)                      \
  X(X509_getm_notBefore)                        \
  X(X509_getm_notAfter)                         \
  X(X509_get0_notBefore)                        \
  X(X509_get0_notAfter)                         \
  X(X509_gmtime_adj)                            \
  X(X509_cmp_current_time)                      \
  X(X509_set_pubkey)                            \
  X(X509_get_X509_PUBKEY)                       \
  X(i2d_X509_PUBKEY)                            \
  X(X509_get_subject_name)                      \
  X(X509_get_issuer_name)                       \
  X(X509_set_issuer_name)                       \
  X(X509_NAME_add_entry_by_txt)                 \
  X(X509_NAME_get_text_by_NID)                  \
  X(X509_NAME_print_ex)                         \
  X(X509_get_ext_d2i)                           \
  X(GENERAL_NAMES_free)                         \
  X(X509_sign)                                  \
  X(ASN1_INTEGER_set)                           \
  X(ASN1_TIME_print)                            \
  X(ASN1_STRING_get0_data)                      \
  X(ASN1_STRING_length)                         \
  /* Chain verification. */                     \
  X(X509_STORE_CTX_new)                         \
  X(X509_STORE_CTX_free)                        \
  X(X509_STORE_CTX_init)                        \
  X(X509_STORE_CTX_set_verify_cb)               \
  X(X509_STORE_CTX_set_ex_data)                 \
  X(X509_STORE_CTX_get_ex_data)                 \
  X(X509_STORE_CTX_get_current_cert)            \
  X(X509_STORE_CTX_get_error)                   \
  X(X509_STORE_CTX_get_error_depth)             \
  X(X509_verify_cert)                           \
  X(X509_verify_cert_error_string)

struct SslApi {
#define TAVIX_SSL_MEMBER(name) decltype(&::name) name = nullptr;
  TAVIX_SSL_ENTRY_POINTS(TAVIX_SSL_MEMBER)
#undef TAVIX_SSL_MEMBER

  // The table, loading the library on the first call in the process. Null
  // when the library or one of the entry points is missing; the reason is
  // then put in `why` (when given).
  static const SslApi* Load(StrBuf* why = nullptr);
  // As Load, reporting a failure into `e` as the failure to set up TLS for
  // `service` ("the connecting client", ...), with the reason.
  static const SslApi* Load(const char* service, Error* e);
  // The table for code that holds an object the library made (a context, a
  // session, a key or certificate): the library is loaded then.
  static const SslApi& Get();
  // Whether the table has been loaded; never loads it.
  static bool Loaded();
};
