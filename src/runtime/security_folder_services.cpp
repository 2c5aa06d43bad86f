/*
 * Holds one process-wide table of function pointers that starts out with entries answering
 * "nothing set up". Registering overwrites that table in place, so a reference fetched earlier
 * sees the new answers as well.
 */
#include "runtime/security_folder_services.h"

#include <cmath>

#include "runtime/service_tables.h"

namespace {

bool NoSecureConnections()
{
    return false;
}
int NoFolder(std::u16string& path, bool)
{
    // Emptied before the code is returned, so a caller that ignores the result doesn't go on with
    // an old path.
    path.clear();
    return kSecurityFolderNotAvailable;
}
void NoRootsFolder(const std::u16string&, std::u16string& path)
{
    path.clear();
}
void NoPath(std::u16string& path)
{
    path.clear();
}
void NoPassword(std::string& password)
{
    password.clear();
}

constexpr SecurityFolderServices kNoSecurityFolder{NoSecureConnections, NoFolder, NoRootsFolder, NoPath, NoPath,
                                                   NoPassword};

SecurityFolderServices& InstalledSecurityFolder()
{
    static SecurityFolderServices services = kNoSecurityFolder;
    return services;
}

}  // namespace

SecurityFolderServices RegisterSecurityFolderServices(const SecurityFolderServices& s)
{
    using T = SecurityFolderServices;
    // A null entry in `s` falls back to the "nothing set up" answer, not to the one installed
    // before.
    return InstallServices(InstalledSecurityFolder(), s, kNoSecurityFolder,
                           &T::kq_authen_can_attempt_secure_connections, &T::kq_authen_get_security_folder_path,
                           &T::kq_authen_get_rootCAs_folder_path, &T::kq_authen_get_certificate_file_path,
                           &T::kq_authen_get_private_key_file_path, &T::kq_authen_get_private_key_password);
}

const SecurityFolderServices& GetSecurityFolderServices()
{
    return InstalledSecurityFolder();
}

// Negative halves go up too: -2.5 gives floor(-2.0), which is -2.
int64_t RoundToNearest(double value)
{
    return static_cast<int64_t>(std::floor(value + 0.5));
}
