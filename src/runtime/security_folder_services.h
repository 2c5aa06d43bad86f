// What the connection methods ask of the security set-up.
//
// The TLS connection object and the throttle sit below the session layer, yet
// they need its answers: where the security folder and its trusted root
// certificates are, which certificate and key this end presents, the key's
// password, and whether secure connections may be attempted at all. The
// security module registers these answers at start (RegisterSecurityFolderServices);
// until then every question answers "nothing set up": no secure connections,
// empty paths, an empty password and kSecurityFolderNotAvailable.
//
// Paths are UTF-16, as the rest of the engine keeps them; folders end with a
// separator ('/', or '\\' where an alternate separator is asked for).
// The password is handed to the TLS library's password callback only: callers
// never log, show or keep it.
//
//   const SecurityFolderServices& s = GetSecurityFolderServices();
//   if (s.kq_authen_can_attempt_secure_connections()) {
//       std::u16string folder, roots;
//       (void)s.kq_authen_get_security_folder_path(folder, false);
//       s.kq_authen_get_rootCAs_folder_path(folder, roots);
//   }
#pragma once

#include <cstdint>
#include <string>

// The answer of kq_authen_get_security_folder_path while no security module is
// registered (the runtime's code for an unexpected failure).
constexpr int kSecurityFolderNotAvailable = 0x00010025;

struct SecurityFolderServices {
    // Whether the security set-up allows secure connections.
    bool (*kq_authen_can_attempt_secure_connections)();
    // The security folder with a trailing separator; 0 or an error code.
    int (*kq_authen_get_security_folder_path)(std::u16string& path, bool alternateSeparator);
    // The rootCAs folder inside `securityFolder`, with a trailing separator.
    void (*kq_authen_get_rootCAs_folder_path)(const std::u16string& securityFolder, std::u16string& path);
    // This end's certificate file (PEM).
    void (*kq_authen_get_certificate_file_path)(std::u16string& path);
    // This end's private-key file (PEM, possibly encrypted).
    void (*kq_authen_get_private_key_file_path)(std::u16string& path);
    // The private key's password (UTF-8); empty when the key is not encrypted.
    void (*kq_authen_get_private_key_password)(std::string& password);
};

// Installs the security module's answers (a null entry keeps the "nothing set
// up" answer) and returns the table installed before, so that a test can put it
// back. Call at start-up, before connection threads run.
SecurityFolderServices RegisterSecurityFolderServices(const SecurityFolderServices& services);

// The answers in force; never null entries.
const SecurityFolderServices& GetSecurityFolderServices();

// The nearest integer to a non-negative value, halves up (2.5 -> 3).
int64_t RoundToNearest(double value);
