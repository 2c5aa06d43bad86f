/*
 * Gathers the subject names of the certificates in a folder tree into a caller's stack.
 * AddDirCertSubjectsToStack splits the path into parent and name, makes a root node and hands it
 * to WalkTree; child nodes share the same stack pointer, and OpenSSL reads each visited file.
 * Failures thrown as numbers become entries in OpenSSL's error queue, and no exception reaches the
 * caller.
 */
#include "cpi/ssl/ssl_object_util.h"

#include <openssl/err.h>

#include <mutex>

#include "filesystem/fs_files.h"
#include "filesystem/fs_nodes.h"
#include "filesystem/fs_paths.h"
#include "runtime/module_errors.h"
#include "runtime/text_encodings.h"

CFindSSLCertFiles::CFindSSLCertFiles(std::unique_ptr<IFSObject> object, STACK_OF(X509_NAME) * names, bool root)
    : FSEachFileNode(std::move(object), root), mNames(names)
{
}

std::unique_ptr<IFSNode> CFindSSLCertFiles::CreateChildNode(std::unique_ptr<IFSObject> child)
{
    return std::make_unique<CFindSSLCertFiles>(std::move(child), mNames);
}

uint32_t CFindSSLCertFiles::VisitEachFile(const std::u16string& path)
{
    // A file without certificates adds nothing; its error is not ours to keep.
    if (SSL_add_file_cert_subjects_to_stack(mNames, SystemPath(path).c_str()) != 1) ERR_clear_error();
    return 0;
}

void AddDirCertSubjectsToStack(STACK_OF(X509_NAME) * names, const std::u16string& folder)
{
    static std::mutex walkLock;
    const std::lock_guard<std::mutex> hold(walkLock);
    try {
        std::u16string path = folder;
        // A lone separator is kept, since stripping it would leave an empty path.
        if (path.size() > 1) fs_RemoveTrailingSeparator(path);
        std::u16string parent;
        std::u16string name;
        ThrowIfError(fs_ParentPath(path, parent));
        ThrowIfError(NameFromPath(path, name));
        auto root =
            std::make_unique<CFindSSLCertFiles>(std::make_unique<WINFolder>(name, parent, nullptr), names, true);
        ThrowIfError(WalkTree(std::move(root), true, true));
    } catch (uint32_t) {
        ERR_raise(ERR_LIB_SSL, ERR_R_SYS_LIB);
    } catch (int16_t) {
        ERR_raise(ERR_LIB_SSL, ERR_R_SYS_LIB);
    } catch (...) {
    }
}
