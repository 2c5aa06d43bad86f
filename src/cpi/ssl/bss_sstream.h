// A write-only BIO that appends what the TLS library prints to a text stream.
//
// The stream is not owned: it must outlive the BIO. Reading from the BIO
// fails (-1). Any thread; one BIO is used by one thread at a time.
//
//   std::ostringstream text;
//   BIO* bio = BIO_new_sstream(&text);
//   ASN1_TIME_print(bio, X509_get0_notAfter(cert));
//   BIO_free(bio);  // text.str() holds the time
#pragma once

#include <openssl/bio.h>

#include <ostream>

// The method "sstream" (made once, lives until the process ends).
const BIO_METHOD* BIO_s_sstream();

// A new BIO writing into `stream`; null (with a BIO error queued) for a null
// stream or when the BIO cannot be made.
BIO* BIO_new_sstream(std::ostream* stream);
