// The certificate-file search of the TLS object: the subject names of every
// certificate file below a folder, for the list of client CAs a listening
// TLS object announces.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "filesystem/fs_walk.h"

// A walk node that adds the subject name of each certificate in each file it
// visits to a list of X509 names (not owned). Hidden files, shortcuts to
// files and entries that cannot be read are passed over; shortcuts to
// folders are followed (the walk keeps loops out).
class CFindSSLCertFiles : public FSEachFileNode {
public:
    CFindSSLCertFiles(std::unique_ptr<IFSObject> object, STACK_OF(X509_NAME) * names, bool root = false);

    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override;

protected:
    uint32_t VisitEachFile(const std::u16string& path) override;

private:
    STACK_OF(X509_NAME) * mNames;
};

// Adds the subjects of the PEM certificates in the files below `folder`
// (a UTF-16 path, with or without its final separator) to `names`, each name
// once. A folder that cannot be walked queues an SSL library error
// (ERR_R_SYS_LIB) and leaves `names` as it was before the failing file.
// Serialised with other searches of the process.
void AddDirCertSubjectsToStack(STACK_OF(X509_NAME) * names, const std::u16string& folder);
