#include "runtime/security_folder_services.h"

#include <cmath>

namespace {

bool NoSecureConnections()
{
    return false;
}
int NoFolder(std::u16string& path, bool)
{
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

constexpr SecurityFolderServices kUnavailable{NoSecureConnections, NoFolder, NoRootsFolder, NoPath, NoPath, NoPassword};

SecurityFolderServices& Installed()
{
    static SecurityFolderServices services = kUnavailable;
    return services;
}

template <typename Fn>
void Take(Fn& slot, Fn given, Fn fallback)
{
    slot = given ? given : fallback;
}

}  // namespace

SecurityFolderServices RegisterSecurityFolderServices(const SecurityFolderServices& s)
{
    SecurityFolderServices previous = Installed();
    SecurityFolderServices& t = Installed();
    const SecurityFolderServices& u = kUnavailable;
    Take(t.kq_authen_can_attempt_secure_connections, s.kq_authen_can_attempt_secure_connections,
         u.kq_authen_can_attempt_secure_connections);
    Take(t.kq_authen_get_security_folder_path, s.kq_authen_get_security_folder_path,
         u.kq_authen_get_security_folder_path);
    Take(t.kq_authen_get_rootCAs_folder_path, s.kq_authen_get_rootCAs_folder_path,
         u.kq_authen_get_rootCAs_folder_path);
    Take(t.kq_authen_get_certificate_file_path, s.kq_authen_get_certificate_file_path,
         u.kq_authen_get_certificate_file_path);
    Take(t.kq_authen_get_private_key_file_path, s.kq_authen_get_private_key_file_path,
         u.kq_authen_get_private_key_file_path);
    Take(t.kq_authen_get_private_key_password, s.kq_authen_get_private_key_password,
         u.kq_authen_get_private_key_password);
    return previous;
}

const SecurityFolderServices& GetSecurityFolderServices()
{
    return Installed();
}

int64_t RoundToNearest(double value)
{
    return static_cast<int64_t>(std::floor(value + 0.5));
}
