// Reading a server's OpenSSH host certificate.
//
// libssh 0.10 as a client drops every "*-cert-v01@openssh.com" name from its
// host-key algorithm list, so a certificate can never be negotiated in the
// session itself. The server hands its certificate to anyone in the first
// key-exchange reply, though, so a short second connection that runs the
// key exchange up to that reply reads it. Trusting it needs no more than
// that: the certificate is signed by the authority, and the real session
// proves that the server holds the certified key when its host key equals
// the certificate's key.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::ssh {

// The server offered none of the certificate algorithms asked for.
const base::Error& ErrNoHostCertificate();

// Runs the key exchange on fd (a fresh connection to the server; closed
// before returning) offering only these certificate host-key algorithms, and
// gives the certificate (wire form) from the server's key-exchange reply.
// Ends early with the context's error (the socket is shut down at once).
base::Result<std::string> ProbeHostCertificate(int fd, const std::vector<std::string>& algorithms,
                                               const base::Context& ctx);

}  // namespace tolv::ssh
