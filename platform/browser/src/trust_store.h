// The browser's own trust store: the anchors named by SSL_CERT_FILE and
// SSL_CERT_DIR, put into an NSS database in a home folder of the browser's,
// which it reads as the user's store. Internal.
#pragma once

#include <string>
#include <vector>

namespace browser_internal {

// The certificates (PEM blocks) of a text, in order; whatever lies outside
// complete BEGIN/END CERTIFICATE blocks is ignored.
std::vector<std::string> PemCertificates(const std::string& text);

// The name under which the database of these anchors is kept: it changes
// with any anchor and with their order.
std::string TrustKey(const std::vector<std::string>& certs);

// Gives in *home a folder whose .pki/nssdb trusts every certificate of
// SSL_CERT_FILE and of the files in SSL_CERT_DIR as an authority. With a
// cache folder the database is kept there under the anchors' key and reused
// by later starts; without one it is made in scratch. False when neither names
// any certificate beyond the system's store (error empty) or the database
// cannot be made (error says why); the browser then trusts only the system's
// store.
bool PrepareTrustHome(const std::string& cache, const std::string& scratch, std::string* home, std::string* error);

}  // namespace browser_internal
