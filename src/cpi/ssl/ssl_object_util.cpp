#include "cpi/ssl/ssl_object_util.h"

#include <openssl/err.h>

#include <mutex>

#include "filesystem/fs_files.h"
#include "filesystem/fs_nodes.h"
#include "filesystem/fs_paths.h"
#include "runtime/module_errors.h"
#include "runtime/text_encodings.h"

CFindSSLCertFiles::CFindSSLCertFiles(std::unique_ptr<IFSObject> object, STACK_OF(X509_NAME) * names)
    : IFSNode(std::move(object)), mNames(names)
{
}

std::unique_ptr<IFSNode> CFindSSLCertFiles::CreateChildNode(std::unique_ptr<IFSObject> child)
{
    return std::make_unique<CFindSSLCertFiles>(std::move(child), mNames);
}

uint32_t CFindSSLCertFiles::visitFolder(IFSFolder&)
{
    return 0;
}

uint32_t CFindSSLCertFiles::visitFolderAlias(IFSFolderAlias& alias)
{
    // Resolving the target lets the walk list the folder behind the shortcut.
    (void)alias.GetTarget();
    return 0;
}

uint32_t CFindSSLCertFiles::visitFile(IFSFile& file)
{
    if (file.IsHidden()) return 0;
    const std::u16string path = file.GetFullPath();
    if (fs_IsShortcutPath(path)) return 0;
    std::string native;
    (void)UTF16ToUTF8(path, native);
    // A file without certificates adds nothing; its error is not ours to keep.
    if (SSL_add_file_cert_subjects_to_stack(mNames, native.c_str()) != 1) ERR_clear_error();
    return 0;
}

void AddDirCertSubjectsToStack(STACK_OF(X509_NAME) * names, const std::u16string& folder)
{
    static std::mutex walkLock;
    const std::lock_guard<std::mutex> hold(walkLock);
    try {
        std::u16string path = folder;
        if (path.size() > 1) fs_RemoveTrailingSeparator(path);
        std::u16string parent;
        std::u16string name;
        ThrowIfError(fs_ParentPath(path, parent));
        ThrowIfError(NameFromPath(path, name));
        auto root = std::make_unique<CFindSSLCertFiles>(std::make_unique<WINFolder>(name, parent, nullptr), names);
        ThrowIfError(WalkTree(std::move(root), true, true));
    } catch (uint32_t) {
        ERR_raise(ERR_LIB_SSL, ERR_R_SYS_LIB);
    } catch (int16_t) {
        ERR_raise(ERR_LIB_SSL, ERR_R_SYS_LIB);
    } catch (...) {
    }
}
