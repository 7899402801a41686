// The browser's own trust store: the anchors named by SSL_CERT_FILE and
// SSL_CERT_DIR, put into an NSS database in a private home folder, which the
// browser reads as the user's store. Internal.
#pragma once

#include <string>
#include <vector>

namespace browser_internal {

// The certificates (PEM blocks) of a text, in order; whatever lies outside
// complete BEGIN/END CERTIFICATE blocks is ignored.
std::vector<std::string> PemCertificates(const std::string& text);

// Makes home/.pki/nssdb trusting every certificate of SSL_CERT_FILE and of
// the files in SSL_CERT_DIR as an authority. False when neither names any
// certificate or the database cannot be made (the browser then trusts only
// the system's store); error says why.
bool PrepareTrustHome(const std::string& home, std::string* error);

}  // namespace browser_internal
